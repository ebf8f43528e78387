// What becomes of one file read by one section, damage included: the
// outcome, the console lines, the files counted as skipped and the events
// queued.
#include "sbimporter/FileImport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/core/Config.h"
#include "common/core/EventAssembler.h"
#include "common/core/EventAssemblerFactory.h"
#include "common/core/LogExtractor.h"
#include "common/utils/EventStats.h"
#include "sbimporter/EventQueueInMemory.h"
#include "sbimporter/SkippedFiles.h"
#include "tests/support/ConsoleCapture.h"

namespace FileImportTestFile
{

namespace
{
// A file of a bundle in memory: its text, then, when asked, a failure of
// its stream; or no text stream at all.
class MemoryFile : public SourceReaderInterface::FileInterface
{
public:
    // A null "failure" lets the stream end cleanly after the text; "opens" false makes
    // OpenTextStream give no stream; "endedAtDamage" alone picks what EndOfOwnData reports.
    MemoryFile(std::string name, std::wstring text, const char* failure, bool opens, bool endedAtDamage = false)
        : _name(std::move(name)), _buf(std::move(text), failure), _opens(opens), _endedAtDamage(endedAtDamage)
    {
    }
    boost::filesystem::path GetName() const override { return _name; }
    // The charset is ignored. Each call builds a new stream over the one buffer, and that buffer
    // serves its text only once, so a second open sees just the end or the failure. Putting badbit
    // in the exception mask lets the runtime_error thrown by underflow leave the read as an
    // exception instead of only marking the stream bad.
    std::wistream* OpenTextStream(const std::wstring&) override
    {
        if (!_opens)
            return nullptr;
        _stream.reset(new std::wistream(&_buf));
        _stream->exceptions(std::ios::badbit);
        return _stream.get();
    }

private:
    struct Buf : std::wstreambuf
    {
        Buf(std::wstring text, const char* failure) : text(std::move(text)), failure(failure) {}
        // The first call hands out the whole text as one get area. Every later call, and the first
        // when the text is empty, throws the failure if one is set and otherwise reports end of
        // file. For "one\ntwo\n" with "data error", eight characters are read and the ninth read
        // throws.
        int_type underflow() override
        {
            if (served || text.empty()) {
                if (failure)
                    throw std::runtime_error(failure);
                return traits_type::eof();
            }
            served = true;
            setg(&text[0], &text[0], &text[0] + text.size());
            return traits_type::to_int_type(*gptr());
        }
        std::wstring text;
        const char* failure;
        bool served = false;
    };
    // The flag alone decides between Damaged and Sound; the argument is not looked at.
    OwnEnd EndOfOwnData(bool) override { return OwnEnd{_endedAtDamage ? OwnEnd::How::Damaged : OwnEnd::How::Sound, boost::none, false}; }

private:
    std::string _name;
    Buf _buf;
    bool _opens;
    bool _endedAtDamage;
    // Owns the last stream handed out; the next open replaces and destroys it.
    std::unique_ptr<std::wistream> _stream;
};

// Root given to the section's settings; the expected console line names "/bundle/x/a.log" as
// "x/a.log", its path below this root.
const char* const kRoot = "/bundle";
} // namespace

TEST(FileImport, OutcomesOfOneFile)
{
    using Outcome = FileImport::Outcome;
    using Kind = FileClass::Kind;
    struct Case
    {
        const char* label;
        const char* name;
        std::wstring text;
        const char* failure; // the stream fails after the text; null: it ends
        bool opens;
        Kind kind;                // as the walk classed it
        const char* headFailure;  // reading the first bytes failed with this
        bool endedAtDamage;       // its data ended early at damage its archive says
        Outcome outcome;
        std::vector<std::string> console;
        // The expected SkippedFileCount after the case, then the number of events expected in the
        // queue.
        uint64_t skipped;
        size_t events;
    };
    const std::string extracting = "Extracting log entries from \"x/a.log\"";
    const Case cases[] = {
        {"read to its end", "/bundle/x/a.log", L"one\ntwo\n", nullptr, true, Kind::Plain, nullptr, false, Outcome::Processed,
         {extracting}, 0, 2},
        {"no entry in it", "/bundle/x/a.log", L"", nullptr, true, Kind::Plain, nullptr, false, Outcome::Empty,
         {extracting}, 0, 0},
        // The archive holding the member says the damage.
        {"damaged after its text", "/bundle/x/a.log", L"one\ntwo\n", "data error", true, Kind::Plain, nullptr, false,
         Outcome::DamagedAfterText, {extracting}, 0, 2},
        // also when no entry came before the damage: said once, counted once
        {"failing before any text", "/bundle/x/a.log", L"", "data error", true, Kind::Plain, nullptr, false,
         Outcome::Damaged, {extracting}, 0, 0},
        {"failing after blank lines", "/bundle/x/a.log", L"  \n\t\n", "data error", true, Kind::Plain, nullptr, false,
         Outcome::Damaged, {extracting}, 0, 0},
        {"text that cannot be opened", "/bundle/x/a.log", L"one\n", nullptr, false, Kind::Plain, nullptr, false,
         Outcome::Skipped, {}, 0, 0},
        {"first bytes that cannot be read", "/bundle/x/a.tar.bz2/a.tar", L"", nullptr, true, Kind::Plain,
         "Bzlib error code (-4)", false, Outcome::Damaged,
         {"Error: \"/bundle/x/a.tar.bz2/a.tar\": Bzlib error code (-4)"}, 1, 0},
        // Damage that ended its data is said by the reader it came from.
        {"first bytes of data that ended at damage", "/bundle/x/a.tar.gz/a.tar", L"", nullptr, true, Kind::Plain,
         "Unexpected end of file", true, Outcome::Damaged, {}, 0, 0},
        {"an archive's name over other bytes", "/bundle/x/a.tgz/a.tar", L"one\n", nullptr, true, Kind::Misnamed,
         nullptr, false, Outcome::Damaged,
         {"Error: \"/bundle/x/a.tgz/a.tar\": it is named as an archive, but its data is of no kind the importer "
          "reads."},
         1, 0},
        {"an archive's name over data that ended at damage", "/bundle/x/a.tgz/a.tar", L"one\n", nullptr, true,
         Kind::Misnamed, nullptr, true, Outcome::Damaged, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // One filelog section, "a", whose directory pattern is "**".
        Config manifest(std::string("[filelog|a]\ndirectory=**\n"));
        boost::optional<SectionSettings> settings =
            SectionSettings::Read(L"a", manifest.get_child(L"filelog").begin()->second, kRoot, false);
        ASSERT_TRUE(settings);
        EventAssemblerFactory factory;
        std::unique_ptr<EventAssembler> assembler;
        ConfigWarnings warnings;
        factory.Create(assembler, settings->_section, settings->Key(), warnings);
        EventQueueInMemory queue(std::make_shared<EventStats>(60000, 5000));
        std::unique_ptr<EventSink> sink = EventSink::Make(false, *assembler, "host", &queue);
        LogExtractor extractor(settings->_eventMarker, LogExtractor::EntryHandlerFn());
        extractor.SetRetryCount(0);

        MemoryFile file(c.name, c.text, c.failure, c.opens, c.endedAtDamage);
        NestedReader::Found found;
        found.file = &file;
        found.fileClass.kind = c.kind;
        // The head failure is handed over as a stored exception, as if reading the file's first
        // bytes had thrown it.
        if (c.headFailure)
            found.headFailure = std::make_exception_ptr(std::runtime_error(c.headFailure));

        // The skipped-file count is shared by all cases, so it is reset before each one.
        ResetSkippedFileCount();
        testsupport::ConsoleCapture console;
        // Inspect judges from what the walk found alone. When it gives a result, as for the
        // head-failure and misnamed cases here, the file never reaches the extractor; otherwise
        // Run reads it.
        boost::optional<FileImport::Result> result = FileImport::Inspect(found);
        if (!result)
            result = FileImport(*settings, extractor).Run(file, *sink);
        EXPECT_EQ(result->outcome, c.outcome);
        // Read() must hold exactly for Processed, Empty and DamagedAfterText, and fail for Skipped
        // and Damaged.
        EXPECT_EQ(result->Read(), c.outcome == Outcome::Processed || c.outcome == Outcome::Empty ||
                                      c.outcome == Outcome::DamagedAfterText);
        if (c.failure || c.headFailure) {
            EXPECT_NE(result->reason, L"");
        }
        EXPECT_EQ(console.Lines(), c.console);
        EXPECT_EQ(SkippedFileCount(), c.skipped);
        std::vector<Event::Ptr> events;
        // Asking for one more event than expected lets a surplus event show up in the size.
        queue.Take(events, c.events + 1);
        EXPECT_EQ(events.size(), c.events);
    }
}
} // namespace FileImportTestFile
