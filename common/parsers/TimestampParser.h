// The built-in "timestamp" value parser: one text to one UTC time, by a
// configured format or by free-text recognition.
#pragma once

#include "common/parsers/BaseParser.h"
#include "common/parsers/TimestampFormat.h"
#include "common/parsers/TimestampRecognizer.h"

class TimestampValueParser : public ValueParser
{
public:
    TimestampValueParser() = default;
    // Copies format and mode; debug flag and name start empty.
    TimestampValueParser(const TimestampValueParser& other) = default;

    BaseParser::Ptr Clone() const override;
    // "debug", then "format" (trimmed; blank keeps recognition mode).
    void Configure(Configurator& configurator) override;
    // Never fails; without a format only a "debug" record.
    void CheckRequiredOptions() const override;
    // The time with an empty slice, or an empty value.
    ParsedValue DoParse(boost::string_ref input) const override;

    const TimestampFormat& GetFormat() const { return _timestampFormat; }
    bool IsDetectingFormat() const { return _detectFormat; }

private:
    TimestampFormat _timestampFormat;
    TimestampDetector _detector;
    bool _detectFormat = true;
};
