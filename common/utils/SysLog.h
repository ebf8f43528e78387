// Messages to the operating system's log (priority LOG_UUCP | LOG_ERR).
#pragma once

constexpr int kSyslogPriority = 67;

// Writes the message, then ends the process with std::terminate.
[[noreturn]] void SyslogAndTerminate(const char* text);
void SyslogMessage(const char* text);
// UTF-8 of the text; surrogates and values past U+10FFFF are skipped.
void SyslogWideMessage(const wchar_t* text);

namespace syslogwriter
{
// For tests: replaces the syslog call (nullptr restores it).
using WriterFn = void (*)(int priority, const char* text);
void SetWriterForTest(WriterFn writer);
} // namespace syslogwriter
