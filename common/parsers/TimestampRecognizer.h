// Recognises a date followed by a time of day at the start of free text, by
// fixed tables of common layouts.
#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/utility/string_ref.hpp>

class TimestampDetector
{
public:
    // Reads a timestamp at the very start of the input. On success returns the
    // UTC time and leaves the input just after the timestamp; on failure
    // returns not-a-date-time, the input advanced past what was recognised,
    // and the reason in error when given. Never throws.
    boost::posix_time::ptime Detect(boost::string_ref& input, std::string* error = nullptr) const;
};
