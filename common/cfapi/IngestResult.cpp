/*
 * Turns the outcome of one ingest request into an IngestResult. FromAnswer sends a 200 to
 * FromOkAnswer, which parses the JSON body and counts anything but a status of "ok" as a failure
 * with back-off. Other statuses are judged in a switch: 400 drops the batch, 413 shrinks it, 503
 * retries after a pause, 403 and 404 are fatal, and the rest retry on a closed connection.
 * FromFailure covers a request that got no answer, and GiveUp turns any result into a drop.
 * AnswerExcerpt bounds the body text kept with the result.
 */
#include "common/cfapi/IngestResult.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <rapidjson/document.h>

#include "common/core/JsonHelpers.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

namespace
{
// Excerpt cap in bytes; AnswerExcerpt copies four bytes beyond it before the cut.
const size_t kExcerptBytes = 256;
const int64_t kDefaultRetryAfterMs = 30000;

// A 200 answer: "ok" with its count, else a failure that counts.
IngestResult FromOkAnswer(const char* body, size_t size, long eventCount, const std::string& host)
{
    IngestResult result;
    result.status = 200;
    LOG_DEBUG << L"Ingest received response: 200 OK";
    // The failure flags are set up front, so every early return below is a counted failure with
    // back-off; only the "ok" branch clears them.
    result.countsAsFailure = true;
    result.backOff = true;
    if (size == 0)
    {
        LOG_SUPPRESSED(::Logger::error) << L"Ingest empty response received from " << Utf8Text{host} << L". ";
        result.reason = "Ingest empty response received from " + host + ".";
        return result;
    }
    rapidjson::Document doc;
    // A body that is not JSON, or whose top level is not an object (an array, say), counts as an
    // unexpected response.
    if (JsonParse(doc, body, size).IsError() || !doc.IsObject())
    {
        LOG_SUPPRESSED(::Logger::error) << L"Ingest request to " << Utf8Text{host}
                                        << L" received unexpected response: " << Utf8Text{std::string(body, size)};
        result.reason = "Ingest request to " + host + " received unexpected response.";
        return result;
    }
    auto status = doc.FindMember("status");
    if (status != doc.MemberEnd() && status->value.IsString() && std::strcmp(status->value.GetString(), "ok") == 0)
    {
        result.verdict = IngestResult::Sent;
        result.countsAsFailure = false;
        result.backOff = false;
        // If "ingested" is missing or not an int, every event sent counts as taken.
        result.ingested = eventCount;
        auto it = doc.FindMember("ingested");
        if (it != doc.MemberEnd() && it->value.IsInt())
        {
            const long value = it->value.GetInt();
            LOG_DEBUG << L"Ingested: " << value;
            // The server's count is clamped into [0, eventCount]: with eventCount 100, a reported
            // 150 becomes 100 and -3 becomes 0.
            result.ingested = std::min(std::max(value, 0L), eventCount);
        }
        return result;
    }
    // A missing status leaves this empty; a non-string one, such as a number, is serialized so
    // that it still shows in the reason.
    std::string statusText;
    if (status != doc.MemberEnd())
        statusText = status->value.IsString() ? std::string(status->value.GetString(), status->value.GetStringLength())
                                              : JsonToString(status->value);
    std::string message;
    auto msg = doc.FindMember("message");
    if (msg != doc.MemberEnd() && msg->value.IsString())
        message.assign(msg->value.GetString(), msg->value.GetStringLength());
    LOG_SUPPRESSED(::Logger::trace) << L"Ingest error status: " << Utf8Text{statusText} << L" Message:"
                                    << Utf8Text{message};
    // The verdict stays Retry, with countsAsFailure and backOff still set from the start.
    result.reason = "Ingest error status: " + statusText + " Message:" + message;
    return result;
}
} // namespace

std::string AnswerExcerpt(const char* body, size_t size)
{
    if (!body || size == 0)
        return std::string();
    // At most 260 bytes are copied; CutUtf8AtBoundary brings them down to the 256-byte cap.
    std::string text(body, std::min(size, kExcerptBytes + 4));
    CutUtf8AtBoundary(text, kExcerptBytes, true);
    return text;
}

IngestResult IngestResult::FromAnswer(long status, const char* body, size_t size, const char* retryAfter,
                                      long eventCount, const std::string& host)
{
    if (status == 200)
        return FromOkAnswer(body, size, eventCount, host);
    IngestResult result;
    result.status = status;
    // The excerpt is taken for every non-200 answer, and the 400 case clears it again once it is
    // logged.
    result.excerpt = AnswerExcerpt(body, size);
    switch (status)
    {
    case 400:
        LOG_SUPPRESSED(::Logger::warng) << L"Ingest response code: 400 BAD REQUEST from " << Utf8Text{host} << L". "
                                        << Utf8Text{result.excerpt} << L". Dropping events.";
        result.verdict = Drop;
        result.reason = "Unexpected response code: 400";
        result.excerpt.clear();
        return result;
    case 413:
        LOG_SUPPRESSED(::Logger::warng) << L"Ingest response code: 413 REQUEST ENTITY TOO LARGE from "
                                        << Utf8Text{host} << L". ";
        result.verdict = Shrink;
        result.reason = "Unexpected response code: 413";
        return result;
    case 503:
        LOG_SUPPRESSED(::Logger::trace) << L"Ingest response code: 503 SERVICE_UNAVAILABLE from " << Utf8Text{host};
        // Retry-After is read as whole seconds: "5" gives 5000 ms. A missing header, or one that
        // atol reads as 0 (such as "0" or non-numeric text), falls back to 30000 ms. The verdict
        // stays Retry.
        result.retryAfterMs = retryAfter ? std::atol(retryAfter) * 1000L : 0;
        if (result.retryAfterMs == 0)
            result.retryAfterMs = kDefaultRetryAfterMs;
        result.reason = "Unexpected response code: 503";
        return result;
    default:
        break;
    }
    LOG_SUPPRESSED(::Logger::error) << L"Unexpected response code: " << status << L" from " << Utf8Text{host}
                                    << L". ";
    // Every other status closes the connection. Only 5xx statuses also back off, and only 403 and
    // 404 are fatal. For example, 502 gives Retry with back-off, and 401 gives Retry without it.
    result.closesConnection = true;
    result.backOff = status >= 500;
    if (status == 403 || status == 404)
        result.verdict = Fatal;
    result.reason = "Unexpected response code: " + std::to_string(status);
    return result;
}

// With no answer, status stays 0 and the verdict stays Retry.
IngestResult IngestResult::FromFailure(const std::string& what)
{
    IngestResult result;
    result.reason = what;
    result.countsAsFailure = true;
    result.backOff = true;
    return result;
}

void IngestResult::GiveUp()
{
    // This overrides any earlier verdict, including Sent, and zeroes ingested so that no events
    // count as taken.
    verdict = Drop;
    ingested = 0;
    closesConnection = true;
}
