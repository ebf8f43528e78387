// What the timestamp readers need of the machine's time zone: the UTC offset
// of a local date and time, and tomorrow's local date, both cached.
#pragma once

#include <ctime>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

class CurrentDateCache
{
public:
    // Minutes east of UTC that the zone rules give a local date and time,
    // daylight saving included, truncated toward zero. In the hour repeated
    // when clocks go back the earlier instant counts; a time skipped when
    // they go forward is read with the offset before the change. Computed
    // once per local hour and thread; 0 for a special value.
    static int LocalUtcOffset(const boost::posix_time::ptime& localTime);
    // The local time minus its offset.
    static boost::posix_time::ptime LocalToUtc(const boost::posix_time::ptime& localTime);

    // The local date 24 hours from now, refreshed at most once a minute.
    static boost::gregorian::date TomorrowLocalDate();
    // The local date held by the cache as it stands, without refreshing it;
    // not-a-date-time before the first TomorrowLocalDate.
    static boost::gregorian::date CachedLocalDate();

    // The wall clock in seconds; tests replace it (nullptr restores time()).
    using ClockFn = std::time_t (*)();
    static void SetClockForTest(ClockFn clock);
    // Forgets every cached value. A new TZ takes effect with tzset(), which
    // the offsets notice on their own; Reset also covers two zones that
    // tzset() describes alike.
    static void Reset();
};
