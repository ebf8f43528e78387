// The batch builder: what becomes of each offered event, and that the body
// stays well-formed JSON whatever it refuses or hands back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "common/cfapi/BatchBuilder.h"
#include "tests/cfapi/TransportTestSupport.h"

namespace BatchBuilderTestFile
{

using namespace transport_test;

namespace
{
// An event without a JSON form.
class NoJsonEvent : public Event
{
public:
    // Leaves the document untouched, so the builder finds no JSON object for this event and
    // reports it as Unwritable.
    void ConvertToJsonMsg(rapidjson::Document&) const override {}
    void Describe(const wchar_t*) const override {}
};

using Outcome = BatchBuilder::Outcome;
} // namespace

// The limits passed are 1000 bytes for the current limit and 4000 for the maximum. Size decides
// before time: 1001 bytes on an empty batch goes alone even after 20 s, and 4000 or more is
// dropped. On a batch that already holds events, an oversized candidate is put back and the batch
// closed, even at 9000 bytes. Below the limit, 5000 to 9999 ms since the last send adds and
// closes, while 10000 ms or more restarts the clock first.
TEST(cfapi_BatchBuilder, NextBatchStepFollowsSizeCountAndElapsedTime)
{
    // Limits of 1000 bytes now and 4000 at most.
    struct Case
    {
        uint64_t candidate;
        long count;
        int64_t elapsedMs;
        BatchStep step;
    };
    const Case cases[] = {
        {1000, 0, 0, BatchStep::Add},
        {1000, 5, 4999, BatchStep::Add},
        {1000, 5, 5000, BatchStep::AddAndClose},
        {10, 0, 9999, BatchStep::AddAndClose},
        {10, 0, 10000, BatchStep::RestartClockAndAdd},
        {1000, 7, 123456, BatchStep::RestartClockAndAdd},
        {1001, 0, 0, BatchStep::SendAlone},
        {3999, 0, 20000, BatchStep::SendAlone},
        {4000, 0, 0, BatchStep::Drop},
        {9000, 0, 6000, BatchStep::Drop},
        {1001, 1, 0, BatchStep::PutBackAndClose},
        {9000, 3, 20000, BatchStep::PutBackAndClose},
    };
    // Each case is independent; the streamed values name the failing row.
    for (const Case& c : cases)
        EXPECT_EQ(NextBatchStep(c.candidate, c.count, c.elapsedMs, 1000, 4000), c.step)
            << c.candidate << " bytes, " << c.count << " events, " << c.elapsedMs << " ms";
}

// With the 15-byte envelope, two 100-byte events need 15 + 100 + 1 + 100 = 216 bytes, which is
// over 200, so the second is handed back. A lone 390 needs 405, which is over the 400 maximum, so
// it is TooLarge. A lone 300 needs 315, which is over 200 but within 400, so it is AddedAndClosed.
TEST(cfapi_BatchBuilder, OffersAreAddedHandedBackOrRefusedAndTheBodyStaysWhole)
{
    // Limits of 200 bytes now and 400 at most; the envelope takes 15.
    // A JSON length of 0 stands for an event without a JSON form. After
    // LongPause the clock is restarted and the same event offered again.
    struct Case
    {
        const char* name;
        int64_t sinceLastSend;
        std::vector<size_t> lengths;
        std::vector<Outcome> outcomes;
        long count;
        long lastId;
    };
    const Case cases[] = {
        {"events within the limit are added", 0, {50, 50}, {Outcome::Added, Outcome::Added}, 2, 2},
        {"the one that does not fit is handed back", 0, {100, 100}, {Outcome::Added, Outcome::HandedBack}, 1, 1},
        {"a first one above the current limit goes alone", 0, {300}, {Outcome::AddedAndClosed}, 1, 1},
        {"one that fits no batch is refused", 0, {390}, {Outcome::TooLarge}, 0, 0},
        {"a refused one leaves the events before it", 0, {50, 0}, {Outcome::Added, Outcome::Unwritable}, 1, 1},
        {"an unwritable first one leaves the batch empty", 0, {0}, {Outcome::Unwritable}, 0, 0},
        {"5 s since the last send close the batch", 5000, {50}, {Outcome::AddedAndClosed}, 1, 1},
        {"a long pause restarts the clock first", 10000, {50, 50},
         {Outcome::LongPause, Outcome::Added, Outcome::Added}, 2, 2},
    };
    // A fixed clock; each case sets only how long ago the last send was.
    const int64_t now = 1000000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Batch batch;
        batch.limits._maxBytes = 400;
        batch.limits._loneMaxBytes = 400;
        // Both maxima are 400, so only _currentBytes separates "goes alone" from "fits no batch".
        batch.limits._currentBytes = 200;
        batch.request.lastSendMs = now - c.sinceLastSend;
        BatchBuilder builder(batch);
        std::vector<Outcome> got;
        for (size_t i = 0; i < c.lengths.size(); ++i)
        {
            std::shared_ptr<Event> event;
            if (c.lengths[i] == 0)
                event = std::make_shared<NoJsonEvent>();
            else
                event = std::make_shared<SizedEvent>(c.lengths[i]);
            // Ids start at 1, so lastId equals the position of the last event that was added.
            event->SetId(static_cast<int64_t>(i + 1));
            // The outcome is recorded before any retry, so a LongPause shows up in the list
            // followed by the outcome of the second offer.
            got.push_back(builder.Offer(*event, now));
            // LongPause adds nothing; the same event must be offered again once the clock has
            // restarted, or it would be lost from the batch.
            if (got.back() == Outcome::LongPause)
            {
                builder.RestartClock(now);
                got.push_back(builder.Offer(*event, now));
            }
        }
        EXPECT_EQ(got, c.outcomes);
        EXPECT_EQ(builder.Count(), c.count);
        EXPECT_EQ(batch.lastId, c.lastId);
        // Finish reports true exactly when the batch holds at least one event.
        EXPECT_EQ(builder.Finish(), c.count > 0);
        // An empty batch has no body worth parsing.
        if (c.count == 0)
            continue;
        rapidjson::Document doc;
        // The body must parse even after a handed-back or unwritable offer, which shows that a
        // refused event leaves no partial text behind.
        ASSERT_FALSE(doc.Parse(batch.body.c_str(), batch.body.size()).HasParseError()) << batch.body;
        ASSERT_TRUE(doc["messages"].IsArray());
        EXPECT_EQ(doc["messages"].Size(), static_cast<rapidjson::SizeType>(c.count));
        // The last message in the body is the event recorded in lastId.
        EXPECT_EQ(doc["messages"][doc["messages"].Size() - 1]["id"].GetInt64(), c.lastId);
    }
}

// SetMax(400) stands for a maximum the server has lowered. An event above it still goes out alone,
// and only one that reaches kDefaultMaxBytes is refused as TooLarge.
TEST(cfapi_BatchBuilder, AMaximumLoweredByTheServerRefusesNoEventUnsent)
{
    // The server's answers lowered the maximum to 400 bytes: an event beyond
    // it still goes, alone; only one that reaches the first maximum fits no batch.
    struct Case
    {
        const char* name;
        size_t length;
        Outcome outcome;
    };
    const uint64_t first = BatchSizeLimiter::kDefaultMaxBytes;
    const Case cases[] = {
        {"beyond the lowered maximum", 5000, Outcome::AddedAndClosed},
        {"just below the first maximum", static_cast<size_t>(first - 100), Outcome::AddedAndClosed},
        {"at the first maximum", static_cast<size_t>(first), Outcome::TooLarge},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Batch batch;
        batch.limits.SetMax(400);
        BatchBuilder builder(batch);
        SizedEvent event(c.length);
        event.SetId(1);
        // Passing lastSendMs as the current time makes the elapsed time zero, so no time rule
        // takes part.
        EXPECT_EQ(builder.Offer(event, batch.request.lastSendMs), c.outcome);
    }
}
} // namespace BatchBuilderTestFile
