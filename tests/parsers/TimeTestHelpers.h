// Time zone pinning and a fixed wall clock for timestamp tests.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/core/Value.h"
#include "common/parsers/TimestampFormat.h"

inline void PinTimeZone(const char* tz)
{
    setenv("TZ", tz, 1);
    tzset();
    CurrentDateCache::Reset();
}

inline std::time_t& FakeNow()
{
    static std::time_t now = 0;
    return now;
}

inline std::time_t FakeClock() { return FakeNow(); }

// Freezes the wall clock at a UTC time given as "YYYY-MM-DD HH:MM:SS".
inline void FreezeClock(const char* utc)
{
    boost::posix_time::ptime t = boost::posix_time::time_from_string(utc);
    FakeNow() = static_cast<std::time_t>((t - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))).total_seconds());
    CurrentDateCache::SetClockForTest(&FakeClock);
}

inline void ReleaseClock() { CurrentDateCache::SetClockForTest(nullptr); }

// "YYYY-MM-DDTHH:MM:SS[.ffffff]" or "not-a-date-time".
inline std::string Iso(const boost::posix_time::ptime& t) { return TimeValueToString(t); }
