/*
 * Splits one delimited line into the configured fields. Configure reads "fields" (comma-separated
 * names, trimmed, optionally quoted and lower-cased) and "delimiter" (optionally quoted, then
 * passed to ParseDelimiterOption). DoParse walks the input column by column. A quoted column may
 * hold delimiters and doubled quotes, while an unquoted column may not hold a line break. An entry
 * is accepted only when the column count equals the number of names, and empty names keep a
 * column's place without producing a field. Any failure returns an empty list, with a warning when
 * "debug" is on.
 */
#include "common/parsers/CSVParser.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/core/Event.h"
#include "common/parsers/ParserOptions.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

using boost::string_ref;

namespace
{
// The position of the first delimiter at or after from, or npos.
size_t FindDelimiter(string_ref text, string_ref delimiter, size_t from)
{
    while (true) {
        // Only the first delimiter byte is searched for, and then the whole delimiter is compared.
        // Example: "||" in "a|b||c" from 0 skips the '|' at 1 and returns 3.
        const size_t at = FindByte(text, delimiter[0], from);
        if (at == string_ref::npos || delimiter.size() == 1)
            return at;
        if (text.substr(at, delimiter.size()) == delimiter)
            return at;
        from = at + 1;
    }
}

std::wstring Wide(const std::string& utf8) { return misc::Utf8ToWide(utf8, misc::InvalidUtf8::Replace); }

bool HasLineBreak(string_ref text)
{
    for (char c : text) {
        if (c == '\n' || c == '\r')
            return true;
    }
    return false;
}

// The inner text of a quoted column with each pair of double quotes as one.
std::string UnquoteInner(string_ref inner)
{
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        // Each pair of quotes is copied once, while a lone quote is kept. Example: `a""b` becomes
        // `a"b`.
        out.push_back(inner[i]);
        if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"')
            ++i;
    }
    return out;
}
} // namespace

CSVParser::CSVParser() : _delimiter(",") {}

BaseParser::Ptr CSVParser::Clone() const { return std::make_shared<CSVParser>(*this); }

void CSVParser::Configure(Configurator& configurator)
{
    FieldParser::Configure(configurator);

    std::wstring value;
    if (configurator.GetOption(L"fields", value)) {
        if (value.empty())
            throw ConfigError(L"Invalid ", L"fields", " empty value is not allowed.");
        std::vector<std::string> names;
        size_t pos = 0;
        while (true) {
            // std::min turns a missing comma into the end of the value, so the last piece is read
            // and ends the loop.
            const size_t comma = std::min(value.find(L',', pos), value.size());
            std::wstring piece = misc::TrimBlanks(value.substr(pos, comma - pos));
            if (piece.size() > 1 && piece.front() == L'"' && piece.back() == L'"')
                piece = misc::TrimBlanks(piece.substr(1, piece.size() - 2));
            std::string name = misc::WideToUtf8(misc::ToLower(piece));
            // Empty names skip the checks but are still kept, as placeholders for columns that
            // give no field. Example: `a, "B" ,,c` gives a, b, "" and c.
            if (!name.empty()) {
                std::string error;
                if (!CheckFieldName(name, &error))
                    throw ConfigError(L"Error in ", L"fields", error);
                // A duplicate name only raises a warning and is kept.
                if (std::find(names.begin(), names.end(), name) != names.end()) {
                    LOG_WARNING << L"Duplicate field name '" << Wide(name)
                                << L"' is listed for option 'fields' in the configuration of '" << _name
                                << L"' parser.";
                }
            }
            names.push_back(std::move(name));
            if (comma == value.size())
                break;
            pos = comma + 1;
        }
        SetFields(names);
    }

    value.clear();
    if (configurator.GetOption(L"delimiter", value)) {
        if (value.empty())
            throw ConfigError(L"Invalid ", L"delimiter", " empty value is not allowed.");
        if (value[0] == L'"') {
            // A quoted delimiter needs its closing quote and at least one byte inside; the quotes
            // are removed before ParseDelimiterOption.
            if (value.size() < 2 || value.back() != L'"' || value.size() == 2) {
                throw ConfigError(L"Error in ", L"delimiter",
                                  "Invalid delimiter defined in the configuration. Cannot set such delimiter");
            }
            value = value.substr(1, value.size() - 2);
        }
        SetDelimiter(value);
    }
}

void CSVParser::CheckRequiredOptions() const
{
    if (_fields.empty())
        throw ConfigError(L"Missed required ", L"fields", "");
    // The constructor sets ",", so this fails only when SetDelimiter left the delimiter empty.
    if (_delimiter.empty())
        throw ConfigError(L"Missed required ", L"delimiter", "");
}

void CSVParser::SetFields(const std::vector<std::string>& fields)
{
    if (fields.size() < 2) {
        throw ConfigError(L"Error in ", L"fields",
                          "Invalid configuration for CSV parser. At least two fields should be defined.");
    }
    // A list that mixes empty and non-empty names is allowed; only an all-empty list is rejected.
    if (std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); }))
        throw ConfigError(L"Error in ", L"fields", "Invalid configuration for CSV parser. All specified fields are empty.");
    _fields = fields;
}

void CSVParser::SetDelimiter(const std::wstring& value)
{
    _delimiter = misc::WideToUtf8(ParseDelimiterOption(value, L"delimiter"));
}

ParsedFieldList CSVParser::DoParse(string_ref input) const
{
    ParsedFieldList fields;
    const size_t expected = _fields.size();
    if (input.empty() || expected == 0 || _delimiter.empty())
        return fields;
    const string_ref delimiter(_delimiter);
    const size_t size = input.size();

    size_t count = 0; // columns found
    size_t p = 0;     // start of the column
    size_t e = 0;     // end of the previous column
    while (true) {
        if (count > 0) {
            // After a column, anything but the delimiter ends the scan (for example text after a
            // closing quote), and the count check below decides.
            if (input.substr(e, delimiter.size()) != delimiter)
                break;
            p = e + delimiter.size();
        }
        // Reaching a column beyond the last name rejects the whole entry.
        if (count == expected) {
            if (_debug) {
                LOG_SUPPRESSED(::Logger::warng)
                    << L"Parser is configured to expect " << expected << L" fields, but instead more than "
                    << expected << L" fields were found in the input. Ignoring the input.";
            }
            return ParsedFieldList();
        }
        const std::string& name = _fields[count];
        bool last = false;
        // An input that ends with a delimiter gets one more, empty column. Example: "a,b," with
        // three names gives a third field with empty text.
        if (p == size) {
            // The entry ended with a delimiter: one more, empty column.
            e = p;
            last = true;
            if (!name.empty())
                fields.emplace_back(name, Value(), input.substr(p, 0));
        } else if (input[p] == '"') {
            size_t close = p + 1;
            while (true) {
                close = FindByte(input, '"', close);
                if (close == string_ref::npos) {
                    if (_debug) {
                        LOG_SUPPRESSED(::Logger::warng)
                            << L"Invalid CSV data. Cannot find closing double quoted character for field '"
                            << Wide(name) << L"'";
                    }
                    return ParsedFieldList();
                }
                // A doubled quote is part of the value, so the scan jumps past both quotes.
                if (close + 1 < size && input[close + 1] == '"') {
                    close += 2;
                    continue;
                }
                break;
            }
            e = close + 1;
            if (!name.empty()) {
                const string_ref inner = input.substr(p + 1, close - p - 1);
                // The unquoted text is stored as a value only when the inner text holds quotes; a
                // quoted column is not checked for line breaks.
                if (inner.find('"') == string_ref::npos)
                    fields.emplace_back(name, Value(), inner);
                else
                    fields.emplace_back(name, Value(UnquoteInner(inner)), inner);
            }
        } else {
            size_t end = FindDelimiter(input, delimiter, p);
            if (end == string_ref::npos) {
                // The last column: without a final line break and one blank.
                end = size;
                // input[end - 1] exists because p < size here. Example: "3 \r\n" loses the LF, the
                // CR and one blank, leaving "3".
                if (input[end - 1] == '\n') {
                    --end;
                    if (end > p && input[end - 1] == '\r')
                        --end;
                }
                if (end > p && (input[end - 1] == ' ' || input[end - 1] == '\t'))
                    --end;
                e = size;
                last = true;
            } else {
                e = end;
            }
            const string_ref column = input.substr(p, end - p);
            // A CR or LF inside an unquoted column, other than the final line break removed above,
            // rejects the entry.
            if (HasLineBreak(column)) {
                if (_debug) {
                    LOG_SUPPRESSED(::Logger::warng)
                        << L"Invalid csv log. Unexpected newline character detected in the field '" << Wide(name)
                        << L"'. Cannot parse such data.";
                }
                return ParsedFieldList();
            }
            if (!name.empty())
                fields.emplace_back(name, Value(), column);
        }
        ++count;
        if (last || e >= size)
            break;
    }
    // Reached when the input has fewer columns than names, for example "1,2" with three names.
    if (count != expected) {
        if (_debug) {
            LOG_SUPPRESSED(::Logger::warng)
                << L"Log entry does not coincide with the fields defined in the configuration or it's non-csv log."
                << L" Detected " << count << L" fields in the log while " << expected << L" fields were expected."
                << L" Cannot parse such data.";
        }
        return ParsedFieldList();
    }
    return fields;
}
