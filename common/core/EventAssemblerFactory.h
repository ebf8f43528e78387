// Builds the EventAssembler of one "filelog" section from its "tags",
// "exclude_fields", "whitelist", "blacklist", "parser" and "raw_syslog" keys.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/core/Config.h"
#include "common/core/EventAssembler.h"
#include "common/core/Value.h"
#include "common/expr/ExprNode.h"
#include "common/expr/ExprParser.h"

// The tags of first in order, a tag of second replacing the value of the
// same name in place or else appended.
EventAssembler::ExtraFields MergeTags(const EventAssembler::ExtraFields& first,
                                      const EventAssembler::ExtraFields& second);
// The names of first, then those of second that first does not hold.
EventAssembler::FieldNames MergeFieldLists(const EventAssembler::FieldNames& first,
                                           const EventAssembler::FieldNames& second);

class EventAssemblerFactory
{
public:
    using Tree = boost::property_tree::wptree;
    using TagList = EventAssembler::ExtraFields;
    using FieldList = EventAssembler::FieldNames;
    using SectionList = std::vector<std::pair<std::wstring, const Tree*>>;

    EventAssemblerFactory();
    ~EventAssemblerFactory();
    EventAssemblerFactory(const EventAssemblerFactory&) = delete;
    EventAssemblerFactory& operator=(const EventAssemblerFactory&) = delete;

    // Builds the assembler of one section (its subtree; sectionName is
    // "filelog|" and the section's name) into out. Bad values are logged and
    // left out; a parser that cannot be used leaves the section without one.
    // A value the user should hear of adds its warning to warnings.
    void Create(std::unique_ptr<EventAssembler>& out, const Tree& section, const std::wstring& sectionName,
                ConfigWarnings& warnings);

    // Defaults every section inherits, from the given sections in order.
    void SetDefaults(const SectionList& sections, ConfigWarnings& warnings);
    // Collector fields reachable by index, also as indexed filter variables.
    void SetCollectorFields(const std::map<UTF8String, int>& fields);
    // Named constants of the filter expressions.
    void SetConstants(const std::map<std::string, Value>& constants);

    // A JSON object of scalar tags; names lower-cased and checked.
    TagList ReadTags(const std::wstring& text, const std::wstring& sectionName) const;
    // Names separated by ";" or ","; lower-cased and checked.
    FieldList ReadExcludeFields(const std::wstring& text, const std::wstring& sectionName) const;
    // The compiled expression, or null when empty or refused.
    ExprNode::Ptr ReadFilterExpression(const std::wstring& option, const std::wstring& text,
                                       const std::wstring& sectionName);
    // 0 when the section has no "raw_syslog", 1 for yes, 2 for no (and the
    // default, no, for a value that is neither, with its warning).
    int ReadRawSyslog(const Tree& section, const std::wstring& sectionName, ConfigWarnings& warnings) const;

    const TagList& GetDefaultTags() const { return _defaultTags; }
    const FieldList& GetDefaultExcludedFields() const { return _defaultExcludedFields; }
    const std::wstring& GetDefaultParser() const { return _defaultParser; }

private:
    std::map<UTF8String, int> _collectorFields;
    ExprParser _exprParser;
    TagList _defaultTags;
    FieldList _defaultExcludedFields;
    std::wstring _defaultParser;
};
