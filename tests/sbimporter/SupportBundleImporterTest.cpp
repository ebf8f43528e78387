// The run orchestrator: its time texts, and the stop summary with the
// server's verdicts against the local ingestion server.
#include "sbimporter/SupportBundleImporter.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "common/core/Config.h"
#include "common/utils/TextUtils.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/IngestServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadState.h"
#include "tests/support/WaitUntil.h"

namespace SupportBundleImporterTestFile
{

namespace pt = boost::posix_time;
using testsupport::ConsoleCapture;
using testsupport::LogCapture;
using testsupport::TempFolder;

namespace
{
// FormatTime and FormatDuration print whole seconds with no fraction, add six microsecond digits
// only when the fraction is nonzero, and print not_a_date_time as its text; durations keep a
// leading minus sign and let hours run past 24.
TEST(SupportBundleImporter, TimeAndDurationTexts)
{
    const pt::ptime day(boost::gregorian::date(2024, 3, 5));
    struct TimeCase
    {
        pt::ptime time;
        std::string text;
    };
    // The third case adds 120 microseconds to 23:59:59, so the expected text ends in ".000120",
    // zero-padded to six digits.
    const TimeCase times[] = {
        {day, "2024-03-05 00:00:00"},
        {day + pt::hours(7) + pt::minutes(8) + pt::seconds(9), "2024-03-05 07:08:09"},
        {day + pt::hours(23) + pt::minutes(59) + pt::seconds(59) + pt::microseconds(120),
         "2024-03-05 23:59:59.000120"},
        {pt::ptime(pt::not_a_date_time), "not-a-date-time"},
    };
    for (const TimeCase& c : times)
        EXPECT_EQ(misc::WideToUtf8(SupportBundleImporter::FormatTime(c.time)), c.text);

    struct DurationCase
    {
        pt::time_duration duration;
        std::string text;
    };
    // The 123 hours plus 4 minutes case expects "123:04:00", so the hour field is neither wrapped
    // at 24 nor split into days.
    const DurationCase durations[] = {
        {pt::seconds(0), "00:00:00"},
        {pt::seconds(5) + pt::microseconds(250000), "00:00:05.250000"},
        {pt::hours(123) + pt::minutes(4), "123:04:00"},
        {-pt::seconds(3), "-00:00:03"},
        {pt::time_duration(pt::not_a_date_time), "not-a-date-time"},
    };
    for (const DurationCase& c : durations)
        EXPECT_EQ(misc::WideToUtf8(SupportBundleImporter::FormatDuration(c.duration)), c.text);
}

class ImporterRun
{
public:
    explicit ImporterRun(int port)
    {
        testsupport::WriteFile(_folder.Path() / "bundle/app.log", "one line\n");
        _options.put(L"server.hostname", L"127.0.0.1");
        _options.put(L"server.port", std::to_wstring(port));
        _options.put(L"server.ssl", L"no");
    }

    // Each call builds a fresh importer over the same work and bundle folders; the caller owns it
    // and must destroy it before this ImporterRun goes away.
    std::unique_ptr<SupportBundleImporter> Make()
    {
        return std::unique_ptr<SupportBundleImporter>(new SupportBundleImporter(
            (_folder.Path() / "work").string(), (_folder.Path() / "bundle").string(), Config(kDefaultManifestText),
            _options));
    }

private:
    TempFolder _folder{"importer"};
    Config _options;
};

// Port 1 is never contacted because Start is not called; the two Stop calls and the reset must
// still print the summary only once, as exactly five lines, and the run time stays
// not-a-date-time.
TEST(SupportBundleImporter, StopBeforeTheStartHasNoRunTime)
{
    ImporterRun run(1);
    ConsoleCapture console;
    auto importer = run.Make();
    importer->Stop();
    importer->Stop();
    importer.reset();
    EXPECT_EQ(console.Lines(), (std::vector<std::string>{"Total number of processed files: 0",
                                                         "Total number of extracted log messages: 0",
                                                         "Total number of sent log messages: 0",
                                                         "Total run time: not-a-date-time",
                                                         "Warning: Nothing was imported."}));
}

TEST(SupportBundleImporter, VerdictsFollowTheTotalsErrorFirst)
{
    IngestServer::Options serverOptions;
    // The script answers every ingest batch (repeat -1) with a 404 "gone" reply that is also
    // flagged deprecated and carries the warning "use v2".
    serverOptions.script = R"({"actions":[{"match":"ingest","action":"reply","status":404,"body":"gone",)"
                           R"("deprecated":true,"warning":"use v2","repeat":-1}]})";
    IngestServer server(serverOptions);
    ImporterRun run(server.Port());
    LogCapture log;
    ConsoleCapture console;
    auto importer = run.Make();
    importer->Start();
    std::string error;
    // IsFinished rethrows the error the run hit, so the catch turns that exception into the end of
    // the wait and keeps its message for the check below.
    testsupport::WaitUntil([&] {
        try {
            return importer->IsFinished();
        } catch (const std::exception& e) {
            error = e.what();
            return true;
        }
    });
    EXPECT_EQ(error, "Unexpected response code: 404 gone");
    importer->Stop();
    importer->Stop();
    importer.reset();

    std::vector<std::string> lines = console.Lines();
    ASSERT_GE(lines.size(), 6u);
    // Only the final six console lines are compared, so any output printed before the closing
    // summary does not affect the test.
    lines.erase(lines.begin(), lines.end() - 6);
    EXPECT_EQ(lines[0], "Total number of extracted log messages: 1");
    EXPECT_EQ(lines[1], "Total number of sent log messages: 0");
    // The run time varies from run to run, so only its prefix is checked; rfind at position 0 is a
    // starts-with test.
    EXPECT_EQ(lines[2].rfind("Total run time: 00:00:", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "ERROR: Importer version is not supported by the specified server. Please move to a "
                        "version of the importer the server supports.");
    EXPECT_EQ(lines[4], "WARNING: Importer uses deprecated API calls. Please consider moving to a newer version "
                        "of importer.");
    // The event the server never took.
    EXPECT_EQ(lines[5], "Error: 1 events were not delivered (reasons in the log file).");
    // The first and last positions of the sent-messages line match, so the summary appears once
    // even though Stop ran twice and the importer was then destroyed.
    EXPECT_EQ(console.Text().find("Total number of sent log messages: "),
              console.Text().rfind("Total number of sent log messages: "));
    EXPECT_TRUE(log.Has(Logger::warng, L"Use of deprecated API call was detected: use v2"));
    EXPECT_EQ(log.Find(L"Importer version is not supported").size(), 1u);
}

// An importer started against a server that answers every batch by the action
// (the members of a script action, without "match" and "repeat").
struct ScriptedRun
{
    // ingestAction must be JSON members without braces; "\"action\":\"reply\",\"status\":404"
    // becomes {"match":"ingest","repeat":-1,"action":"reply","status":404}.
    static IngestServer::Options Options(const std::string& ingestAction)
    {
        IngestServer::Options options;
        options.script = R"({"actions":[{"match":"ingest","repeat":-1,)" + ingestAction + "}]}";
        return options;
    }

    // Members are built in declaration order, so the server exists and has its port before run
    // uses it, and console is capturing before the importer starts.
    explicit ScriptedRun(const std::string& ingestAction) : server(Options(ingestAction)), run(server.Port())
    {
        importer = run.Make();
        importer->Start();
    }

    // Members are destroyed in reverse order, so the importer goes first while the console still
    // captures its summary and the server is still running.
    IngestServer server;
    ImporterRun run;
    ConsoleCapture console;
    std::unique_ptr<SupportBundleImporter> importer;
};

// WaitAndStop run on a thread of its own, and how it ended.
class WaitAndStopThread
{
public:
    enum Outcome
    {
        Waiting,
        Returned,
        Threw,
        Interrupted
    };

    // The thread starts inside the initializer list; _thread is declared last, so tid, finished,
    // outcome and error are constructed before the lambda writes them.
    explicit WaitAndStopThread(SupportBundleImporter& importer,
                               SupportBundleImporter::CancelFunction cancelled = nullptr)
        : _thread([this, &importer, cancelled] {
              tid = testsupport::CurrentThreadId();
              try {
                  // finished and error are written before the atomic store to outcome, so a reader
                  // who sees Ended() true also sees both values.
                  finished = importer.WaitAndStop(cancelled);
                  outcome = Returned;
              } catch (const boost::thread_interrupted&) {
                  outcome = Interrupted;
              } catch (const std::exception& e) {
                  error = e.what();
                  outcome = Threw;
              }
          })
    {
    }
    // Interrupting before the join ends a wait that is still blocked, so leaving scope cannot
    // hang; a thread that has already ended just joins.
    ~WaitAndStopThread()
    {
        _thread.interrupt();
        _thread.join();
    }
    void Interrupt() { _thread.interrupt(); }
    bool Ended() const { return outcome != Waiting; }

    // tid stays 0 until the thread body runs, which is why the tests check it is set before asking
    // whether that thread is blocked.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> finished{false}; // what WaitAndStop returned, written before outcome
    std::atomic<Outcome> outcome{Waiting};
    std::string error; // written before outcome

private:
    boost::thread _thread;
};

// The collector finishes while the server refuses every batch for a while:
// the wait goes on for the queue, and ends once the server takes the events.
TEST(SupportBundleImporter, WaitAndStopWaitsForTheQueue)
{
    // The log capture is created before the run so the trace message about the queue is recorded
    // from the start.
    LogCapture log;
    // Every batch gets 503 with retry_after 1, so the single event stays queued after the
    // collector has finished reading the bundle.
    ScriptedRun r(R"("action":"reply","status":503,"retry_after":1)");
    {
        WaitAndStopThread waiter(*r.importer);
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return log.Has(Logger::trace, L"Queue still has events. Waiting for it to be empty."); }));
        EXPECT_FALSE(waiter.Ended());
        // After the script is reset the queued event is expected to be taken, which lets the wait
        // return.
        r.server.ResetScript();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return waiter.Ended(); }));
        EXPECT_EQ(waiter.outcome.load(), WaitAndStopThread::Returned) << waiter.error;
    }
    // The waiter's scope has ended, so its thread is joined before the server's events are
    // counted.
    EXPECT_EQ(r.server.Events().size(), 1u);
    r.importer->Stop();
    EXPECT_NE(r.console.Text().find("Total number of sent log messages: 1"), std::string::npos) << r.console.Text();
}

TEST(SupportBundleImporter, WaitAndStopEndsOnAnErrorOrAnInterruption)
{
    {
        ScriptedRun r(R"("action":"reply","status":404,"body":"gone")");
        WaitAndStopThread waiter(*r.importer);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return waiter.Ended(); }));
        EXPECT_EQ(waiter.outcome.load(), WaitAndStopThread::Threw);
        EXPECT_EQ(waiter.error, "Unexpected response code: 404 gone");
    }
    {
        // No server: the collector never starts, so only an interruption ends the wait.
        testsupport::ClosedPort closed;
        ImporterRun run(closed.Port());
        ConsoleCapture console;
        auto importer = run.Make();
        importer->Start();
        WaitAndStopThread waiter(*importer);
        // Waiting until the thread is actually blocked makes the Ended check and the interruption
        // test a wait in progress, not a thread that has not yet entered WaitAndStop.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return waiter.tid != 0 && testsupport::IsThreadBlocked(waiter.tid); }));
        EXPECT_FALSE(waiter.Ended());
        waiter.Interrupt();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return waiter.Ended(); }));
        EXPECT_EQ(waiter.outcome.load(), WaitAndStopThread::Interrupted);
    }
}

// The waits end on what they wait for, not at their next step: with steps of
// an hour, the collector still starts once the server is reached, and
// WaitAndStop returns once the collector has finished and the queue emptied.
TEST(SupportBundleImporter, WaitsWakeOnTheChangeTheyWaitFor)
{
    IngestServer server;
    ImporterRun run(server.Port());
    ConsoleCapture console;
    auto importer = run.Make();
    // With one-hour steps, a wait that woke only at its next step would outlast WaitUntil, so
    // passing shows the waits are woken by the change itself.
    importer->SetWaitStepForTest(boost::chrono::hours(1));
    importer->Start();
    {
        WaitAndStopThread waiter(*importer);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return waiter.Ended(); }));
        EXPECT_EQ(waiter.outcome.load(), WaitAndStopThread::Returned) << waiter.error;
        EXPECT_TRUE(waiter.finished.load());
    }
    EXPECT_EQ(server.Events().size(), 1u);
    importer->Stop();
}

// A cancelled wait (SIGINT in the program) ends at its next step, false,
// while nothing it waits for happens.
TEST(SupportBundleImporter, ACancelledWaitEndsFalse)
{
    // The closed port means the server is never reached, so the collector never starts and only
    // the cancel function can end the wait.
    testsupport::ClosedPort closed;
    ImporterRun run(closed.Port());
    ConsoleCapture console;
    auto importer = run.Make();
    importer->Start();
    std::atomic<bool> cancel{false};
    // The cancel function is checked at each wait step; once it returns true, WaitAndStop returns
    // false instead of throwing.
    WaitAndStopThread waiter(*importer, [&cancel] { return cancel.load(); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return waiter.tid != 0 && testsupport::IsThreadBlocked(waiter.tid); }));
    EXPECT_FALSE(waiter.Ended());
    cancel = true;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return waiter.Ended(); }));
    EXPECT_EQ(waiter.outcome.load(), WaitAndStopThread::Returned) << waiter.error;
    EXPECT_FALSE(waiter.finished.load());
}

TEST(SupportBundleImporter, AnErrorReportedAsTheCollectorFinishesIsRethrown)
{
    // The collector reports its error and then sets its finished flag: an
    // error reported while IsFinished looks is rethrown, never lost.
    ImporterRun run(1);
    ConsoleCapture console;
    auto importer = run.Make();
    SupportBundleImporter* target = importer.get();
    // The replaced finished check reports an error and then returns true, imitating a collector
    // that fails just as it finishes; IsFinished must rethrow rather than report success.
    importer->SetCollectorFinishedForTest([target] {
        target->ReportException(std::make_exception_ptr(std::runtime_error("read failed")));
        return true;
    });
    std::string error;
    try {
        importer->IsFinished();
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "read failed");
    importer.reset();
}
} // namespace
} // namespace SupportBundleImporterTestFile
