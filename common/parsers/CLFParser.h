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

    // The format as matched: literal characters ("%%" for "%") and
    // directives ("%X", "%{X" when named).
    std::string GetCompiledFormat() const { return CompiledText(0); }
    const std::string& GetTimestampFormat() const { return _timestampFormat; }
    const std::wstring& GetFormatText() const { return _formatText; }
    // The names given to directives, in format order.
    std::vector<std::string> GetFieldNames() const;
    TimestampKind GetTimestampKind() const { return _timestampKind; }

    // Readers over the unread rest of an entry; each returns the length of
    // the value it stored in value. ReadUntil and ReadNumber throw
    // std::runtime_error on an empty rest.
    static size_t ReadUntil(boost::string_ref rest, boost::string_ref& value, char delimiter);
    static size_t ReadNumber(boost::string_ref rest, boost::string_ref& value);
    // Up to "?" or the stop character.
    static size_t ReadUrl(boost::string_ref rest, boost::string_ref& value, char stop);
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

    // One element of the compiled format, read in turn by DoParse.
    struct Step
    {
        enum Kind : unsigned char
        {
            Literal, // the character must come next
            Skip,    // unnamed C c e i n o x: read up to the delimiter, kept nowhere
            Field,   // named C c e i n o x and P: a non-empty text up to the delimiter
            Message, // M: the rest of the entry
            Port,    // p: a non-empty number
            Url,     // U: up to "?" or the delimiter
            Query,   // q: from "?" up to the delimiter, when "?" comes next
            Request, // r: a request line up to the delimiter
            Time,    // t
            Number,  // B D I O S T b k s
            Text     // any other letter: a non-empty text up to the delimiter
        };
        Kind kind;
        char letter;      // the directive letter, or the literal character
        char delimiter;   // the byte that ends the value
        bool named;       // directives: written with an argument
        bool skipBlanks;  // literals: blanks and tabs after it are skipped
        std::string name; // the field a directive gives
        size_t column;    // in the format text, for the hints
    };

    // Steps of a compiled format; columns holds the format text's column of
    // each compiled byte (empty: the same text), names the directives' names.
    void BuildSteps(const std::string& compiled, const std::vector<size_t>& columns,
                    const std::vector<std::string>& names);
    // The compiled format from a step on.
    std::string CompiledText(size_t firstStep) const;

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

    std::vector<Step> _steps;
    std::string _timestampFormat;
    std::wstring _formatText;
    TimestampFormat _timestamp;
    TimestampKind _timestampKind = Detect;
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
