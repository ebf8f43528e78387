/*
 * Drives the EventCollector base through a subclass whose hooks record their names and can be made
 * to throw, then compares the hook calls and the captured trace records with expected lists. The
 * cases cover Stop on a collector that never started, a second ConfigureAndStart on a running
 * collector, and hook failures. A second ConfigureAndStart either restarts the collector through
 * stop, configure and start, or reconfigures it in place. A hook failure must reach the caller and
 * leave the collector stopped, so a later Stop does nothing.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/core/EventCollector.h"
#include "tests/support/LogCapture.h"

namespace EventCollectorTestFile
{

using testsupport::LogCapture;

using Strings = std::vector<std::string>;
using Texts = std::vector<std::wstring>;

namespace
{
// Records the calls the base makes; each step can be told to fail.
class TestCollector : public EventCollector
{
public:
    // With reconfigures false the collector keeps the base DoReconfigure, whose restart shows up
    // as stop, configure and start calls; with true it reconfigures in place and records a single
    // reconfigure step.
    explicit TestCollector(bool reconfigures = false) : _reconfigures(reconfigures) {}

    // Hook steps in call order, each configure or reconfigure step carrying the key of the
    // configuration it got.
    Strings calls;
    // A step-name prefix: each step starting with it is still recorded and then throws
    // std::runtime_error; left empty, no step fails.
    std::string failIn;

protected:
    std::wstring GetName() const override { return L"C"; }
    void DoStart(EventQueueBase*) override { Step("start"); }
    void DoStop() override { Step("stop"); }
    void DoConfigure(const Tree& config, const Tree&) override { Step("configure " + Key(config)); }
    bool DoReconfigure(const Tree& config, const Tree& options) override
    {
        if (!_reconfigures)
            return EventCollector::DoReconfigure(config, options);
        Step("reconfigure " + Key(config));
        return true;
    }

private:
    // Copies the wide root data into a narrow string one character at a time, which is enough for
    // the one-letter ASCII keys used here.
    static std::string Key(const Tree& config) { return std::string(config.data().begin(), config.data().end()); }
    void Step(const std::string& step)
    {
        calls.push_back(step);
        if (!failIn.empty() && step.compare(0, failIn.size(), failIn) == 0)
            throw std::runtime_error("failed " + step);
    }

    bool _reconfigures;
};

// A tree whose root data is the key, so the recorded steps tell the first configuration from the
// second.
EventCollector::Tree Configuration(const wchar_t* key)
{
    EventCollector::Tree tree;
    tree.data() = key;
    return tree;
}

// Trace records of a ConfigureAndStart on a stopped collector, in the order they are written.
const Texts kFirstStart = {L"ConfigureAndStart invoked for collector: C",
                           L"Configuring C",
                           L"Configuration of C is done",
                           L"Starting C",
                           L"Started C"};

// Stop on a collector that never started must call no hook and log nothing.
TEST(EventCollector, StopBeforeStartDoesNothing)
{
    TestCollector collector;
    LogCapture log;
    collector.Stop();
    EXPECT_TRUE(collector.calls.empty());
    EXPECT_TRUE(log.AllTexts().empty());
    EXPECT_FALSE(collector.IsStarted());
}

// Each case starts with configuration a, then calls ConfigureAndStart with b on the running
// collector, then Stop twice; only the first Stop reaches DoStop and logs.
TEST(EventCollector, LifeCycle)
{
    struct Case
    {
        const char* what;
        bool reconfigures;
        Strings calls;   // of the second ConfigureAndStart and the Stop
        Texts records;   // of the same
    };
    const Case cases[] = {
        {"restart",
         false,
         {"stop", "configure b", "start", "stop"},
         {L"ConfigureAndStart invoked for collector: C", L"Collector C already started, trying to reconfigure",
          L"Stopping C", L"Stopped C", L"Configuring C", L"Configuration of C is done", L"Starting C", L"Started C",
          L"Stopping C", L"Stopped C"}},
        {"reconfigure in place",
         true,
         {"reconfigure b", "stop"},
         {L"ConfigureAndStart invoked for collector: C", L"Collector C already started, trying to reconfigure",
          L"Reconfiguration of C is done", L"Stopping C", L"Stopped C"}},
    };
    const EventCollector::Tree options;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestCollector collector(c.reconfigures);
        {
            // Scoped so the first start's records are dropped before the capture checked at the
            // end of the case begins.
            LogCapture log;
            collector.ConfigureAndStart(Configuration(L"a"), options, nullptr);
            EXPECT_EQ(log.Texts(Logger::trace), kFirstStart);
        }
        EXPECT_EQ(collector.calls, (Strings{"configure a", "start"}));
        EXPECT_TRUE(collector.IsStarted());
        collector.calls.clear();

        LogCapture log;
        collector.ConfigureAndStart(Configuration(L"b"), options, nullptr);
        EXPECT_TRUE(collector.IsStarted());
        collector.Stop();
        EXPECT_FALSE(collector.IsStarted());
        collector.Stop();
        EXPECT_EQ(collector.calls, c.calls);
        EXPECT_EQ(log.Texts(Logger::trace), c.records);
    }
}

// A throw in any hook must reach the caller of ConfigureAndStart and leave IsStarted false. The
// stop case starts cleanly first, so its failure comes from the restart of a running collector,
// and configure and start are never reached after it.
TEST(EventCollector, FailuresPassOnAndLeaveItStopped)
{
    struct Case
    {
        const char* failIn;
        bool startFirst; // fail in the second ConfigureAndStart
        Strings calls;
    };
    const Case cases[] = {
        {"configure", false, {"configure a"}},
        {"start", false, {"configure a", "start"}},
        {"stop", true, {"configure a", "start", "stop"}},
    };
    const EventCollector::Tree options;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failIn);
        TestCollector collector;
        if (c.startFirst)
            collector.ConfigureAndStart(Configuration(L"a"), options, nullptr);
        collector.failIn = c.failIn;
        EXPECT_THROW(collector.ConfigureAndStart(Configuration(L"a"), options, nullptr), std::runtime_error);
        EXPECT_FALSE(collector.IsStarted());
        EXPECT_EQ(collector.calls, c.calls);
        // A stopped collector writes nothing on Stop.
        LogCapture log;
        collector.Stop();
        EXPECT_TRUE(log.AllTexts().empty());
        EXPECT_EQ(collector.calls, c.calls);
    }
}
} // namespace
} // namespace EventCollectorTestFile
