/*
 * Builds parsers from the [parser|...] sections and runs one over an entry's text.
 * ReadConfiguration holds the mutex while it resets the cache to the built-ins and resolves each
 * section through GetParser. GetParser recurses along base_parser links with a Configurator per
 * section, caching each parser in _parsers and its chain length in _chainLengths. A failure
 * disables every parser of the chain. CreateParseExecutor finds a built-in or configured field
 * parser and wraps it. ParseExecutor::Execute turns the parser's fields into attributes and merges
 * them into a base attribute map.
 */
#include "common/parsers/ParserManager.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "common/parsers/ParserRegistry.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/TextUtils.h"

using boost::string_ref;

namespace
{
// ReadConfiguration splits section names at the last "." into context and name, so a name with any
// of these characters is refused.
const wchar_t kForbiddenNameCharacters[] = L".,;:{}~!@#$%^&*()?<>[]'\"";

// Invalid UTF-8 bytes are dropped when widening, so log and warning text stays printable.
std::wstring Wide(const std::string& utf8) { return misc::Utf8ToWide(utf8, misc::InvalidUtf8::Drop); }
std::string Utf8(const std::wstring& wide) { return misc::WideToUtf8(wide); }

std::wstring FullName(const std::wstring& context, const std::wstring& name)
{
    // For example, context "web" and name "kv" give "web.kv"; an empty context leaves the name as
    // is.
    return context.empty() ? name : context + L"." + name;
}

std::runtime_error ChainTooLong(const std::wstring& fullName)
{
    return std::runtime_error("Too many linked parsers: the chain through [parser|" + Utf8(fullName) +
                              "] (base_parser, next_parser, decoders) is longer than " +
                              std::to_string(ParserManager::kMaxChainLength) + " parsers.");
}

// True when [p, p + length) lies within the text; a zero length may sit at
// the text's end.
bool SliceWithin(const UTF8String& text, const char* p, size_t length)
{
    // The addresses are compared as integers because p may point into a buffer unrelated to text.
    const auto begin = reinterpret_cast<uintptr_t>(text.data());
    const auto end = begin + text.size();
    const auto start = reinterpret_cast<uintptr_t>(p);
    // Writing the check as length <= end - start avoids overflowing start + length. For a 10-byte
    // text, a pointer at offset 10 passes with length 0 but fails with length 1.
    return p != nullptr && start >= begin && start <= end && length <= end - start;
}

// The console's warning for a parser definition that failed (the log has the details).
std::wstring DisabledParserText(const std::wstring& section, const std::wstring& reason)
{
    // With an empty reason the text reads "... cannot be used (see the log). Sections that name it
    // run without a parser."
    return L"Parser definition [parser|" + section + L"] cannot be used" +
           (reason.empty() ? std::wstring(L" (see the log)") : L": " + reason) +
           L". Sections that name it run without a parser.";
}
} // namespace

// ---- ParseExecutor ----

namespace
{
using AttributeSequence = Event::AttributeMap::sequence_type;

// The parsed attributes (in the parser's order, a name may repeat) joined
// with base (sorted, unique names) into one sorted sequence with room for
// more: the first parsed attribute of a name wins over later ones and over
// base. Elements are moved once; only their positions are sorted.
AttributeSequence JoinSorted(AttributeSequence& parsed, Event::AttributeMap& base, size_t room)
{
    // The index buffer is per thread, so repeated calls reuse its capacity and threads never share
    // it.
    thread_local std::vector<uint32_t> order;
    order.resize(parsed.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto less = [&parsed](uint32_t a, uint32_t b) { return parsed[a].first < parsed[b].first; };
    // Insertion sort keeps equal names in the parser's order.
    for (size_t i = 1; i < order.size(); ++i) {
        const uint32_t moving = order[i];
        size_t j = i;
        // The shift stops on equal names, so the sort is stable. For example, names [b, a, b] give
        // the order [1, 0, 2].
        for (; j > 0 && less(moving, order[j - 1]); --j)
            order[j] = order[j - 1];
        order[j] = moving;
    }

    AttributeSequence joined;
    // The extra room lets callers add attributes later without reallocating.
    joined.reserve(parsed.size() + base.size() + room);
    auto next = base.begin();
    for (size_t i = 0; i < order.size(); ++i) {
        auto& item = parsed[order[i]];
        // An earlier parsed attribute of the name was taken (base names
        // taken so far all sort before it).
        if (!joined.empty() && joined.back().first == item.first)
            continue;
        // Base attributes that sort before this parsed name are copied first, so the output stays
        // sorted.
        for (; next != base.end() && next->first < item.first; ++next)
            joined.emplace_back(std::move(next->first), std::move(next->second));
        // A base attribute with the same name is skipped, so the parsed value replaces it.
        if (next != base.end() && next->first == item.first)
            ++next;
        joined.emplace_back(std::move(item.first), std::move(item.second));
    }
    // For example, parsed [x, a] and base [a, m] give a (parsed), m (base), x (parsed).
    for (; next != base.end(); ++next)
        joined.emplace_back(std::move(next->first), std::move(next->second));
    return joined;
}
} // namespace

Event::AttributeMap ParseExecutor::Execute(const UTF8String& text, size_t room) const
{
    return Execute(text, Event::AttributeMap(), room);
}

Event::AttributeMap ParseExecutor::Execute(const UTF8String& text, Event::AttributeMap&& base, size_t room) const
{
    // The timer is a function-local static, so every executor and thread adds to the same counter.
    static TimeCounter counter(
        PerfMon::ShortFunctionName("Event::AttributeMap ParseExecutor::Execute(const UTF8String&)"), 1);
    ScopedTimer timer(&counter);

    // Without a parser the base map is returned unchanged.
    if (!_parser)
        return std::move(base);
    // The parsed attributes in the parser's order, in a buffer kept by the thread.
    thread_local AttributeSequence attributes;
    // Values moved into attributes once every field has been read: a later
    // field's slice may lie in an earlier field's string, which a move
    // empties (short strings live inside the string object).
    thread_local std::vector<std::pair<size_t, Value*>> valuesToMove;
    // Both thread buffers start empty, whatever an earlier call on this thread left in them.
    attributes.clear();
    valuesToMove.clear();
    // The list is declared outside the try block so the value pointers in valuesToMove stay valid
    // after an exception.
    ParsedFieldList fields;
    try {
        fields = _parser->Parse(string_ref(text.data(), text.size()), std::string());
        const bool debug = _parser->IsDebug();
        const std::wstring& parserName = _parser->GetName();
        for (ParsedField& field : fields) {
            // A field without a name cannot become an attribute and is skipped.
            if (field.name.empty()) {
                if (debug)
                    LOG_TRACE << L"Field without name returned by parser '" << parserName << L"'. Ignoring the field.";
                continue;
            }
            const bool isTimestamp = field.name == Event::TimestampField;
            // The offset means something only when the slice lies in text; every use below checks
            // that first.
            const size_t offset = static_cast<size_t>(reinterpret_cast<uintptr_t>(field.raw.data()) -
                                                      reinterpret_cast<uintptr_t>(text.data()));
            Event::Attribute attribute;
            if (field.value.IsEmpty()) {
                // A timestamp field must carry a typed time value, so an untyped slice is dropped.
                if (isTimestamp) {
                    if (debug) {
                        LOG_TRACE << L"Field '" << Wide(field.name) << L"' returned by parser '" << parserName
                                  << L"' has a string type instead of time type. Ignoring the field. To set the "
                                     L"event time-stamp by the parsed '"
                                  << Wide(field.name)
                                  << L"' field value, please use 'field_decoder' option in the parser section to "
                                     L"explicitly specify the field decoding by 'timestamp' parser. ex. "
                                     L"field_decoder = {\"timestamp\":\"timestamp\"}";
                    }
                    continue;
                }
                // An empty slice becomes an empty string. It keeps its start when it points into
                // text below NoSlice, and gets NoSlice otherwise.
                if (field.raw.empty()) {
                    const bool inside = SliceWithin(text, field.raw.data(), 0);
                    const uint16_t start =
                        inside && offset < Event::Attribute::NoSlice ? static_cast<uint16_t>(offset)
                                                                     : Event::Attribute::NoSlice;
                    attribute = Event::Attribute(Value(UTF8String()), start, 0);
                } else if (SliceWithin(text, field.raw.data(), field.raw.size())) {
                    // A slice inside text becomes an attribute built from its offset and length in
                    // text.
                    attribute = Event::Attribute::Slice(text, offset, field.raw.size());
                } else {
                    // Bytes that lie outside text are copied into an owned string, which records
                    // no position.
                    attribute = Event::Attribute(Value(UTF8String(field.raw.data(), field.raw.size())),
                                                 Event::Attribute::NoSlice, 0);
                }
            } else {
                if (isTimestamp) {
                    if (field.value.GetType() != Value::Time) {
                        if (debug) {
                            LOG_TRACE << L"Field '" << Wide(field.name) << L"' returned by parser '" << parserName
                                      << L"' has a " << Wide(Value::TypeName(field.value.GetType()))
                                      << L" type instead of time type. Ignoring the field.";
                        }
                        continue;
                    }
                    // The storage is read as a ptime only after the type was checked to be Time.
                    if (boost::get<boost::posix_time::ptime>(field.value.GetStorage()).is_not_a_date_time()) {
                        if (debug) {
                            LOG_TRACE << L"Field '" << Wide(field.name) << L"' returned by parser '" << parserName
                                      << L" is not a date-time. Ignoring the field.";
                        }
                        continue;
                    }
                }
                uint16_t start = 0;
                uint16_t length = 0;
                // A typed value records its raw position only when it is inside text, starts below
                // NoSlice and is at most 0xFFFF bytes long. Otherwise start and length stay 0.
                if (!field.raw.empty() && SliceWithin(text, field.raw.data(), field.raw.size()) &&
                    offset < Event::Attribute::NoSlice && field.raw.size() <= 0xFFFF) {
                    start = static_cast<uint16_t>(offset);
                    length = static_cast<uint16_t>(field.raw.size());
                }
                attribute = Event::Attribute(Value(), start, length);
                // The attribute's index and the field's value are recorded so the value can be
                // moved in after the loop.
                valuesToMove.emplace_back(attributes.size(), &field.value);
            }
            attributes.emplace_back(std::move(field.name), std::move(attribute));
        }
    } catch (const std::exception& e) {
        // Attributes built before the exception are kept and still receive their values below.
        LOG_DEBUG << L"Parser execute throw exception: " << Wide(e.what());
    }
    // Every field has now been read, so moving the typed values can no longer empty a slice that a
    // later field needs.
    for (const auto& move : valuesToMove)
        attributes[move.first].second.value = std::move(*move.second);
    valuesToMove.clear();
    // When nothing usable was parsed, the base map is returned unchanged.
    if (attributes.empty())
        return std::move(base);
    Event::AttributeMap result;
    // JoinSorted returns names sorted and unique, which is what ordered_unique_range requires.
    result.adopt_sequence(boost::container::ordered_unique_range, JoinSorted(attributes, base, room));
    attributes.clear();
    return result;
}

// ---- ParserManager::Configurator ----

ParserManager::Configurator::Configurator(ParserManager& manager, const Tree& parserSections,
                                          const std::wstring& parserName, const std::wstring& context,
                                          NameSet& inProgress)
    : _manager(manager), _parserSections(parserSections), _parserName(parserName), _context(context),
      _inProgress(inProgress)
{
}

std::wstring ParserManager::Configurator::GetFullName() const { return FullName(_context, _parserName); }

const ParserManager::Tree& ParserManager::Configurator::GetSection() const
{
    const std::wstring fullName = GetFullName();
    try {
        // An exception thrown by the lookup is treated like a missing section.
        auto it = _parserSections.find(fullName);
        if (it != _parserSections.not_found())
            return it->second;
    } catch (const std::exception&) {
    }
    throw std::runtime_error("Unknown parser '" + Utf8(_parserName) +
                             "'. Cannot find parser definition section [parser|" + Utf8(fullName) + "]");
}

bool ParserManager::Configurator::GetOption(const std::wstring& key, std::wstring& value)
{
    // The key counts as used even when absent, so an option that was asked for is never reported
    // as unused.
    _usedOptions.insert(key);
    const Tree& section = GetSection();
    auto it = section.find(key);
    if (it == section.not_found())
        return false;
    value = it->second.data();
    LOG_DEBUG << L"Read '" << GetFullName() << L"' parser option " << key << L" = " << value;
    return true;
}

BaseParser::Ptr ParserManager::Configurator::GetParser(const std::wstring& name)
{
    // Nested parsers resolve in the same context and share inProgress, so a cycle through several
    // sections is detected.
    return _manager.GetParser(_parserSections, name, _context, _inProgress);
}

// Warnings gather on the manager until ReadConfiguration hands them back.
void ParserManager::Configurator::Warn(const std::wstring& text) { _manager._warnings.push_back(text); }

std::wstring ParserManager::Configurator::ListUnusedOptions() const
{
    std::wstring list;
    for (const auto& option : GetSection()) {
        if (_usedOptions.count(option.first) != 0)
            continue;
        if (!list.empty())
            list += L", ";
        // The options are listed in section order, each quoted and separated by commas, for
        // example "'a', 'b'".
        list += L"'" + option.first + L"'";
    }
    return list;
}

// ---- ParserManager ----

ParserManager& ParserManager::Instance()
{
    static ParserManager sParserManager;
    return sParserManager;
}

void ParserManager::DisableChain(const NameSet& chain)
{
    if (chain.empty())
        return;
    std::wstring names;
    for (const std::wstring& name : chain) {
        if (!names.empty())
            names += L",";
        names += L"'" + name + L"'";
    }
    LOG_WARNING << L"Disabling the following parsers: " << names;
    // Each name in the chain is disabled, and any later lookup of it fails in GetParser.
    _disabledParsers.insert(chain.begin(), chain.end());
}

ConfigWarnings ParserManager::ReadConfiguration(const Tree& manifest)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _warnings.clear();
    const ParserRegistry& registry = GetParserRegistry();
    // Each read starts from the built-in parsers only, so parsers from an earlier configuration
    // are dropped.
    _parsers = std::map<std::wstring, BaseParser::Ptr>(registry.begin(), registry.end());
    _disabledParsers.clear();
    _chainLengths.clear();
    _chainsBelow.clear();

    auto node = manifest.find(L"parser");
    if (node == manifest.not_found()) {
        LOG_DEBUG << L"There isn't any <parser> section in the configuration. Only built in parsers are enabled.";
        return ConfigWarnings();
    }
    const Tree& sections = node->second;
    try {
        for (const auto& child : sections) {
            const std::wstring& customName = child.first;
            // The section was already disabled as part of an earlier failed chain, and that
            // failure was already reported.
            if (_disabledParsers.count(customName) != 0)
                continue;
            // "web.kv" splits into context "web" and name "kv". A section with a built-in's full
            // or plain name is ignored.
            const size_t dot = customName.rfind(L'.');
            const std::wstring context = dot == std::wstring::npos ? std::wstring() : customName.substr(0, dot);
            const std::wstring plainName = dot == std::wstring::npos ? customName : customName.substr(dot + 1);
            if (registry.count(customName) != 0 || registry.count(plainName) != 0) {
                LOG_ERROR << L"Parser name '" << customName
                          << L"' is defined as built-in parser, ignoring parser definition";
                continue;
            }
            // A fresh set for each section; after a failure it holds the chain from this section
            // down to the link that failed.
            NameSet inProgress;
            try {
                GetParser(sections, plainName, context, inProgress);
            } catch (const BaseParser::ConfigError& e) {
                ReportConfigError(e);
                std::wstring reason = e._prefix;
                if (!e._option.empty())
                    reason += L"configuration option '" + e._option + L"'";
                // An empty message adds nothing, and the prefix and option alone form the reason.
                if (*e.what() != '\0')
                    reason += (reason.empty() ? L"" : L": ") + Wide(e.what());
                _warnings.push_back(DisabledParserText(customName, reason));
                DisableChain(inProgress);
            } catch (const std::exception& e) {
                if (*e.what() != '\0')
                    LOG_ERROR << Wide(e.what());
                _warnings.push_back(DisabledParserText(customName, Wide(e.what())));
                DisableChain(inProgress);
            }
        }
    } catch (const std::exception& e) {
        // Only an exception raised outside the per-section handling gets here; it ends the loop,
        // and the warnings gathered so far are still returned.
        LOG_ERROR << L"Unexpected exception: " << Wide(e.what());
    }
    ConfigWarnings warnings;
    // The swap leaves _warnings empty for the next read.
    warnings.swap(_warnings);
    return warnings;
}

BaseParser::Ptr ParserManager::GetParser(const Tree& parserSections, const std::wstring& name,
                                         const std::wstring& context, NameSet& inProgress)
{
    if (name.empty())
        throw std::runtime_error("Parser name cannot be empty.");
    if (name.find_first_of(kForbiddenNameCharacters) != std::wstring::npos) {
        throw std::runtime_error("Invalid parser name '" + Utf8(name) +
                                 "'. Parser name cannot contain following characters: " +
                                 Utf8(kForbiddenNameCharacters) + ".");
    }
    const std::wstring fullName = FullName(context, name);
    // The full name is still being configured further up the chain, so the chain loops back on
    // itself.
    if (inProgress.count(fullName) != 0)
        throw std::runtime_error("Circular references detected while configuring parsers.");
    // Reported when it was disabled; the empty text keeps the log quiet.
    if (_disabledParsers.count(fullName) != 0)
        throw std::runtime_error("");
    // Inside a context, a built-in name wins over a section of the same name in that context.
    if (!context.empty()) {
        const ParserRegistry& registry = GetParserRegistry();
        auto builtin = registry.find(name);
        if (builtin != registry.end())
            return builtin->second;
    }
    auto known = _parsers.find(fullName);
    if (known != _parsers.end()) {
        // A cached parser's chain length counts toward the parser being built, so the limit covers
        // parsers that were configured earlier.
        auto length = _chainLengths.find(fullName);
        NoteChainLength(length == _chainLengths.end() ? 0 : length->second);
        return known->second;
    }
    // Configuring recurses once per link: the bound keeps it off the end of
    // the stack.
    if (inProgress.size() >= kMaxChainLength)
        throw ChainTooLong(fullName);

    // The name stays in the set when anything below throws, so the whole
    // chain is disabled.
    inProgress.insert(fullName);
    // The frame pushes a slot for the longest chain found below this parser and pops it on every
    // exit, including a throw.
    struct ChainFrame
    {
        std::vector<size_t>& frames;
        explicit ChainFrame(std::vector<size_t>& f) : frames(f) { frames.push_back(0); }
        ~ChainFrame() { frames.pop_back(); }
    };
    ChainFrame frame(_chainsBelow);
    LOG_DEBUG << L"Reading configuration for '" << fullName << L"' parser.";
    Configurator configurator(*this, parserSections, name, context, inProgress);
    std::wstring baseName;
    if (!configurator.GetOption(L"base_parser", baseName)) {
        throw std::runtime_error("'base_parser' key is unspecified or empty in section [parser|" + Utf8(fullName) +
                                 "]");
    }
    // The base is resolved first, in the same context, so its chain length is in this frame before
    // the check below.
    BaseParser::Ptr base = GetParser(parserSections, baseName, context, inProgress);
    // The cached base is cloned so that configuring this section leaves the base unchanged.
    BaseParser::Ptr parser = base->Clone();
    parser->SetName(fullName);
    try {
        parser->Configure(configurator);
        parser->CheckRequiredOptions();
    } catch (const BaseParser::ConfigError& e) {
        // An error without a section is given this parser's section; an error from a deeper
        // section is rethrown as is.
        if (e._section.empty())
            throw BaseParser::ConfigError(e, L"parser|" + fullName);
        throw;
    }
    // Unused options give a warning but do not stop the parser from being used.
    const std::wstring unused = configurator.ListUnusedOptions();
    if (!unused.empty()) {
        const std::wstring text = L"The following options in the [parser|" + fullName +
                                  L"] section are invalid or not applicable: " + unused + L".";
        LOG_WARNING << text;
        _warnings.push_back(text);
    }
    // Parsers configured earlier may already form a long chain below this one.
    const size_t length = 1 + _chainsBelow.back();
    if (length > kMaxChainLength)
        throw ChainTooLong(fullName);
    // The name leaves the set only on success; after a throw it stays, so DisableChain covers it.
    inProgress.erase(fullName);
    _parsers[fullName] = parser;
    _chainLengths[fullName] = length;
    // The frame of the parser above is the one before this parser's own.
    if (_chainsBelow.size() >= 2) {
        size_t& above = _chainsBelow[_chainsBelow.size() - 2];
        above = std::max(above, length);
    }
    return parser;
}

void ParserManager::NoteChainLength(size_t length)
{
    // Outside any configuration in progress there is no frame, and the length is ignored.
    if (!_chainsBelow.empty())
        _chainsBelow.back() = std::max(_chainsBelow.back(), length);
}

std::unique_ptr<ParseExecutor> ParserManager::CreateParseExecutor(const std::wstring& parserName,
                                                                  const std::wstring& scope)
{
    // An empty name gives no executor and no log.
    if (parserName.empty())
        return nullptr;
    std::lock_guard<std::mutex> lock(_mutex);

    BaseParser::Ptr parser;
    std::wstring key;
    const ParserRegistry& registry = GetParserRegistry();
    // Built-in names are looked up unscoped and before any scoped definition.
    auto builtin = registry.find(parserName);
    if (builtin != registry.end()) {
        parser = builtin->second;
        key = parserName;
    } else {
        key = scope.empty() ? parserName : scope + L"." + parserName;
        auto known = _parsers.find(key);
        if (known == _parsers.end()) {
            if (_disabledParsers.count(key) != 0)
                LOG_WARNING << L"Cannot use parser '" << key << L"', because it's disabled.";
            else
                LOG_WARNING << L"Cannot find definition for parser '" << key << L"'.";
            return nullptr;
        }
        parser = known->second;
    }

    try {
        // Required options are checked again at use, which also covers parsers taken straight from
        // the registry without a section.
        parser->CheckRequiredOptions();
    } catch (const BaseParser::ConfigError& e) {
        LOG_WARNING << L"Cannot use parser '" << key << L"', required configuration option '" << e._option
                    << L"' is missed.";
        return nullptr;
    }
    // Only field parsers can run over a whole entry.
    if (dynamic_cast<const FieldParser*>(parser.get()) == nullptr) {
        LOG_ERROR << L"Parser '" << key << L"' can be used only within 'field_decoder' option.";
        return nullptr;
    }
    return std::make_unique<ParseExecutor>(parser);
}

std::vector<std::wstring> ParserManager::GetParserNames() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::wstring> names;
    // The names come out in map order and include the built-ins.
    for (const auto& entry : _parsers)
        names.push_back(entry.first);
    return names;
}

ParserManager::NameSet ParserManager::GetDisabledParsers() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    // A copy is returned so the caller can read it without holding the lock.
    return _disabledParsers;
}
