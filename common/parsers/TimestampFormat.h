// strftime-like timestamp formats: checked once when configured, interpreted
// afresh on every call in one forward pass over format and input.
#pragma once

#include <cstddef>
#include <string>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/utility/string_ref.hpp>

#include "common/utils/CurrentDateCache.h"

class TimestampFormat
{
public:
    struct DateParts
    {
        int year = -1; // -1: not given
        int month = 0; // 0: not given
        int day = 0;   // 0: not given
    };

    struct TimeParts
    {
        int hour = -1;   // -1: not given
        int minute = -1; // -1: not given
        int second = 0;
        int fraction = 0;   // microseconds
        int zoneOffset = 0; // minutes east of UTC
        bool localZone = true;
        char designator = ' '; // 'A', 'P' or none
    };

    TimestampFormat() = default;
    explicit TimestampFormat(std::string expandedFormat) : _format(std::move(expandedFormat)) {}

    const std::string& GetFormat() const { return _format; }
    bool IsEmpty() const { return _format.empty(); }

    // Validates the specifiers and replaces the first occurrence of each
    // composite; throws BaseParser::ConfigError.
    static std::string ExpandComposites(const std::string& format);
    static void ValidateSpecifiers(const std::string& format);
    // Throws BaseParser::ConfigError unless the format gives a complete time.
    static void CheckFormat(const std::string& format);

    // Walks the format over the input, filling the parts. The error text and
    // position (a byte offset into the format) are written only when both
    // pointers are given.
    bool Match(boost::string_ref& input, DateParts& date, TimeParts& time, std::string* error = nullptr,
               size_t* position = nullptr) const;
    // A UTC time, or not-a-date-time with the reason. Never throws.
    boost::posix_time::ptime Parse(boost::string_ref& input, std::string* error = nullptr,
                                   size_t* position = nullptr) const;

    // The UTC time of complete parts: the zone read, or else the machine's
    // zone at that local date and time. Throws the date library's error for
    // a day that does not exist.
    static boost::posix_time::ptime ToUtc(const DateParts& date, const TimeParts& time);

    static bool ParseFraction(boost::string_ref& input, int& fraction, std::string* error = nullptr);
    static bool ParseTimeZone(boost::string_ref& input, int& offset, std::string* error = nullptr);
    static bool ParseAmPm(boost::string_ref& input, char& designator);
    // ParseAmPm when at least 2 characters remain; false otherwise.
    static bool ParseAmPmChecked(boost::string_ref& input, char& designator);
    // Digits a numeric specifier reads at most (%Y 4, %j 3, %u 1, %s 10, ...);
    // 0 for a specifier that reads no digits.
    static int DigitWidth(char specifier);

private:
    std::string _format;
};

// 0..69 -> 2000..2069, 70..99 -> 1970..1999.
int ExpandTwoDigitYear(int& year);
// The year that puts month/day on or before tomorrow's local date.
int InferYear(int month, int day);
