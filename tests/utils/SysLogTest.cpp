/*
 * Tests the syslog helpers by routing their output through a test writer. SetUp clears the shared
 * message list and installs Capture, TearDown removes the writer, and each test then checks the
 * recorded priorities and texts.
 */
#include "common/utils/SysLog.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

namespace SysLogTestFile
{

namespace
{
struct Message
{
    int priority;
    std::string text;
};
// Filled by Capture and shared by all tests of the fixture; SetUp empties it before each test.
std::vector<Message> sMessages;

void Capture(int priority, const char* text)
{
    sMessages.push_back({priority, text});
}

class SysLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sMessages.clear();
        syslogwriter::SetWriterForTest(&Capture);
    }
    void TearDown() override { syslogwriter::SetWriterForTest(nullptr); }
};

TEST_F(SysLogTest, MessagesAreWrittenVerbatimWithPriority67)
{
    // The text is passed on as is, so '%d' is not treated as a format, and a null text becomes an
    // empty message.
    SyslogMessage("disk %d full");
    SyslogMessage(nullptr);
    ASSERT_EQ(sMessages.size(), 2u);
    EXPECT_EQ(sMessages[0].priority, 67);
    EXPECT_EQ(sMessages[0].text, "disk %d full");
    EXPECT_EQ(sMessages[1].text, "");
}

TEST_F(SysLogTest, WideMessagesSkipInvalidCodePoints)
{
    struct Case
    {
        std::wstring in;
        std::string out;
    };
    // Invalid code points are left out rather than replaced; valid ones come out as UTF-8.
    const Case cases[] = {
        {std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'}, "ab"},
        {std::wstring{L'a', static_cast<wchar_t>(0x110000), L'c'}, "ac"},
        {L"caf\u00E9 \u4E2D", "caf\xC3\xA9 \xE4\xB8\xAD"},
        {L"100%s", "100%s"},
    };
    for (const Case& c : cases) {
        sMessages.clear();
        SyslogWideMessage(c.in.c_str());
        ASSERT_EQ(sMessages.size(), 1u);
        EXPECT_EQ(sMessages[0].priority, 67);
        EXPECT_EQ(sMessages[0].text, c.out);
    }
}

void PrintingWriter(int priority, const char* text)
{
    std::fprintf(stderr, "captured <%s> %d\n", text, priority);
}

void TerminateWithCapture()
{
    // The writer must be installed inside the death statement, because the threadsafe style runs
    // it in a freshly started process. The writer prints to standard error, which EXPECT_EXIT
    // matches.
    syslogwriter::SetWriterForTest(&PrintingWriter);
    SyslogAndTerminate("boom");
}

TEST(SysLogDeathTest, SyslogAndTerminateEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TerminateWithCapture(), testing::KilledBySignal(SIGABRT), "captured <boom> 67");
}
} // namespace
} // namespace SysLogTestFile
