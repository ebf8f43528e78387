// Turns one log entry into the attributes of one event: the section's parser,
// the collector's attributes, the white and black lists, the tags and the
// excluded fields.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/dynamic_bitset.hpp>
#include <boost/function.hpp>

#include "common/core/Event.h"
#include "common/core/Value.h"
#include "common/expr/ExprNode.h"

class ParseExecutor;

// A collector field by index; the flag is true when the value is copied into
// the event, false when a filter reads it.
using GetFieldFn = boost::function<Value(int, bool)>;

// A section's one assembler is called from several threads at once (the
// event workers): AssembleEvent and the other calls after construction are
// const, the assembler, its parsers and its compiled filters keep no mutable
// members, and scratch space reused between calls is thread_local. The one
// thing the workers write is what the filters' variables met (write-once
// atomic flags beside each variable, see ExprVar).
class EventAssembler
{
public:
    using ExtraFields = std::vector<std::pair<UTF8String, Value>>;
    using FieldNames = std::vector<UTF8String>;
    using CollectorFieldIndex = std::map<UTF8String, int>;

    // The variables of the filter expressions for one entry.
    class Context : public ExecContext
    {
    public:
        Context(const GetFieldFn* getter, Event::AttributeMap&& attributes, Event::Ptr& event);

        // An attribute (a slice-only one as its part of the message text),
        // else "text" as the message text; found false otherwise.
        Value GetVariable(const std::string& name, bool& found) const override;
        // Through the getter; found false without one or for an empty value.
        Value GetIndexedVariable(int index, bool& found) const override;

        const GetFieldFn* _getter;
        Event::AttributeMap _attributes;
        Event::Ptr& _event;
    };

    // Takes everything over; executor and lists may be null.
    EventAssembler(ExtraFields&& extraFields, FieldNames&& excludedFields, std::unique_ptr<ParseExecutor>&& executor,
                   CollectorFieldIndex&& collectorFields, ExprNode::Ptr&& whiteList, ExprNode::Ptr&& blackList);
    ~EventAssembler();
    EventAssembler(const EventAssembler&) = delete;
    EventAssembler& operator=(const EventAssembler&) = delete;

    // Moves the text into the event (which must exist), takes the attributes
    // over and assembles. False when the filters reject the entry; event is
    // then reset to empty.
    bool AssembleEvent(UTF8String&& text, Event::AttributeMap&& attributes, Event::Ptr& event) const;
    // The same with text and fields supplied by the getter.
    bool AssembleEvent(const GetFieldFn* getter, Event::Ptr& event) const;

    const ExtraFields& GetExtraFields() const { return _extraFields; }
    const FieldNames& GetExcludedFields() const { return _excludedFields; }
    const ExprNode::Ptr& GetWhiteList() const { return _whiteList; }
    const ExprNode::Ptr& GetBlackList() const { return _blackList; }
    // The fields the white and black lists name that no entry put through
    // them had so far (see VariablesNeverFound); call once no thread
    // assembles any more.
    std::vector<std::string> FilterFieldsNeverFound() const;
    const ParseExecutor* GetParseExecutor() const { return _parseExecutor.get(); }
    const CollectorFieldIndex& GetCollectorFields() const { return _collectorFields; }
    int GetTextFieldIndex() const { return _textFieldIndex; }
    const boost::dynamic_bitset<>& GetSkippedIndices() const { return _skippedIndices; }

private:
    bool Assemble(Context& context) const;
    bool PassesFilters(const Context& context) const;

    ExtraFields _extraFields;
    FieldNames _excludedFields;
    ExprNode::Ptr _whiteList;
    ExprNode::Ptr _blackList;
    // The lists' fields: which of them the entries had.
    ExprFields _filterFields;
    std::unique_ptr<ParseExecutor> _parseExecutor;
    CollectorFieldIndex _collectorFields;
    int _textFieldIndex = -1;
    boost::dynamic_bitset<> _skippedIndices;
};

// Makes the file-log event of one entry: "timestamp" (the default time),
// "hostname" and "filepath" without slices (made for this entry alone, see
// MakeFileLogValues), the entry as UTF-8 (characters that cannot be encoded
// are skipped), then the section's assembly. out holds the event when the
// entry is accepted and is empty when it is rejected.
void CreateFileLogEvent(Event::Ptr& out, const std::wstring& entry, const std::string& filePath,
                        const std::string& hostName, const boost::posix_time::ptime& defaultTime,
                        const EventAssembler& assembler);
// The values a file's events share: "hostname" and "filepath" (an event's
// own field of the same name wins), the section's tags (they win over the
// event's own fields), the excluded fields left out, and what they take in
// memory. A value too big for a field (host name, path or tag) is refused
// here, with its warning, once per file; a tag refused so still hides the
// event's own field of its name.
EventFileValues::Ptr MakeFileLogValues(const std::string& filePath, const std::string& hostName,
                                       const EventAssembler& assembler);
// The same for an entry (made UTF-8 by EntryToUtf8) of a file whose shared
// values are made.
void CreateFileLogEvent(Event::Ptr& out, UTF8String&& entry, const EventFileValues::Ptr& fileValues,
                        const boost::posix_time::ptime& defaultTime, const EventAssembler& assembler);
// An entry as UTF-8; characters that cannot be encoded are skipped.
UTF8String EntryToUtf8(const std::wstring& entry);
