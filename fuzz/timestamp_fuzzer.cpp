// Timestamps: a format (first part, up to a NUL byte) checked and expanded as
// a parser option would be, then a value (the rest) read with it, found by
// the detector of free text, and parsed by a "timestamp" parser section.
#include <boost/utility/string_ref.hpp>

#include "FuzzSupport.h"
#include "common/parsers/BaseParser.h"
#include "common/parsers/TimestampFormat.h"
#include "common/parsers/TimestampRecognizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> parts = fuzz::Split(fuzz::Text(data, size), 2);
    const std::string& format = parts[0];
    const std::string value = fuzz::EntryText(parts[1]);

    boost::string_ref free(value);
    std::string error;
    TimestampDetector().Detect(free, &error);

    try {
        const std::string expanded = TimestampFormat::ExpandComposites(format);
        TimestampFormat::CheckFormat(expanded);
        TimestampFormat timestampFormat(expanded);
        boost::string_ref input(value);
        timestampFormat.Parse(input, &error);
        input = value;
        TimestampFormat::DateParts date;
        TimestampFormat::TimeParts time;
        size_t position = 0;
        timestampFormat.Match(input, date, time, &error, &position);
    } catch (const BaseParser::ConfigError&) {
    }

    if (format.find('\n') == std::string::npos)
        fuzz::ParseEntry("timestamp", format.empty() ? std::string() : "format=" + format + "\n", value);
    return 0;
}
