// What becomes of a damage: said once, only logged, or kept by a layer whose
// end is not known yet until its read loop settles it; and whether it is
// judged at all, from what a section may read.
#include "sbimporter/Damage.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "common/utils/TextUtils.h"
#include "sbimporter/ArchiveSourceReader.h"
#include "sbimporter/SectionReach.h"
#include "sbimporter/SkippedFiles.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/LogCapture.h"

namespace DamageTestFile
{

using namespace testsupport;
using How = OwnEnd::How;
namespace fs = boost::filesystem;

namespace
{
How Of(char c)
{
    return c == 'D' ? How::Damaged : c == 'C' ? How::Cut : c == 'U' ? How::Unknown : How::Sound;
}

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
    fs::path GetName() const override { return _name; }
    OwnEnd EndOfOwnData(bool readOn) override
    {
        if (readOn && _end == How::Unknown)
        {
            ++readsOn;
            _end = _afterReadOn;
        }
        OwnEnd end;
        end.how = _end;
        end.archivesBytes = _borrowed;
        if (!_borrowed && end.EndedEarly())
            end.saying = Damage::Of(_name, L"Corrupted gzip archive.");
        return end;
    }
    int readsOn = 0;

private:
    How _end;
    How _afterReadOn;
    std::string _name;
    bool _borrowed;
};

// The layers of `ends` (S sound, D damaged, C cut by an allowance, U
// unknown), the first on top, each reading the bytes of the next;
// `afterReadOn` gives what each unknown one turns out to be.
struct Stack
{
    Stack(const std::string& ends, const std::string& afterReadOn)
    {
        for (size_t i = 0; i < ends.size(); ++i)
            layers.emplace_back(ends[i], i < afterReadOn.size() ? afterReadOn[i] : 'S', "/b/layer" + std::to_string(i));
        for (size_t i = 0; i + 1 < layers.size(); ++i)
            layers[i].SetBeneath(&layers[i + 1]);
    }
    Layer* Top() { return layers.empty() ? nullptr : &layers.front(); }
    std::deque<Layer> layers;
};

const Damage kTarDamage{L"\"/b/x.tar\": Corrupted tar archive."};
const char* const kTarLine = "Error: \"/b/x.tar\": Corrupted tar archive.";

// A manifest whose one section takes "*.log" files anywhere, and may enter
// every archive unless it lies under "/elsewhere".
class LogsAnywhere : public SectionReach
{
public:
    std::vector<uint32_t> SectionsAt(const fs::path& path, bool) const override
    {
        return path.string().rfind("/elsewhere", 0) == 0 ? std::vector<uint32_t>() : std::vector<uint32_t>{0};
    }
    size_t FirstTaking(const fs::path& file) const override
    {
        return file.extension() == ".log" && file.string().rfind("/elsewhere", 0) != 0 ? 0 : kNone;
    }
};

// A file whose names to judge are given, judged as its archive is where
// `asArchive`.
class Named : public Layer
{
public:
    Named(const std::string& name, std::vector<fs::path> judged, bool asArchive = false)
        : Layer('D', 'D', name), _judged(judged), _asArchive(asArchive)
    {
    }
    std::vector<fs::path> JudgedNames() const override { return _judged; }
    bool JudgedAsItsArchive() const override { return _asArchive; }

private:
    std::vector<fs::path> _judged;
    bool _asArchive;
};

// How the walk meets a file on disk with this inode.
OwnPathFirst::Met OnDisk(uint64_t inode)
{
    OwnPathFirst::Met met;
    met.onDisk = true;
    met.device = 1;
    met.inode = inode;
    return met;
}
} // namespace

// A damage met above a stack is said at once where every layer beneath is
// sound; it is only logged where one of them ended early (that layer says
// its own end); else the nearest layer whose end is unknown keeps it, and
// settling that layer (read on to a sound end) says it. Nothing is read on
// before its read loop settles it.
TEST(Damage, FollowsTheLayersBeneath)
{
    struct Case
    {
        const char* ends;
        int keptBy; // the layer that keeps it; -1 said at once, -2 only logged
    };
    const Case cases[] = {
        {"", -1},   {"S", -1},  {"SSS", -1}, {"D", -2},  {"SSD", -2}, {"UD", -2}, {"DU", -2},
        {"U", 0},   {"SUS", 1}, {"SUU", 1},  {"SSU", 2}, {"C", -2},   {"UC", -2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.ends);
        ConsoleCapture console;
        LogCapture log;
        Stack stack(c.ends, "SSS");
        EXPECT_EQ(stack.Top() && stack.Top()->EndedAtDamage(), c.keptBy == -2);
        DamageLayer::Say(nullptr, stack.Top(), kTarDamage);
        EXPECT_EQ(console.Text(), c.keptBy == -1 ? std::string(kTarLine) + "\n" : "");
        EXPECT_EQ(log.Has("(what it read ends at damage said below it)"), c.keptBy == -2);
        for (const Layer& layer : stack.layers)
            EXPECT_EQ(layer.readsOn, 0);
        if (c.keptBy < 0)
            continue;
        // Layers above the one that keeps it settle without saying it.
        for (int i = 0; i < c.keptBy; ++i)
            stack.layers[static_cast<size_t>(i)].Settle();
        EXPECT_EQ(console.Text(), "");
        stack.layers[static_cast<size_t>(c.keptBy)].Settle();
        const bool deeperUnknown = std::string(c.ends).find('U', static_cast<size_t>(c.keptBy) + 1) != std::string::npos;
        EXPECT_EQ(console.Text(), deeperUnknown ? "" : std::string(kTarLine) + "\n");
    }
}

// A kept damage is settled when its read loop is done with the layer: read
// on to its end, a layer that ends at damage says its own line, where it is
// judged, and leaves the damage above to the log; a sound one passes it on
// beneath, where another unknown end keeps it again, until it is said once
// or logged. An allowance that cut what was read on only to settle it is
// only logged: the damage above is said instead.
TEST(Damage, SettlingReadsOnAndSaysOnceOrLogs)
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
        {"UU", "DS", 2, Became::Logged, 0, true},  {"UU", "SS", 1, Became::Waiting, -1, true},
        {"U", "C", 1, Became::Said, -1, true},     {"UU", "CD", 2, Became::Logged, 1, true},
        {"SC", "SS", 0, Became::Logged, -1, true}, {"U", "D", 1, Became::Logged, -1, false},
        {"UU", "SD", 2, Became::Logged, -1, false},
    };
    LogsAnywhere reach;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.ends) + " -> " + c.afterReadOn + ", settled " + std::to_string(c.settled) +
                     (c.judged ? "" : ", not judged"));
        ConsoleCapture console;
        LogCapture log;
        ResetSkippedFileCount();
        Stack stack(c.ends, c.afterReadOn);
        // Layers named so that no section may read them.
        OwnPathFirst paths(&reach);
        if (!c.judged)
        {
            for (Layer& layer : stack.layers)
                layer.JoinWalk(&paths, OwnPathFirst::Met(), layer.GetName());
        }
        DamageLayer::Say(nullptr, stack.Top(), kTarDamage);
        EXPECT_EQ(console.Text(), "");
        for (int i = 0; i < c.settled; ++i)
            stack.layers[static_cast<size_t>(i)].Settle();
        const bool said = c.became == Became::Said;
        std::string expected;
        if (c.ownSaid >= 0)
            expected += "Error: \"/b/layer" + std::to_string(c.ownSaid) + "\": Corrupted gzip archive.\n";
        if (said)
            expected += std::string(kTarLine) + "\n";
        EXPECT_EQ(console.Text(), expected);
        EXPECT_EQ(SkippedFileCount(), (said ? 1u : 0u) + (c.ownSaid >= 0 ? 1u : 0u));
        EXPECT_EQ(log.Has(Logger::error, kTarDamage.text), said);
        EXPECT_EQ(log.Find(L"Corrupted tar archive.").empty(), c.became == Became::Waiting);
        // The log names the layer that was not judged.
        EXPECT_EQ(log.Has("\": Corrupted gzip archive. (not judged"), !c.judged && c.settled > 0);
        // Only settling reads a layer on.
        for (size_t i = static_cast<size_t>(c.settled); i < stack.layers.size(); ++i)
            EXPECT_EQ(stack.layers[i].readsOn, 0) << i;
    }
}

// A damage is judged where anything may read what it concerns: a name can
// only add a reason. By names its damage cannot have made; as an archive
// the walk entered whose inside a section may read, whatever its name; as
// something a section took (itself, a member, a line); as the file named
// by --source; and, for what is judged as its archive is (a compressed
// file's content, a zip entry whose name nothing confirms), where that
// archive is.
TEST(Damage, JudgedWhereAnythingMayReadIt)
{
    enum Fact
    {
        kNone = 0,
        kEntered = 1,
        kReached = 2,
        kSource = 4,
        kAsArchive = 8,
        kArchiveIsSource = 16
    };
    struct Beneath
    {
        const char* name; // null: nothing beneath
        int facts;
    };
    struct Case
    {
        const char* label;
        std::vector<fs::path> names;
        int facts;
        Beneath beneath;
        bool judged;
    };
    const Case cases[] = {
        {"a log", {"/b/a.log"}, kNone, {}, true},
        {"a name no section takes", {"/b/core.dat"}, kNone, {}, false},
        {"an archive a section may enter", {"/b/x.tgz"}, kNone, {}, true},
        {"an archive no section may enter", {"/elsewhere/x.tgz"}, kNone, {}, false},
        {"a gzip of a log", {"/b/app.log.gz", "/b/app.log.gz/app.log"}, kNone, {}, true},
        {"an untaken gzip under every name", {"/b/z.dat.gz", "/b/z.dat.gz/z.dat"}, kNone, {}, false},
        {"a compressed tar by any suffix", {"/b/x.tbz2"}, kNone, {}, true},
        {"a compressed tar by its other suffixes", {"/b/x.TAZ", "/b/y.tb2", "/b/z.tbz"}, kNone, {}, true},
        {"a bzip2 of a log", {"/b/x.log.bz2"}, kNone, {}, true},
        {"a gzip of a gzip of nothing taken", {"/b/z.dat.gz.gz"}, kNone, {}, false},
        {"a name that is only a suffix", {"/b/.gz"}, kNone, {}, false},
        {"a stored name alone takes it", {"/b/data.gz", "/b/data.gz/data", "/b/data.gz/app.log"}, kNone, {}, true},
        {"no name", {}, kNone, {}, false},
        {"entered by its bytes, read inside", {"/b/bundle.bin"}, kEntered, {}, true},
        {"entered where no section may read inside", {"/elsewhere/bundle.bin"}, kEntered, {}, false},
        {"a section took it or a member", {"/b/core.dat"}, kReached, {}, true},
        {"the file named as the source", {"/elsewhere/x.tgz"}, kSource, {}, true},
        {"as its archive, which is judged", {}, kAsArchive, {"/b/a.zip", kNone}, true},
        {"as its archive, which is not", {}, kAsArchive, {"/elsewhere/a.zip", kNone}, false},
        {"as its archive, entered by its bytes", {}, kAsArchive, {"/b/a.bin", kEntered}, true},
        {"as its archive, which a section reached", {}, kAsArchive, {"/elsewhere/a.zip", kReached}, true},
        {"as its archive, the source", {"/elsewhere/x.tgz/x.tar"}, kAsArchive | kArchiveIsSource, {}, true},
        {"not as its archive: its own names decide", {"/b/z.dat"}, kNone, {"/b/a.zip", kNone}, false},
    };
    LogsAnywhere reach;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        OwnPathFirst paths(&reach);
        Named file(c.names.empty() ? "/b/whatever" : c.names.front().string(), c.names, (c.facts & kAsArchive) != 0);
        Layer beneath('S', 'S', c.beneath.name ? c.beneath.name : "/b/none");
        EXPECT_TRUE(file.Judged()); // no walk handed it out
        file.JoinWalk(&paths, OwnPathFirst::Met(), file.GetName());
        if (c.beneath.name)
        {
            beneath.JoinWalk(&paths, OwnPathFirst::Met(), beneath.GetName());
            file.SetBeneath(&beneath);
            if (c.beneath.facts & kEntered)
                beneath.MarkEntered();
            if (c.beneath.facts & kReached)
                beneath.MarkReached();
        }
        if (c.facts & kEntered)
            file.MarkEntered();
        if (c.facts & kReached)
            file.MarkReached();
        if (c.facts & kSource)
            file.MarkSource();
        if (c.facts & kArchiveIsSource)
            file.MarkArchiveIsSource();
        EXPECT_EQ(file.Judged(), c.judged);
    }
}

// A section that takes a file reaches every layer beneath it, and nothing
// above or beside it.
TEST(Damage, ReachingAFileReachesWhatItLiesIn)
{
    LogsAnywhere reach;
    OwnPathFirst paths(&reach);
    Layer disk('S', 'S', "/elsewhere/a.bin");
    Layer content('S', 'S', "/elsewhere/a.bin/a");
    Layer member('S', 'S', "/elsewhere/a.bin/a/m.dat");
    Layer sibling('S', 'S', "/elsewhere/a.bin/a/n.dat");
    for (Layer* layer : {&disk, &content, &member, &sibling})
        layer->JoinWalk(&paths, OwnPathFirst::Met(), layer->GetName());
    content.SetBeneath(&disk);
    member.SetBeneath(&content);
    sibling.SetBeneath(&content);
    EXPECT_FALSE(disk.Judged());
    member.MarkReached();
    EXPECT_TRUE(member.Judged());
    EXPECT_TRUE(content.Judged());
    EXPECT_TRUE(disk.Judged());
    EXPECT_FALSE(sibling.Judged());
}

// One damage is said once, whatever paths reach what it concerns: the same
// file on disk (a link, a hard link), or the same member of an archive on
// disk opened again, says it under the first path alone. Another file, or
// one the walk did not meet on disk, says its own.
TEST(Damage, OneDamageIsSaidOnceWhateverPathsReachIt)
{
    struct Case
    {
        const char* label;
        OwnPathFirst::Met first;
        OwnPathFirst::Met second;
        size_t lines;
    };
    const OwnPathFirst::Met member = OwnPathFirst::Member(OnDisk(7), 0);
    const Case cases[] = {
        {"one file under two paths", OnDisk(7), OnDisk(7), 1},
        {"one member of an archive opened twice", member, member, 1},
        {"two members of one archive", member, OwnPathFirst::Member(OnDisk(7), 512), 2},
        {"an archive and its member", OnDisk(7), member, 2},
        {"two files", OnDisk(7), OnDisk(8), 2},
        {"not met on disk", OwnPathFirst::Met(), OwnPathFirst::Met(), 2},
    };
    LogsAnywhere reach;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        OwnPathFirst paths(&reach);
        ConsoleCapture console;
        LogCapture log;
        ResetSkippedFileCount();
        Layer first('D', 'D', "/b/real/x.log");
        Layer second('D', 'D', "/b/other/x.log");
        first.JoinWalk(&paths, c.first, first.GetName());
        second.JoinWalk(&paths, c.second, second.GetName());
        first.Settle();
        second.Settle();
        EXPECT_EQ(console.Lines().size(), c.lines);
        EXPECT_EQ(SkippedFileCount(), c.lines);
        EXPECT_EQ(log.Has("\"/b/other/x.log\": Corrupted gzip archive. (said under another path)"), c.lines == 1);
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

std::unique_ptr<ArchiveMemberSource> OpenScripted(const fs::path&, std::istream*, const ArchiveContext&)
{
    return std::unique_ptr<ArchiveMemberSource>(new ScriptedSource(gScript));
}
} // namespace

// The read loop judges each member's own end as it settles it, before its
// source moves on: a member that ended early is said where a section may
// read it, else only logged; an end not known is read on only where a
// damage above waits on it. A member whose data its archive's damage cut
// (a tar member's) has no line of its own: the archive's line, named by the
// archive, is said once, where the archive or that member is judged.
TEST(Damage, TheReadLoopJudgesEachMembersOwnEnd)
{
    struct Case
    {
        const char* label;
        const char* name;
        char end;
        char afterReadOn;
        bool borrowed;       // its data is its archive's bytes
        bool awaited;        // a damage met above it waits on its end
        const char* below;   // the archive file's name; null: the archive is the source
        const char* damage;  // the archive's own damage after the member
        std::vector<std::string> console;
        uint64_t skipped;
        int readsOn;
    };
    const std::string archive = "Error: \"/b/a.tar\": Corrupted tar archive. Error: header checksum does not match";
    const Case cases[] = {
        {"a taken member ends sound", "/b/x.tar/m.log", 'S', 'S', false, false, nullptr, nullptr, {}, 0, 0},
        {"a taken member ends at damage", "/b/x.tar/m.log", 'D', 'D', false, false, nullptr, nullptr, {"Error: \"/b/x.tar/m.log\": Corrupted gzip archive."}, 1, 0},
        {"an untaken member ends at damage", "/b/x.tar/m.dat", 'D', 'D', false, false, "/b/a.dat", nullptr, {}, 0, 0},
        {"a taken member cut by an allowance", "/b/x.tar/m.log", 'C', 'C', false, false, nullptr, nullptr, {"Error: \"/b/x.tar/m.log\": Corrupted gzip archive."}, 1, 0},
        {"an untaken member cut by an allowance", "/b/x.tar/m.dat", 'C', 'C', false, false, "/b/a.dat", nullptr, {}, 0, 0},
        {"an end nothing waits on is not read on", "/b/x.tar/m.log", 'U', 'D', false, false, nullptr, nullptr, {}, 0, 0},
        {"read on to damage: its own line only", "/b/x.tar/m.log", 'U', 'D', false, true, nullptr, nullptr, {"Error: \"/b/x.tar/m.log\": Corrupted gzip archive."}, 1, 1},
        {"read on untaken to damage: nothing said", "/b/x.tar/m.dat", 'U', 'D', false, true, "/b/a.dat", nullptr, {}, 0, 1},
        {"read on to a sound end: the damage above", "/b/x.tar/m.dat", 'U', 'S', false, true, nullptr, nullptr, {kTarLine}, 1, 1},
        {"read on to an allowance: the damage above", "/b/x.tar/m.log", 'U', 'C', false, true, nullptr, nullptr, {kTarLine}, 1, 1},
        {"a taken member cut by its archive", "/b/a.tar/m.log", 'D', 'D', true, false, "/b/a.dat", "header checksum does not match", {archive}, 1, 0},
        {"an untaken member cut by an untaken archive", "/b/a.tar/m.dat", 'D', 'D', true, false, "/b/a.dat", "header checksum does not match", {}, 0, 0},
        {"an archive a section may enter", "/b/a.tar/m.dat", 'S', 'S', true, false, "/b/a.tgz", "header checksum does not match", {archive}, 1, 0},
        {"the archive named as the source", "/b/a.tar/m.dat", 'S', 'S', true, false, nullptr, "header checksum does not match", {archive}, 1, 0},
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
        below.JoinWalk(&paths, OwnPathFirst::Met(), below.GetName());
        gScript = Script{&members, c.damage};
        const ArchiveFormat format{"tar", "tar", {}, &OpenScripted};
        RunAllowances allowances;
        FileNestedAllowance allowance("/b/a.tar", 1024);
        std::istringstream bytes;
        ArchiveSourceReader reader(format, c.damage ? "/b/a.tar" : "/b/x.tar", boost::posix_time::ptime(), bytes,
                                   ArchiveContext(allowances, c.below ? &below : nullptr, allowance));
        SourceReaderInterface::FileInterface* file = reader.NextOwnFile();
        ASSERT_EQ(file, &members.front());
        file->JoinWalk(&paths, OwnPathFirst::Met(), file->GetName());
        if (c.awaited)
            DamageLayer::Say(nullptr, file, kTarDamage);
        EXPECT_EQ(reader.NextOwnFile(), nullptr);
        EXPECT_EQ(console.Lines(), c.console);
        EXPECT_EQ(SkippedFileCount(), c.skipped);
        EXPECT_EQ(members.front().readsOn, c.readsOn);
        EXPECT_EQ(reader.NextOwnFile(), nullptr);
        EXPECT_EQ(console.Lines(), c.console);
    }
}
} // namespace DamageTestFile
