/*
 * Finds a date and time near the start of a log entry and splits the entry around it.
 * FindTimestamp walks the first kWindowSize bytes, trying only the window start and the byte after
 * each separator; LooksLikeTimestampStart filters cheaply before the timestamp detector is asked.
 * DoParse runs the key=value parser on the text before and after the found timestamp and appends
 * the time as its own field; without a timestamp the whole entry goes to the key=value parser.
 */
#include "common/parsers/AutoParser.h"

#include <algorithm>
#include <memory>
#include <string>

#include "common/core/Event.h"

using boost::string_ref;
namespace pt = boost::posix_time;

namespace
{
// BEL to CR, space and the ASCII punctuation.
const std::string kSeparators = std::string("\a\b\t\n\v\f\r ") + "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
// Digits and the first letters of month and weekday names.
const std::string kStartChars = "0123456789ADFJMNOSTWadfjmnostw";
const char* const kNames[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct",
                              "nov", "dec", "sun", "mon", "tue", "wed", "thu", "fri", "sat"};

inline uint32_t NameKey(const char* p)
{
    // Lower-cases three bytes with | 0x20 and packs them into 24 bits, so "Jan", "JAN" and "jan"
    // share a key; three bytes must be readable at p.
    return (uint32_t(static_cast<unsigned char>(p[0]) | 0x20) << 16) |
           (uint32_t(static_cast<unsigned char>(p[1]) | 0x20) << 8) |
           uint32_t(static_cast<unsigned char>(p[2]) | 0x20);
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
} // namespace

AutoParser::AutoParser()
    : _separators(misc::MakeCharSet(kSeparators)), _startChars(misc::MakeCharSet(kStartChars))
{
    _kvParser.SetAllFields(true);
    for (const char* name : kNames)
        _nameKeys.insert(NameKey(name));
}

BaseParser::Ptr AutoParser::Clone() const { return std::make_shared<AutoParser>(*this); }

void AutoParser::Configure(Configurator& configurator) { FieldParser::Configure(configurator); }

bool AutoParser::LooksLikeTimestampStart(const char*& cursor, const char* windowEnd) const
{
    const char* p = cursor;
    if (!IsDigit(p[0]))
        return _nameKeys.count(NameKey(p)) != 0;
    size_t i = 1;
    // i counts the leading digits before the first '-', '/' or ' ': one digit other than 0 passes,
    // two pass, three never do, four only as a year starting 19 or 20.
    for (; i < 5; ++i) {
        const char c = p[i];
        if (IsDigit(c))
            continue;
        if (c == '-' || c == '/' || c == ' ') {
            switch (i) {
            case 1:
                return p[0] != '0';
            case 2:
                return true;
            case 3:
                return false;
            default:
                // Example: "2024-05-01" reaches '-' at i = 4 and passes; "3024-" fails.
                return (p[0] == '2' && p[1] == '0') || (p[0] == '1' && p[1] == '9');
            }
        }
        break;
    }
    // Five digits in a row, or digits ended by another character, move the cursor past those
    // digits, clamped to the window end.
    cursor += std::min<size_t>(i, static_cast<size_t>(windowEnd - cursor));
    return false;
}

pt::ptime AutoParser::FindTimestamp(string_ref& slice) const
{
    const size_t windowSize = std::min(slice.size(), kWindowSize);
    // Every candidate start keeps at least kMinTimestampLength bytes before windowEnd, which
    // covers the up to five bytes LooksLikeTimestampStart reads.
    if (windowSize < kMinTimestampLength)
        return pt::ptime(pt::not_a_date_time);
    const char* const windowEnd = slice.data() + windowSize;
    const char* cursor = slice.data();
    while (true) {
        if (_startChars.Contains(static_cast<unsigned char>(*cursor)) && LooksLikeTimestampStart(cursor, windowEnd)) {
            string_ref candidate(cursor, static_cast<size_t>(windowEnd - cursor));
            const pt::ptime time = _timestampDetector.Detect(candidate);
            if (!time.is_not_a_date_time()) {
                // The slice ends where candidate begins after Detect, so its length is how far
                // Detect advanced it.
                slice = string_ref(cursor, static_cast<size_t>(candidate.data() - cursor));
                return time;
            }
        }
        while (cursor < windowEnd && !_separators.Contains(static_cast<unsigned char>(*cursor)))
            ++cursor;
        if (cursor == windowEnd)
            break;
        ++cursor;
        if (static_cast<size_t>(windowEnd - cursor) < kMinTimestampLength)
            break;
    }
    return pt::ptime(pt::not_a_date_time);
}

ParsedFieldList AutoParser::DoParse(string_ref input) const
{
    if (input.empty())
        return ParsedFieldList();

    string_ref stamp = input;
    const pt::ptime time = FindTimestamp(stamp);
    if (time.is_not_a_date_time())
        return _kvParser.DoParse(input);

    const size_t start = static_cast<size_t>(stamp.data() - input.data());
    ParsedFieldList result;
    // Example: "time= 2024-..." has start 6; the blank and "=" are dropped and "time" (length 4)
    // is parsed, while "ts=2024..." with start 3 leaves its prefix unparsed.
    if (start > 3) {
        // A blank, or "=" and a blank, before the timestamp belongs to it.
        size_t length = start;
        const char before = input[start - 1];
        const bool joined = before == ' ' || before == '=';
        if (before == ' ') {
            --length;
            if (input[start - 2] == '=')
                --length;
        } else if (before == '=') {
            --length;
        }
        // A prefix that this trimming leaves at three bytes or fewer is dropped.
        if (!joined || length > 3)
            result = _kvParser.DoParse(input.substr(0, length));
    }
    ParsedFieldList rest = _kvParser.DoParse(input.substr(start + stamp.size()));
    result.splice(result.end(), rest);
    result.emplace_back(Event::TimestampField, Value(time), string_ref());
    return result;
}
