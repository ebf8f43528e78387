#include "sbimporter/FileImport.h"

#include "common/core/LogExtractor.h"
#include "common/utils/Console.h"
#include "common/utils/Logger.h"
#include "common/utils/PathUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SkippedFiles.h"

namespace
{
void LogAndPrintWarning(const std::wstring& text)
{
    LOG_WARNING << text;
    ConsoleWriteLine(L"Warning: " + text);
}

// What a file's extraction has to tell beyond its entries: entries continued
// for length, and an event marker that failed on the file's text.
void ReportExtraction(const LogExtractor& extractor, const std::wstring& sectionKey, const std::wstring& shownName)
{
    if (extractor.ContinuedEntries() > 0) {
        LogAndPrintWarning(L"Log entries longer than " + std::to_wstring(LogExtractor::kMaxEntryLength) +
                           L" characters in \"" + shownName + L"\" went on as further entries: " +
                           std::to_wstring(extractor.ContinuedEntries()));
    }
    if (!extractor.MarkerError().empty()) {
        const std::wstring text = L"The event marker of section [" + sectionKey + L"] failed on \"" + shownName +
                                  L"\": " + misc::Utf8ToWide(extractor.MarkerError(), misc::InvalidUtf8::Replace) +
                                  L" The rest of the file was cut into entries at line starts.";
        LOG_ERROR << text;
        ConsoleWriteLine(L"Error: " + text);
    }
}
} // namespace

FileImport::FileImport(const SectionSettings& settings, LogExtractor& extractor)
    : _settings(settings), _extractor(extractor)
{
}

std::wstring FileImport::ShownName(const SourceReaderInterface::FileInterface& file, const std::string& sourcePath)
{
    // A source path whose own bytes are not UTF-8 is repaired the same way
    // as its files'.
    const std::string fullName = file.GetName().string();
    std::string name;
    std::string base;
    misc::AppendRepairedUtf8(name, fullName.data(), fullName.size());
    misc::AppendRepairedUtf8(base, sourcePath.data(), sourcePath.size());
    return misc::Utf8ToWide(MakeRelativePath(name, base));
}

boost::optional<FileImport::Result> FileImport::Inspect(const NestedReader::Found& found)
{
    std::wstring reason;
    if (found.headFailure) {
        try {
            std::rethrow_exception(found.headFailure);
        } catch (const std::exception& e) {
            reason = misc::Utf8ToWide(e.what(), misc::InvalidUtf8::Replace);
        }
    } else if (found.fileClass.kind == FileClass::Kind::Misnamed) {
        reason = L"it is named as an archive, but its data is of no kind the importer reads.";
    } else {
        return boost::none;
    }
    // Data that ended early at damage is said by the reader it came from,
    // which the walk asks for its next file.
    if (!DamageLayer::Judge(*found.file, found.file, Damage::Of(found.file->GetName(), reason)))
        return boost::none;
    return Result{Outcome::Damaged, reason};
}

FileImport::Result FileImport::Run(SourceReaderInterface::FileInterface& file, EventSink& sink)
{
    const std::wstring shownName = ShownName(file, _settings._sourcePath);
    const std::string filePath = misc::WideToUtf8(shownName);
    bool reportPending = false; // the extractor ran on this file
    sink.StartFile(filePath, file.GetModificationTime());
    // Each entry is charged to the nested layer its text comes through; the
    // first one an allowance refuses ends the file's entries (the layer says
    // why), and the extractor stops at its next buffer.
    bool refused = false;
    _extractor.SetEntryHandler([&sink, &file, &refused](std::list<std::wstring>& entries) {
        for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
            if (refused || !file.ChargeEntry(entry->size())) {
                refused = true;
                entries.erase(entry, entries.end());
                break;
            }
        }
        sink.Take(entries);
    });
    _extractor.SetStopFn([&refused]() { return refused; });
    // The handlers hold this call's locals: they go with it.
    struct Handlers
    {
        LogExtractor& extractor;
        ~Handlers()
        {
            extractor.SetEntryHandler(LogExtractor::EntryHandlerFn());
            extractor.SetStopFn(LogExtractor::StopFn());
        }
    } handlers{_extractor};
    try {
        std::wistream* in = file.OpenTextStream(_settings._charset);
        if (!in)
            return {Outcome::Skipped, L"its text cannot be opened"};
        const std::wstring extracting = L"Extracting log entries from \"" + shownName + L"\"";
        LOG_TRACE << extracting;
        ConsoleWriteLine(extracting);
        reportPending = true;
        _extractor.Run(*in);
        sink.Finish();
        reportPending = false;
        ReportExtraction(_extractor, _settings.Key(), shownName);
        return {sink.EntriesOfFile() > 0 ? Outcome::Processed : Outcome::Empty, std::wstring()};
    } catch (const std::exception& e) {
        // What was handed over before the failure is still queued.
        try {
            sink.Finish();
        } catch (const std::exception&) {
            sink.Drop();
        }
        if (reportPending)
            ReportExtraction(_extractor, _settings.Key(), shownName);
        const std::wstring what = misc::Utf8ToWide(e.what(), misc::InvalidUtf8::Replace);
        const bool onDisk = dynamic_cast<SourceReaderInterface::DiskFile*>(&file) != nullptr;
        // An archive member's stream fails by damage of its archive, which
        // says it: the member's text ends there, with or without entries.
        if (sink.EntriesOfFile() > 0 || (!onDisk && reportPending && _extractor.StreamFailed())) {
            const bool text = sink.EntriesOfFile() > 0;
            if (onDisk)
                DamageLayer::Say(&file, &file, Damage::Of(file.GetName(), what));
            else
                LOG_ERROR << L"Reading \"" << shownName << L"\" failed"
                          << (text ? L" after its first entries: " : L" before its first entry: ") << what;
            return {text ? Outcome::DamagedAfterText : Outcome::Damaged, what};
        }
        const std::wstring failed = L"Failed to extract logs from \"" + shownName + L"\", skipping it.";
        ConsoleWriteLine(failed);
        LOG_ERROR << failed << L" Error: " << what;
        CountSkippedFile();
        return {Outcome::Skipped, what};
    }
}
