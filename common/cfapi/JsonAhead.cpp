#include "common/cfapi/JsonAhead.h"

#include <cstring>
#include <exception>

#include "common/cfapi/BatchBuilder.h"
#include "common/core/EventQueueBase.h"

bool JsonAhead::RenderNext()
{
    std::shared_ptr<Chunk> chunk;
    {
        boost::lock_guard<boost::mutex> lock(_mutex);
        // The first chunk past the build's that no helper has.
        int64_t index = _buildIndex + 1;
        for (auto it = _chunks.lower_bound(index); it != _chunks.end() && it->first == index; ++it)
            ++index;
        if (_chunks.size() >= kMaxChunks || index > _buildIndex + static_cast<int64_t>(kMaxChunks))
        {
            _starved = true;
            return false;
        }
        std::unique_ptr<char[]> text;
        if (_spareTexts.empty())
        {
            text.reset(new char[kChunkBytes]);
        }
        else
        {
            text = std::move(_spareTexts.back());
            _spareTexts.pop_back();
        }
        chunk = std::make_shared<Chunk>(index, std::move(text));
        _chunks.emplace(index, chunk);
    }
    // A chunk whose events are not all queued yet waits for them, unless no
    // more can come; until then the build renders them.
    std::vector<Event::Ptr> events;
    const bool ended = _queue.InputEnded();
    const size_t got = _queue.Peek(chunk->index * static_cast<int64_t>(kChunkEvents) + 1, kChunkEvents, events);
    if (got == 0 || (got < kChunkEvents && !ended))
    {
        chunk->stopAt.store(0, std::memory_order_release);
        boost::lock_guard<boost::mutex> lock(_mutex);
        const auto it = _chunks.find(chunk->index);
        if (it != _chunks.end() && it->second == chunk)
            _chunks.erase(it);
        Recycle(chunk);
        return false;
    }
    thread_local std::string json;
    uint32_t used = 0;
    for (uint32_t i = 0; i < events.size(); ++i)
    {
        // Read before the event is rendered: the build takes over from stopAt.
        if (i >= chunk->stopAt.load(std::memory_order_acquire))
            break;
        const Event& event = *events[i];
        if (!HasBaseJson(event))
            break;
        json.clear();
        try
        {
            event.AppendJson(json);
        }
        catch (const std::exception&)
        {
            // The build renders it again and meets the same failure.
            break;
        }
        if (json.size() > kChunkBytes - used)
            break;
        std::memcpy(chunk->text.get() + used, json.data(), json.size());
        used += static_cast<uint32_t>(json.size());
        chunk->ends[i] = used;
        chunk->count.store(i + 1, std::memory_order_release);
    }
    return true;
}

std::shared_ptr<JsonAhead::Chunk> JsonAhead::Enter(int64_t index)
{
    std::shared_ptr<Chunk> chunk;
    bool notify = false;
    {
        boost::lock_guard<boost::mutex> lock(_mutex);
        _buildIndex = index;
        // Those a helper still holds are let go by it.
        for (auto it = _chunks.begin(); it != _chunks.end() && it->first < index;)
        {
            Recycle(it->second);
            it = _chunks.erase(it);
        }
        const auto it = _chunks.find(index);
        if (it != _chunks.end())
            chunk = it->second;
        notify = _starved;
        _starved = false;
    }
    if (notify && _roomNotifier)
        _roomNotifier();
    return chunk;
}

void JsonAhead::Recycle(std::shared_ptr<Chunk>& chunk)
{
    // A helper or a build that still holds the chunk lets it go itself.
    if (chunk.use_count() != 1 || _spareTexts.size() >= kMaxChunks)
        return;
    // Ordered after the other holders' last writes, made before they let go.
    std::atomic_thread_fence(std::memory_order_acquire);
    _spareTexts.push_back(std::move(chunk->text));
    chunk.reset();
}

bool JsonAhead::Reader::Append(const Event& event, std::string& out)
{
    if (!_ahead || event.GetId() <= 0)
        return false;
    const int64_t index = (event.GetId() - 1) / static_cast<int64_t>(kChunkEvents);
    const uint32_t pos = static_cast<uint32_t>((event.GetId() - 1) % static_cast<int64_t>(kChunkEvents));
    if (index != _index)
    {
        _index = index;
        _chunk = _ahead->Enter(index);
    }
    if (!_chunk)
        return false;
    Chunk& chunk = *_chunk;
    if (pos >= chunk.count.load(std::memory_order_acquire))
    {
        // Caught up with the helper: it stops here, at most finishing the
        // event it is on, and what it has not published is the build's.
        chunk.stopAt.store(pos, std::memory_order_release);
        if (pos >= chunk.count.load(std::memory_order_acquire))
        {
            _chunk.reset();
            return false;
        }
    }
    const uint32_t begin = pos == 0 ? 0 : chunk.ends[pos - 1];
    out.append(chunk.text.get() + begin, chunk.ends[pos] - begin);
    return true;
}
