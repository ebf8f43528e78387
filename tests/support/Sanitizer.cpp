/*
 * Decides whether a bound is checked; under a sanitizer it prints the skipped bound and records it
 * as a test property.
 */
#include "tests/support/Sanitizer.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace testsupport
{
std::string SkippedBoundReason(const std::string& bound)
{
    return "bound not checked under a sanitizer, whose own overhead it would measure: " + bound;
}

bool BoundChecked(const std::string& bound)
{
    if (!kSanitizerBuild)
        return true;
    const std::string reason = SkippedBoundReason(bound);
    std::printf("[ SKIPPED BOUND ] %s\n", reason.c_str());
    // Flushed now so the line is written even if the process ends abruptly later.
    std::fflush(stdout);
    ::testing::Test::RecordProperty("skipped_bound", bound);
    return false;
}
} // namespace testsupport
