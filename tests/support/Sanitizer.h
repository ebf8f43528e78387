// Whether the tests and the program they start run under AddressSanitizer or
// UBSan. Their own overhead (shadow memory, quarantined blocks, instrumented
// code) makes a process larger and slower than the code makes it, so a bound
// on peak memory or on time would measure the sanitizer there. Such a bound is
// checked through BoundChecked and left out under a sanitizer; every other
// check of the test still runs. Safety bounds on waits (WaitUntil.h) grow
// there instead, through SafetyBoundMs.
//
//
//     if (testsupport::BoundChecked("peak resident set within 128 MiB"))
//     {
//         EXPECT_LE(run.PeakRssKb(), kPeakBoundKb);
//     }
//
// A test that is nothing but such a bound starts with
// TW_SKIP_BOUND_UNDER_SANITIZER("...") instead.
#pragma once

#include <string>

namespace testsupport
{
#if defined(TW_SANITIZE) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

// How many times longer a safety bound on a wait is under a sanitizer: the
// same work takes several times as long there, and a wait that ends at its
// bound fails the test without a fault.
constexpr int kSanitizerSlowdown = kSanitizerBuild ? 5 : 1;

// A safety bound of `ms` milliseconds, grown under a sanitizer.
constexpr int SafetyBoundMs(int ms)
{
    return ms * kSanitizerSlowdown;
}

// Why a bound is left out, as the test's output and XML report say it.
std::string SkippedBoundReason(const std::string& bound);

// True when the bound named by `bound` is to be checked. Under a sanitizer it
// is false, and the test prints and records (property "skipped_bound") which
// bound it left out.
bool BoundChecked(const std::string& bound);
} // namespace testsupport

// Skips the whole test under a sanitizer: for a test that checks a bound only
// (the test includes <gtest/gtest.h>).
#define TW_SKIP_BOUND_UNDER_SANITIZER(bound)                                    \
    do                                                                          \
    {                                                                           \
        if (::testsupport::kSanitizerBuild)                                     \
            GTEST_SKIP() << ::testsupport::SkippedBoundReason(bound);           \
    } while (false)
