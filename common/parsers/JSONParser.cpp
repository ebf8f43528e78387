#include "common/parsers/JSONParser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include "common/core/JsonHelpers.h"
#include "common/core/Event.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

using boost::string_ref;

namespace
{
// Errors up to this offset are shown with the text before them; later ones
// with a window of the text before them.
constexpr size_t kShownBeforeError = 160;

// An in-place stream that the reader uses by reference (not by a local
// copy), so the handler can ask where the reader stands.
class PositionedStream : public rapidjson::InsituStringStream
{
public:
    explicit PositionedStream(char* text) : rapidjson::InsituStringStream(text) {}
    size_t Position() const { return static_cast<size_t>(src_ - head_); }
};

inline bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

void AppendDecimal(std::string& out, unsigned value)
{
    char digits[16];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        out.push_back(digits[--n]);
}

bool IsReservedName(const std::string& name)
{
    for (const UTF8String& reserved : Event::ReservedFieldNames) {
        if (name == reserved)
            return true;
    }
    return false;
}

// Joins the key to the prefix (the first prefixLength bytes of name, already
// a valid field name, or empty) and makes the whole a valid field name.
bool JoinFieldName(std::string& name, size_t prefixLength, const char* key, size_t keyLength, std::string& error)
{
    name.resize(prefixLength);
    if (prefixLength != 0)
        name.push_back('_');
    const size_t keyStart = name.size();
    // Plain ASCII names only need lower-casing.
    bool plain = keyLength != 0 && keyStart + keyLength <= Event::MaxFieldNameChars;
    for (size_t i = 0; plain && i < keyLength; ++i) {
        const char c = key[i];
        if ((c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9' && (i != 0 || prefixLength != 0)))
            name.push_back(c);
        else if (c >= 'A' && c <= 'Z')
            name.push_back(static_cast<char>(c + ('a' - 'A')));
        else
            plain = false;
    }
    if (plain && !IsReservedName(name))
        return true;
    name.resize(keyStart);
    name.append(key, keyLength);
    return NormalizeFieldName(name, &error);
}

// Reads the events of one document and keeps the selected scalars.
class Walker
{
public:
    using PathMatch = JSONParser::PathMatch;

    Walker(const JSONParser& parser, string_ref text, const char* buffer, const PositionedStream& stream,
           ParsedFieldList& fields, bool debug)
        : _parser(parser), _all(parser.IsAllFields()), _debug(debug), _text(text), _buffer(buffer),
          _stream(stream), _fields(fields)
    {
        if (!_all)
            _valueStates.resize(parser.GetFieldPaths().size());
    }

    bool Null() { return Literal(4); }
    bool Bool(bool b) { return Literal(b ? 4 : 5); }
    bool Int(int i) { return Number(Value(static_cast<int64_t>(i))); }
    bool Uint(unsigned u) { return Number(Value(static_cast<int64_t>(u))); }
    bool Int64(int64_t i) { return Number(Value(i)); }
    bool Uint64(uint64_t u)
    {
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Number(Value(static_cast<int64_t>(u)));
        return Number(Value(u));
    }
    // Fractions and exponents, and integers too large for 64 bits.
    bool Double(double) { return Number(Value()); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }

    bool String(const char* str, rapidjson::SizeType length, bool)
    {
        if (!Enter(false))
            return true;
        // In place, the unescaped text starts where the raw text does; the
        // reader stands after the closing quote.
        const size_t start = static_cast<size_t>(str - _buffer);
        const size_t rawLength = _stream.Position() - 1 - start;
        if (rawLength == length)
            _fields.emplace_back(_name, Value(), _text.substr(start, rawLength));
        else
            _fields.emplace_back(_name, Value(str, length), _text.substr(start, rawLength));
        return true;
    }

    bool StartObject()
    {
        if (++_depth > JSONParser::kMaxDepth)
            return false;
        if (Enter(true))
            Push(false);
        return true;
    }

    bool Key(const char* str, rapidjson::SizeType length, bool)
    {
        if (_skipDepth > 0)
            return true;
        const Frame& frame = _frames.back();
        std::string error;
        if (!JoinFieldName(_name, frame.nameLength, str, length, error)) {
            _skipMember = true;
            if (_debug)
                _invalidNames.push_back(error);
            return true;
        }
        // In place, keys stay where the reader put them.
        _key = string_ref(str, length);
        if (!_all)
            _parser.MatchComponent(States(frame), frame.depth, _key, string_ref(), _valueStates.data());
        return true;
    }

    bool EndObject(rapidjson::SizeType) { return Leave(); }

    bool StartArray()
    {
        if (++_depth > JSONParser::kMaxDepth)
            return false;
        if (Enter(true))
            Push(true);
        return true;
    }

    bool EndArray(rapidjson::SizeType) { return Leave(); }

    bool RootIsScalar() const { return _rootScalar; }
    const std::vector<std::string>& InvalidNames() const { return _invalidNames; }

private:
    // An open object or array. The selection states are those of the path
    // its values extend: an object's own path; for an array, the path
    // without its last component, which its elements replace by the array's
    // key followed by their index (arrays in arrays append their indexes).
    struct Frame
    {
        bool array;
        size_t nameLength;   // the container's own name: the prefix of its values
        size_t statesOffset; // into _states
        size_t depth;        // components of the path the states belong to
        string_ref key;      // arrays: the member key that begins the elements' component
        size_t digitsStart;  // arrays: where the elements' indexes begin in _name
        unsigned index;      // arrays: the next element's index
    };

    const PathMatch* States(const Frame& frame) const { return _states.data() + frame.statesOffset; }

    bool Literal(size_t length)
    {
        const size_t end = _stream.Position();
        if (Enter(false))
            _fields.emplace_back(_name, Value(), _text.substr(end - length, length));
        return true;
    }

    bool Number(Value value)
    {
        const size_t end = _stream.Position();
        if (!Enter(false))
            return true;
        size_t start = end;
        while (start > 0 && IsNumberChar(_text[start - 1]))
            --start;
        _fields.emplace_back(_name, std::move(value), _text.substr(start, end - start));
        return true;
    }

    // Names the value that begins and tells whether it is taken (a scalar)
    // or descended into (a container).
    bool Enter(bool container)
    {
        if (_skipDepth > 0) {
            if (container)
                ++_skipDepth;
            return false;
        }
        if (_frames.empty()) {
            _rootScalar = !container;
            return container;
        }
        Frame& frame = _frames.back();
        if (!frame.array) {
            if (_skipMember) {
                _skipMember = false;
                if (container)
                    _skipDepth = 1;
                return false;
            }
            return container || _all || _parser.IsSelected(_valueStates.data());
        }
        const unsigned index = frame.index++;
        _name.resize(frame.nameLength);
        if (frame.nameLength == 0)
            _name.push_back('_');
        AppendDecimal(_name, index);
        if (_all)
            return true;
        _parser.MatchComponent(States(frame), frame.depth, frame.key, string_ref(_name).substr(frame.digitsStart),
                               _valueStates.data());
        if (_parser.IsSelected(_valueStates.data()))
            return true;
        if (container)
            _skipDepth = 1;
        return false;
    }

    // Opens the container that Enter accepted.
    void Push(bool array)
    {
        Frame frame{array, _name.size(), _states.size(), 0, string_ref(), _name.size(), 0};
        const Frame* parent = _frames.empty() ? nullptr : &_frames.back();
        if (parent == nullptr) {
            // Root elements are named "_" and their index.
            frame.digitsStart = 1;
            if (!_all) {
                const std::vector<PathMatch> initial = _parser.InitialMatches();
                _states.insert(_states.end(), initial.begin(), initial.end());
            }
        } else if (!array) {
            frame.depth = parent->depth + 1;
            if (!_all)
                _states.insert(_states.end(), _valueStates.begin(), _valueStates.end());
        } else {
            frame.depth = parent->depth;
            if (parent->array) {
                frame.key = parent->key;
                frame.digitsStart = parent->digitsStart;
            } else {
                frame.key = _key;
            }
            if (!_all) {
                const size_t offset = parent->statesOffset;
                const size_t count = _valueStates.size();
                _states.resize(_states.size() + count);
                std::copy_n(_states.begin() + static_cast<std::ptrdiff_t>(offset), count,
                            _states.begin() + static_cast<std::ptrdiff_t>(frame.statesOffset));
            }
        }
        _frames.push_back(frame);
    }

    bool Leave()
    {
        --_depth;
        if (_skipDepth > 0) {
            --_skipDepth;
        } else {
            _states.resize(_frames.back().statesOffset);
            _frames.pop_back();
        }
        return true;
    }

    const JSONParser& _parser;
    const bool _all;
    const bool _debug;
    const string_ref _text;
    const char* const _buffer;
    const PositionedStream& _stream;
    ParsedFieldList& _fields;

    std::vector<Frame> _frames;
    std::string _name;
    string_ref _key;                     // the last member key
    std::vector<PathMatch> _states;      // the frames' selection states
    std::vector<PathMatch> _valueStates; // the states of the value that begins
    unsigned _depth = 0;     // open objects and arrays
    size_t _skipDepth = 0;   // open objects and arrays inside a skipped value
    bool _skipMember = false;
    bool _rootScalar = false;
    std::vector<std::string> _invalidNames;
};

// Whether the component head + tail agrees with the configured component: it
// is equal, or the configured one is a stem and "#" and the component is the
// stem followed by ASCII letters and digits. tail holds only digits.
bool ComponentAgrees(const std::string& configured, string_ref head, string_ref tail)
{
    const size_t total = head.size() + tail.size();
    if (configured.size() == total && std::equal(head.begin(), head.end(), configured.begin()) &&
        std::equal(tail.begin(), tail.end(), configured.begin() + static_cast<std::ptrdiff_t>(head.size()))) {
        return true;
    }
    if (configured.empty() || configured.back() != '#')
        return false;
    const size_t stem = configured.size() - 1;
    if (stem > total)
        return false;
    const size_t fromHead = std::min(stem, head.size());
    if (!std::equal(head.begin(), head.begin() + fromHead, configured.begin()))
        return false;
    if (!std::equal(tail.begin(), tail.begin() + (stem - fromHead),
                    configured.begin() + static_cast<std::ptrdiff_t>(fromHead))) {
        return false;
    }
    for (size_t k = fromHead; k < head.size(); ++k) {
        if (!misc::IsAlnum(static_cast<unsigned char>(head[k])))
            return false;
    }
    return true;
}

std::wstring Wide(string_ref text) { return misc::Utf8ToWide(text.data(), text.size(), misc::InvalidUtf8::Drop); }

// The record of an entry that is not valid JSON: the text before the error
// (or a window of it) with RapidJSON's text under the error position.
std::wstring ParseErrorReport(const std::wstring& parserName, string_ref input, size_t offset,
                              rapidjson::ParseErrorCode code)
{
    if (offset > input.size())
        offset = input.size();
    std::wstring shown;
    size_t column = 0;
    if (offset <= kShownBeforeError) {
        shown = Wide(input.substr(0, offset));
        column = input.find("\r\n") != string_ref::npos ? 0 : shown.size();
        shown += L"...";
    } else {
        string_ref part = input.substr(offset - kShownBeforeError, kShownBeforeError - 1);
        const size_t lineBreak = part.rfind("\r\n");
        if (lineBreak != string_ref::npos)
            part = part.substr(lineBreak + 2);
        const std::wstring window = Wide(part);
        column = window.size() + 3;
        shown = L"..." + window;
        if (offset < input.size())
            shown += L"...";
    }
    LogHintStream stream;
    stream << L"Parser '" << parserName << L"' error:";
    WriteFailedInput(stream, L"Failed to parse the input:", shown, static_cast<int>(column), JsonParseErrorTextW(code));
    return stream.str();
}
} // namespace

BaseParser::Ptr JSONParser::Clone() const { return std::make_shared<JSONParser>(*this); }

void JSONParser::Configure(Configurator& configurator)
{
    FieldParser::Configure(configurator);

    std::wstring value;
    if (!configurator.GetOption(L"fields", value))
        return;
    if (value.empty()) {
        throw ConfigError(L"Invalid ", L"fields",
                          " empty value is not allowed. List of desired field paths or at least an asterisk should "
                          "be specified here.");
    }
    _fieldPaths.clear();
    if (value.size() == 1) {
        if (value[0] == L'*') {
            _allFields = true;
        } else if (misc::IsAlpha(value[0])) {
            _allFields = false;
            _fieldPaths.push_back(FieldPath{misc::WideToUtf8(value)});
        } else {
            throw ConfigError(L"Error in ", L"fields", "Invalid definition for 'fields' option.");
        }
        return;
    }
    _allFields = false;
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t comma = value.find(L',', pos);
        if (comma == std::wstring::npos)
            comma = value.size();
        const std::wstring piece = misc::TrimBlanks(value.substr(pos, comma - pos));
        pos = comma + 1;
        if (!piece.empty())
            ParseFieldsDefinition(misc::WideToUtf8(piece));
    }
    if (_fieldPaths.empty())
        throw ConfigError(L"Error in ", L"fields", "Invalid partial fields definition.");
}

void JSONParser::ParseFieldsDefinition(const std::string& piece)
{
    FieldPath path;
    bool afterStar = false;
    size_t pos = 0;
    while (pos <= piece.size()) {
        size_t dot = piece.find('.', pos);
        if (dot == std::string::npos)
            dot = piece.size();
        const std::string token =
            misc::WideToUtf8(misc::TrimBlanks(misc::Utf8ToWide(piece.substr(pos, dot - pos), misc::InvalidUtf8::Drop)));
        pos = dot + 1;
        if (token.empty())
            continue;
        if (afterStar) {
            throw ConfigError(L"Error in ", L"fields",
                              "Invalid fields definition. '*' character can't be followed by other fields.");
        }
        if (token == "*")
            afterStar = true;
        if (token == "#" && !path.empty())
            path.back() += '#';
        else
            path.push_back(token);
    }
    _fieldPaths.push_back(std::move(path));
}

void JSONParser::CheckRequiredOptions() const
{
    if (!_allFields && _fieldPaths.empty())
        throw ConfigError(L"Invalid configuration for ", L"fields", "");
}

std::vector<JSONParser::PathMatch> JSONParser::InitialMatches() const
{
    std::vector<PathMatch> states;
    states.reserve(_fieldPaths.size());
    for (const FieldPath& path : _fieldPaths)
        states.push_back(path.empty() ? PathMatch::Matched : PathMatch::Agreeing);
    return states;
}

void JSONParser::MatchComponent(const PathMatch* before, size_t depth, string_ref head, string_ref tail,
                                PathMatch* after) const
{
    for (size_t i = 0; i < _fieldPaths.size(); ++i) {
        if (before[i] != PathMatch::Agreeing) {
            after[i] = before[i];
            continue;
        }
        const FieldPath& path = _fieldPaths[i];
        const std::string& configured = path[depth];
        if (configured == "*")
            after[i] = PathMatch::Matched;
        else if (!ComponentAgrees(configured, head, tail))
            after[i] = PathMatch::Failed;
        else
            after[i] = depth + 1 == path.size() ? PathMatch::Matched : PathMatch::Agreeing;
    }
}

bool JSONParser::IsSelected(const PathMatch* states) const
{
    for (size_t i = 0; i < _fieldPaths.size(); ++i) {
        if (states[i] != PathMatch::Failed)
            return true;
    }
    return false;
}

ParsedFieldList JSONParser::DoParse(string_ref input) const
{
    ParsedFieldList fields;
    if (input.empty())
        return fields;

    std::string buffer(input.data(), input.size());
    PositionedStream stream(&buffer[0]);
    Walker walker(*this, input, buffer.data(), stream, fields, _debug);
    // The recursive reader in place needs no stack of its own; the walker
    // stops it at kMaxDepth.
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseInsituFlag>(stream, walker);
    if (result.IsError()) {
        fields.clear();
        if (_debug) {
            LOG_SUPPRESSED(::Logger::warng) << ParseErrorReport(_name, input, result.Offset(), result.Code());
        }
        return fields;
    }
    if (walker.RootIsScalar()) {
        if (_debug) {
            LOG_SUPPRESSED(::Logger::warng) << L"Failed to parse: the input is neither JSON object nor JSON array.";
        }
        return fields;
    }
    if (_debug) {
        for (const std::string& reason : walker.InvalidNames()) {
            LOG_SUPPRESSED(::Logger::warng) << L"Skipping value with invalid field name: " << Utf8Text{reason};
        }
    }
    return fields;
}
