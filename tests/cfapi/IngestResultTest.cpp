// One verdict per answer: what each status, body and failure makes of a batch.
#include <gtest/gtest.h>

#include <string>

#include "common/cfapi/IngestResult.h"

namespace IngestResultTestFile
{

namespace
{
// Gives each verdict its name so that a mismatch in the table test prints readable text instead of
// an integer; any value that no case names comes back as "?".
const char* VerdictName(IngestResult::Verdict v)
{
    switch (v)
    {
    case IngestResult::Sent:
        return "Sent";
    case IngestResult::Retry:
        return "Retry";
    case IngestResult::Shrink:
        return "Shrink";
    case IngestResult::Drop:
        return "Drop";
    case IngestResult::Fatal:
        return "Fatal";
    }
    return "?";
}
} // namespace

// Each row feeds one answer (status, body and optional Retry-After header) to FromAnswer for a
// batch of 5 messages from host "h", and checks every field of the result against the row.
TEST(cfapi_IngestResult, EachAnswerGetsOneVerdict)
{
    struct Case
    {
        const char* name;
        long status;
        const char* body;
        // A null pointer here means the call gets no header at all, which is a different input
        // from an empty or non-numeric header.
        const char* retryAfter; // nullptr: no header
        IngestResult::Verdict verdict;
        long ingested;
        int64_t retryAfterMs;
        bool countsAsFailure;
        bool backOff;
        bool closes;
        const char* reason;
    };
    using R = IngestResult;
    // Worked counts for the batch of 5: no count means all 5, a count of 9 is capped at 5, -1
    // becomes 0, and 5000000000 falls back to 5. For 503, "7" becomes 7000 ms, while a missing,
    // zero or non-numeric pause becomes 30000 ms. Statuses 201 and 302 retry and close the
    // connection even with an ok body.
    const Case cases[] = {
        {"ok with count", 200, R"({"status":"ok","ingested":3})", nullptr, R::Sent, 3, 0, false, false, false, ""},
        {"ok without count", 200, R"({"status":"ok"})", nullptr, R::Sent, 5, 0, false, false, false, ""},
        {"negative count", 200, R"({"status":"ok","ingested":-1})", nullptr, R::Sent, 0, 0, false, false, false, ""},
        {"count above sent", 200, R"({"status":"ok","ingested":9})", nullptr, R::Sent, 5, 0, false, false, false, ""},
        {"count beyond int", 200, R"({"status":"ok","ingested":5000000000})", nullptr, R::Sent, 5, 0, false, false,
         false, ""},
        {"not ok", 200, R"({"status":"fail","message":"m"})", nullptr, R::Retry, 0, 0, true, true, false,
         "Ingest error status: fail Message:m"},
        {"status not text", 200, R"({"status":1})", nullptr, R::Retry, 0, 0, true, true, false,
         "Ingest error status: 1 Message:"},
        {"empty 200", 200, "", nullptr, R::Retry, 0, 0, true, true, false,
         "Ingest empty response received from h."},
        {"not JSON", 200, "<html>", nullptr, R::Retry, 0, 0, true, true, false,
         "Ingest request to h received unexpected response."},
        {"JSON array", 200, "[1]", nullptr, R::Retry, 0, 0, true, true, false,
         "Ingest request to h received unexpected response."},
        {"400", 400, "bad", nullptr, R::Drop, 0, 0, false, false, false, "Unexpected response code: 400"},
        {"413", 413, "big", nullptr, R::Shrink, 0, 0, false, false, false,
         "Unexpected response code: 413"},
        {"503 with pause", 503, "", "7", R::Retry, 0, 7000, false, false, false,
         "Unexpected response code: 503"},
        {"503 without pause", 503, "", nullptr, R::Retry, 0, 30000, false, false, false,
         "Unexpected response code: 503"},
        {"503 pause 0", 503, "", "0", R::Retry, 0, 30000, false, false, false,
         "Unexpected response code: 503"},
        {"503 pause not a number", 503, "", "soon", R::Retry, 0, 30000, false, false, false,
         "Unexpected response code: 503"},
        {"403", 403, "no", nullptr, R::Fatal, 0, 0, false, false, true, "Unexpected response code: 403"},
        {"404", 404, "no", nullptr, R::Fatal, 0, 0, false, false, true, "Unexpected response code: 404"},
        {"500", 500, "oops", nullptr, R::Retry, 0, 0, false, true, true, "Unexpected response code: 500"},
        {"502", 502, "", nullptr, R::Retry, 0, 0, false, true, true, "Unexpected response code: 502"},
        {"401", 401, "", nullptr, R::Retry, 0, 0, false, false, true, "Unexpected response code: 401"},
        {"302", 302, "", nullptr, R::Retry, 0, 0, false, false, true, "Unexpected response code: 302"},
        {"201", 201, R"({"status":"ok"})", nullptr, R::Retry, 0, 0, false, false, true,
         "Unexpected response code: 201"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string body = c.body;
        // The body goes in as a pointer and a length rather than as a string, and the 5 is the
        // batch size that caps and defaults the ingested count.
        const IngestResult r = IngestResult::FromAnswer(c.status, body.data(), body.size(), c.retryAfter, 5, "h");
        // Verdicts are compared by name so that a failure names both verdicts.
        EXPECT_STREQ(VerdictName(r.verdict), VerdictName(c.verdict));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.ingested, c.ingested);
        EXPECT_EQ(r.retryAfterMs, c.retryAfterMs);
        EXPECT_EQ(r.countsAsFailure, c.countsAsFailure);
        EXPECT_EQ(r.backOff, c.backOff);
        EXPECT_EQ(r.closesConnection, c.closes);
        EXPECT_EQ(r.reason, c.reason);
    }
}

// A request that got no HTTP answer at all retries with status 0, counts as a failure and backs
// off. Giving up then turns it into a Drop that closes the connection, with the reason kept
// unchanged.
TEST(cfapi_IngestResult, FailuresWithoutAnAnswerCountAndWait)
{
    struct Case
    {
        const char* what;
    };
    const Case cases[] = {{"Server returned nothing (no headers, no data)"},
                          {"Couldn't connect to server"},
                          {"Timeout period expired."}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        IngestResult r = IngestResult::FromFailure(c.what);
        EXPECT_STREQ(VerdictName(r.verdict), "Retry");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.countsAsFailure);
        EXPECT_TRUE(r.backOff);
        EXPECT_EQ(r.reason, c.what);
        // GiveUp is applied to the Retry result that FromFailure returned, so this checks the
        // change from Retry to Drop on the same object.
        r.GiveUp();
        EXPECT_STREQ(VerdictName(r.verdict), "Drop");
        EXPECT_TRUE(r.closesConnection);
        EXPECT_EQ(r.reason, c.what);
    }
}

// The excerpt keeps at most 256 bytes of the body but never splits a multibyte UTF-8 sequence.
TEST(cfapi_IngestResult, ExcerptsStopAtACharacterBoundary)
{
    struct Case
    {
        std::string body;
        std::string excerpt;
    };
    const std::string a255(255, 'a');
    // In the third row, 255 single-byte characters are followed by a two-byte sequence that would
    // straddle the 256-byte cut, so the excerpt ends after byte 255. The 300-byte row with no
    // multibyte sequence is cut at exactly 256 bytes.
    const Case cases[] = {
        {"", ""},
        {"short", "short"},
        {a255 + "\xC3\xA9" + "tail", a255},
        {std::string(300, 'b'), std::string(256, 'b')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AnswerExcerpt(c.body.data(), c.body.size()), c.excerpt);
}
} // namespace IngestResultTestFile
