/*
 * Builds events from log entries. AssembleEvent wraps the given text and attributes, or a
 * collector getter, in a Context, and Assemble then runs the parser, the white and black lists,
 * the copy of collector fields, the tags and the exclusions, and finally hands the map to the
 * event. The Context serves filter variables from the attributes gathered so far, from the message
 * text and from the shared file values. For file logs, MakeFileLogValues builds the values a
 * file's events share, and CreateFileLogEvent turns a wide entry into UTF-8, seeds a timestamp and
 * calls AssembleEvent.
 */
#include "common/core/EventAssembler.h"

#include <algorithm>
#include <cstdint>

#include "common/flatlog/FLogEvent.h"
#include "common/parsers/ParserManager.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/TextUtils.h"

namespace
{
// Converts a NUL-terminated UTF-8 message, such as exception text, for the wide-character logger.
std::wstring Wide(const char* utf8) { return misc::Utf8ToWide(utf8, std::char_traits<char>::length(utf8)); }

// True for code points UTF-8 can encode: at most 0x10FFFF and outside the surrogate range
// 0xD800–0xDFFF. A unit such as 0xD83D is rejected.
inline bool IsEncodable(wchar_t c)
{
    const auto cp = static_cast<uint32_t>(c);
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// Carries content only: an explicit NoSlice start and zero length, so readers never take bytes of
// the message text for it.
Event::Attribute Unsliced(Value value) { return Event::Attribute(std::move(value), Event::Attribute::NoSlice, 0); }
} // namespace

// ---- EventAssembler::Context ----

EventAssembler::Context::Context(const GetFieldFn* getter, Event::AttributeMap&& attributes, Event::Ptr& event)
    : _getter(getter), _attributes(std::move(attributes)), _event(event)
{
}

// Looks names up in this order: the context's own attributes, then "text", then the shared
// filterView. The context's map is searched, not the event's, because the event only receives its
// attributes at the end of Assemble. A slice-only attribute (empty value, nonzero length) yields
// its bytes of the text; for example, start 4 and length 3 over "GET /a 200" give "/a ".
Value EventAssembler::Context::GetVariable(const std::string& name, bool& found) const
{
    auto it = _attributes.find(name);
    if (it != _attributes.end()) {
        found = true;
        const Event::Attribute& attribute = it->second;
        if (attribute.value.IsEmpty() && attribute.length != 0)
            return Value(_event->GetText().substr(attribute.start, attribute.length));
        return attribute.value;
    }
    if (name == Event::TextField) {
        found = true;
        return Value(_event->GetText());
    }
    // filterView, not defaults, so filters still see hostname and filepath even when they are
    // excluded from the event.
    if (const EventFileValues* shared = _event->GetFileValues().get()) {
        auto value = shared->filterView.find(name);
        if (value != shared->filterView.end()) {
            found = true;
            return value->second.value;
        }
    }
    found = false;
    return Value();
}

// Passes false to the getter because this is a filter read, not a copy into the event. An empty
// value counts as not found.
Value EventAssembler::Context::GetIndexedVariable(int index, bool& found) const
{
    if (_getter == nullptr) {
        found = false;
        return Value();
    }
    Value value = (*_getter)(index, false);
    found = !value.IsEmpty();
    return value;
}

// ---- EventAssembler ----

EventAssembler::EventAssembler(ExtraFields&& extraFields, FieldNames&& excludedFields,
                               std::unique_ptr<ParseExecutor>&& executor, CollectorFieldIndex&& collectorFields,
                               ExprNode::Ptr&& whiteList, ExprNode::Ptr&& blackList)
    : _extraFields(std::move(extraFields)), _excludedFields(std::move(excludedFields)),
      _whiteList(std::move(whiteList)), _blackList(std::move(blackList)),
      _filterFields({_whiteList.get(), _blackList.get()}), _parseExecutor(std::move(executor)),
      _collectorFields(std::move(collectorFields))
{
    // -1 when the collector offers no text field, which disables both uses of the text index in
    // Assemble.
    auto text = _collectorFields.find(Event::TextField);
    _textFieldIndex = text == _collectorFields.end() ? -1 : text->second;

    // The bitset holds indices 0 to the largest index, and is one bit long when there are no
    // collector fields; negative indices are never marked.
    int largest = 0;
    for (const auto& field : _collectorFields)
        largest = std::max(largest, field.second);
    _skippedIndices.resize(static_cast<size_t>(largest) + 1);
    // Marks the collector indices of fields that are tags or are excluded, so Assemble never
    // fetches values that would be replaced or erased anyway.
    auto skip = [this](const UTF8String& name) {
        auto it = _collectorFields.find(name);
        if (it != _collectorFields.end() && it->second >= 0)
            _skippedIndices.set(static_cast<size_t>(it->second));
    };
    for (const auto& extra : _extraFields)
        skip(extra.first);
    for (const UTF8String& excluded : _excludedFields)
        skip(excluded);
}

EventAssembler::~EventAssembler() = default;

bool EventAssembler::AssembleEvent(UTF8String&& text, Event::AttributeMap&& attributes, Event::Ptr& event) const
{
    // One counter for each overload, shared by every thread that calls it; ScopedTimer adds the
    // duration of this call.
    static TimeCounter counter(
        PerfMon::ShortFunctionName("bool EventAssembler::AssembleEvent(UTF8String&&, Event::AttributeMap&&, "
                                   "Event::Ptr&) const"),
        1);
    ScopedTimer timer(&counter);
    // The text is moved into the event before Assemble, so the parser and GetVariable("text") read
    // it.
    Context context(nullptr, std::move(attributes), event);
    event->SetText(std::move(text));
    return Assemble(context);
}

bool EventAssembler::AssembleEvent(const GetFieldFn* getter, Event::Ptr& event) const
{
    static TimeCounter counter(
        PerfMon::ShortFunctionName("bool EventAssembler::AssembleEvent(const GetFieldFn*, Event::Ptr&) const"), 1);
    ScopedTimer timer(&counter);
    Context context(getter, Event::AttributeMap(), event);
    return Assemble(context);
}

bool EventAssembler::Assemble(Context& context) const
{
    Event& event = *context._event;
    // Records whether the text is already set, so the collector loop does not overwrite it with
    // the raw collector text.
    bool textTaken = false;
    if (_parseExecutor) {
        // With a parser, the text is fetched from the collector first, so the parser has input.
        if (_textFieldIndex >= 0 && context._getter != nullptr) {
            event.SetText(ValueToUtf8String((*context._getter)(_textFieldIndex, true)));
            textTaken = true;
        }
        if (event.GetText().empty()) {
            LOG_DEBUG << L"Collector doesn't provide message text. Will not execute parser for this event.";
        } else {
            // Parsed fields win: only names the parser did not give stay.
            context._attributes =
                _parseExecutor->Execute(event.GetText(), std::move(context._attributes), _extraFields.size());
            textTaken = true;
        }
    }

    // Filters run after parsing, so they can test parsed fields, but before the collector copy. A
    // rejected entry leaves the event pointer reset.
    if (!PassesFilters(context)) {
        context._event.reset();
        return false;
    }

    Event::AttributeMap& attributes = context._attributes;
    if (context._getter != nullptr) {
        // For each collector field: skipped indices are passed over, names already present (given
        // or parsed) win, and empty values are dropped. The text index only sets the text when the
        // parser step did not already take it.
        for (const auto& field : _collectorFields) {
            const int index = field.second;
            if (index >= 0 && static_cast<size_t>(index) < _skippedIndices.size() &&
                _skippedIndices.test(static_cast<size_t>(index)))
                continue;
            if (attributes.count(field.first) != 0)
                continue;
            if (index != _textFieldIndex) {
                Value value = (*context._getter)(index, true);
                if (!value.IsEmpty())
                    attributes.emplace(field.first, Unsliced(std::move(value)));
            } else if (!textTaken) {
                event.SetText(ValueToUtf8String((*context._getter)(index, true)));
            }
        }
    }

    // With shared values the tags are supplied as overrides, which ForEachAttribute prefers, so
    // same-named own fields are erased. Without shared values the tags are copied in, replacing
    // any field of the same name.
    if (event.GetFileValues()) {
        // The tags travel in the shared values and win over own fields.
        for (const auto& extra : _extraFields)
            attributes.erase(extra.first);
    } else {
        for (const auto& extra : _extraFields)
            attributes.insert_or_assign(extra.first, Unsliced(extra.second));
    }
    // Exclusions come last, so they remove parsed, collector and tag fields alike.
    for (const UTF8String& excluded : _excludedFields)
        attributes.erase(excluded);

    // SetAttributes drops names longer than 64 characters and values larger than 65536 bytes.
    event.SetAttributes(std::move(attributes));
    return true;
}

std::vector<std::string> EventAssembler::FilterFieldsNeverFound() const
{
    return VariablesNeverFound({_whiteList.get(), _blackList.get()});
}

// A white list must evaluate true, and an exception there rejects the entry. A black list that
// evaluates true rejects it, but an exception there keeps the entry.
bool EventAssembler::PassesFilters(const Context& context) const
{
    // Whatever the lists go on to read.
    _filterFields.Note(context);
    if (_whiteList) {
        try {
            if (!ValueToBool(_whiteList->Evaluate(&context)))
                return false;
        } catch (const std::exception& e) {
            LOG_DEBUG2 << L"White list expression evaluation throws exception: " << Wide(e.what());
            return false;
        }
    }
    if (_blackList) {
        try {
            return !ValueToBool(_blackList->Evaluate(&context));
        } catch (const std::exception& e) {
            LOG_DEBUG2 << L"Black list expression evaluation throws exception: " << Wide(e.what());
            return true;
        }
    }
    return true;
}

// ---- CreateFileLogEvent ----

UTF8String EntryToUtf8(const std::wstring& text)
{
    // ASCII text (the usual case) is written in one pass into a string of
    // its final size.
    const wchar_t* p = text.data();
    const wchar_t* const end = p + text.size();
    UTF8String out(text.size(), '\0');
    char* const first = &out[0];
    char* ascii = first;
    while (p < end && static_cast<uint32_t>(*p) < 0x80)
        *ascii++ = static_cast<char>(*p++);
    out.resize(static_cast<size_t>(ascii - first));
    while (p < end) {
        const wchar_t* run = p;
        while (p < end && IsEncodable(*p))
            ++p;
        if (p > run)
            misc::AppendWideToUtf8(out, run, static_cast<size_t>(p - run));
        while (p < end && !IsEncodable(*p))
            ++p;
    }
    return out;
}

EventFileValues::Ptr MakeFileLogValues(const std::string& filePath, const std::string& hostName,
                                       const EventAssembler& assembler)
{
    // Host name and path are checked once here, not once per event.
    auto values = std::make_shared<EventFileValues>();
    // A value too big for a field is refused once per file.
    if (Event::ValueSizeFits(Event::HostnameField, hostName.size()))
        values->filterView.emplace(Event::HostnameField, Unsliced(Value(hostName)));
    if (Event::ValueSizeFits(FLogEvent::FilepathField, filePath.size()))
        values->filterView.emplace(FLogEvent::FilepathField, Unsliced(Value(filePath)));
    // defaults is copied before tags and exclusions are applied, so filterView keeps hostname and
    // filepath for the filters.
    values->defaults = values->filterView;
    const EventAssembler::FieldNames& excluded = assembler.GetExcludedFields();
    // Each tag hides the default of its name. A tag that is excluded or too large is removed from
    // overrides instead of being set.
    for (const auto& extra : assembler.GetExtraFields()) {
        // A tag too big for a field still hides the field of its name.
        values->defaults.erase(extra.first);
        if (std::find(excluded.begin(), excluded.end(), extra.first) == excluded.end() &&
            Event::ValueSizeFits(extra.first, extra.second.PayloadSize()))
            values->overrides.insert_or_assign(extra.first, Unsliced(extra.second));
        else
            values->overrides.erase(extra.first);
    }
    for (const UTF8String& name : excluded)
        values->defaults.erase(name);
    // Measured last, once the maps are final.
    values->bytes = values->MeasureBytes();
    return values;
}

void CreateFileLogEvent(Event::Ptr& out, const std::wstring& entry, const std::string& filePath,
                        const std::string& hostName, const boost::posix_time::ptime& defaultTime,
                        const EventAssembler& assembler)
{
    // These shared values are made for this one entry only.
    CreateFileLogEvent(out, EntryToUtf8(entry), MakeFileLogValues(filePath, hostName, assembler), defaultTime,
                       assembler);
}

void CreateFileLogEvent(Event::Ptr& out, UTF8String&& entry, const EventFileValues::Ptr& fileValues,
                        const boost::posix_time::ptime& defaultTime, const EventAssembler& assembler)
{
    // With no parser, the map keeps the timestamp and gains collector fields; with a parser, the
    // parser's map takes the timestamp over.
    Event::AttributeMap attributes;
    // With a parser the event takes the parser's map.
    attributes.reserve(1);
    attributes.emplace(Event::TimestampField, Unsliced(Value(defaultTime)));
    out = std::make_shared<FLogEvent>();
    // Set before AssembleEvent because Assemble reads GetFileValues to decide how tags are
    // applied. AssembleEvent's result is not needed: a rejected entry leaves out empty.
    out->SetFileValues(fileValues);
    assembler.AssembleEvent(std::move(entry), std::move(attributes), out);
}
