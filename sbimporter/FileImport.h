// One file of the source read by one section: its text stream, the
// section's extractor and the sink its entries go to, and what became of
// the file.
#pragma once

#include <string>

#include "sbimporter/EventSink.h"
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
        DamagedAfterText, // its text arrived up to a damage point
        Skipped           // nothing of it was read: `reason` says why
    };

    struct Result
    {
        Outcome outcome;
        std::wstring reason;

        // Its text arrived, wholly or up to a damage point.
        bool Read() const { return outcome != Outcome::Skipped; }
    };

    // Both borrowed.
    FileImport(const SectionSettings& settings, LogExtractor& extractor);

    // Extracts the file's entries into the sink, saying on the log and
    // console what the file gave.
    Result Run(SourceReaderInterface::FileInterface& file, EventSink& sink);

    // The file's name below the source, as shown and sent.
    static std::wstring ShownName(const SourceReaderInterface::FileInterface& file, const std::string& sourcePath);

private:
    const SectionSettings& _settings;
    LogExtractor& _extractor;
};
