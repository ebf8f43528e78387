// The "json" parser: one JSON object or array per entry, flattened into
// fields. Member names are joined with "_", array elements numbered; the
// "fields" option selects values by their paths.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/utility/string_ref.hpp>

#include "common/parsers/BaseParser.h"

class JSONParser : public FieldParser
{
public:
    // Entries nested deeper (objects and arrays) are not read: they give no
    // fields, as invalid JSON does.
    static constexpr unsigned kMaxDepth = 256;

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
    ParsedFieldList DoParse(boost::string_ref input) const override;

    // Appends the path of one "fields" piece ("items.#.id").
    void ParseFieldsDefinition(const std::string& piece);

    // How far one configured path agrees with the path of a value, compared
    // component by component from the root.
    enum class PathMatch : unsigned char
    {
        Failed,   // a component disagrees
        Agreeing, // all compared components agree, the configured path goes on
        Matched   // agreed up to its end or up to its "*"
    };
    // The states for the first component of any path.
    std::vector<PathMatch> InitialMatches() const;
    // after[i] := before[i] advanced by the component at depth (0 for the
    // first), given as the text head followed by tail (an array's key and
    // an element index).
    void MatchComponent(const PathMatch* before, size_t depth, boost::string_ref head, boost::string_ref tail,
                        PathMatch* after) const;
    // A value is selected when some configured path has not failed: a value
    // path that ends first also matches.
    bool IsSelected(const PathMatch* states) const;

    bool IsAllFields() const { return _allFields; }
    const std::vector<FieldPath>& GetFieldPaths() const { return _fieldPaths; }

private:
    bool _allFields = true;
    std::vector<FieldPath> _fieldPaths;
};
