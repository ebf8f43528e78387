// One file of the source read by one section: its text stream, the
// section's extractor and the sink its entries go to, and what became of
// the file.
#pragma once

#include <string>

#include <boost/optional.hpp>

#include "sbimporter/EventSink.h"
#include "sbimporter/NestedReader.h"
#include "sbimporter/SectionSettings.h"
#include "sbimporter/SourceReaderInterface.h"

class LogExtractor;

class FileImport
{
public:
    enum class Outcome
    {
        Processed,        // read to its end, entries taken
        Empty,            // read to its end, no entry in it
        DamagedAfterText, // its text arrived up to a damage point: `reason` says what failed
        Damaged,          // damage met before any text: `reason` says what failed
        Skipped           // nothing of it was read: `reason` says why
    };

    struct Result
    {
        Outcome outcome;
        std::wstring reason;

        // Its text arrived, wholly or up to a damage point.
        bool Read() const
        {
            return outcome == Outcome::Processed || outcome == Outcome::Empty || outcome == Outcome::DamagedAfterText;
        }
    };

    // Both borrowed.
    FileImport(const SectionSettings& settings, LogExtractor& extractor);

    // Extracts the file's entries into the sink, saying on the log and
    // console what the file gave. A failure after text arrived is said on
    // the console for a file on disk; a failure of an archive member's
    // stream, before or after its first entry, is said by its archive.
    Result Run(SourceReaderInterface::FileInterface& file, EventSink& sink);

    // Damage the walk met before any section looked at the file: its first
    // bytes could not be read, or it is named like an archive but holds data
    // of no kind that is read. "Error: "<name>": <reason>" on the log and
    // console, and one file skipped; none for a sound file. Where the file
    // is not judged (DamageLayer::Judged) it is only logged, and none is
    // returned: the file is then one no section takes. Data that ended
    // early at damage is only logged too: the reader the file came from
    // says that damage.
    static boost::optional<Result> Inspect(const NestedReader::Found& found);

    // The file's name below the source, as shown and sent.
    static std::wstring ShownName(const SourceReaderInterface::FileInterface& file, const std::string& sourcePath);

private:
    const SectionSettings& _settings;
    LogExtractor& _extractor;
};
