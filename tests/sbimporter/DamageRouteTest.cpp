// Where a damage met above a stack of layers goes: said, only logged, or kept
// by a layer whose end is not known yet until its read loop settles it.
#include "sbimporter/SourceReaderInterface.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "common/utils/TextUtils.h"
#include "sbimporter/ArchiveSourceReader.h"
#include "sbimporter/SectionReach.h"
#include "sbimporter/SkippedFiles.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/LogCapture.h"

namespace DamageRouteTestFile
{

using namespace testsupport;
using DataEnd = SourceReaderInterface::FileInterface::DataEnd;
using Way = SourceReaderInterface::DamageRoute::Way;

namespace
{
// A layer whose end is `end`; read on, an Unknown end becomes `afterReadOn`.
// Where it ends early it says so as a gzip does, unless it is `borrowed`
// (a tar member's data: its archive says the damage).
class Layer : public SourceReaderInterface::FileInterface
{
public:
    Layer(char end, char afterReadOn, const std::string& name = "/b/layer", bool borrowed = false)
        : _end(Of(end)), _afterReadOn(Of(afterReadOn)), _name(name), _borrowed(borrowed)
    {
    }
    boost::filesystem::path GetName() const override { return _name; }
    DataEnd OwnDataEnd(bool readOn) override
    {
        if (readOn && _end == DataEnd::Unknown)
        {
            ++readsOn;
            _end = _afterReadOn;
        }
        return _end;
    }
    bool OwnEndSaying(DamageSaying& saying) const override
    {
        if (_borrowed || (_end != DataEnd::Damaged && _end != DataEnd::Cut))
            return false;
        saying = {L"Corrupted gzip archive.", L"Error: \"" + misc::Utf8ToWide(_name) + L"\": Corrupted gzip archive."};
        return true;
    }
    int readsOn = 0;

private:
    static DataEnd Of(char c)
    {
        return c == 'D' ? DataEnd::Damaged : c == 'C' ? DataEnd::Cut : c == 'U' ? DataEnd::Unknown : DataEnd::Sound;
    }
    DataEnd _end;
    DataEnd _afterReadOn;
    std::string _name;
    bool _borrowed;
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
            layers.emplace_back(ends[i], i < afterReadOn.size() ? afterReadOn[i] : 'S', "/b/layer" + std::to_string(i));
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

// A kept damage is settled when its read loop is done with the layer: read
// on to its end, a layer that ends at damage says its own line, where it is
// judged, and leaves the damage above to the log; a sound one passes it on
// beneath, where another unknown end keeps it again, until it is said once
// or logged. An allowance that cut what was read on only to settle it is
// only logged: the damage above is said instead.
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
        int ownSaid; // the layer whose own end is said, -1 for none
        bool judged; // the layers are judged
    };
    const Case cases[] = {
        {"U", "S", 1, Became::Said, -1, true},     {"U", "D", 1, Became::Logged, 0, true},
        {"SU", "SS", 2, Became::Said, -1, true},   {"UU", "SD", 2, Became::Logged, 1, true},
        {"UU", "SS", 2, Became::Said, -1, true},   {"UU", "DS", 1, Became::Logged, -1, true},
        {"UU", "DS", 2, Became::Logged, 0, true},
        {"UU", "SS", 1, Became::Waiting, -1, true}, {"U", "C", 1, Became::Said, -1, true},
        {"UU", "CD", 2, Became::Logged, 1, true},  {"SC", "SS", 0, Became::Logged, -1, true},
        {"U", "D", 1, Became::Logged, -1, false},  {"UU", "SD", 2, Became::Logged, -1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.ends) + " -> " + c.afterReadOn + ", settled " + std::to_string(c.settled) +
                     (c.judged ? "" : ", not judged"));
        ConsoleCapture console;
        LogCapture log;
        ResetSkippedFileCount();
        Stack stack(c.ends, c.afterReadOn);
        if (!c.judged)
        {
            for (Layer& layer : stack.layers)
                layer.JoinWalk(nullptr, true);
        }
        SourceReaderInterface::SayDamage(stack.Top(), kSaying);
        EXPECT_EQ(console.Text(), "");
        for (int i = 0; i < c.settled; ++i)
            stack.layers[static_cast<size_t>(i)].Settle();
        const bool said = c.became == Became::Said;
        std::string expected;
        if (c.ownSaid >= 0)
            expected += "Error: \"/b/layer" + std::to_string(c.ownSaid) + "\": Corrupted gzip archive.\n";
        if (said)
            expected += "Error: \"/b/x.tar\": Corrupted tar archive.\n";
        EXPECT_EQ(console.Text(), expected);
        EXPECT_EQ(SkippedFileCount(), (said ? 1u : 0u) + (c.ownSaid >= 0 ? 1u : 0u));
        EXPECT_EQ(log.Has(Logger::error, L"Corrupted tar archive."), said);
        EXPECT_EQ(log.Find(L"Corrupted tar archive.").empty(), c.became == Became::Waiting);
        EXPECT_EQ(!log.Find(L"Corrupted gzip archive. (not judged").empty(), !c.judged && c.settled > 0);
        // Only settling reads a layer on.
        for (size_t i = static_cast<size_t>(c.settled); i < stack.layers.size(); ++i)
            EXPECT_EQ(stack.layers[i].readsOn, 0) << i;
    }
}

namespace
{
// A manifest whose one section takes "*.log" files anywhere, and may enter
// every archive.
class LogsAnywhere : public SectionReach
{
public:
    std::vector<uint32_t> SectionsAt(const boost::filesystem::path&, bool) const override { return {0}; }
    size_t FirstTaking(const boost::filesystem::path& file) const override
    {
        return file.extension() == ".log" ? 0 : kNone;
    }
};

// A file whose own name is one thing and whose names to judge are others.
class Named : public Layer
{
public:
    Named(const std::string& name, std::vector<boost::filesystem::path> judged) : Layer('D', 'D', name), _judged(judged)
    {
    }
    std::vector<boost::filesystem::path> JudgedNames() const override { return _judged; }

private:
    std::vector<boost::filesystem::path> _judged;
};
} // namespace

// A file is judged where a section may read it under one of the names its
// damage cannot have made, unless it was judged under another path.
TEST(DamageRoute, JudgedWhereASectionMayReadItUnderANameDamageCannotMake)
{
    struct Case
    {
        const char* label;
        std::vector<boost::filesystem::path> names;
        bool judgedBefore;
        bool judged;
    };
    const Case cases[] = {
        {"a log", {"/b/a.log"}, false, true},
        {"a name no section takes", {"/b/core.dat"}, false, false},
        {"an archive a section may enter", {"/b/x.tgz"}, false, true},
        {"a gzip whose stored name is garbage, under its own name", {"/b/app.log.gz", "/b/app.log"}, false, true},
        {"an untaken gzip under every name", {"/b/z.dat.gz", "/b/z.dat"}, false, false},
        {"a gzip whose suffix gives an archive", {"/b/x.tgz"}, false, true},
        {"a bzip2 of a log", {"/b/x.log.bz2"}, false, true},
        {"a gzip of a gzip of nothing taken", {"/b/z.dat.gz.gz"}, false, false},
        {"a name that is only a suffix", {"/b/.gz"}, false, false},
        {"a stored name alone takes it", {"/b/data.bin", "/b/data.bin", "/b/data.bin/app.log"}, false, true},
        {"judged under another path", {"/b/a.log"}, true, false},
        {"no name", {}, false, false},
    };
    LogsAnywhere reach;
    OwnPathFirst paths(&reach);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        Named file("/b/whatever", c.names);
        EXPECT_TRUE(file.Judged()); // no walk handed it out
        file.JoinWalk(&paths, c.judgedBefore);
        EXPECT_EQ(file.Judged(), c.judged);
    }
}

namespace
{
// What the scripted source hands out, and how the archive ends.
struct Script
{
    std::deque<Layer>* members = nullptr;
    const char* damage = nullptr; // thrown after the members, else the end
};
Script gScript;

class ScriptedSource : public ArchiveMemberSource
{
public:
    explicit ScriptedSource(Script script) : _script(script) {}
    FileInterface* Next() override
    {
        if (_next < _script.members->size())
            return &(*_script.members)[_next++];
        if (_script.damage)
            throw std::runtime_error(_script.damage);
        return nullptr;
    }

private:
    Script _script;
    size_t _next = 0;
};

std::unique_ptr<ArchiveMemberSource> OpenScripted(const boost::filesystem::path&, std::istream*, const ArchiveContext&)
{
    return std::unique_ptr<ArchiveMemberSource>(new ScriptedSource(gScript));
}
} // namespace

// The read loop judges each member's own end as it settles it, before its
// source moves on: a member that ended early is said where a section may
// read it, else only logged; an end not known is read on only where a
// damage above waits on it. A member whose data its archive's damage cut
// (a tar member's) has no line of its own: the archive's line is said once,
// where the archive or that member is judged.
TEST(DamageRoute, TheReadLoopJudgesEachMembersOwnEnd)
{
    struct Case
    {
        const char* label;
        const char* name;
        char end;
        char afterReadOn;
        bool borrowed;       // its data is its archive's bytes
        bool awaited;        // a damage met above it waits on its end
        const char* below;   // the archive file's name; null: on disk
        const char* damage;  // the archive's own damage after the member
        std::vector<std::string> console;
        uint64_t skipped;
        int readsOn;
    };
    const std::string above = "Error: \"/b/x.tar\": Corrupted tar archive.";
    const std::string archive = "Error: \"/b/a.tar\": Corrupted tar archive. Error: header checksum does not match";
    const Case cases[] = {
        {"a taken member ends sound", "/b/x.tar/m.log", 'S', 'S', false, false, nullptr, nullptr, {}, 0, 0},
        {"a taken member ends at damage", "/b/x.tar/m.log", 'D', 'D', false, false, nullptr, nullptr, {"Error: \"/b/x.tar/m.log\": Corrupted gzip archive."}, 1, 0},
        {"an untaken member ends at damage", "/b/x.tar/m.dat", 'D', 'D', false, false, nullptr, nullptr, {}, 0, 0},
        {"a taken member cut by an allowance", "/b/x.tar/m.log", 'C', 'C', false, false, nullptr, nullptr, {"Error: \"/b/x.tar/m.log\": Corrupted gzip archive."}, 1, 0},
        {"an untaken member cut by an allowance", "/b/x.tar/m.dat", 'C', 'C', false, false, nullptr, nullptr, {}, 0, 0},
        {"an end nothing waits on is not read on", "/b/x.tar/m.log", 'U', 'D', false, false, nullptr, nullptr, {}, 0, 0},
        {"read on to damage: its own line only", "/b/x.tar/m.log", 'U', 'D', false, true, nullptr, nullptr, {"Error: \"/b/x.tar/m.log\": Corrupted gzip archive."}, 1, 1},
        {"read on untaken to damage: nothing said", "/b/x.tar/m.dat", 'U', 'D', false, true, nullptr, nullptr, {}, 0, 1},
        {"read on to a sound end: the damage above", "/b/x.tar/m.dat", 'U', 'S', false, true, nullptr, nullptr, {above}, 1, 1},
        {"read on to an allowance: the damage above", "/b/x.tar/m.log", 'U', 'C', false, true, nullptr, nullptr, {above}, 1, 1},
        {"a taken member cut by its archive", "/b/a.tar/m.log", 'D', 'D', true, false, "/b/a.dat", "header checksum does not match", {archive}, 1, 0},
        {"an untaken member cut by an untaken archive", "/b/a.tar/m.dat", 'D', 'D', true, false, "/b/a.dat", "header checksum does not match", {}, 0, 0},
        {"an archive a section may enter", "/b/a.tar/m.dat", 'S', 'S', true, false, "/b/a.tgz", "header checksum does not match", {archive}, 1, 0},
    };
    LogsAnywhere reach;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        OwnPathFirst paths(&reach);
        ConsoleCapture console;
        LogCapture log;
        ResetSkippedFileCount();
        std::deque<Layer> members;
        members.emplace_back(c.end, c.afterReadOn, c.name, c.borrowed);
        Layer below('S', 'S', c.below ? c.below : "/b/a.tar");
        below.JoinWalk(&paths, false);
        gScript = Script{&members, c.damage};
        const ArchiveFormat format{"tar", "tar", {}, &OpenScripted};
        RunAllowances allowances;
        FileNestedAllowance allowance("/b/a.tar", 1024);
        std::istringstream bytes;
        ArchiveSourceReader reader(format, c.below ? "/b/a.tar" : "/b/x.tar", boost::posix_time::ptime(), bytes,
                                   ArchiveContext(allowances, c.below ? &below : nullptr, allowance));
        SourceReaderInterface::FileInterface* file = reader.NextOwnFile();
        ASSERT_EQ(file, &members.front());
        file->JoinWalk(&paths, false);
        if (c.awaited)
            SourceReaderInterface::SayDamage(file, kSaying);
        EXPECT_EQ(reader.NextOwnFile(), nullptr);
        EXPECT_EQ(console.Lines(), c.console);
        EXPECT_EQ(SkippedFileCount(), c.skipped);
        EXPECT_EQ(members.front().readsOn, c.readsOn);
        EXPECT_EQ(reader.NextOwnFile(), nullptr);
        EXPECT_EQ(console.Lines(), c.console);
    }
}
} // namespace DamageRouteTestFile
