/*
 * Imports log files from a support bundle on a worker thread, with one Session per [filelog|name]
 * section of the manifest. The constructor reads the manifest, warns about unknown keys, and
 * builds each section's settings, event assembler, extractor and sink. It registers the section's
 * filters with _router in the same order as _sessionAt, so the router's index picks the session.
 * Start runs Run on its own thread, which walks the source with NestedReader and routes each file
 * to a session's Import. Progress is published through atomics (_untakenFiles, _processedFiles,
 * _countsReported, _finished) for other threads to read; Stop or Join ends the thread.
 */
#include "sbimporter/SupportBundleCollector.h"

#include <pthread.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/thread/thread.hpp>

#include "common/core/EventAssembler.h"
#include "common/core/EventAssemblerFactory.h"
#include "common/core/LogExtractor.h"
#include "common/utils/Console.h"
#include "common/utils/EventStats.h"
#include "common/utils/Logger.h"
#include "common/utils/SignalUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/ConfigHelper.h"
#include "sbimporter/EventQueueInMemory.h"
#include "sbimporter/SkippedFiles.h"
#include "sbimporter/SourceReaderManager.h"
#include "sbimporter/ThreadPlan.h"

// A single section that takes files in any directory whose names match the same masks as
// DefaultLogFileMask, with the parser chosen automatically.
const char* const kDefaultManifestText = "[filelog|default_section]\n"
                                         "directory=**\n"
                                         "include=*.log*;*.txt*\n"
                                         "parser=auto\n";

namespace
{
const wchar_t* const kFilelog = L"filelog";

// An exception text (UTF-8) as wide text.
std::wstring WideWhat(const std::exception& e)
{
    return misc::Utf8ToWide(e.what(), misc::InvalidUtf8::Replace);
}

// The prefix goes only on the console line; the log record gets the bare text.
void LogAndPrintWarning(const std::wstring& text, const std::wstring& consolePrefix = std::wstring())
{
    LOG_WARNING << text;
    ConsoleWriteLine(consolePrefix + text);
}

void LogAndPrintError(const std::wstring& text)
{
    LOG_ERROR << text;
    ConsoleWriteLine(text);
}

// The keys a "filelog" section and the "server" section are read for.
const wchar_t* const kFilelogKeys[] = {L"enabled", L"directory",      L"include",   L"exclude",
                                       L"charset", L"event_marker",   L"parser",    L"tags",
                                       L"raw_syslog", L"exclude_fields", L"whitelist", L"blacklist"};
const wchar_t* const kServerKeys[] = {L"honor_timestamp"};

// A console warning and a log record for each key of the section that nothing reads.
template <size_t N>
void WarnAboutUnknownKeys(const Config::Tree& section, const std::wstring& sectionKey,
                          const wchar_t* const (&known)[N])
{
    for (const auto& key : section) {
        // Entries with children are nested sections and are checked separately by the caller, so
        // only leaf keys are judged here.
        if (!key.second.empty())
            continue; // a section of its own ("[server|x]" below "[server]")
        bool read = false;
        for (const wchar_t* name : known)
            read = read || key.first == name;
        if (read)
            continue;
        // For a key "dirctory" in [filelog|app] this gives: Unknown key "dirctory" in section
        // [filelog|app] is ignored.
        const std::wstring text =
            L"Unknown key \"" + key.first + L"\" in section [" + sectionKey + L"] is ignored.";
        LOG_WARNING << text;
        ConsoleWriteLine(L"Warning: " + text);
    }
}

// The event workers, started when a session takes them; the sessions let
// go of the pool before it ends, whichever way the walk ends.
class EventWorkers
{
public:
    // The sessions list is held by reference and must outlive this object; Run keeps both alive
    // for its whole body.
    EventWorkers(const std::list<std::unique_ptr<SupportBundleCollector::Session>>& sessions,
                 EventQueueInMemory* queue)
        : _sessions(sessions), _queue(queue)
    {
        bool anyTakesPool = false;
        for (const auto& session : _sessions)
            anyTakesPool = anyTakesPool || session->TakesEventMakerPool();
        const ThreadPlan plan = PlanThreads(EventMakerPool::UsableCores());
        // No session's sink wants a pool, or the plan gives zero workers: no pool is made, and
        // events are made on the collector thread.
        const size_t workers = anyTakesPool ? plan.eventWorkers : 0;
        if (workers == 0)
            return;
        try {
            _pool.reset(new EventMakerPool(workers));
            for (const auto& session : _sessions)
                session->SetEventMakerPool(_pool.get());
            // Acknowledged events are released by the workers, not the collector.
            if (_queue && plan.workersReleaseEvents) {
                EventMakerPool* pool = _pool.get();
                // The lambda holds a raw pool pointer. The destructor clears this releaser before
                // resetting the pool, so the queue never calls into a destroyed pool.
                _queue->SetReleaser(
                    [pool](std::vector<Event::Ptr>& events, uint64_t bytes) { pool->Discard(events, bytes); });
            }
        } catch (const std::exception& e) {
            // A failure part way through may leave some sessions holding the pool; the destructor
            // detaches them all the same way.
            LOG_WARNING << L"Events are made on the collector thread alone: " << WideWhat(e);
        }
    }

    ~EventWorkers()
    {
        // Order matters: detach the queue's releaser and every sink first, then destroy the pool
        // they pointed to.
        if (_queue)
            _queue->SetReleaser(nullptr);
        for (const auto& session : _sessions)
            session->SetEventMakerPool(nullptr);
        _pool.reset();
    }

private:
    const std::list<std::unique_ptr<SupportBundleCollector::Session>>& _sessions;
    EventQueueInMemory* _queue;
    std::unique_ptr<EventMakerPool> _pool;
};
} // namespace

// ---------------------------------------------------------------------------
// Session

SupportBundleCollector::Session::Session(SectionSettings settings, std::unique_ptr<EventAssembler> assembler,
                                         EventQueueInMemory* queue)
    : _settings(std::move(settings)), _assembler(std::move(assembler))
{
    _extractor.reset(new LogExtractor(_settings._eventMarker, LogExtractor::EntryHandlerFn()));
    _extractor->SetRetryCount(0);
    _sink = EventSink::Make(_settings._honorTimestamp, *_assembler, misc::WideToUtf8(_settings._hostName), queue);
}

// The sink goes before the extractor and the assembler it uses (members
// go in reverse order).
SupportBundleCollector::Session::~Session() = default;

FileImport::Result SupportBundleCollector::Session::Import(SourceReaderInterface::FileInterface& file)
{
    // A new FileImport is built for each call over the session's settings and its one extractor,
    // so state carried across files lives in the extractor and the sink.
    return FileImport(_settings, *_extractor).Run(file, *_sink);
}

bool SupportBundleCollector::Session::ProcessFile(SourceReaderInterface::FileInterface* file)
{
    const FileImport::Outcome outcome = Import(*file).outcome;
    // Only Processed and Empty count as success; every other outcome gives false.
    return outcome == FileImport::Outcome::Processed || outcome == FileImport::Outcome::Empty;
}

uint64_t SupportBundleCollector::Session::LeftOutByFilters() const
{
    return _sink->LeftOutByFilters();
}

std::vector<std::string> SupportBundleCollector::Session::FilterFieldsNeverFound() const
{
    return _assembler->FilterFieldsNeverFound();
}

bool SupportBundleCollector::Session::TakesEventMakerPool() const
{
    return _sink->TakesEventMakerPool();
}

void SupportBundleCollector::Session::SetEventMakerPool(EventMakerPool* pool)
{
    _sink->SetEventMakerPool(pool);
}

// ---------------------------------------------------------------------------
// Collector

SupportBundleCollector::SupportBundleCollector(const std::string& sourcePath, const Config& manifest,
                                               EventQueueInMemory* queue, std::shared_ptr<EventStats> stats)
    : _stats(std::move(stats)), _queue(queue), _sourcePath(sourcePath),
      _assemblerFactory(new EventAssemblerFactory())
{
    // honor_timestamp is read once from [server], defaults to false, and is handed to every
    // section.
    static const BoolConfigParam kHonorTimestamp{{L"server", L"honor_timestamp"}, false, 1};
    ConfigWarnings warnings;
    const bool honorTimestamp = Config::GetBoolParam(manifest, std::wstring(), kHonorTimestamp, warnings);
    ConfigHelper::PrintWarnings(warnings);

    // Without a [filelog] child, the importer cannot run any section, so construction fails.
    auto filelog = manifest.get_child_optional(kFilelog);
    if (!filelog) {
        const std::wstring text = std::wstring(L"Cannot find any non-empty [") + kFilelog +
                                  L"] section in the manifest file. Exiting importer.";
        LOG_ERROR << text;
        throw std::runtime_error(misc::WideToUtf8(text));
    }

    auto server = manifest.get_child_optional(L"server");
    // The [server] section and each of its subsections, e.g. [server|x], are checked against the
    // same known keys.
    if (server) {
        WarnAboutUnknownKeys(*server, L"server", kServerKeys);
        for (const auto& custom : *server)
            if (!custom.second.empty())
                WarnAboutUnknownKeys(custom.second, L"server|" + custom.first, kServerKeys);
    }

    for (const auto& child : *filelog) {
        const std::wstring& name = child.first;
        WarnAboutUnknownKeys(child.second, std::wstring(kFilelog) + L"|" + name, kFilelogKeys);
        // A section whose settings throw is logged and skipped; the other sections are still
        // added.
        try {
            AddSection(name, child.second, honorTimestamp);
        } catch (const std::exception& e) {
            LogAndPrintError(WideWhat(e));
            LogAndPrintError(L"Invalid settings were obtained for section '" + name + L"'. " + L" Section [" +
                             kFilelog + L"|" + name + L"] will be skipped.");
        }
    }

    // Reached when every section was skipped or produced no settings.
    if (_sessions.empty()) {
        const std::wstring text =
            std::wstring(L"Cannot find any [") + kFilelog + L"] section in the manifest file. Exiting importer.";
        LOG_ERROR << text;
        throw std::runtime_error(misc::WideToUtf8(text));
    }
}

void SupportBundleCollector::AddSection(const std::wstring& name, const Config::Tree& section, bool honorTimestamp)
{
    boost::optional<SectionSettings> settings = SectionSettings::Read(name, section, _sourcePath, honorTimestamp);
    // No settings means the section is left out without a message from here.
    if (!settings)
        return;
    std::unique_ptr<EventAssembler> assembler;
    ConfigWarnings warnings;
    _assemblerFactory->Create(assembler, settings->_section, settings->Key(), warnings);
    ConfigHelper::PrintWarnings(warnings);
    // The factory logs why a parser cannot be used; the console says that
    // the section runs without one.
    const auto parserKey = settings->_section.get_optional<std::wstring>(L"parser");
    // With no "parser" key, the factory's default parser name is used. A parser="foo" whose
    // assembler ends up with no parse executor gives the console warning; an empty name gives
    // none.
    const std::wstring parser = parserKey ? *parserKey : _assemblerFactory->GetDefaultParser();
    if (!parser.empty() && !assembler->GetParseExecutor())
        LogAndPrintWarning(L"Section [" + settings->Key() + L"]: parser \"" + parser +
                               L"\" is not available; entries are sent without fields.",
                           L"Warning: ");
    // Router entries and _sessionAt are appended together, so the index _router.Find returns is
    // the position of the owning session.
    _router.Add(settings->_channel, settings->_directory, settings->_include, settings->_exclude,
                settings->_literalRoot);
    _sessions.emplace_back(new Session(std::move(*settings), std::move(assembler), _queue));
    _sessionAt.push_back(_sessions.back().get());
}

void SupportBundleCollector::SetManifestFile(const std::string& path)
{
    std::pair<uint64_t, uint64_t> identity;
    _manifestIdentity.reset();
    // The identity is a (device, inode) pair. An empty path, or one whose identity cannot be read,
    // leaves none, and then no file is treated as the manifest.
    if (!path.empty() && SourceReaderInterface::DiskFile::IdentityOf(path, identity))
        _manifestIdentity = identity;
}

bool SupportBundleCollector::IsManifestFile(const OwnPathFirst::Met& met) const
{
    // A file on disk itself, not one out of an archive there.
    return _manifestIdentity && met.onDisk && met.places.empty() &&
           std::make_pair(met.device, met.inode) == *_manifestIdentity;
}

uint64_t SupportBundleCollector::GetEntriesLeftOut() const
{
    uint64_t leftOut = 0;
    for (const std::unique_ptr<Session>& session : _sessions)
        leftOut += session->LeftOutByFilters();
    return leftOut;
}

SupportBundleCollector::~SupportBundleCollector()
{
    // A thread that is still joinable is detached, not joined, so destruction does not wait for
    // the walk.
    _assemblerFactory.reset();
    _reportException.clear();
    _sessions.clear();
    if (_thread && _thread->joinable())
        _thread->detach();
    _thread.reset();
    _stats.reset();
}

void SupportBundleCollector::Start(ReportExceptionFunctionType reportException)
{
    _reportException = std::move(reportException);
    std::unique_ptr<boost::thread> thread;
    {
        // Threads inherit the creating thread's signal mask, so the collector thread starts with
        // SIGINT blocked.
        misc::SigintBlock blocked; // SIGINT belongs to the main thread
        thread.reset(new boost::thread([this]() { Run(); }));
    }
    // A collector thread from an earlier Start that is still running is detached before the new
    // one replaces it.
    if (_thread && _thread->joinable())
        _thread->detach();
    _thread = std::move(thread);
    LOG_TRACE << L"Collector started.";
}

void SupportBundleCollector::Stop()
{
    if (!_thread)
        return;
    // The interruption is taken at the walk's interruption point between files and caught in Run,
    // which then reports no counts.
    _thread->interrupt();
    _thread->join();
    _thread.reset();
}

void SupportBundleCollector::Join()
{
    if (!_thread)
        return;
    // Waits for the walk to end on its own, without interrupting it.
    _thread->join();
    _thread.reset();
}

void SupportBundleCollector::Run()
{
    pthread_setname_np(pthread_self(), "tw-collector");
    // Declared first so it lives to the end of Run. The pool is released only after _finished is
    // set and the notifier has run.
    EventWorkers workers(_sessions, _queue);
    std::unique_ptr<SourceReaderInterface> reader;
    try {
        // A null reader means the path is neither folder, readable archive nor log file; the error
        // thrown for it reaches _reportException like any other failure.
        reader = SourceReaderManager::CreateReader(_sourcePath);
        if (!reader)
            throw std::runtime_error("\"" + _sourcePath +
                                     "\" is not a directory, a valid zip/gzip/tar archive or a log/txt file.");
        Counts counts;
        {
            NestedReader walk(*reader, &_router);
            NestedReader::Found found;
            while (walk.Next(found)) {
                // Between files: nothing can swallow the interruption it takes.
                boost::this_thread::interruption_point();
                ++counts.checked;
                ImportFile(found, walk.Paths(), counts);
            }
            // The walk leaves files whose data ends before its first byte untaken too.
            _untakenFiles.store(walk.Paths().Untaken());
        }
        LogAllowances(reader->Allowances());
        ReportCounts(counts);
        reader.reset();
    } catch (const boost::thread_interrupted&) {
        // An interrupted walk reports neither allowances nor counts, so _countsReported stays
        // false and ReportUnfinishedWalk can still print the total.
        reader.reset();
        LOG_DEBUG << L"SupportBundleCollector Control thread interrupted.";
    } catch (...) {
        reader.reset();
        if (_reportException)
            _reportException(std::current_exception());
    }
    // Set on every path out of the walk, whether it ends normally, by interruption or by error.
    _finished.store(true);
    if (_finishedNotifier)
        _finishedNotifier();
}

void SupportBundleCollector::ImportFile(const NestedReader::Found& found, OwnPathFirst& paths, Counts& counts)
{
    SourceReaderInterface::FileInterface& file = *found.file;
    std::wstring shownName;
    try {
        shownName = FileImport::ShownName(file, _sourcePath);
    } catch (const std::exception& e) {
        LOG_TRACE << L"Caught an exception while trying to get file relative path for '"
                  << misc::Utf8ToWide(file.GetName().string()) << L"'. Exception content: " << WideWhat(e);
        // A file whose shown name cannot be built is counted as skipped and is neither routed nor
        // said.
        CountSkippedFile();
        return;
    }
    LOG_DEBUG << L"Checking " << shownName;
    // Damage is said under the first path the file is met under, where the
    // file is judged; a file that is not counts as taken by no section.
    if (paths.Said(found.met))
        return;
    // When Inspect returns true the file is marked said under this path and not routed to any
    // section.
    if (FileImport::Inspect(found)) {
        paths.Say(found.met);
        return;
    }

    const size_t index = _router.Find(file.GetName(), shownName);
    if (index == SectionRouter::kNone) {
        if (IsManifestFile(found.met)) {
            LOG_TRACE << L"\"" << shownName << L"\" is the manifest in use.";
            return;
        }
        // Under a name it may also bear, a section would have taken it.
        Damage loss;
        // The loss is said only when paths.Say also succeeds for this met file; otherwise the file
        // falls through to being left untaken.
        if (file.LostUnderItsName(paths, loss) && paths.Say(found.met)) {
            DamageLayer::Say(&file, file.Beneath(), std::move(loss));
            return;
        }
        const std::wstring readElsewhere = paths.WhereRead(found.met);
        LOG_TRACE << L"No section takes \"" << shownName << L"\""
                  << (readElsewhere.empty() ? L"." : L"; the same file was read " + readElsewhere + L".");
        paths.LeaveUntaken(found.met);
        _untakenFiles.store(paths.Untaken());
        return;
    }
    Session& session = *_sessionAt[index];
    // The section counts as having taken the file even when Take declines the read, so it gets no
    // "took no file" warning.
    counts.took.insert(&session);
    const bool read = paths.Take(found.met, shownName);
    _untakenFiles.store(paths.Untaken());
    if (!read)
        return;
    // What it, or an archive it lies in, does from here on is a section's loss.
    file.MarkReached();
    // With no stats, before and after are both 0, so the logged count reads 0.
    const uint64_t before = _stats ? _stats->_extractedCount.load() : 0;
    // Only an import whose result reports Read() adds to the processed count, which is published
    // for other threads at once.
    if (session.Import(file).Read()) {
        ++counts.processed;
        _processedFiles.store(counts.processed);
        const uint64_t after = _stats ? _stats->_extractedCount.load() : 0;
        LOG_TRACE << L"Number of extracted logs from file: " << (after - before);
    }
}

void SupportBundleCollector::LogAllowances(const RunAllowances& allowances)
{
    LOG_TRACE << L"Source bytes read: " << allowances.source.FirstReads() << L"; structure work: "
              << allowances.structure.Spent() << L" bytes of " << allowances.structure.Allowance()
              << L"; nested compressed layers: " << allowances.nested.Spent() << L" bytes of "
              << allowances.nested.Allowance() << L".";
}

void SupportBundleCollector::ReportCounts(const Counts& counts)
{
    LOG_TRACE << L"Total number of checked files: " << counts.checked;
    const std::wstring total = L"Total number of processed files: " + std::to_wstring(counts.processed);
    LOG_TRACE << total;
    ConsoleWriteLine(total);
    // Once this is set, ReportUnfinishedWalk prints nothing.
    _countsReported.store(true);
    // Every file's entries have been made into events by now (each file's
    // import ends when its last entry has been through the filters).
    for (const std::unique_ptr<Session>& session : _sessions) {
        const std::wstring section = L"Section [" + std::wstring(kFilelog) + L"|" + session->GetChannelName() + L"]";
        // counts.took holds the session pointers chosen in ImportFile; a section never chosen is
        // warned about.
        if (!counts.took.count(session.get()))
            LogAndPrintWarning(section + L" took no file.", L"Warning: ");
        const std::vector<std::string> unknown = session->FilterFieldsNeverFound();
        if (unknown.empty())
            continue;
        std::wstring names;
        // Names are joined with ", ", e.g. {"host", "pid"} gives "host, pid"; invalid UTF-8 is
        // replaced rather than dropped.
        for (const std::string& name : unknown)
            names += (names.empty() ? L"" : L", ") + misc::Utf8ToWide(name, misc::InvalidUtf8::Replace);
        LogAndPrintWarning(section + L": its filter names fields that no entry had: " + names + L".", L"Warning: ");
    }
}

void SupportBundleCollector::ReportUnfinishedWalk() const
{
    // Prints the processed total so far only when Run never reached ReportCounts, such as after an
    // interruption or an error.
    if (_countsReported.load())
        return;
    const std::wstring total = L"Total number of processed files: " + std::to_wstring(_processedFiles.load());
    LOG_TRACE << total;
    ConsoleWriteLine(total);
}
