// The JSON text of the events just past the send cursor, rendered ahead by
// batch helpers that have nothing to build, so that a build mostly copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "common/core/Event.h"

class EventQueueBase;

// Events are rendered in chunks of consecutive ids: chunk n holds the events
// numbered n * kChunkEvents + 1 on. An event's JSON depends on the event
// alone, which no one changes once it is queued, so a chunk holds for every
// build that meets its events, before or after a rewind.
//
// A helper renders a chunk event by event and publishes each one as it is
// done; the build reads what is published and renders the rest itself once
// it catches up (the helper then stops), so a build never waits for a
// helper. Chunks behind the build are let go; at most kMaxChunks are held.
class JsonAhead
{
public:
    static constexpr size_t kChunkEvents = 128;
    // A chunk's text room: an event that does not fit ends the chunk there.
    static constexpr size_t kChunkBytes = 128u << 10;
    static constexpr size_t kMaxChunks = 32;

    explicit JsonAhead(EventQueueBase& queue) : _queue(queue) {}

    // Called, outside the lock, when a build has let chunks go while a
    // helper found no room to render.
    void SetRoomNotifier(std::function<void()> notifier) { _roomNotifier = std::move(notifier); }

    // A helper renders the next chunk past the build's; false when there is
    // none to render now (no room, or its events are not all queued yet).
    bool RenderNext();

    struct Chunk;

    // What one build reads: the events it meets are in id order.
    class Reader
    {
    public:
        // A reader of null renders everything itself.
        explicit Reader(JsonAhead* ahead) : _ahead(ahead) {}
        // Appends the event's JSON when it was rendered ahead; false when
        // the caller is to render it.
        bool Append(const Event& event, std::string& out);

    private:
        JsonAhead* _ahead;
        // The chunk of the last event met; null when the rest of it is the
        // build's to render.
        std::shared_ptr<Chunk> _chunk;
        int64_t _index = -1;
    };

private:
    // The chunk the build has reached: older ones are let go; null when no
    // helper has it.
    std::shared_ptr<Chunk> Enter(int64_t index);
    // Keeps the buffer of a chunk no one else holds. Called with the mutex held.
    void Recycle(std::shared_ptr<Chunk>& chunk);

    EventQueueBase& _queue;
    std::function<void()> _roomNotifier;
    boost::mutex _mutex;
    std::map<int64_t, std::shared_ptr<Chunk>> _chunks;
    // Text buffers of chunks let go, for the next chunks: rendering does
    // not allocate and free a buffer per chunk.
    std::vector<std::unique_ptr<char[]>> _spareTexts;
    // The chunk the build is in; helpers render past it.
    int64_t _buildIndex = -1;
    // A helper found no room since the build last let chunks go.
    bool _starved = false;
};

struct JsonAhead::Chunk
{
    Chunk(int64_t i, std::unique_ptr<char[]> buffer) : index(i), text(std::move(buffer)) {}
    const int64_t index;
    std::unique_ptr<char[]> text;
    // Where each event's text ends in text.
    uint32_t ends[kChunkEvents];
    // Events rendered: those below are complete and no longer written.
    std::atomic<uint32_t> count{0};
    // The helper renders no event from here on.
    std::atomic<uint32_t> stopAt{kChunkEvents};
};
