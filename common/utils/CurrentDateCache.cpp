#include "common/utils/CurrentDateCache.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace
{
std::atomic<CurrentDateCache::ClockFn> gClock{nullptr};

std::time_t WallClock()
{
    CurrentDateCache::ClockFn clock = gClock.load();
    return clock ? clock() : std::time(nullptr);
}

// The monotonic clock at tick resolution: ticks are far below the date
// cache's lifetime.
int64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- Offsets of local times ----

constexpr int64_t kDay = 24 * 3600;

// Seconds east of UTC at an instant.
long OffsetAt(int64_t instant)
{
    const std::time_t t = static_cast<std::time_t>(instant);
    struct tm local = {};
    if (localtime_r(&t, &local) == nullptr)
        return 0;
    return local.tm_gmtoff;
}

// Seconds east of UTC for a local reading (seconds since 1970-01-01 00:00
// of the local calendar). A zone changes its offset far less than once a
// day, so the offsets a day either side are the two the reading can have.
// An offset fits when the instant it gives reads back with that offset;
// when both fit (clocks went back) the earlier instant wins, when none fits
// (clocks went forward) the offset before the change holds.
long OffsetOfLocal(int64_t local)
{
    const long early = OffsetAt(local - kDay);
    const long late = OffsetAt(local + kDay);
    const bool earlyFits = OffsetAt(local - early) == early;
    if (early == late && earlyFits)
        return early;
    const bool lateFits = OffsetAt(local - late) == late;
    if (earlyFits && lateFits)
        return std::max(early, late);
    if (earlyFits || lateFits)
        return earlyFits ? early : late;
    return OffsetAt(local - std::max(early, late));
}

// The offsets of one local hour: `before` up to second `changeAt` of the
// hour, `after` from there (changeAt 3600 when the hour has one offset).
struct HourOffsets
{
    int64_t hour = std::numeric_limits<int64_t>::min(); // local seconds / 3600; min: none
    int32_t before = 0;
    int32_t changeAt = 3600;
    int32_t after = 0;
};

HourOffsets ComputeHour(int64_t hour)
{
    const int64_t start = hour * 3600;
    HourOffsets h;
    h.hour = hour;
    h.before = static_cast<int32_t>(OffsetOfLocal(start));
    h.after = static_cast<int32_t>(OffsetOfLocal(start + 3599));
    if (h.before != h.after) {
        // Zones change on the hour or the half hour; find the second anyway.
        int lo = 0, hi = 3599;
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            if (OffsetOfLocal(start + mid) == h.before)
                lo = mid;
            else
                hi = mid;
        }
        h.changeAt = hi;
    }
    return h;
}

// What the C library's last tzset() made of TZ, and the generation that
// Reset() bumps: cached offsets hold while both stay the same.
std::atomic<uint64_t> gZoneGeneration{0};

struct ZoneStamp
{
    uint64_t generation = 0;
    const char* standardName = nullptr;
    const char* daylightName = nullptr;
    long westOfUtc = 0;
    int hasDaylight = 0;

    bool operator==(const ZoneStamp& o) const
    {
        return generation == o.generation && standardName == o.standardName && daylightName == o.daylightName &&
               westOfUtc == o.westOfUtc && hasDaylight == o.hasDaylight;
    }
};

ZoneStamp CurrentZone()
{
    ZoneStamp z;
    z.generation = gZoneGeneration.load(std::memory_order_acquire);
    z.standardName = ::tzname[0];
    z.daylightName = ::tzname[1];
    z.westOfUtc = ::timezone;
    z.hasDaylight = ::daylight;
    return z;
}

// Each thread keeps its own hours, by hour number modulo the slot count:
// entries mostly rise, and a few files read in turn keep their hours.
constexpr int kHourSlots = 16;

struct ThreadOffsets
{
    ZoneStamp zone;
    HourOffsets slots[kHourSlots];
};

thread_local ThreadOffsets tOffsets;

int64_t FloorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

const pt::ptime& Epoch()
{
    static const pt::ptime epoch(gr::date(1970, 1, 1));
    return epoch;
}

// ---- Tomorrow's local date ----

// A value and when it was computed; `computedAt` is kNever until the first
// computation. Readers of a fresh value take no lock: the value is stored
// before the time that makes it fresh. Computing takes the mutex.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

struct DateCache
{
    std::mutex mutex;
    std::atomic<int64_t> computedAt{kNever};
    // year * 10000 + month * 100 + day
    std::atomic<int> value{0};
};

bool IsFresh(int64_t computedAt, int64_t now, int64_t lifetime)
{
    return computedAt != kNever && now - computedAt <= lifetime;
}

gr::date UnpackDate(int packed)
{
    return gr::date(static_cast<unsigned short>(packed / 10000), static_cast<unsigned short>(packed / 100 % 100),
                    static_cast<unsigned short>(packed % 100));
}

DateCache& GetDateCache()
{
    static DateCache cache;
    return cache;
}
} // namespace

int CurrentDateCache::LocalUtcOffset(const pt::ptime& localTime)
{
    if (localTime.is_special())
        return 0;
    const int64_t seconds = FloorDiv((localTime - Epoch()).ticks(), pt::time_duration::ticks_per_second());
    const int64_t hour = FloorDiv(seconds, 3600);
    ThreadOffsets& cache = tOffsets;
    const ZoneStamp zone = CurrentZone();
    if (!(cache.zone == zone))
        cache = ThreadOffsets{zone, {}};
    HourOffsets& slot = cache.slots[static_cast<uint64_t>(hour) % kHourSlots];
    if (slot.hour != hour) {
        const HourOffsets computed = ComputeHour(hour);
        // The first conversion of the process loads the zone.
        const ZoneStamp loaded = CurrentZone();
        if (!(cache.zone == loaded))
            cache = ThreadOffsets{loaded, {}};
        slot = computed;
    }
    const int offset = seconds - hour * 3600 < slot.changeAt ? slot.before : slot.after;
    return offset / 60;
}

pt::ptime CurrentDateCache::LocalToUtc(const pt::ptime& localTime)
{
    if (localTime.is_special())
        return localTime;
    return localTime - pt::minutes(LocalUtcOffset(localTime));
}

gr::date CurrentDateCache::TomorrowLocalDate()
{
    constexpr int64_t kLifetime = 59999999999LL;
    DateCache& cache = GetDateCache();
    int64_t now = MonotonicNs();
    if (IsFresh(cache.computedAt.load(std::memory_order_acquire), now, kLifetime))
        return UnpackDate(cache.value.load(std::memory_order_relaxed));
    std::lock_guard<std::mutex> lock(cache.mutex);
    now = MonotonicNs();
    if (!IsFresh(cache.computedAt.load(std::memory_order_relaxed), now, kLifetime)) {
        std::time_t t = WallClock() + 24 * 3600;
        struct tm local = {};
        localtime_r(&t, &local);
        cache.value.store((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday,
                          std::memory_order_relaxed);
        cache.computedAt.store(now, std::memory_order_release);
    }
    return UnpackDate(cache.value.load(std::memory_order_relaxed));
}

gr::date CurrentDateCache::CachedLocalDate()
{
    DateCache& cache = GetDateCache();
    if (cache.computedAt.load(std::memory_order_acquire) == kNever)
        return gr::date(gr::not_a_date_time);
    return UnpackDate(cache.value.load(std::memory_order_relaxed));
}

void CurrentDateCache::SetClockForTest(ClockFn clock)
{
    gClock.store(clock);
    Reset();
}

void CurrentDateCache::Reset()
{
    gZoneGeneration.fetch_add(1, std::memory_order_acq_rel);
    DateCache& cache = GetDateCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.computedAt.store(kNever, std::memory_order_release);
}
