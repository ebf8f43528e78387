/*
 * Sends every message through one writer: the test hook when one is set, otherwise syslog at
 * kSyslogPriority. Wide text is converted to UTF-8 first.
 */
#include "common/utils/SysLog.h"

#include "common/utils/TextUtils.h"

#include <syslog.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

namespace
{
// Atomic, so setting the hook and reading it from different threads do not race; nullptr selects
// syslog.
std::atomic<syslogwriter::WriterFn> sWriter{nullptr};

void Write(const char* text)
{
    const char* message = text ? text : "";
    const syslogwriter::WriterFn writer = sWriter.load();
    if (writer)
        writer(kSyslogPriority, message);
    else
        syslog(kSyslogPriority, "%s", message);
}
} // namespace

namespace syslogwriter
{
void SetWriterForTest(WriterFn writer)
{
    sWriter = writer;
}
} // namespace syslogwriter

void SyslogAndTerminate(const char* text)
{
    Write(text);
    std::terminate();
}

void SyslogMessage(const char* text)
{
    Write(text);
}

void SyslogWideMessage(const wchar_t* text)
{
    std::string utf8;
    if (text != nullptr) {
        for (const wchar_t* p = text; *p != L'\0'; ++p) {
            const uint32_t cp = static_cast<uint32_t>(*p);
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                continue;
            misc::AppendCodePointUtf8(utf8, cp);
        }
    }
    Write(utf8.c_str());
}
