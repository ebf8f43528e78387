// The "clf" parser: web-server access and error log lines described by a
// format of literal text and %-directives ("%h %l %u %t \"%r\" %s %b").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/utility/string_ref.hpp>

#include "common/parsers/BaseParser.h"
#include "common/parsers/TimestampFormat.h"

class CLFParser : public FieldParser
{
public:
    // How "%t" values are read.
    enum TimestampKind
    {
        Detect = 0,            // free-text recognition
        Format = 1,            // the configured time format
        EpochMilliseconds = 2, // exactly 13 digits
        EpochMicroseconds = 3  // exactly 16 digits
    };

    static const char kDefaultFormat[];

    // The default format, timestamps recognised in free text.
    CLFParser();
    CLFParser(const CLFParser& other) = default;

    BaseParser::Ptr Clone() const override;
    // "format" (optional): trimmed, then compiled.
    void Configure(Configurator& configurator) override;
    void CheckRequiredOptions() const override {}
    // The fields in directive order, or nothing when the entry does not fit
    // the format (a warning with "debug" on).
    ParsedFieldList DoParse(boost::string_ref input) const override;

    // Compiles a UTF-8 format; throws BaseParser::ConfigError pointing into it.
    void CompileFormat(const std::string& format);

    const std::string& GetCompiledFormat() const { return _format; }
    const std::string& GetTimestampFormat() const { return _timestampFormat; }
    const std::wstring& GetFormatText() const { return _formatText; }
    const std::vector<std::string>& GetFieldNames() const { return _fieldNames; }
    TimestampKind GetTimestampKind() const { return _timestampKind; }

    // Readers over the unread rest of an entry; each returns the length of
    // the value it stored in value. ReadUntil and ReadNumber throw
    // std::runtime_error on an empty rest.
    static size_t ReadUntil(boost::string_ref rest, boost::string_ref& value, char delimiter);
    static size_t ReadNumber(boost::string_ref rest, boost::string_ref& value);
    // formatPos is the position right after the "U"; query is set when "%q"
    // follows it.
    size_t ReadUrl(boost::string_ref rest, boost::string_ref& value, size_t formatPos, bool& query) const;
    // The request line up to the end character; throws std::runtime_error
    // for a request that is not "METHOD URL PROTOCOL" or "-".
    static size_t ParseRequestLine(boost::string_ref rest, boost::string_ref& value, char end);
    // Read a time from the rest and advance it; not-a-date-time with the
    // reason (and for the configured format the failing format position).
    boost::posix_time::ptime ParseBracketedTimestamp(boost::string_ref& rest, std::string* error,
                                                     size_t* position) const;
    boost::posix_time::ptime ParseTimestamp(boost::string_ref& rest, std::string* error, size_t* position) const;

private:
    struct Match;

    void ParseSpecifier(size_t pos, const std::string& format, bool hasArgument) const;
    void ParseTimeArgument(const std::string& argument, std::string& timeFormat);
    size_t ParseTimestampFormat(size_t pos, const std::string& format);
    void ParsePortArgument(std::string& argument, const std::string& format, size_t pos) const;
    void ParsePidArgument(std::string& argument, const std::string& format, size_t pos) const;

    // The debug records of a failed or incomplete match.
    void ReportMismatch(const Match& m) const;
    void ReportEmptyValue(const Match& m, char letter) const;
    void ReportTimestamp(const Match& m, const std::string& error, size_t formatPosition) const;
    void ReportReaderError(const Match& m, char letter, const std::string& what) const;
    void ReportLeftover(const Match& m) const;
    // The format text's column of a compiled-format position.
    size_t FormatTextColumn(size_t compiledPos) const;

    std::string _format;
    std::string _timestampFormat;
    std::wstring _formatText;
    std::vector<std::string> _fieldNames;
    TimestampFormat _timestamp;
    TimestampKind _timestampKind = Detect;
    // For each byte of _format (and its end), the column in _formatText it
    // was compiled from; empty when the two are the same text.
    std::vector<size_t> _formatColumns;
};

// The default field name of a directive letter; "" when it has none.
const char* SpecifierFieldName(char letter);
// True for the letters read as numbers: B D I O S T b k s.
bool IsNumericSpecifier(char letter);

// Decodes "%HH" sequences (two hexadecimal digits) into out; other "%" stay as
// written and invalid UTF-8 in the result becomes U+FFFD. True when at least
// one sequence was decoded.
bool UrlDecode(boost::string_ref text, std::string& out);
// The number of CR and LF bytes.
size_t CountLineBreaks(boost::string_ref text);
// Every CR becomes "\r" and every LF "\n", in place.
void EscapeCarriageReturns(std::wstring& text);
// Entry text as debug records echo it: valid UTF-8 decoded, control bytes
// other than TAB, CR and LF, DEL, C1 controls and invalid bytes written as
// "\xHH"; TAB as "<TAB>" when showTabs is set. Line breaks are kept
// (EscapeCarriageReturns writes them).
std::wstring ShowEntryText(boost::string_ref text, bool showTabs);
