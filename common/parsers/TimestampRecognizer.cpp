/*
 * Recognizes a timestamp at the start of free text with no configured format. The first byte picks
 * a table of date formats, which are tried in order. The matched entry then requires one of its
 * delimiter bytes, after which time formats are tried in order, and a trailing four-digit year is
 * read when the date had none. The stamp must end at the input's end or at a byte in the end set
 * before ToUtc converts it. The tables are built once, on the first call.
 */
#include "common/parsers/TimestampRecognizer.h"

#include <vector>

#include "common/parsers/TimestampFormat.h"
#include "common/utils/TextUtils.h"

using boost::string_ref;
namespace pt = boost::posix_time;

namespace
{
struct DateEntry
{
    TimestampFormat format;
    const char* delimiters;
};

struct Tables
{
    std::vector<DateEntry> digitDates;
    std::vector<DateEntry> letterDates;
    std::vector<TimestampFormat> times;
    misc::CharSet endSet;
};

const Tables& GetTables()
{
    static const Tables tables = [] {
        Tables t;
        auto date = [](const char* format, const char* delimiters) {
            return DateEntry{TimestampFormat(TimestampFormat::ExpandComposites(format)), delimiters};
        };
        // Order matters within each list. "%Y-%m-%d" is tried before "%y-%m-%d", which fails on a
        // four-digit year because it expects '-' after two digits. Each entry's delimiter string
        // lists the bytes allowed between date and time, such as 'T' in ISO-style stamps.
        t.digitDates = {date("%Y-%m-%d", "T :"), date("%d/%b/%Y", " :-"), date("%d/%m/%Y", " :-"),
                        date("%Y/%m/%d", "T :-"), date("%d-%b-%Y", " :"), date("%d-%m-%Y", " :"),
                        date("%y-%m-%d", "T")};
        t.letterDates = {date("%b %d %Y", " "), date("%a %b %d %Y", " "), date("%b %d", " "),
                         date("%a %b %d", " ")};
        // Longer forms come first. "%H:%M:%S" placed earlier would match and stop before a
        // fraction or zone, which the final end-set check would then reject.
        for (const char* format : {"%H:%M:%S%f%z", "%H:%M:%S%f", "%H:%M:%S%z", "%I:%M:%S %p", "%H:%M:%S"})
            t.times.emplace_back(TimestampFormat::ExpandComposites(format));
        // The end set holds whitespace and control bytes plus every printable ASCII byte that is
        // not a letter or digit. Bytes from 0x80 upward are not in it.
        std::string endBytes = "\x07\x08\x09\x0A\x0C\x0B\x0D ";
        for (int c = 0x21; c < 0x7F; ++c) {
            if (!misc::IsAlnum(c))
                endBytes.push_back(static_cast<char>(c));
        }
        t.endSet = misc::MakeCharSet(endBytes);
        return t;
    }();
    return tables;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

pt::ptime Fail(std::string* error, const char* text)
{
    if (error)
        *error = text;
    return pt::ptime(pt::not_a_date_time);
}
} // namespace

pt::ptime TimestampDetector::Detect(string_ref& input, std::string* error) const
{
    if (input.empty())
        return Fail(error, "No timestamp was received.");

    const Tables& tables = GetTables();
    TimestampFormat::DateParts date;
    TimestampFormat::TimeParts time;
    time.second = -1;

    const char first = input.front();
    // A leading space counts as digit-led. The letter tables cover month-first stamps, where "%d"
    // also accepts a space-padded day, as in "Jan  5".
    const std::vector<DateEntry>& dates = (first == ' ' || IsDigit(first)) ? tables.digitDates : tables.letterDates;

    const DateEntry* found = nullptr;
    for (const DateEntry& entry : dates) {
        string_ref attempt = input;
        // A failed Match can leave partial parts behind, so the date is reset for each attempt.
        // Matching on a copy keeps the input unconsumed until an entry succeeds.
        date = TimestampFormat::DateParts();
        if (entry.format.Match(attempt, date, time)) {
            found = &entry;
            input = attempt;
            break;
        }
    }
    if (found == nullptr)
        return Fail(error, "Cannot find date in the timestamp from this position.");

    if (input.empty())
        return Fail(error, "Invalid timestamp received. Only date is available. Time is missing.");

    bool delimited = false;
    for (const char* d = found->delimiters; *d; ++d) {
        if (input.front() == *d) {
            delimited = true;
            break;
        }
    }
    if (!delimited) {
        if (error) {
            *error = std::string("None of expected delimiters exists between date and time parts of the timestamp "
                                 "string. Expected delimiter(s) are: '") +
                     found->delimiters + "'";
        }
        return pt::ptime(pt::not_a_date_time);
    }
    input.remove_prefix(1);

    bool timeFound = false;
    for (const TimestampFormat& format : tables.times) {
        string_ref attempt = input;
        if (format.Match(attempt, date, time)) {
            input = attempt;
            timeFound = true;
            break;
        }
    }
    if (!timeFound)
        return Fail(error, "Cannot find time of day in the timestamp from this position.");

    if (date.year == -1) {
        bool trailing = false;
        // A year is taken only when it is a space followed by exactly four digits in the range
        // 1970 to 2099, and is followed by the end of input or an end-set byte. Otherwise
        // InferYear supplies it.
        if (input.size() >= 5 && input[0] == ' ' && IsDigit(input[1]) && IsDigit(input[2]) && IsDigit(input[3]) &&
            IsDigit(input[4]) && (input.size() == 5 || tables.endSet.Contains(static_cast<unsigned char>(input[5])))) {
            int year = (input[1] - '0') * 1000 + (input[2] - '0') * 100 + (input[3] - '0') * 10 + (input[4] - '0');
            if (year >= 1970 && year <= 2099) {
                date.year = year;
                input.remove_prefix(5);
                trailing = true;
            }
        }
        if (!trailing)
            date.year = InferYear(date.month, date.day);
    }

    // This makes "10:00:00abc" fail, while "10:00:00, rest" succeeds.
    if (!input.empty() && !tables.endSet.Contains(static_cast<unsigned char>(input.front())))
        return Fail(error, "Timestamp should be delimited from the text.");

    try {
        return TimestampFormat::ToUtc(date, time);
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return pt::ptime(pt::not_a_date_time);
    }
}
