// The "auto" parser: the first date and time near the start of an entry
// becomes the field "timestamp"; key=value pairs before and after it become
// further fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/utility/string_ref.hpp>

#include "common/parsers/BaseParser.h"
#include "common/parsers/KVParser.h"
#include "common/parsers/TimestampRecognizer.h"
#include "common/utils/TextUtils.h"

class AutoParser : public FieldParser
{
public:
    // Bytes searched for a timestamp at the start of an entry.
    static constexpr size_t kWindowSize = 214;
    // A window or rest of a window this short holds no timestamp.
    static constexpr size_t kMinTimestampLength = 15;

    AutoParser();
    AutoParser(const AutoParser& other) = default;
    AutoParser& operator=(const AutoParser&) = delete;

    BaseParser::Ptr Clone() const override;
    // The options every field parser has; none of its own.
    void Configure(Configurator& configurator) override;
    void CheckRequiredOptions() const override {}
    // Key=value fields of the text before and after the timestamp, then the
    // field "timestamp" (a time without a slice).
    ParsedFieldList DoParse(boost::string_ref input) const override;

    // The first timestamp within the window; on success the slice is
    // narrowed to its bytes, else not-a-date-time and the slice unchanged.
    boost::posix_time::ptime FindTimestamp(boost::string_ref& slice) const;
    // Quick test whether a timestamp may begin at cursor (at least 15 bytes
    // left up to windowEnd); may move the cursor forward.
    bool LooksLikeTimestampStart(const char*& cursor, const char* windowEnd) const;

private:
    KVParser _kvParser;
    TimestampDetector _timestampDetector;
    misc::CharSet _separators;
    misc::CharSet _startChars;
    std::set<uint32_t> _nameKeys; // three-letter month and weekday names
};
