// JSON rendered ahead by batch helpers: a build copies exactly the bytes it
// would have rendered, whoever rendered them and however the work raced;
// chunks wait for their events, are bounded and let go behind the build.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cfapi/BatchBuilder.h"
#include "common/cfapi/JsonAhead.h"
#include "common/flatlog/FLogEvent.h"
#include "sbimporter/EventQueueInMemory.h"
#include "tests/cfapi/FakeTransportTiming.h"
#include "tests/cfapi/TransportTestSupport.h"

namespace JsonAheadTestFile
{

using namespace transport_test;

namespace
{
constexpr size_t kChunk = JsonAhead::kChunkEvents;

// Events of varied JSON: plain and flat-log ones with slices, numbers and
// text to escape; every `foreignEvery`th one of a class with its own JSON
// form; `hugeAt` one too large for a chunk's room.
std::vector<Event::Ptr> MakeEvents(size_t count, size_t foreignEvery = 0, size_t hugeAt = SIZE_MAX)
{
    std::vector<Event::Ptr> events;
    for (size_t i = 0; i < count; ++i)
    {
        if (foreignEvery != 0 && i % foreignEvery == foreignEvery - 1)
        {
            events.push_back(std::make_shared<SizedEvent>(60 + i % 50));
            continue;
        }
        Event::Ptr event = i % 2 ? Event::Ptr(std::make_shared<FLogEvent>()) : std::make_shared<Event>();
        std::string text = "2024-05-06 07:00:0" + std::to_string(i % 10) + " level=INFO user=\"gr\\ace\" caf\xC3\xA9 n=" +
                           std::to_string(i);
        if (i == hugeAt)
            text.append(JsonAhead::kChunkBytes, 'x');
        Event::AttributeMap attributes;
        attributes["level"] = EventAttribute::Slice(text, 26, 4);
        attributes["n"] = EventAttribute(Value(static_cast<int64_t>(i)));
        attributes["ratio"] = EventAttribute(Value(i / 7.0));
        attributes["tab\there"] = EventAttribute(Value(std::string("a\"b\\c\n")));
        event->SetText(std::move(text));
        event->SetAttributes(std::move(attributes));
        events.push_back(event);
    }
    return events;
}

struct Queued
{
    explicit Queued(std::vector<Event::Ptr> made) : events(made)
    {
        queue.Add(made);
    }
    std::shared_ptr<EventStats> stats = std::make_shared<EventStats>(60000, 5000);
    EventQueueInMemory queue{stats};
    std::vector<Event::Ptr> events;
};

// What a reader gives for each event, checked against the event's own
// rendering; returns how many it gave.
size_t ReadAll(JsonAhead& ahead, const std::vector<Event::Ptr>& events)
{
    JsonAhead::Reader reader(&ahead);
    size_t given = 0;
    for (const Event::Ptr& event : events)
    {
        std::string expected;
        EXPECT_TRUE(AppendEventJson(*event, expected));
        std::string got = "[";
        if (reader.Append(*event, got))
        {
            ++given;
            EXPECT_EQ(got, "[" + expected) << "event " << event->GetId();
        }
        else
        {
            EXPECT_EQ(got, "[") << "event " << event->GetId();
        }
    }
    return given;
}
} // namespace

TEST(cfapi_JsonAhead, AReaderGivesExactlyTheRenderedBytesOrNothing)
{
    struct Case
    {
        const char* name;
        size_t events;
        size_t foreignEvery;
        size_t hugeAt;
        // Chunks rendered before the read, and what the reader then gives.
        size_t rendered;
        size_t given;
    };
    const Case cases[] = {
        {"nothing rendered: the build renders all", 3 * kChunk, 0, SIZE_MAX, 0, 0},
        {"all rendered", 3 * kChunk, 0, SIZE_MAX, 3, 3 * kChunk},
        {"two of three chunks rendered", 3 * kChunk, 0, SIZE_MAX, 2, 2 * kChunk},
        // A chunk stops at an event of another class or one too big for it.
        // Events 9 and 129 are of another class.
        {"another class ends a chunk", 2 * kChunk, 10, SIZE_MAX, 2, 9 + 1},
        {"a huge event ends a chunk", 2 * kChunk, 0, kChunk + 5, 2, kChunk + 5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Queued q(MakeEvents(c.events, c.foreignEvery, c.hugeAt));
        JsonAhead ahead(q.queue);
        size_t rendered = 0;
        while (rendered < c.rendered && ahead.RenderNext())
            ++rendered;
        EXPECT_EQ(rendered, c.rendered);
        EXPECT_EQ(ReadAll(ahead, q.events), c.given);
    }
}

TEST(cfapi_JsonAhead, AChunkWaitsForItsEventsUntilInputEnds)
{
    Queued q(MakeEvents(kChunk + 10));
    JsonAhead ahead(q.queue);
    EXPECT_TRUE(ahead.RenderNext());
    // The second chunk has 10 of its events: more may come.
    EXPECT_FALSE(ahead.RenderNext());
    q.queue.EndInput();
    EXPECT_TRUE(ahead.RenderNext());
    EXPECT_FALSE(ahead.RenderNext());
    EXPECT_EQ(ReadAll(ahead, q.events), kChunk + 10);
}

TEST(cfapi_JsonAhead, ChunksAreBoundedAndLetGoBehindTheBuild)
{
    Queued q(MakeEvents((JsonAhead::kMaxChunks + 8) * kChunk, 0, SIZE_MAX));
    JsonAhead ahead(q.queue);
    int roomCalls = 0;
    ahead.SetRoomNotifier([&]() { ++roomCalls; });
    size_t rendered = 0;
    while (ahead.RenderNext())
        ++rendered;
    EXPECT_EQ(rendered, JsonAhead::kMaxChunks);
    EXPECT_EQ(roomCalls, 0);

    // The build reaches chunk 4: chunks 0-3 go, the helpers were told and
    // render as far again past it.
    JsonAhead::Reader reader(&ahead);
    std::string out;
    EXPECT_TRUE(reader.Append(*q.events[4 * kChunk], out));
    EXPECT_EQ(roomCalls, 1);
    size_t more = 0;
    while (ahead.RenderNext())
        ++more;
    EXPECT_EQ(more, 4u);
    // Events behind the build are rendered by the build again.
    JsonAhead::Reader again(&ahead);
    out.clear();
    EXPECT_FALSE(again.Append(*q.events[0], out));
    EXPECT_TRUE(out.empty());
}

TEST(cfapi_JsonAhead, BuildsRacingHelpersGetTheSameBytes)
{
    // Helpers render while a reader walks the events: whenever it catches
    // one up it takes over the rest of that chunk. Every byte it copies
    // must be what the event renders.
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE(round);
        Queued q(MakeEvents(12 * kChunk + 3));
        q.queue.EndInput();
        JsonAhead ahead(q.queue);
        std::atomic<bool> done{false};
        std::vector<std::thread> helpers;
        for (int h = 0; h < 3; ++h)
            helpers.emplace_back([&]() {
                while (!done.load())
                    if (!ahead.RenderNext())
                        std::this_thread::yield();
            });
        ReadAll(ahead, q.events);
        done = true;
        for (std::thread& helper : helpers)
            helper.join();
    }
}

TEST(cfapi_JsonAhead, ABatchBuiltWithJsonAheadIsTheBatchBuiltWithout)
{
    Queued q(MakeEvents(5 * kChunk + 17, 37));
    q.queue.EndInput();
    FakeTiming timing;
    auto build = [&](JsonAhead* json) {
        std::vector<std::string> bodies;
        q.queue.Rewind();
        Batch batch;
        batch.limits.Init(64 << 10);
        batch.request.lastSendMs = timing.NowMs();
        while (FillBatch(batch, q.queue, timing, DropEventFn(), json))
        {
            bodies.push_back(batch.body);
            batch.limits = batch.limits.AfterSuccess(batch.body.size());
        }
        return bodies;
    };
    const std::vector<std::string> without = build(nullptr);
    JsonAhead ahead(q.queue);
    while (ahead.RenderNext())
    {
    }
    const std::vector<std::string> with = build(&ahead);
    ASSERT_GT(without.size(), 2u);
    EXPECT_EQ(with, without);
}
} // namespace JsonAheadTestFile
