// The parser class tree, the field record every parser produces, the option
// interface parsers are configured through and its error type.
#pragma once

#include <cstddef>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/utility/string_ref.hpp>

#include "common/core/Value.h"
#include "common/utils/NodePool.h"

class LogHintStream;

// One output field. An empty value means the field is the text of its raw
// slice; raw points into the parser's input or into a string value of another
// field of the same list.
struct ParsedField
{
    std::string name;
    Value value;
    boost::string_ref raw;

    ParsedField() = default;
    ParsedField(std::string fieldName, Value fieldValue, boost::string_ref fieldRaw = boost::string_ref())
        : name(std::move(fieldName)), value(std::move(fieldValue)), raw(fieldRaw)
    {
    }
};

// Nodes are spliced, never moved: slices may point into other nodes' strings.
// The nodes come from a per-thread pool: a list is made for every entry.
using ParsedFieldList = std::list<ParsedField, misc::NodePoolAllocator<ParsedField>>;

// The result of a value parser's own step.
struct ParsedValue
{
    Value value;
    boost::string_ref raw;
};

// A "field_decoder" entry whose value is an object: the condition field's
// text selects the parser.
struct ConditionalDecoderDefinition
{
    std::wstring fieldName;
    std::wstring conditionField;
    std::vector<std::pair<std::wstring, std::wstring>> parsers; // condition value, parser name
};

// Once configured, one parser object is called from several threads at once
// (the event workers): Parse and every other call after Configure are const,
// a parser keeps no mutable members, and scratch space it reuses between
// calls is thread_local.
class BaseParser
{
public:
    using Ptr = std::shared_ptr<BaseParser>;
    class ConfigError;
    class Configurator;

    BaseParser() = default;
    // Copies start without debug flag and name.
    BaseParser(const BaseParser&) : _debug(false) {}
    BaseParser& operator=(const BaseParser&) = delete;
    virtual ~BaseParser() = default;

    // A new object of the same class with this parser's settings.
    virtual Ptr Clone() const = 0;
    // Reads the options; throws ConfigError for a bad one. Derived classes
    // call their base's Configure first.
    virtual void Configure(Configurator& configurator);
    // Throws ConfigError when a required option is missing.
    virtual void CheckRequiredOptions() const = 0;
    // UTF-8 input; fieldName is empty for a whole log entry.
    virtual ParsedFieldList Parse(boost::string_ref input, const std::string& fieldName) const = 0;

    const std::wstring& GetName() const { return _name; }
    void SetName(const std::wstring& name) { _name = name; }
    bool IsDebug() const { return _debug; }
    void SetDebug(bool debug) { _debug = debug; }

protected:
    void TraceInput(boost::string_ref input, const std::string& fieldName) const;

    bool _debug = false;
    std::wstring _name;
};

// A bad parser option. what() is the UTF-8 message.
class BaseParser::ConfigError : public std::runtime_error
{
public:
    ConfigError(const std::wstring& prefix, const std::wstring& option, const std::string& message);
    ConfigError(const std::wstring& prefix, const std::wstring& option, const std::string& message,
                const std::wstring& input, size_t position, const std::wstring& hint);
    // The input as UTF-8 (stored decoded; invalid bytes dropped).
    ConfigError(const std::wstring& prefix, const std::wstring& option, const std::string& message,
                const std::string& utf8Input, size_t position, const std::wstring& hint);
    // A copy of another error naming the configuration section.
    ConfigError(const ConfigError& other, const std::wstring& section);

    std::wstring _prefix;
    std::wstring _option;
    std::wstring _section;
    std::wstring _input;
    size_t _position = 0; // wide characters into _input
    std::wstring _hint;
};

// Option access for one parser section. Implementations are never deleted
// through this interface.
class BaseParser::Configurator
{
public:
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

    // True and the value when the section holds the key.
    virtual bool GetOption(const std::wstring& key, std::wstring& value) = 0;
    // A built-in prototype or a user parser of the same context; throws when
    // the name is empty or invalid, the definition missing or faulty, or the
    // references circular.
    virtual BaseParser::Ptr GetParser(const std::wstring& name) = 0;
    // A warning for the user (without "Warning: ") about an option that is
    // used all the same; the program says it.
    virtual void Warn(const std::wstring& text) = 0;

    // "yes"/"1" or "no"/"0" (any case); else ConfigError.
    bool GetYesNoOption(const std::wstring& key, bool defaultValue);
    // One JSON object of string members; with definitions, a "field_decoder"
    // member holding an object is a conditional definition. False when absent.
    bool GetJsonObjectOption(const std::wstring& key, Pairs& pairs,
                             std::vector<ConditionalDecoderDefinition>* definitions = nullptr);
    // Items split at ";" and ",", trimmed, lower-cased UTF-8, first occurrence
    // kept. False when absent.
    bool GetListOption(const std::wstring& key, std::vector<std::string>& list);

protected:
    Configurator() = default;
    ~Configurator() = default;
};

struct ConditionalDecoder
{
    std::wstring conditionField;                   // as written in the option
    std::map<std::wstring, BaseParser::Ptr> parsers; // by condition value
};

// A parser that yields any number of named fields, with the shared pipeline:
// DoParse, trimming, field decoders, exclusions, renames, next parser.
class FieldParser : public BaseParser
{
public:
    FieldParser() = default;
    // Copies decoders, next parser and renames; not exclusions, conditional
    // decoders, debug flag or name.
    FieldParser(const FieldParser& other);

    void Configure(Configurator& configurator) override;
    ParsedFieldList Parse(boost::string_ref input, const std::string& fieldName) const override;

    // The format-specific fields of one input.
    virtual ParsedFieldList DoParse(boost::string_ref input) const = 0;

    // The text a decoder can read from the field: a string's characters, or a
    // non-empty slice of a slice-only field.
    static bool GetFieldText(const ParsedField& field, boost::string_ref& text);

    const std::map<std::string, BaseParser::Ptr>& GetFieldDecoders() const { return _fieldDecoders; }
    const BaseParser::Ptr& GetNextParser() const { return _nextParser; }
    const std::map<std::string, std::string>& GetFieldRenames() const { return _fieldRenames; }
    const std::set<std::string>& GetExcludedFields() const { return _excludedFields; }
    const std::map<std::string, ConditionalDecoder>& GetConditionalDecoders() const { return _conditionalDecoders; }

protected:
    void TraceOutput(const ParsedFieldList& fields) const;
    void RunFieldDecoder(const BaseParser& decoder, boost::string_ref text, ParsedField& field,
                         ParsedFieldList& decoded) const;
    void RunConditionalDecoders(ParsedField& field, ParsedFieldList& decoded, const ParsedFieldList& result) const;

    std::map<std::string, BaseParser::Ptr> _fieldDecoders;
    BaseParser::Ptr _nextParser;
    std::map<std::string, std::string> _fieldRenames;
    std::set<std::string> _excludedFields;
    std::map<std::string, ConditionalDecoder> _conditionalDecoders;
};

// A parser that yields at most one value, named by the caller.
class ValueParser : public BaseParser
{
public:
    ValueParser() = default;
    ValueParser(const ValueParser& other) = default;

    ParsedFieldList Parse(boost::string_ref input, const std::string& fieldName) const override;

    // An empty value means nothing was recognised.
    virtual ParsedValue DoParse(boost::string_ref input) const = 0;
};

// Detaches the fields in [first, last) whose slice begins inside owner: a
// slice-only field gets a copy as string value, any field loses its slice.
void MaterializeFieldSlices(ParsedFieldList::iterator first, ParsedFieldList::iterator last,
                            const std::string& owner);
// Trims ASCII blanks: slices are narrowed, string values become trimmed
// copies without a slice.
void TrimRawFields(ParsedFieldList& fields);
// The value's text for traces: a time without "Z"; binary refused.
std::string ValueToString(const Value& value);
// The position of the first c at or after from, or npos.
inline size_t FindByte(boost::string_ref text, char c, size_t from)
{
    if (from >= text.size())
        return boost::string_ref::npos;
    const void* p = std::memchr(text.data() + from, c, text.size() - from);
    return p == nullptr ? boost::string_ref::npos : static_cast<size_t>(static_cast<const char*>(p) - text.data());
}

// A failure record's body: the heading, then the shown input in double
// quotes with the hint under the column, each after an empty hint line.
void WriteFailedInput(LogHintStream& stream, const wchar_t* heading, const std::wstring& shown, int column,
                      const std::wstring& hint);

// How an echoed entry shows what would break or garble a log line.
struct EchoStyle
{
    const wchar_t* tab;    // what a TAB shows as
    bool dropInvalid;      // bytes that are not UTF-8 left out, else shown as "\xHH"
    bool escapeQuotes;     // '"' shown as \"
    bool escapeLineBreaks; // CR and LF shown as \r and \n
};

// The echoes of the parsers' records and traces.
namespace echo
{
constexpr EchoStyle Clf{L"\t", false, false, true};
constexpr EchoStyle Ltsv{L"<TAB>", false, false, true};
constexpr EchoStyle Syslog{L"\\t", true, false, true};
constexpr EchoStyle Trace{L"\t", true, true, true};
} // namespace echo

struct EchoedEntry
{
    std::wstring shown;
    size_t column; // the width shown before the character that holds the position
};

// Entry text for a log record: UTF-8 decoded; control characters (C0 but TAB,
// CR and LF; DEL; C1) written as "\xHH" for each of their bytes; the rest as
// the style says.
EchoedEntry EchoEntry(boost::string_ref text, const EchoStyle& style, size_t position = boost::string_ref::npos);

// Entry text echoed with line breaks kept, invalid bytes as "\xHH" and TAB as
// "<TAB>" when showTabs is set.
std::wstring ShowEntryText(boost::string_ref text, bool showTabs);

// Writes the error as one "error" record, with a column hint under the input
// when there is one.
void ReportConfigError(const BaseParser::ConfigError& error);
