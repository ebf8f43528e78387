// Events made on the event workers: one values object per file, shared
// through a reference count per job rather than the file's own.
#include "sbimporter/EventSink.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/core/Config.h"
#include "common/core/EventAssembler.h"
#include "common/core/EventAssemblerFactory.h"
#include "common/utils/EventStats.h"
#include "sbimporter/EventMakerPool.h"
#include "sbimporter/EventQueueInMemory.h"
#include "sbimporter/SectionSettings.h"

namespace EventSinkTestFile
{

TEST(EventSink, EventsOfAFileShareOneValuesObjectCountedPerJob)
{
    Config manifest(std::string("[filelog|a]\ndirectory=**\n"));
    boost::optional<SectionSettings> settings =
        SectionSettings::Read(L"a", manifest.get_child(L"filelog").begin()->second, "/bundle", false);
    ASSERT_TRUE(settings);
    EventAssemblerFactory factory;
    std::unique_ptr<EventAssembler> assembler;
    ConfigWarnings warnings;
    factory.Create(assembler, settings->_section, settings->Key(), warnings);
    EventQueueInMemory queue(std::make_shared<EventStats>(60000, 5000));
    EventMakerPool pool(2);
    std::unique_ptr<EventSink> sink = EventSink::Make(false, *assembler, "host", &queue);
    sink->SetEventMakerPool(&pool);

    const size_t count = 3 * EventMakerPool::kJobEntries;
    sink->StartFile("/bundle/a.log", boost::posix_time::ptime());
    std::list<std::wstring> entries(count, L"a line");
    sink->Take(entries);
    sink->Finish();
    sink->SetEventMakerPool(nullptr);

    std::vector<Event::Ptr> events;
    ASSERT_EQ(queue.Take(events, count + 1), count);
    const EventFileValues::Ptr& first = events.front()->GetFileValues();
    ASSERT_TRUE(first);
    for (const Event::Ptr& event : events)
        EXPECT_EQ(event->GetFileValues().get(), first.get());
    // The workers count on the job's share, not on one count for the file.
    EXPECT_LE(first.use_count(), static_cast<long>(EventMakerPool::kJobEntries));
}
} // namespace EventSinkTestFile
