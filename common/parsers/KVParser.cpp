/*
 * Splits an entry into key=value pairs. Configure fixes which keys are kept (all, or a listed set
 * mapped to sanitized names) and the delimiter bytes. DoParse repeatedly finds the next "=", reads
 * the key backwards to the previous delimiter and the value forwards to a delimiter or a closing
 * quote. Each key goes through CheckFieldName before its value is read; refused pairs are skipped
 * or searched for nested pairs. Values are slices of the input, with a decoded copy only when a
 * quoted value held escapes.
 */
#include "common/parsers/KVParser.h"

#include <locale>
#include <memory>

#include "common/core/Event.h"
#include "common/parsers/ParserOptions.h"
#include "common/utils/Logger.h"

using boost::string_ref;

namespace
{
// Kept in the escaped option form, so the constructor decodes it through the same path as a
// configured "delimiter".
const wchar_t kDefaultDelimiters[] = L"\\s\\r\\n\\t,;";

// Only space and tab count here, whatever the delimiter set holds.
inline bool IsKeyBlank(char c) { return c == ' ' || c == '\t'; }

// The text begins with a plain key and its "=" ("uid=0"): after "key= " that
// is the next pair, and the key before the blank has an empty value.
bool StartsWithPair(string_ref text)
{
    // Counts the leading run of key characters: "uid=0" gives n = 3 and text[3] is "=", so true;
    // "=x" (n = 0) and "abc" (n = size) give false.
    size_t n = 0;
    while (n < text.size()) {
        const char c = text[n];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            break;
        ++n;
    }
    return n > 0 && n < text.size() && text[n] == '=';
}

std::wstring TrimWide(const std::wstring& text)
{
    // Blanks are judged by the global locale.
    const std::locale& locale = std::locale();
    size_t b = 0;
    size_t e = text.size();
    while (b < e && std::isspace(text[b], locale))
        ++b;
    while (e > b && std::isspace(text[e - 1], locale))
        --e;
    return text.substr(b, e - b);
}

// Names that are plainly valid pass without the full check: lower-case ASCII
// letters, digits and "_", a letter or "_" first, at most 64 bytes, not
// reserved.
bool IsPlainFieldName(const std::string& name)
{
    // Names that fail here are not refused yet: CheckFieldName still runs the full check.
    if (name.empty() || name.size() > Event::MaxFieldNameChars)
        return false;
    const char first = name[0];
    if (!((first >= 'a' && first <= 'z') || first == '_'))
        return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    for (const UTF8String& reserved : Event::ReservedFieldNames) {
        if (name == reserved)
            return false;
    }
    return true;
}
} // namespace

KVParser::KVParser() { SetDelimiters(kDefaultDelimiters); }

BaseParser::Ptr KVParser::Clone() const { return std::make_shared<KVParser>(*this); }

void KVParser::SetDelimiters(const std::wstring& text)
{
    // The bytes and the lookup set are rebuilt together from the same text.
    _delimiters = misc::WideToUtf8(ParseDelimiterOption(text, L"delimiter"));
    _delimiterSet = misc::MakeCharSet(_delimiters);
}

void KVParser::Configure(Configurator& configurator)
{
    FieldParser::Configure(configurator);

    std::wstring value;
    // An absent option leaves the fields unchanged; a present one replaces them.
    if (configurator.GetOption(L"fields", value)) {
        if (value.empty())
            throw ConfigError(L"Error in ", L"fields", "Empty fields are defined for 'kvp' parser. Nothing will be parsed.");
        _fields.clear();
        if (value == L"*") {
            _allFields = true;
        } else {
            _allFields = false;
            size_t pos = 0;
            // The "<=" bound reads the piece after the last comma: "a,b" yields "a" at pos 0, then
            // "b" with comma set to 3, then pos 4 ends the loop. Empty pieces such as in "a,,b"
            // are dropped.
            while (pos <= value.size()) {
                size_t comma = value.find(L',', pos);
                if (comma == std::wstring::npos)
                    comma = value.size();
                const std::wstring piece = TrimWide(value.substr(pos, comma - pos));
                pos = comma + 1;
                if (piece.empty())
                    continue;
                std::string name = SanitizeFieldName(*this, piece, L"fields");
                // The lower-cased key is what CheckFieldName looks up; the sanitized name is what
                // the field is called. With a repeated key, emplace keeps the first entry.
                std::string key = ToLowerUtf8(misc::WideToUtf8(piece));
                _fields.emplace(std::move(key), std::move(name));
            }
            if (_fields.empty())
                throw ConfigError(L"Error in ", L"fields", "Invalid fields definition.");
        }
    }

    value.clear();
    if (configurator.GetOption(L"delimiter", value)) {
        const std::wstring d = TrimWide(value);
        if (d.empty())
            throw ConfigError(L"Error in ", L"delimiter", "Invalid configuration. No delimiters are listed.");
        // Only the quoted form keeps blanks, since the unquoted text was trimmed: "\" \"" gives a
        // space delimiter, while a lone "\"" has size 1 and throws.
        if (d[0] == L'"') {
            if (d.size() > 1 && d.back() == L'"') {
                const std::wstring inner = d.substr(1, d.size() - 2);
                if (inner.empty()) {
                    throw ConfigError(L"Error in ", L"delimiter",
                                      "Invalid configuration. No delimiters are listed in double quotes");
                }
                SetDelimiters(inner);
            } else {
                throw ConfigError(L"Error in ", L"delimiter",
                                  "Invalid delimiter definition. To define \" as delimiter enclose it in quotes: "
                                  "\"\\\"\"");
            }
        } else {
            SetDelimiters(d);
        }
    }
}

void KVParser::CheckRequiredOptions() const
{
    if (!_allFields && _fields.empty())
        throw ConfigError(L"Missing required ", L"fields", "");
}

// Returns whether the pair is kept and may rewrite key into its field name. In list mode only
// configured keys pass, renamed to their sanitized names.
bool KVParser::CheckFieldName(std::string& key) const
{
    if (key.empty())
        return false;
    if (!_allFields) {
        auto it = _fields.find(key);
        if (it == _fields.end())
            return false;
        key = it->second;
        return true;
    }
    if (IsPlainFieldName(key))
        return true;
    std::string error;
    if (::CheckFieldName(key, &error))
        return true;
    if (_debug) {
        LOG_SUPPRESSED(::Logger::warng) << Utf8Text{error} << L" Will ignore the field and its value.";
    }
    return false;
}

// text starts after the opening quote; the result is the offset of the first quote not preceded by
// a backslash. With only escaped quotes, the last one is used: for a\"b that is offset 2, so the
// value is a\. No quote at all gives npos, which stops DoParse.
size_t KVParser::ParseQuotedValue(string_ref text) const
{
    size_t lastEscaped = string_ref::npos;
    size_t from = 0;
    while (from < text.size()) {
        const size_t found = text.substr(from).find('"');
        if (found == string_ref::npos)
            break;
        const size_t p = from + found;
        // At 0 the byte before is the opening quote itself.
        if (p == 0 || text[p - 1] != '\\')
            return p;
        lastEscaped = p;
        from = p + 1;
    }
    if (lastEscaped != string_ref::npos)
        return lastEscaped;
    if (_debug) {
        LOG_SUPPRESSED(::Logger::warng) << L"Could not find closing \" character.";
    }
    return string_ref::npos;
}

// Collapses only \" and \\; the result tells the caller whether the decoded text differs from the
// slice, e.g. a\"b becomes a"b (true), while a\nb is copied unchanged (false).
bool KVParser::Unescape(string_ref slice, std::string& out)
{
    bool escaped = false;
    out.reserve(slice.size());
    for (size_t i = 0; i < slice.size(); ++i) {
        const char c = slice[i];
        if (c == '\\' && i + 1 < slice.size() && (slice[i + 1] == '"' || slice[i + 1] == '\\')) {
            out.push_back(slice[++i]);
            escaped = true;
        } else {
            out.push_back(c);
        }
    }
    return escaped;
}

ParsedFieldList KVParser::DoParse(string_ref input) const
{
    ParsedFieldList fields;
    if (input.empty())
        return fields;

    size_t begin = 0;
    // An entry of delimiters only yields no fields.
    while (begin < input.size() && IsDelimiter(input[begin]))
        ++begin;
    if (begin == input.size())
        return fields;

    size_t end = input.size();
    // One trailing line break, "\n" or "\r\n", is not part of the last value.
    if (input[end - 1] == '\n') {
        --end;
        if (end > 0 && input[end - 1] == '\r')
            --end;
    }
    // begin can pass end when the only bytes after the leading delimiters are the stripped line
    // break; rest is then empty and no "=" is found.
    string_ref rest = begin < end ? input.substr(begin, end - begin) : string_ref(input.data() + end, 0);

    size_t b = rest.find('=');
    while (b != string_ref::npos) {
        bool skipKey = false;
        size_t keyEnd = b;
        // An "=" with no key, or " =" at the start, is dropped and the search resumes from the new
        // start of rest.
        if (b == 0) {
            rest = rest.substr(1);
            skipKey = true;
        } else if (IsKeyBlank(rest[b - 1])) {
            if (b == 1) {
                rest = rest.substr(2);
                skipKey = true;
            } else {
                // "key =v": the single blank before "=" is not part of the key.
                keyEnd = b - 1;
            }
        }

        if (!skipKey) {
            size_t keyStart = keyEnd;
            // The key runs back to the nearest delimiter, so with a space delimiter "a b=1" yields
            // the key "b".
            while (keyStart > 0 && !IsDelimiter(rest[keyStart - 1]))
                --keyStart;
            const string_ref key = rest.substr(keyStart, keyEnd - keyStart);
            // Lower-casing first makes list-mode matching case-insensitive.
            std::string name = ToLowerUtf8(std::string(key.data(), key.size()));
            const bool accepted = CheckFieldName(name);

            if (accepted) {
                string_ref value = rest.substr(b + 1);
                bool blank = false;
                if (!value.empty() && IsKeyBlank(value[0])) {
                    value = value.substr(1);
                    blank = true;
                }
                // "=" was the entry's last byte: the key gets an empty value and scanning ends.
                if (value.empty()) {
                    fields.emplace_back(std::move(name), Value(), string_ref());
                    break;
                }
                if (blank && StartsWithPair(value)) {
                    // "logname= uid=0": an empty value, and uid is the next pair.
                    fields.emplace_back(std::move(name), Value(), string_ref(value.data(), 0));
                    rest = value;
                } else if (value[0] == '"') {
                    const string_ref quoted = value.substr(1);
                    const size_t close = ParseQuotedValue(quoted);
                    if (close == string_ref::npos)
                        break;
                    const string_ref u = quoted.substr(0, close);
                    std::string unescaped;
                    // The slice u always points at the raw text; a decoded Value is stored only
                    // when escapes were collapsed.
                    if (!u.empty() && Unescape(u, unescaped))
                        fields.emplace_back(std::move(name), Value(std::move(unescaped)), u);
                    else
                        fields.emplace_back(std::move(name), Value(), u);
                    // The closing quote stays in front; the next key begins
                    // after a delimiter.
                    rest = quoted.substr(close);
                } else {
                    // An unquoted value runs to the next delimiter; at the end of the entry
                    // scanning stops.
                    size_t d = 0;
                    while (d < value.size() && !IsDelimiter(value[d]))
                        ++d;
                    fields.emplace_back(std::move(name), Value(), value.substr(0, d));
                    if (d == value.size())
                        break;
                    rest = value.substr(d + 1);
                }
            } else {
                rest = rest.substr(b + 1);
                if (rest.empty())
                    break;
                // In list mode the refused pair's value may hold further pairs.
                if (_allFields) {
                    // In all-fields mode the refused value is passed over: after one blank, a
                    // following "key=" (as in "bad= uid=0") is taken as the next pair at once.
                    if (IsKeyBlank(rest[0])) {
                        rest = rest.substr(1);
                        if (rest.empty())
                            break;
                        if (StartsWithPair(rest)) {
                            b = rest.find('=');
                            continue;
                        }
                    }
                    // A refused quoted value is skipped up to its closing quote; an unterminated
                    // one ends the entry.
                    if (rest[0] == '"') {
                        const size_t close = ParseQuotedValue(rest.substr(1));
                        if (close == string_ref::npos)
                            break;
                        rest = rest.substr(1 + close);
                    } else {
                        size_t d = 0;
                        while (d < rest.size() && !IsDelimiter(rest[d]))
                            ++d;
                        if (d == rest.size())
                            break;
                        rest = rest.substr(d + 1);
                    }
                }
            }
        }
        b = rest.find('=');
    }
    return fields;
}
