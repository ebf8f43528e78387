/*
 * Tests how SourceReaderManager picks a reader, both for a path given as the source and for data
 * found inside an archive. IsArchive and IsLogFile are checked on bare strings. CreateReader is
 * given real folders and files written under a per-test TempFolder, and the reader it returns is
 * told apart by dynamic_cast and the archive kind's label. CreateNestedReader is driven with a
 * hand-made FileInterface and a string stream, while console and log captures show which failures
 * reach both and which reach the log alone. The last tests walk whole readers with NextFile and
 * OpenBinaryStream to check that allowances belong to one run and that nesting stops after 16
 * levels.
 */
#include "sbimporter/SourceReaderManager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/streams/NestedLayerMeter.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/DirectorySourceReader.h"
#include "sbimporter/FileSourceReader.h"
#include "tests/sbimporter/SourceTestSupport.h"
#include "tests/support/CompressedData.h"
#include "tests/support/TarBuilder.h"

namespace SourceReaderManagerTestFile
{

using namespace sourcetest;
using namespace testsupport;
namespace pt = boost::posix_time;

// Each path is checked as an archive name and as a log name. Per the table, archive names ignore
// case ("/d/a.ZIP", "x.TGZ") but log names do not ("App.LOG" is neither). A trailing slash means
// no file name, so "/d/logs.zip/" is neither. "app.log.gz" is both.
TEST(SourceReaderManager, PathTests)
{
    struct Case
    {
        const char* path;
        bool archive;
        bool log;
    };
    const Case cases[] = {
        {"/d/a.ZIP", true, false},
        {"/d/x.tar.gz", true, false},
        {"x.TGZ", true, false},
        {"a.bz2", true, false},
        {".bz2", true, false},
        {"b.tar", true, false},
        {"/d/logs.zip/", false, false},
        {"app.log.gz", true, true},
        {"/d/app.log", false, true},
        {"app.log.1", false, true},
        {"notes.txt.bak", false, true},
        {"App.LOG", false, false},
        {"inner.7z", false, false},
        {"noext", false, false},
        {"a.zip.log", false, true},
        {"tar", false, false},
        {"", false, false},
        {"/d/caf\xC3\xA9.log", false, true},
        {"bad\xFF.zip", true, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(SourceReaderManager::IsArchive(c.path), c.archive) << c.path;
        // The name holding byte 0xFF is checked only as an archive; the next test covers names
        // that are not UTF-8 for both calls.
        if (std::string(c.path).find('\xFF') == std::string::npos)
        {
            EXPECT_EQ(SourceReaderManager::IsLogFile(c.path), c.log) << c.path;
        }
    }
}

// Such names get an answer rather than an exception. A bad byte in the stem still leaves a
// readable extension to match, while a bad byte inside the extension gives no match.
TEST(SourceReaderManager, NamesThatAreNotUtf8NeverThrow)
{
    EXPECT_FALSE(SourceReaderManager::IsArchive("x.zi\xFF"));
    EXPECT_TRUE(SourceReaderManager::IsArchive("caf\xE9.zip"));
    EXPECT_TRUE(SourceReaderManager::IsLogFile("caf\xE9.log"));
    EXPECT_FALSE(SourceReaderManager::IsLogFile("caf.l\xE9g"));
}

// The kind an archive reader walks; "" for any other reader.
std::string ArchiveLabel(SourceReaderInterface* reader)
{
    const ArchiveSourceReader* archive = dynamic_cast<ArchiveSourceReader*>(reader);
    return archive ? archive->Format().label : "";
}

class SourceReaderManagerTest : public ::testing::Test
{
protected:
    // Every test has its own folder, and the captures collect the console text and log records
    // that it checks.
    TempFolder _dir{"tw-sources"};
    LogCapture _log;
    ConsoleCapture _console;
};

// Per the table, a folder is a folder whatever its name, and a file's kind comes from its bytes
// before its name. A file named as an archive whose bytes match no kind gets no reader, except a
// zip name, which gives an error. An empty file goes by its name and throws.
TEST_F(SourceReaderManagerTest, CreateReaderDecisionTable)
{
    enum Kind
    {
        Folder,
        SingleFile,
        Tar,
        Gzip,
        Bzip,
        None,
        Error
    };
    struct Case
    {
        const char* name;
        bool folder;
        std::string content;
        Kind kind;
        std::string error; // after the quoted path
    };
    // One tar of a single member is the content of the tar case and, compressed, of the gzip and
    // bzip2 cases.
    const std::string tar = TarMember({"a.log", "a\n"}) + TarEnd();
    const Case cases[] = {
        {"logs.zip", true, "", Folder, ""},
        {"plain", true, "", Folder, ""},
        {"logs.tgz", true, "", Folder, ""},
        {"app.log", false, "x\n", SingleFile, ""},
        {"notes.txt.bak", false, "x\n", SingleFile, ""},
        {"App.LOG", false, "x\n", None, ""},
        {"bundle.7z", false, "x\n", None, ""},
        {"b.TAR", false, tar, Tar, ""},
        {"b.tgz", false, GzipBytes(tar), Gzip, ""},
        {"b.tar.gz", false, GzipBytes(tar), Gzip, ""},
        {"app.log.gz", false, GzipBytes("x\n"), Gzip, ""},
        {"b.tar.bz2", false, Bzip2Bytes(tar), Bzip, ""},
        // Known by the bytes, whatever the name says.
        {"logs.tbz", false, Bzip2Bytes(tar), Bzip, ""},
        {"logs.tb2", false, Bzip2Bytes(tar), Bzip, ""},
        {"logs.taz", false, GzipBytes(tar), Gzip, ""},
        {"bundle", false, GzipBytes(tar), Gzip, ""},
        {"named.zip", false, Bzip2Bytes("x\n"), Bzip, ""},
        {"tar.log", false, tar, Tar, ""},
        {"x.bz2", false, "x\n", None, ""},
        // A ".zip" is looked for by its end as well; the zip layer says why it is none.
        {"BUNDLE.ZIP", false, "x\n", Error,
         ": Cannot open file ${PATH}. Error: no end of central directory record in its last 65,557 bytes."},
        {"x.tgz", false, "x\n", None, ""},
        {"x.tar", false, "x\n", None, ""},
        {"t.tar", false, std::string(512, 't'), None, ""},
        {"x.gz.log", false, "x\n", SingleFile, ""},
        // An empty file goes by its name.
        {"e.gz", false, "", Error, ": Unexpected end of file: file data is corrupted"},
        {"e.bz2", false, "", Error, ": Unexpected end of file: file data is corrupted"},
        {"e.tar", false, "", Error, ": Failed to read header of next file in \"${PATH}\" tar archive file."},
    };
    for (const Case& c : cases)
    {
        fs::path path = _dir.Path() / c.name;
        if (c.folder)
            fs::create_directories(path);
        else
            WriteFile(path, c.content);
        // A fixed time lets the check of GetSourceModificationTime compare against from_time_t of
        // the same number.
        SetTime(path, 1000000000);

        if (c.kind == Error)
        {
            std::string error = c.error;
            // The path is known only at run time, so the case text carries a marker; 7 is the
            // length of "${PATH}".
            const size_t at = error.find("${PATH}");
            if (at != std::string::npos)
                error.replace(at, 7, path.string());
            try
            {
                SourceReaderManager::CreateReader(path);
                ADD_FAILURE() << "no error for " << c.name;
            }
            catch (const std::runtime_error& e)
            {
                // Every read failure has the same form: the fixed prefix, the quoted path, then
                // the case's own text.
                EXPECT_EQ(e.what(), "Failed to read data from \"" + path.string() + "\"" + error);
            }
            // A throwing case leaves no reader to classify.
            continue;
        }
        std::unique_ptr<SourceReaderInterface> reader = SourceReaderManager::CreateReader(path);
        switch (c.kind)
        {
        case Folder:
            EXPECT_NE(dynamic_cast<DirectorySourceReader*>(reader.get()), nullptr) << c.name;
            break;
        case SingleFile:
            EXPECT_NE(dynamic_cast<FileSourceReader*>(reader.get()), nullptr) << c.name;
            break;
        case Tar:
            EXPECT_EQ(ArchiveLabel(reader.get()), "tar") << c.name;
            break;
        case Gzip:
            EXPECT_EQ(ArchiveLabel(reader.get()), "gzip") << c.name;
            break;
        case Bzip:
            EXPECT_EQ(ArchiveLabel(reader.get()), "bzip2") << c.name;
            break;
        default:
            // The remaining kind is None, for which CreateReader returns null rather than
            // throwing.
            EXPECT_EQ(reader, nullptr) << c.name;
        }
        if (reader)
        {
            EXPECT_EQ(reader->GetSourcePath(), path);
            EXPECT_EQ(reader->GetSourceModificationTime(), pt::from_time_t(1000000000)) << c.name;
            // A folder or a single file is level 0; an archive given as the source is already
            // level 1.
            EXPECT_EQ(reader->GetArchiveLevel(), c.kind == Folder || c.kind == SingleFile ? 0u : 1u) << c.name;
        }
    }
    // None of the cases, the throwing ones included, writes to the console: here errors reach the
    // caller only as exceptions.
    EXPECT_EQ(_console.Text(), "");
}

TEST_F(SourceReaderManagerTest, CreateReaderErrors)
{
    // A missing source has its own message, without the "Failed to read data" prefix.
    fs::path missing = _dir.Path() / "missing.log";
    try
    {
        SourceReaderManager::CreateReader(missing);
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(e.what(), "Source \"" + missing.string() + "\" does not exist.");
    }

    // A status failure other than "not found" is the file system's own error.
    fs::path loop = _dir.Path() / "loop.log";
    // A link to itself makes the status call fail with an error other than "not found", so boost's
    // filesystem_error passes through unchanged.
    fs::create_symlink("loop.log", loop);
    EXPECT_THROW(SourceReaderManager::CreateReader(loop), boost::filesystem::filesystem_error);

    // A file-system failure while the reader is made gives the system's text:
    // "." is a folder, but a removed current folder has no real path.
    struct BackHome
    {
        // The current folder is kept as a descriptor, and the destructor returns to it, so later
        // tests run in a folder that exists even when an assertion ends this one early.
        int fd = ::open(".", O_RDONLY | O_DIRECTORY);
        ~BackHome()
        {
            EXPECT_EQ(::fchdir(fd), 0);
            ::close(fd);
        }
    } home;
    ASSERT_GE(home.fd, 0);
    fs::create_directories(_dir.Path() / "gone");
    ASSERT_EQ(::chdir((_dir.Path() / "gone").c_str()), 0);
    // Once its folder is removed, "." still names a folder, but making the reader fails with the
    // system's own text.
    fs::remove(_dir.Path() / "gone");
    try
    {
        SourceReaderManager::CreateReader(".");
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(e.what(), std::string("Failed to read data from \".\": No such file or directory"));
    }
}

namespace
{
// A file of the reader beneath a nested archive: a name, a time, and whether
// its data ended at damage that its own archive says.
class FileBeneath : public SourceReaderInterface::FileInterface
{
public:
    // The modification time is fixed, and by default the data is taken to have ended soundly.
    FileBeneath(const std::string& name, bool endedAtDamage = false) : _name(name), _endedAtDamage(endedAtDamage)
    {
        SetModificationTime(pt::ptime(boost::gregorian::date(2020, 1, 2)));
    }
    boost::filesystem::path GetName() const override { return _name; }
    // Only how the data ended is reported; the flag picks Damaged or Sound.
    OwnEnd EndOfOwnData(bool) override { return OwnEnd{_endedAtDamage ? OwnEnd::How::Damaged : OwnEnd::How::Sound, boost::none, false}; }

private:
    boost::filesystem::path _name;
    bool _endedAtDamage;
};

// A temporary as the reference the factory takes.
SourceReaderInterface::FileInterface& Lvalue(SourceReaderInterface::FileInterface&& file)
{
    // The temporary lives until the end of the full expression, so the reference is valid only for
    // the duration of the CreateNestedReader call that it is passed to.
    return file;
}
} // namespace

// A nested reader that cannot be made is said on the console and the log,
// unless the bytes it was to read ended at damage said beneath: then only
// the log has it. Archives nested too deep are refused.
TEST_F(SourceReaderManagerTest, NestedReaders)
{
    RunAllowances allowances;
    FileNestedAllowance file("/b/cut.zip", 16);
    const ArchiveContext context(allowances, nullptr, file);
    const ArchiveKindData& zip = ArchiveKindByLabel("zip");
    std::istringstream bytes("PK\x03\x04 whatever");

    // With no stream there is no reader, and nothing is said on the console or in the log.
    EXPECT_EQ(SourceReaderManager::CreateNestedReader(zip, Lvalue(FileBeneath("/b/x.zip")), nullptr, 1, context), nullptr);
    EXPECT_EQ(_console.Text(), "");
    EXPECT_TRUE(_log.Records().empty());

    // When the file's own archive says its data ended at damage, the failure to open the zip is
    // only a trace record in the log.
    EXPECT_EQ(SourceReaderManager::CreateNestedReader(zip, Lvalue(FileBeneath("/b/cut.zip", true)), &bytes, 1, context),
              nullptr);
    EXPECT_EQ(_console.Text(), "");
    ASSERT_EQ(_log.Find(L"Failed to read data from \"/b/cut.zip\"").size(), 1u);
    EXPECT_EQ(_log.Find(L"Failed to read data from \"/b/cut.zip\"")[0].severity, Logger::trace);

    // The previous attempt read from the stream, so its flags are cleared and it is rewound before
    // being used again.
    bytes.clear();
    bytes.seekg(0);
    // With a sound end, the same failure is an error. The console line carries "Error: " and the
    // UTF-8 path, while the log record holds the same text without the prefix, in wide characters.
    EXPECT_EQ(SourceReaderManager::CreateNestedReader(zip, Lvalue(FileBeneath("/b/caf\xC3\xA9.ZIP")), &bytes, 1, context),
              nullptr);
    const std::wstring text = L"Error: Failed to read data from \"/b/caf\u00e9.ZIP\": Cannot open zip file on given stream. "
                              L"Error: no end of central directory record in its last 65,557 bytes.";
    EXPECT_EQ(_console.Text(), misc::WideToUtf8(text) + "\n");
    EXPECT_TRUE(_log.Has(Logger::error, text.substr(std::wstring(L"Error: ").size())));
}

TEST_F(SourceReaderManagerTest, NestingBeyondSixteenArchiveLevelsIsRefused)
{
    RunAllowances allowances;
    FileNestedAllowance file("/b/x.tar", 1024);
    std::istringstream bytes(std::string(1024, '\0'));
    // A depth of 17 is over the 16-level limit, so there is no reader, one console line and one
    // error record.
    EXPECT_EQ(SourceReaderManager::CreateNestedReader(ArchiveKindByLabel("tar"), Lvalue(FileBeneath("/b/x.tar")), &bytes, 17,
                                                      ArchiveContext(allowances, nullptr, file)),
              nullptr);
    const std::wstring text = L"Error: Failed to read data from \"/b/x.tar\": Archives are nested more than 16 levels deep.";
    EXPECT_EQ(_console.Lines(), std::vector<std::string>{misc::WideToUtf8(text)});
    EXPECT_TRUE(_log.Has(Logger::error, text.substr(std::wstring(L"Error: ").size())));
}

// Each top reader makes the allowances of its run: two runs in one process
// share nothing. Both count the same source bytes read for the first time,
// and what one spends leaves the other's whole.
TEST_F(SourceReaderManagerTest, RunsShareNoAllowance)
{
    const std::string text = TextOfSize(50000, 3);
    const std::string inner = GzipBytes(text, "a.log");
    // The inner gzip's text is charged its bytes (no entry is cut here).
    const uint64_t charged = text.size();
    WriteFile(_dir.Path() / "b/x.log.gz.gz", GzipBytes(inner, "x.log.gz"));
    WriteFile(_dir.Path() / "b/y.log", "y\n");
    // The source bytes are the outer gzip file's size plus the 2 bytes of y.log ("y\n").
    const uint64_t sourceBytes = fs::file_size(_dir.Path() / "b/x.log.gz.gz") + 2;
    std::unique_ptr<SourceReaderInterface> first = SourceReaderManager::CreateReader(_dir.Path() / "b");
    std::unique_ptr<SourceReaderInterface> second = SourceReaderManager::CreateReader(_dir.Path() / "b");
    // Each top reader owns its own RunAllowances object.
    ASSERT_NE(&first->Allowances(), &second->Allowances());
    const auto walk = [&](SourceReaderInterface& reader) {
        while (SourceReaderInterface::FileInterface* file = reader.NextFile())
            ReadBytes(*file->OpenBinaryStream());
        const RunAllowances& run = reader.Allowances();
        EXPECT_EQ(run.source.FirstReads(), sourceBytes);
        // The inner gzip lies in the outer one: its bytes are nested ones.
        EXPECT_EQ(run.nested.Spent(), charged);
        EXPECT_EQ(run.structure.Spent(), 0u);
    };
    walk(*first);
    // The first run's structure and nested allowances are used up. The second walk must still
    // count exactly what the first one counted, which shows that the second run's allowances are
    // untouched by the first.
    first->Allowances().structure.Spend(first->Allowances().structure.Allowance());
    first->Allowances().nested.Spend(first->Allowances().nested.Allowance());
    walk(*second);
    EXPECT_EQ(second->Allowances().structure.Remaining(), second->Allowances().structure.Allowance());
}

namespace
{
// "deep.log" inside `levels` archives, tar and gzip by turns, the outermost
// first in the name: l<levels>.tar/l<levels-1>.gz/.../deep.log.
std::pair<std::string, std::string> NestedChain(int levels, std::string& path)
{
    // For example, with 2 levels: at i=1 deep.log goes into a tar named l1.tar, giving the path
    // "l1.tar/deep.log". At i=2 that tar is gzipped as l2.gz, giving "l2.gz/l1.tar/deep.log". The
    // function returns the outermost name and its bytes.
    std::string name = "deep.log";
    std::string data = "deep\n";
    path = name;
    for (int i = 1; i <= levels; ++i)
    {
        if (i % 2 == 1)
        {
            data = TarMember({name, data}) + TarEnd();
            name = "l" + std::to_string(i) + ".tar";
        }
        else
        {
            data = GzipBytes(data, name);
            name = "l" + std::to_string(i) + ".gz";
        }
        path = name + "/" + path;
    }
    return {name, data};
}
} // namespace

// Archives inside archives are read in place to 16 levels: the 17th is
// refused with one record, and the walk goes on. However deep the chain,
// only the outermost file is open.
TEST_F(SourceReaderManagerTest, ArchivesNestedSixteenLevelsDeep)
{
    // A chain of 16 is read through, while a chain of 17 is refused; both are walked with the same
    // loop.
    for (int levels : {16, 17})
    {
        _log.Clear();
        const fs::path root = _dir.Path() / ("levels" + std::to_string(levels));
        std::string deepPath;
        const auto chain = NestedChain(levels, deepPath);
        WriteFile(root / chain.first, chain.second);
        WriteFile(root / "after.log", "after\n");

        std::unique_ptr<SourceReaderInterface> reader = SourceReaderManager::CreateReader(root);
        // The count is taken once the reader exists; reading the deepest file may add only the
        // outermost file's descriptor.
        const size_t descriptors = OpenDescriptorCount();
        std::vector<std::string> names;
        while (SourceReaderInterface::FileInterface* file = reader->NextFile())
        {
            // Names are kept relative to the chain's folder, to compare with deepPath.
            names.push_back(file->GetName().string().substr(root.string().size() + 1));
            std::istream* in = file->OpenBinaryStream();
            ASSERT_NE(in, nullptr);
            if (names.back() == deepPath)
            {
                EXPECT_EQ(ReadBytes(*in), "deep\n");
                EXPECT_EQ(OpenDescriptorCount(), descriptors + 1) << "one file open for the whole chain";
            }
        }
        if (levels == 16)
        {
            EXPECT_EQ(names, (std::vector<std::string>{deepPath, "after.log"}));
            EXPECT_TRUE(_log.Texts(Logger::error).empty());
            continue;
        }
        // With 17 levels, deep.log is never reached, but the walk goes on to after.log.
        EXPECT_EQ(names, std::vector<std::string>{"after.log"});
        // The seventeenth archive is l1.tar, the innermost.
        const std::string l1 = deepPath.substr(0, deepPath.size() - std::string("/deep.log").size());
        const std::wstring text = L"Error: Failed to read data from \"" + misc::Utf8ToWide((root / l1).string()) +
                                  L"\": Archives are nested more than 16 levels deep.";
        EXPECT_EQ(_log.Texts(Logger::error), std::vector<std::wstring>{text.substr(std::wstring(L"Error: ").size())});
        EXPECT_EQ(_console.Lines().back(), misc::WideToUtf8(text));
    }

    // An archive given as the source is the first level.
    std::string deepPath;
    const auto chain = NestedChain(16, deepPath);
    // Given as the source, the outermost archive is level 1, so 16 levels still reach deep.log.
    // Its name is the source's folder joined with the whole chain path, and it is the only file.
    const fs::path source = _dir.Path() / chain.first;
    WriteFile(source, chain.second);
    std::unique_ptr<SourceReaderInterface> reader = SourceReaderManager::CreateReader(source);
    SourceReaderInterface::FileInterface* file = reader->NextFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetName().string(), _dir.Path().string() + "/" + deepPath);
    EXPECT_EQ(reader->NextFile(), nullptr);
}
} // namespace SourceReaderManagerTestFile
