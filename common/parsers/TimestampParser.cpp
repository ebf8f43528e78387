/*
 * Implements TimestampValueParser. Configure either fixes a format or, when the option is absent
 * or blank, leaves the parser in recognition mode. DoParse passes the input to TimestampDetector
 * or TimestampFormat::Parse and wraps a valid time as the value. In debug mode, a failure also
 * logs the input with a hint at the point of failure.
 */
#include "common/parsers/TimestampParser.h"

#include <memory>

#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

using boost::string_ref;

namespace
{
// Trimmed UTF-8; surrogates and values past U+10FFFF are dropped.
std::string TrimmedFormatText(const std::wstring& value)
{
    const std::wstring trimmed = misc::TrimBlanks(value);
    std::wstring kept;
    kept.reserve(trimmed.size());
    for (wchar_t wc : trimmed) {
        const uint32_t c = static_cast<uint32_t>(wc);
        // Dropping UTF-16 surrogates and values above U+10FFFF leaves only characters that
        // WideToUtf8 can encode.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            continue;
        kept.push_back(wc);
    }
    return misc::WideToUtf8(kept);
}
} // namespace

BaseParser::Ptr TimestampValueParser::Clone() const { return std::make_shared<TimestampValueParser>(*this); }

void TimestampValueParser::Configure(Configurator& configurator)
{
    BaseParser::Configure(configurator);
    std::wstring value;
    if (!configurator.GetOption(L"format", value))
        return;
    const std::string text = TrimmedFormatText(value);
    if (text.empty())
        return;
    // Both steps can throw ConfigError. Recognition mode is switched off only after the expanded
    // format also passes CheckFormat.
    _timestampFormat = TimestampFormat(TimestampFormat::ExpandComposites(text));
    TimestampFormat::CheckFormat(_timestampFormat.GetFormat());
    _detectFormat = false;
}

void TimestampValueParser::CheckRequiredOptions() const
{
    if (_timestampFormat.IsEmpty()) {
        LOG_DEBUG << L"No format is defined for the timestamp parser. Timestamp format should be detected "
                     L"automatically.";
    }
}

ParsedValue TimestampValueParser::DoParse(string_ref input) const
{
    ParsedValue result;
    string_ref cursor = input;
    std::string error;
    size_t position = 0;
    // Error text and positions are collected only in debug mode. Otherwise the parsers build no
    // strings on failure.
    std::string* errorOut = _debug ? &error : nullptr;
    const boost::posix_time::ptime time = _detectFormat
                                              ? _detector.Detect(cursor, errorOut)
                                              : _timestampFormat.Parse(cursor, errorOut, _debug ? &position : nullptr);
    if (!time.is_not_a_date_time()) {
        result.value = Value(time);
        return result;
    }
    if (_debug) {
        LogHintStream stream;
        stream << L"Cannot parse timestamp. ";
        LoggerHints::NewHintLine(stream);
        stream << misc::Utf8ToWide(input.data(), input.size(), misc::InvalidUtf8::Drop);
        // The hint column is the number of bytes the cursor advanced before parsing gave up.
        const int consumed = static_cast<int>(input.size() - cursor.size());
        LoggerHints::PrintHint(stream, LogHint{consumed, 0, misc::Utf8ToWide(error, misc::InvalidUtf8::Drop)});
        LOG_WARNING << stream.str();
    }
    return result;
}
