// Turns a support bundle into queued events: one session per "filelog"
// section of the manifest, one collector thread walking the source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "common/core/Config.h"
#include "sbimporter/EventMakerPool.h"
#include "sbimporter/FileImport.h"
#include "sbimporter/ReportException.h"
#include "sbimporter/SectionRouter.h"
#include "sbimporter/SectionSettings.h"
#include "sbimporter/SourceReaderInterface.h"
#include "sbimporter/NestedReader.h"

namespace boost
{
class thread;
}

class EventAssembler;
class EventAssemblerFactory;
class EventQueueInMemory;
class EventStats;
class LogExtractor;

// The four lines of the manifest used when none is given or found.
extern const char* const kDefaultManifestText;

class SupportBundleCollector
{
public:
    // One "filelog" section at work: its settings, its event assembler, its
    // extractor and the sink its entries go to.
    class Session
    {
    public:
        Session(SectionSettings settings, std::unique_ptr<EventAssembler> assembler, EventQueueInMemory* queue);
        ~Session();

        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

        // What became of the file, read by this section.
        FileImport::Result Import(SourceReaderInterface::FileInterface& file);
        // True when the file's text was read to its end.
        bool ProcessFile(SourceReaderInterface::FileInterface* file);

        const std::wstring& GetChannelName() const { return _settings._channel; }
        const SectionSettings& GetSettings() const { return _settings; }
        // Entries the section's filters left out.
        uint64_t LeftOutByFilters() const;
        // The fields the section's filters read that none of its entries had.
        std::vector<std::string> FilterFieldsNeverFound() const;

        // Events are then made on the pool's workers when the session takes
        // them; null: on the calling thread.
        void SetEventMakerPool(EventMakerPool* pool);
        // False with "honor_timestamp", where events are made in turn.
        bool TakesEventMakerPool() const;

    private:
        const SectionSettings _settings;
        std::unique_ptr<EventAssembler> _assembler;
        std::unique_ptr<LogExtractor> _extractor;
        std::unique_ptr<EventSink> _sink;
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
    // Entries the sections' filters left out.
    uint64_t GetEntriesLeftOut() const;
    // After Stop: when the walk did not reach its end (stopped, failed or
    // never started), says how many files it processed, as its end does.
    void ReportUnfinishedWalk() const;
    // The manifest file in use (empty: the built-in one): no section needs to take it.
    void SetManifestFile(const std::string& path);

    std::wstring GetName() const { return L"SupportBundleCollector"; }
    const std::list<std::unique_ptr<Session>>& GetSessions() const { return _sessions; }
    // Which session (by its place in GetSessions) takes a file.
    const SectionRouter& GetRouter() const { return _router; }

    // The collector thread's body: walks every file of the source once.
    void Run();

private:
    // What the walk made of the files so far.
    struct Counts
    {
        uint64_t checked = 0;
        uint64_t processed = 0;
        std::set<const Session*> took; // the sections that took a file
    };

    void AddSection(const std::wstring& sectionName, const Config::Tree& section, bool honorTimestamp);
    // One file of the walk to the section that takes it, unless `paths`
    // says it is read under another of its paths.
    void ImportFile(const NestedReader::Found& found, OwnPathFirst& paths, Counts& counts);
    // What the walk spent of the run's allowances, on the log.
    static void LogAllowances(const RunAllowances& allowances);
    void ReportCounts(const Counts& counts);
    // The walk met the manifest file in use.
    bool IsManifestFile(const OwnPathFirst::Met& met) const;

    std::shared_ptr<EventStats> _stats;
    EventQueueInMemory* _queue;
    std::unique_ptr<boost::thread> _thread;
    std::list<std::unique_ptr<Session>> _sessions;
    std::vector<Session*> _sessionAt; // by the router's index
    SectionRouter _router;
    std::atomic<bool> _finished{false};
    std::function<void()> _finishedNotifier;
    std::atomic<uint64_t> _untakenFiles{0};
    std::atomic<uint64_t> _processedFiles{0};
    // The walk reached its end and said its counts.
    std::atomic<bool> _countsReported{false};
    boost::optional<std::pair<uint64_t, uint64_t>> _manifestIdentity; // device, inode
    std::string _sourcePath;
    ReportExceptionFunctionType _reportException;
    std::unique_ptr<EventAssemblerFactory> _assemblerFactory;
};
