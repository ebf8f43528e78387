// The "json" parser: one JSON object or array per entry, flattened into
// fields. Member names are joined with "_", array elements numbered; the
// "fields" option selects values by their paths.
#pragma once

#include <string>
#include <vector>

#include <boost/utility/string_ref.hpp>

#include "common/parsers/BaseParser.h"

class JSONParser : public FieldParser
{
public:
    // One selection path: keys, "key#" (the elements of the array under key;
    // "#" alone for a root array's elements) and a final "*".
    using FieldPath = std::vector<std::string>;

    // Takes every value.
    JSONParser() = default;
    JSONParser(const JSONParser& other) = default;
    JSONParser& operator=(const JSONParser&) = delete;

    BaseParser::Ptr Clone() const override;
    // The common options, then "fields": "*", or paths separated by ","
    // with components separated by ".".
    void Configure(Configurator& configurator) override;
    // Throws ConfigError when neither all fields nor any path is selected.
    void CheckRequiredOptions() const override;
    // The selected scalars in document order; slices point into the input.
    // Nesting depth costs heap, not stack.
    ParsedFieldList DoParse(boost::string_ref input) const override;

    // Appends the path of one "fields" piece ("items.#.id").
    void ParseFieldsDefinition(const std::string& piece);
    // Whether a configured path selects a value of this path (raw keys).
    bool IsSelected(const FieldPath& path) const;

    bool IsAllFields() const { return _allFields; }
    const std::vector<FieldPath>& GetFieldPaths() const { return _fieldPaths; }

private:
    bool _allFields = true;
    std::vector<FieldPath> _fieldPaths;
};
