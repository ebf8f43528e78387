#include "common/utils/Logger.h"

#include <gtest/gtest.h>

TEST(LoggerSourcePrefix, CutsAndPads)
{
    struct Case
    {
        const char* file;
        int line;
        const char* expected;
    };
    const Case cases[] = {
        {"../common/cfapi/CurlConnection.cpp", 447, "CurlConnection:447 | "},
        {"x/CFApiTransportBase.cpp", 253, "CFApiTransportB:253| "},
        {"main.cpp", 5, "main:5             | "},
        {"noext", 1, "noext:1            | "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Logger::SourcePrefix(c.file, c.line), c.expected) << c.file;
}
