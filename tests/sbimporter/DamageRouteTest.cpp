// Where a damage met above a stack of layers goes: said, only logged, or kept
// by a layer whose end is not known yet until its read loop settles it.
#include "sbimporter/SourceReaderInterface.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "sbimporter/SkippedFiles.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/LogCapture.h"

using namespace testsupport;
using DataEnd = SourceReaderInterface::FileInterface::DataEnd;
using Way = SourceReaderInterface::DamageRoute::Way;

namespace
{
// A layer whose end is `end`; read on, an Unknown end becomes `afterReadOn`.
class Layer : public SourceReaderInterface::FileInterface
{
public:
    Layer(char end, char afterReadOn) : _end(Of(end)), _afterReadOn(Of(afterReadOn)) {}
    boost::filesystem::path GetName() const override { return "/b/layer"; }
    DataEnd OwnDataEnd(bool readOn) override
    {
        if (readOn && _end == DataEnd::Unknown)
        {
            ++readsOn;
            _end = _afterReadOn;
        }
        return _end;
    }
    int readsOn = 0;

private:
    static DataEnd Of(char c)
    {
        return c == 'D' ? DataEnd::Damaged : c == 'C' ? DataEnd::Cut : c == 'U' ? DataEnd::Unknown : DataEnd::Sound;
    }
    DataEnd _end;
    DataEnd _afterReadOn;
};

// The layers of `ends` (S sound, D damaged, C cut by an allowance, U
// unknown), the first on top,
// each reading the bytes of the next; `afterReadOn` gives what each unknown
// one turns out to be.
struct Stack
{
    Stack(const std::string& ends, const std::string& afterReadOn)
    {
        for (size_t i = 0; i < ends.size(); ++i)
            layers.emplace_back(ends[i], i < afterReadOn.size() ? afterReadOn[i] : 'S');
        for (size_t i = 0; i + 1 < layers.size(); ++i)
            layers[i].SetBeneath(&layers[i + 1]);
    }
    SourceReaderInterface::FileInterface* Top() { return layers.empty() ? nullptr : &layers.front(); }
    std::deque<Layer> layers;
};

const DamageSaying kSaying{L"Corrupted tar archive.", L"Error: \"/b/x.tar\": Corrupted tar archive."};
} // namespace

// The first damaged or cut layer anywhere beneath makes the damage its doing
// (it says its own end); otherwise the nearest layer whose end is unknown
// keeps it.
TEST(DamageRoute, FollowsTheLayersBeneath)
{
    struct Case
    {
        const char* ends;
        Way way;
        int awaitOn; // index of the layer that keeps it, -1 for none
    };
    const Case cases[] = {
        {"", Way::Say, -1},     {"S", Way::Say, -1},    {"SSS", Way::Say, -1},   {"D", Way::Log, -1},
        {"SSD", Way::Log, -1},  {"UD", Way::Log, -1},   {"DU", Way::Log, -1},    {"U", Way::Await, 0},
        {"SUS", Way::Await, 1}, {"SUU", Way::Await, 1}, {"SSU", Way::Await, 2},  {"C", Way::Log, -1},
        {"UC", Way::Log, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.ends);
        Stack stack(c.ends, "");
        const SourceReaderInterface::DamageRoute route = SourceReaderInterface::RouteDamage(stack.Top());
        EXPECT_EQ(route.way, c.way);
        EXPECT_EQ(route.awaitOn, c.awaitOn < 0 ? nullptr : &stack.layers[static_cast<size_t>(c.awaitOn)]);
        for (const Layer& layer : stack.layers)
            EXPECT_EQ(layer.readsOn, 0);
    }
}

// A damage kept by a layer is settled when its read loop is done with it:
// read on to its end, a layer that ends at damage leaves the damage above to
// the log (its own is said instead); a sound one passes it on beneath, where
// another unknown end keeps it again, until it is said once or logged. An
// allowance that cut what was read on only to settle it leaves the end
// unknown: the damage above is said, and the layer's own cut is not judged.
TEST(DamageRoute, SettlingReadsOnAndSaysOnceOrLogs)
{
    enum class Became
    {
        Said,
        Logged,
        Waiting // on a layer not settled yet
    };
    struct Case
    {
        const char* ends;
        const char* afterReadOn;
        int settled; // the layers settled, from the top, in turn
        Became became;
        bool topJudged; // the top layer's own end is said, claimed
    };
    const Case cases[] = {
        {"U", "S", 1, Became::Said, true},       {"U", "D", 1, Became::Logged, true},
        {"SU", "SS", 2, Became::Said, true},     {"UU", "SD", 2, Became::Logged, true},
        {"UU", "SS", 2, Became::Said, true},     {"UU", "DS", 1, Became::Logged, true},
        {"UU", "SS", 1, Became::Waiting, true},  {"U", "C", 1, Became::Said, false},
        {"UU", "CD", 2, Became::Logged, false},  {"SC", "SS", 0, Became::Logged, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.ends) + " -> " + c.afterReadOn + ", settled " + std::to_string(c.settled));
        ConsoleCapture console;
        LogCapture log;
        ResetSkippedFileCount();
        Stack stack(c.ends, c.afterReadOn);
        stack.layers.front().Claim();
        SourceReaderInterface::SayDamage(stack.Top(), kSaying);
        EXPECT_EQ(console.Text(), "");
        for (int i = 0; i < c.settled; ++i)
            stack.layers[static_cast<size_t>(i)].Settle();
        const bool said = c.became == Became::Said;
        EXPECT_EQ(console.Text(), said ? "Error: \"/b/x.tar\": Corrupted tar archive.\n" : "");
        EXPECT_EQ(SkippedFileCount(), said ? 1u : 0u);
        EXPECT_EQ(log.Has(Logger::error, L"Corrupted tar archive."), said);
        EXPECT_EQ(log.Find(L"Corrupted tar archive.").empty(), c.became == Became::Waiting);
        EXPECT_EQ(stack.layers.front().Judged(), c.topJudged);
        // Only settling reads a layer on.
        for (size_t i = static_cast<size_t>(c.settled); i < stack.layers.size(); ++i)
            EXPECT_EQ(stack.layers[i].readsOn, 0) << i;
    }
}
