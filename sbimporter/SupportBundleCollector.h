// Turns a support bundle into queued events: one session per "filelog"
// section of the manifest, one collector thread walking the source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "common/core/Config.h"
#include "common/core/Event.h"
#include "common/flatlog/FLogConfig.h"
#include "sbimporter/EventMakerPool.h"
#include "sbimporter/ReportException.h"
#include "sbimporter/SourceReaderInterface.h"

namespace boost
{
class thread;
}

class DirectoryPattern;
class EventAssembler;
class EventAssemblerFactory;
class EventQueueInMemory;
class EventStats;
class FileMaskFilter;
class LogExtractor;

// The four lines of the manifest used when none is given or found.
extern const char* const kDefaultManifestText;

class SupportBundleCollector
{
public:
    class Session
    {
    public:
        class Settings : public FLogConfig
        {
        public:
            Settings() = default;
            Settings(const FLogConfig& config, bool honorTimestamp, const std::string& sourcePath,
                     const std::wstring& hostName);

            bool _honorTimestamp = false;
            std::string _sourcePath;
            std::wstring _hostName;
        };

        Session(Settings settings, std::unique_ptr<EventAssembler> assembler, EventQueueInMemory* queue);
        ~Session();

        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

        // The last component passes the file masks and the parent folder the
        // directory pattern.
        bool Matches(const boost::filesystem::path& fileName) const;
        // True when the file's text was read to its end.
        bool ProcessFile(SourceReaderInterface::FileInterface* file);
        // The extractor's entry handler: events of one list go to the queue in one call.
        void QueueEntries(std::list<std::wstring>& entries, const EventFileValues::Ptr& fileValues);
        // Empty when the section's filters drop the entry.
        Event::Ptr MakeEvent(const std::wstring& entry, const EventFileValues::Ptr& fileValues,
                             const boost::posix_time::ptime& defaultTime);

        const std::wstring& GetChannelName() const { return _settings._channel; }
        const Settings& GetSettings() const { return _settings; }

        // Events are then made on the pool's workers when the session takes
        // them; null: on the calling thread.
        void SetEventMakerPool(EventMakerPool* pool);
        // False with "honor_timestamp", where events are made in turn.
        bool TakesEventMakerPool() const;

    private:
        void QueueEvents(std::vector<Event::Ptr>& events);
        // Every entry handed over so far is queued (or dropped with a failed job).
        void FinishJobs();
        void DropJobs();
        // Runs on the pool's workers, several at once.
        void MakeEvents(EventMakerPool::Input& input, EventMakerPool::Output& output) const;

        Settings _settings;
        std::unique_ptr<EventAssembler> _assembler;
        std::unique_ptr<LogExtractor> _extractor;
        std::unique_ptr<FileMaskFilter> _fileMask;
        std::unique_ptr<DirectoryPattern> _directoryPattern;
        EventQueueInMemory* _queue;
        boost::posix_time::ptime _lastEventTime;
        std::atomic<bool> _interrupted{false};
        std::string _hostNameUtf8;

        EventMakerPool* _pool = nullptr;
        EventMakerPool::MakeEvents _makeEvents;
        EventMakerPool::Sink _queueEvents;
    };

    // Builds a session per usable enabled "filelog" section, in manifest
    // order; throws std::runtime_error when none is usable.
    SupportBundleCollector(const std::string& sourcePath, const Config& manifest, EventQueueInMemory* queue,
                           std::shared_ptr<EventStats> stats);
    ~SupportBundleCollector();

    SupportBundleCollector(const SupportBundleCollector&) = delete;
    SupportBundleCollector& operator=(const SupportBundleCollector&) = delete;

    // Starts the collector thread on Run.
    void Start(ReportExceptionFunctionType reportException);
    // Interrupts and joins the collector thread; nothing before Start.
    void Stop();
    // Joins the collector thread without interrupting it.
    void Join();
    // True once the collector thread has ended, whatever the reason.
    bool IsFinished() const { return _finished.load(); }
    // Called on the collector's thread once it has finished. Set before Start.
    void SetFinishedNotifier(std::function<void()> notifier) { _finishedNotifier = std::move(notifier); }
    // Files of the source that no section took.
    uint64_t GetUntakenFiles() const { return _untakenFiles.load(); }

    std::wstring GetName() const { return L"SupportBundleCollector"; }
    const std::list<std::unique_ptr<Session>>& GetSessions() const { return _sessions; }

    // The collector thread's body: walks every file of the source once.
    void Run();

private:
    void AddSection(const std::wstring& sectionName, const Config::Tree& section, bool honorTimestamp);

    std::shared_ptr<EventStats> _stats;
    EventQueueInMemory* _queue;
    std::unique_ptr<boost::thread> _thread;
    std::list<std::unique_ptr<Session>> _sessions;
    std::atomic<bool> _finished{false};
    std::function<void()> _finishedNotifier;
    std::atomic<uint64_t> _untakenFiles{0};
    std::string _sourcePath;
    ReportExceptionFunctionType _reportException;
    std::unique_ptr<EventAssemblerFactory> _assemblerFactory;
};
