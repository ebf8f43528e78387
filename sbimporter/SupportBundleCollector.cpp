#include "sbimporter/SupportBundleCollector.h"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include "common/core/EventAssembler.h"
#include "common/core/EventAssemblerFactory.h"
#include "common/core/LogExtractor.h"
#include "common/core/Value.h"
#include "common/expr/ExprParser.h"
#include "common/flatlog/DirectoryPattern.h"
#include "common/flatlog/FileMaskFilter.h"
#include "common/utils/Console.h"
#include "common/utils/EventStats.h"
#include "common/utils/HostInfo.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/PathUtils.h"
#include "common/utils/SignalUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/ConfigHelper.h"
#include "sbimporter/EventQueueInMemory.h"
#include "sbimporter/SourceReaderManager.h"
#include "sbimporter/SkippedFiles.h"

namespace fs = boost::filesystem;

const char* const kDefaultManifestText = "[filelog|default_section]\n"
                                         "directory=**\n"
                                         "include=*.log*;*.txt*\n"
                                         "parser=auto\n";

namespace
{
const wchar_t* const kFilelog = L"filelog";

// The current UTC time in microseconds, as microsec_clock::universal_time
// gives it, without the calendar conversion.
boost::posix_time::ptime UniversalTimeNow()
{
    static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return kEpoch + boost::posix_time::microseconds(micros);
}

// An exception text (UTF-8) as wide text.
std::wstring WideWhat(const std::exception& e)
{
    return misc::Utf8ToWide(e.what(), misc::InvalidUtf8::Replace);
}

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

bool IsSeparator(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

// A file's name relative to the source, shown and sent as UTF-8: a source
// path whose own bytes are not UTF-8 is repaired the same way as its files'.
std::string RelativeName(const std::string& fullName, const std::string& sourcePath)
{
    std::string name;
    std::string base;
    misc::AppendRepairedUtf8(name, fullName.data(), fullName.size());
    misc::AppendRepairedUtf8(base, sourcePath.data(), sourcePath.size());
    return MakeRelativePath(name, base);
}

// The folder that relative "directory" values are resolved against.
std::string DirectoryRoot(const std::string& sourcePath)
{
    boost::system::error_code ec;
    fs::path source(sourcePath);
    if (!fs::is_directory(source, ec) && !SourceReaderManager::IsArchiveFile(source) &&
        SourceReaderManager::IsLogFile(source))
        return source.parent_path().string();
    return sourcePath;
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
        if (!key.second.empty())
            continue; // a section of its own ("[server|x]" below "[server]")
        bool read = false;
        for (const wchar_t* name : known)
            read = read || key.first == name;
        if (read)
            continue;
        const std::wstring text =
            L"Unknown key \"" + key.first + L"\" in section [" + sectionKey + L"] is ignored.";
        LOG_WARNING << text;
        ConsoleWriteLine(L"Warning: " + text);
    }
}

// Why a filter expression cannot be used, or empty when it compiles to a
// usable filter (the factory compiles it the same way).
std::wstring FilterProblem(const std::wstring& text)
{
    if (text.empty())
        return std::wstring();
    try {
        ExprParser parser(2);
        std::wistringstream input(text);
        ExprNode::Ptr root = parser.Parse(&input);
        if (root && root->IsStringLiteral())
            return L"Expected boolean type expression.";
        return std::wstring();
    } catch (const std::exception& e) {
        return WideWhat(e);
    }
}

// What a file's extraction has to tell beyond its entries: entries continued
// for length, and an event marker that failed on the file's text.
void ReportExtraction(const LogExtractor& extractor, const std::wstring& section, const std::wstring& displayPath)
{
    if (extractor.ContinuedEntries() > 0) {
        const std::wstring text = L"Log entries longer than " + std::to_wstring(LogExtractor::kMaxEntryLength) +
                                  L" characters in \"" + displayPath + L"\" went on as further entries: " +
                                  std::to_wstring(extractor.ContinuedEntries());
        LogAndPrintWarning(text, L"Warning: ");
    }
    if (!extractor.MarkerError().empty()) {
        const std::wstring text = L"The event marker of section [" + std::wstring(kFilelog) + L"|" + section +
                                  L"] failed on \"" + displayPath + L"\": " +
                                  misc::Utf8ToWide(extractor.MarkerError(), misc::InvalidUtf8::Replace) +
                                  L" The rest of the file was cut into entries at line starts.";
        LOG_ERROR << text;
        ConsoleWriteLine(L"Error: " + text);
    }
}

// An & before every " or &, for names inside double quotes.
std::wstring EscapeQuotes(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        if (c == L'"' || c == L'&')
            out.push_back(L'&');
        out.push_back(c);
    }
    return out;
}
} // namespace

// ---------------------------------------------------------------------------
// Session

SupportBundleCollector::Session::Settings::Settings(const FLogConfig& config, bool honorTimestamp,
                                                    const std::string& sourcePath, const std::wstring& hostName)
    : FLogConfig(config), _honorTimestamp(honorTimestamp), _sourcePath(sourcePath), _hostName(hostName)
{
}

SupportBundleCollector::Session::Session(Settings settings, std::unique_ptr<EventAssembler> assembler,
                                         EventQueueInMemory* queue)
    : _settings(std::move(settings)), _assembler(std::move(assembler)), _queue(queue)
{
    _hostNameUtf8 = misc::WideToUtf8(_settings._hostName);
    _fileMask.reset(new FileMaskFilter(_settings._include.empty() ? std::wstring(L"*") : _settings._include,
                                       _settings._exclude));
    _directoryPattern.reset(new DirectoryPattern(_settings._directory));
    _extractor.reset(new LogExtractor(_settings._eventMarker, LogExtractor::EntryHandlerFn()));
    _extractor->SetRetryCount(0);
    _makeEvents = [this](EventMakerPool::Input& input, EventMakerPool::Output& output) {
        MakeEvents(input, output);
    };
    _queueEvents = [this](std::vector<Event::Ptr>& events) { QueueEvents(events); };
}

SupportBundleCollector::Session::~Session()
{
    _directoryPattern.reset();
    _fileMask.reset();
    _extractor.reset();
    _assembler.reset();
}

bool SupportBundleCollector::Session::Matches(const fs::path& fileName) const
{
    // A name that cannot be matched is not this section's: it never ends the run.
    try {
        if (!_fileMask->Matches(misc::Utf8ToWide(fileName.filename().string())))
            return false;
        return _directoryPattern->Matches(misc::Utf8ToWide(fileName.parent_path().string()));
    } catch (const std::exception& e) {
        LOG_ERROR << L"Cannot match \"" << EscapeQuotes(misc::Utf8ToWide(fileName.string()))
                  << L"\" against the section [" << GetChannelName() << L"]: " << misc::Utf8ToWide(e.what())
                  << L". Skipping it.";
        return false;
    }
}

bool SupportBundleCollector::Session::ProcessFile(SourceReaderInterface::FileInterface* file)
{
    const std::wstring displayPath =
        misc::Utf8ToWide(RelativeName(file->GetName().string(), _settings._sourcePath));
    const std::string filePath = misc::WideToUtf8(displayPath);
    bool reportPending = false; // the extractor ran on this file
    try {
        _lastEventTime = file->GetModificationTime();
        // Made once per file and shared by its events.
        const EventFileValues::Ptr fileValues = MakeFileLogValues(filePath, _hostNameUtf8, *_assembler);
        _extractor->SetEntryHandler(
            [this, fileValues](std::list<std::wstring>& entries) { QueueEntries(entries, fileValues); });
        std::wistream* in = file->OpenTextStream(_settings._charset);
        if (!in)
            return false;
        const std::wstring extracting = L"Extracting log entries from \"" + displayPath + L"\"";
        LOG_TRACE << extracting;
        ConsoleWriteLine(extracting);
        reportPending = true;
        _extractor->Run(*in);
        FinishJobs();
        reportPending = false;
        ReportExtraction(*_extractor, _settings._channel, displayPath);
        return true;
    } catch (const std::exception& e) {
        // What was handed over before the failure is still queued.
        try {
            FinishJobs();
        } catch (const std::exception&) {
            DropJobs();
        }
        if (reportPending)
            ReportExtraction(*_extractor, _settings._channel, displayPath);
        const std::wstring failed = L"Failed to extract logs from \"" + displayPath + L"\", skipping it.";
        ConsoleWriteLine(failed);
        LOG_ERROR << failed << L" Error: " << WideWhat(e);
        CountSkippedFile();
        return false;
    }
}

void SupportBundleCollector::Session::QueueEntries(std::list<std::wstring>& entries,
                                                   const EventFileValues::Ptr& fileValues)
{
    if (_interrupted.load())
        return;
    if (_pool) {
        // Encoded here, where the entries' text is still in the cache; the
        // default times are taken here too, in entry order.
        for (const std::wstring& entry : entries)
            _pool->Add(EntryToUtf8(entry), UniversalTimeNow(), fileValues, _makeEvents, _queueEvents);
        return;
    }
    std::vector<Event::Ptr> events;
    events.reserve(entries.size());
    if (!_settings._honorTimestamp) {
        for (const std::wstring& entry : entries) {
            Event::Ptr event = MakeEvent(entry, fileValues, UniversalTimeNow());
            if (event)
                events.push_back(std::move(event));
        }
    } else {
        for (const std::wstring& entry : entries) {
            Event::Ptr event = MakeEvent(entry, fileValues, _lastEventTime);
            if (event) {
                _lastEventTime = event->GetAttribute(Event::TimestampField).value.ToTime();
                events.push_back(std::move(event));
            }
        }
    }
    QueueEvents(events);
}

void SupportBundleCollector::Session::QueueEvents(std::vector<Event::Ptr>& events)
{
    try {
        _queue->Add(events);
    } catch (const boost::thread_interrupted&) {
        _interrupted.store(true);
        throw;
    }
}

bool SupportBundleCollector::Session::TakesEventMakerPool() const
{
    // With "honor_timestamp" each entry's default time is the time of the
    // event before it: the events are made in turn.
    return !_settings._honorTimestamp;
}

void SupportBundleCollector::Session::SetEventMakerPool(EventMakerPool* pool)
{
    _pool = TakesEventMakerPool() ? pool : nullptr;
}

void SupportBundleCollector::Session::FinishJobs()
{
    if (_pool)
        _pool->Flush(_queueEvents);
}

void SupportBundleCollector::Session::DropJobs()
{
    if (_pool)
        _pool->Drop();
}

void SupportBundleCollector::Session::MakeEvents(EventMakerPool::Input& input, EventMakerPool::Output& output) const
{
    TimerBatch timers;
    output.events.reserve(input.entries.size());
    for (size_t i = 0; i < input.entries.size(); ++i) {
        Event::Ptr event;
        CreateFileLogEvent(event, std::move(input.entries[i]), input.fileValues, input.times[i], *_assembler);
        if (event)
            output.events.push_back(std::move(event));
    }
}

Event::Ptr SupportBundleCollector::Session::MakeEvent(const std::wstring& entry, const EventFileValues::Ptr& fileValues,
                                                      const boost::posix_time::ptime& defaultTime)
{
    Event::Ptr event;
    CreateFileLogEvent(event, EntryToUtf8(entry), fileValues, defaultTime, *_assembler);
    return event;
}

// ---------------------------------------------------------------------------
// Collector

SupportBundleCollector::SupportBundleCollector(const std::string& sourcePath, const Config& manifest,
                                               EventQueueInMemory* queue, std::shared_ptr<EventStats> stats)
    : _stats(std::move(stats)), _queue(queue), _sourcePath(sourcePath),
      _assemblerFactory(new EventAssemblerFactory())
{
    static const BoolConfigParam kHonorTimestamp{{L"server", L"honor_timestamp"}, false, 1};
    const bool honorTimestamp = Config::GetBoolParam(manifest, std::wstring(), kHonorTimestamp);

    auto filelog = manifest.get_child_optional(kFilelog);
    if (!filelog) {
        const std::wstring text = std::wstring(L"Cannot find any non-empty [") + kFilelog +
                                  L"] section in the manifest file. Exiting importer.";
        LOG_ERROR << text;
        throw std::runtime_error(misc::WideToUtf8(text));
    }

    auto server = manifest.get_child_optional(L"server");
    if (server) {
        WarnAboutUnknownKeys(*server, L"server", kServerKeys);
        for (const auto& custom : *server)
            if (!custom.second.empty())
                WarnAboutUnknownKeys(custom.second, L"server|" + custom.first, kServerKeys);
    }

    for (const auto& child : *filelog) {
        const std::wstring& name = child.first;
        WarnAboutUnknownKeys(child.second, std::wstring(kFilelog) + L"|" + name, kFilelogKeys);
        try {
            AddSection(name, child.second, honorTimestamp);
        } catch (const std::exception& e) {
            LogAndPrintError(WideWhat(e));
            LogAndPrintError(L"Invalid settings were obtained for section '" + name + L"'. " + L" Section [" +
                             kFilelog + L"|" + name + L"] will be skipped.");
        }
    }

    if (_sessions.empty()) {
        const std::wstring text =
            std::wstring(L"Cannot find any [") + kFilelog + L"] section in the manifest file. Exiting importer.";
        LOG_ERROR << text;
        throw std::runtime_error(misc::WideToUtf8(text));
    }
}

void SupportBundleCollector::AddSection(const std::wstring& name, const Config::Tree& section, bool honorTimestamp)
{
    const std::wstring sectionKey = std::wstring(kFilelog) + L"|" + name;

    static const BoolKeyParam kEnabled{L"enabled", true, 1};
    if (!Config::GetBool(kEnabled, section, sectionKey, true))
        return;

    auto directoryNode = section.get_child_optional(L"directory");
    if (!directoryNode) {
        LogAndPrintWarning(L"Section [" + sectionKey + L"] does not contain \"directory\" key. " +
                           L"Section will be skipped.");
        return;
    }

    // Resolve "directory" against the source root.
    std::wstring directory = directoryNode->data();
    while (!directory.empty() && IsSeparator(directory.back()))
        directory.pop_back();
    const std::string root = DirectoryRoot(_sourcePath);
    std::wstring resolved;
    if (directory.empty() || directory[0] != L'/') {
        size_t start = 0;
        while (start < directory.size() && IsSeparator(directory[start]))
            ++start;
        directory.erase(0, start);
        resolved = directory.empty() ? misc::Utf8ToWide(root, misc::InvalidUtf8::Replace)
                                     : misc::Utf8ToWide(root + "/", misc::InvalidUtf8::Replace) + directory;
    } else {
        if (!PathStartsWith(misc::WideToUtf8(directory), root)) {
            LogAndPrintWarning(L"Value of the directory key of section [" + sectionKey +
                                   L"] is an absolute path which does not reside in source. "
                                   L"Section will be skipped.",
                               L"WARNING: ");
            return;
        }
        resolved = directory;
    }

    Config::Tree copy = section;
    copy.put(L"directory", resolved);

    // Tags: a "hostname" tag becomes the host name of the section's events.
    std::wstring hostName;
    const std::wstring tags = copy.get<std::wstring>(L"tags", std::wstring());
    try {
        ConfigHelper::ValidateTags(tags);
        ConfigHelper::TagList tagList;
        ConfigHelper::AddTags(tagList, tags, L"section tags", true);
        ConfigHelper::TagList kept;
        for (const ConfigHelper::Tag& tag : tagList) {
            if (tag.first == "hostname")
                hostName = ValueToWideString(tag.second);
            else
                kept.push_back(tag);
        }
        const std::wstring rebuilt = ConfigHelper::WriteTags(kept);
        if (rebuilt != tags)
            copy.put(L"tags", rebuilt);
    } catch (const std::exception& e) {
        LOG_WARNING << L"Error when parsing tags of [" << sectionKey << L"] section: " << tags << L" : "
                    << misc::Utf8ToWide(e.what());
    }
    if (hostName.empty())
        hostName = misc::Utf8ToWide(GetFullyQualifiedHostName());

    FLogConfig config;
    config.ReadSettings(name, copy);
    config.ApplyDefaults();
    config.Validate();

    // A section never runs with a filter left out: a lost black list would
    // send what it was meant to keep back.
    for (const wchar_t* option : {L"whitelist", L"blacklist"}) {
        const std::wstring problem = FilterProblem(copy.get<std::wstring>(option, std::wstring()));
        if (problem.empty())
            continue;
        const std::wstring end = problem.back() == L'.' ? L" " : L". ";
        const std::wstring text = L"Error: Invalid '" + std::wstring(option) + L"' value in section [" + sectionKey +
                                  L"]. " + problem + end + L"Section [" + sectionKey + L"] will be skipped.";
        LogAndPrintError(text);
        return;
    }

    std::unique_ptr<EventAssembler> assembler;
    _assemblerFactory->Create(assembler, copy, sectionKey);

    Session::Settings settings(FLogConfig(config._channel, config._directory, config._include, config._exclude,
                                          config._charset, config._eventMarker),
                               honorTimestamp, _sourcePath, hostName);
    _sessions.emplace_back(new Session(std::move(settings), std::move(assembler), _queue));
}

SupportBundleCollector::~SupportBundleCollector()
{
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
        misc::SigintBlock blocked; // SIGINT belongs to the main thread
        thread.reset(new boost::thread([this]() { Run(); }));
    }
    if (_thread && _thread->joinable())
        _thread->detach();
    _thread = std::move(thread);
    LOG_TRACE << L"Collector started.";
}

void SupportBundleCollector::Stop()
{
    if (!_thread)
        return;
    _thread->interrupt();
    _thread->join();
    _thread.reset();
}

void SupportBundleCollector::Join()
{
    if (!_thread)
        return;
    _thread->join();
    _thread.reset();
}

void SupportBundleCollector::Run()
{
    pthread_setname_np(pthread_self(), "tw-collector");
    // Events are made on worker threads; the sessions let go of the pool
    // before it ends, whichever way Run ends.
    std::unique_ptr<EventMakerPool> pool;
    struct PoolRelease
    {
        std::list<std::unique_ptr<Session>>& sessions;
        std::unique_ptr<EventMakerPool>& pool;
        ~PoolRelease()
        {
            for (const std::unique_ptr<Session>& session : sessions)
                session->SetEventMakerPool(nullptr);
            pool.reset();
        }
    } release{_sessions, pool};
    bool anyTakesPool = false;
    for (const std::unique_ptr<Session>& session : _sessions)
        anyTakesPool = anyTakesPool || session->TakesEventMakerPool();
    const size_t workers = anyTakesPool ? EventMakerPool::WorkersFor(EventMakerPool::UsableCores()) : 0;
    if (workers > 0) {
        try {
            pool.reset(new EventMakerPool(workers));
            for (const std::unique_ptr<Session>& session : _sessions)
                session->SetEventMakerPool(pool.get());
        } catch (const std::exception& e) {
            LOG_WARNING << L"Events are made on the collector thread alone: " << WideWhat(e);
        }
    }

    std::unique_ptr<SourceReaderInterface> reader;
    try {
        reader = SourceReaderManager::CreateReader(_sourcePath);
        if (!reader)
            throw std::runtime_error("\"" + _sourcePath +
                                     "\" is not a directory, a valid zip/gzip/tar archive or a log/txt file.");

        uint64_t checked = 0;
        uint64_t processed = 0;
        // The sections that took a file.
        std::set<const Session*> took;
        // Device and inode of every file on disk read so far: a second path to
        // one (a link) is not read again.
        std::set<std::pair<uint64_t, uint64_t>> readFiles;
        while (SourceReaderInterface::FileInterface* file = reader->NextFile()) {
            boost::this_thread::interruption_point();
            ++checked;

            const std::string fullName = file->GetName().string();
            std::wstring displayName;
            try {
                displayName = misc::Utf8ToWide(RelativeName(fullName, _sourcePath));
            } catch (const std::exception& e) {
                LOG_TRACE << L"Caught an exception while trying to get file relative path for '"
                          << misc::Utf8ToWide(fullName) << L"'. Exception content: " << WideWhat(e);
                CountSkippedFile();
                continue;
            }
            LOG_DEBUG << L"Checking " << displayName;

            const Session* first = nullptr;
            for (const std::unique_ptr<Session>& session : _sessions) {
                if (!session->Matches(file->GetName())) {
                    LOG_DEBUG << L"File \"" << EscapeQuotes(misc::Utf8ToWide(fullName))
                              << L"\" doesn't match the section [" << session->GetChannelName() << L"]";
                    continue;
                }
                if (first) {
                    LOG_WARNING << displayName << L" was already processed using section "
                                << first->GetChannelName() << L" but also matches section "
                                << session->GetChannelName() << L". Only the first matching section is considered.";
                    continue;
                }
                first = session.get();
                took.insert(first);
                std::pair<uint64_t, uint64_t> identity;
                const auto* onDisk = dynamic_cast<SourceReaderInterface::DiskFile*>(file);
                if (onDisk && onDisk->GetIdentity(identity) && !readFiles.insert(identity).second) {
                    LOG_TRACE << L"Skipping \"" << displayName
                              << L"\": the same file was already read through another path.";
                    break;
                }
                const uint64_t before = _stats ? _stats->_extractedCount.load() : 0;
                if (session->ProcessFile(file)) {
                    ++processed;
                    const uint64_t after = _stats ? _stats->_extractedCount.load() : 0;
                    LOG_TRACE << L"Number of extracted logs from file: " << (after - before);
                }
            }
            if (!first) {
                LOG_TRACE << L"No section takes \"" << displayName << L"\".";
                _untakenFiles.fetch_add(1);
            }
        }

        LOG_TRACE << L"Total number of checked files: " << checked;
        const std::wstring total = L"Total number of processed files: " + std::to_wstring(processed);
        LOG_TRACE << total;
        ConsoleWriteLine(total);
        for (const std::unique_ptr<Session>& session : _sessions) {
            if (!took.count(session.get()))
                LogAndPrintWarning(L"Section [" + std::wstring(kFilelog) + L"|" + session->GetChannelName() +
                                       L"] took no file.",
                                   L"Warning: ");
        }
        reader.reset();
    } catch (const boost::thread_interrupted&) {
        reader.reset();
        LOG_DEBUG << L"SupportBundleCollector Control thread interrupted.";
    } catch (...) {
        reader.reset();
        if (_reportException)
            _reportException(std::current_exception());
    }
    _finished.store(true);
    if (_finishedNotifier)
        _finishedNotifier();
}
