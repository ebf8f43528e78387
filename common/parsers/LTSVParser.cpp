/*
 * Splits an entry into TAB-separated "label:value" items and turns each item with a non-empty
 * value into a field. The field's name is the normalised label, and its value is left empty with
 * only a slice of the input. Labels are checked in order: not empty, only allowed bytes, accepted
 * by NormalizeLabel, and not already used. The first failed check drops every field found so far.
 * With debug on, ReportFailure logs that failure, pointing a column at the item in the echoed
 * line.
 */
#include "common/parsers/LTSVParser.h"

#include <cstring>
#include <memory>

#include "common/core/Event.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

using boost::string_ref;

namespace
{
inline bool IsLabelByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// The lower-cased label with "." and "-" as "_" and "_" before a leading
// digit, as NormalizeFieldName makes it of a valid label; false when the
// result is too long or reserved.
bool NormalizeLabel(string_ref label, std::string& name)
{
    // The buffer is reused across the items of one DoParse call, so the previous label's name must
    // go.
    name.clear();
    name.reserve(label.size() + 1);
    // A leading digit gets a "_" prefix, so "1a.B-c" becomes "_1a_b_c".
    if (!label.empty() && label[0] >= '0' && label[0] <= '9')
        name.push_back('_');
    for (char c : label) {
        if (c >= 'A' && c <= 'Z')
            name.push_back(static_cast<char>(c - 'A' + 'a'));
        else if (c == '.' || c == '-')
            name.push_back('_');
        else
            name.push_back(c);
    }
    // The limit counts the added "_" prefix as well.
    if (name.size() > Event::MaxFieldNameChars)
        return false;
    for (const UTF8String& reserved : Event::ReservedFieldNames) {
        if (name == reserved)
            return false;
    }
    return true;
}

// The input as shown in a record.
std::wstring Displayed(string_ref text) { return EchoEntry(text, echo::Ltsv).shown; }
} // namespace

bool IsValidLtsvLabel(string_ref label)
{
    for (char c : label) {
        if (!IsLabelByte(c))
            return false;
    }
    return true;
}

std::wstring ShowTabs(string_ref bytes)
{
    return ShowEntryText(bytes, true);
}

BaseParser::Ptr LTSVParser::Clone() const { return std::make_shared<LTSVParser>(*this); }

void LTSVParser::ReportFailure(Failure failure, string_ref input, size_t itemStart, const std::string& message) const
{
    // The item's place in the echoed line, which begins with a double quote:
    // an empty label points at the character before the item, the others at
    // its first character.
    const EchoedEntry echoed = EchoEntry(input, echo::Ltsv, itemStart);
    const int column = static_cast<int>(echoed.column) + (failure == Failure::EmptyLabel ? 0 : 1);
    LogHintStream stream;
    stream << L"Parser '" << _name << L"' error:";
    WriteFailedInput(stream, L"Failed to parse the following input:", echoed.shown, column, misc::Utf8ToWide(message));
    // Each kind of failure is throttled on its own.
    switch (failure) {
    case Failure::EmptyLabel:
        LOG_SUPPRESSED(::Logger::warng) << stream;
        break;
    case Failure::BadCharacters:
        LOG_SUPPRESSED(::Logger::warng) << stream;
        break;
    case Failure::RefusedName:
        LOG_SUPPRESSED(::Logger::warng) << stream;
        break;
    case Failure::Duplicate:
        LOG_SUPPRESSED(::Logger::warng) << stream;
        break;
    }
}

ParsedFieldList LTSVParser::DoParse(string_ref input) const
{
    ParsedFieldList fields;
    // An empty entry yields no fields and no warning.
    if (input.empty())
        return fields;
    size_t itemStart = 0;
    // An entry with no colon at all yields no fields, even with debug on.
    size_t colon = input.find(':');
    if (colon == string_ref::npos)
        return fields;

    std::string name;
    while (true) {
        // The label runs from the item's first byte to the colon; for the first item that is the
        // start of the input.
        const string_ref label = input.substr(itemStart, colon - itemStart);
        if (label.empty()) {
            if (_debug)
                ReportFailure(Failure::EmptyLabel, input, itemStart, "Empty label detected in the log.");
            return ParsedFieldList();
        }
        if (!IsValidLtsvLabel(label)) {
            if (_debug) {
                ReportFailure(Failure::BadCharacters, input, itemStart,
                              "Invalid label '" + misc::WideToUtf8(Displayed(label)) + "' detected in the log.");
            }
            return ParsedFieldList();
        }
        const size_t valueStart = colon + 1;
        // The value runs up to the next TAB or the end of the input. For example,
        // "host:a\tpath:/x" has colon 4, valueStart 5, tab 6 and value "a".
        size_t tab = FindByte(input, '\t', valueStart);
        const size_t valueEnd = tab == string_ref::npos ? input.size() : tab;
        // An item with an empty value, as in "a:\t", adds no field and skips the name and
        // duplicate checks; its label was still checked for emptiness and bytes.
        if (valueEnd > valueStart) {
            if (!NormalizeLabel(label, name)) {
                if (_debug) {
                    std::string reason;
                    // NormalizeFieldName is called here only to get the reason text for the
                    // warning.
                    std::string lowered = ToLowerUtf8(label.to_string());
                    NormalizeFieldName(lowered, &reason);
                    ReportFailure(Failure::RefusedName, input, itemStart,
                                  "Invalid label detected in the log: " + reason);
                }
                return ParsedFieldList();
            }
            // Normalised names are compared, so "A-b" and "a_b" count as duplicates.
            for (const ParsedField& field : fields) {
                if (field.name == name) {
                    if (_debug) {
                        ReportFailure(Failure::Duplicate, input, itemStart,
                                      "Duplicate label '" + name + "' detected in the log.");
                    }
                    return ParsedFieldList();
                }
            }
            // The value stays empty and only the raw slice is kept; ParseExecutor later turns such
            // a slice into a string attribute.
            fields.emplace_back(name, Value(), input.substr(valueStart, valueEnd - valueStart));
        }
        // With no further TAB this was the last item.
        if (tab == string_ref::npos)
            return fields;
        itemStart = tab + 1;
        // An item after a TAB with no colon anywhere after it ends parsing, and the fields found
        // so far are kept.
        colon = FindByte(input, ':', itemStart);
        if (colon == string_ref::npos)
            return fields;
    }
}
