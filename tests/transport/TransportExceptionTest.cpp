// The transport exception's code, flag and text, and what the transport
// interface answers when a transport does not override it.
#include "common/transport/TransportBase.h"
#include "common/transport/TransportException.h"

#include "common/core/Config.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace TransportExceptionTestFile
{

// A CurlException built from a libcurl code takes libcurl's message for that code, reports the
// code and flags a transport error. One built from text has code 0 and the flag it was given.
TEST(TransportExceptionTest, CodeFlagAndText)
{
    struct Case
    {
        const char* what;
        CurlException error;
        const char* text;
        int code;
        int flag;
    };
    const Case cases[] = {
        {"libcurl code 7", CurlException(CURLE_COULDNT_CONNECT), "Couldn't connect to server", 7, 1},
        {"libcurl code 52", CurlException(CURLE_GOT_NOTHING), "Server returned nothing (no headers, no data)", 52, 1},
        {"text, aborted", CurlException("Operation has been aborted.", 0), "Operation has been aborted.", 0, 0},
        {"text, failed", CurlException("Timeout period expired.", 1), "Timeout period expired.", 0, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.GetCode(), c.code);
        EXPECT_EQ(c.error.GetTransportError(), c.flag);
        EXPECT_EQ(c.error.IsTransportError(), c.flag != 0);
        // Caught as the standard exception it is.
        try
        {
            // Thrown by value and caught as std::runtime_error, the exception keeps its message
            // through the copy.
            throw c.error;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(TransportExceptionTest, TheInterfaceDefaults)
{
    // Overrides only these four members, so every other call below reaches TransportBase's own
    // versions.
    class Minimal : public TransportBase
    {
    public:
        Minimal() : TransportBase(nullptr) {}
        std::wstring GetTransportName() override { return L"minimal"; }
        bool Configure(const Config&, const std::wstring&) override { return true; }
        void Start(EventQueueBase*) override {}
        bool Stop() override { return true; }
    };
    Minimal t;
    Config config;
    // By default Reconfigure reports false, the hostname and endpoint text are empty, the endpoint
    // text keeps whatever is set, and no statistics object exists.
    EXPECT_FALSE(t.Reconfigure(config, L""));
    EXPECT_EQ(t.GetHostname(), "");
    EXPECT_EQ(t.GetEndpointText(), L"");
    t.SetEndpointText(L"cfapi://h:1");
    EXPECT_EQ(t.GetEndpointText(), L"cfapi://h:1");
    EXPECT_EQ(t.GetStats(), nullptr);
}
} // namespace TransportExceptionTestFile
