// Tags: named values added to every event of a "filelog" section, written as
// JSON object texts on the command line, in the manifest and in the bundle
// tag. Checks such texts, merges them by precedence and writes the merged
// result back into the manifest. And the console's part of what the
// configuration's readers warn of.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/core/Config.h"
#include "common/core/Value.h"

namespace ConfigHelper
{
// One tag: lower-cased UTF-8 name and its value.
using Tag = std::pair<UTF8String, Value>;
// Ordered by addition; names are unique.
using TagList = std::vector<Tag>;

// Why a tags text cannot be used: what() is the reason, Where() one sentence
// saying where in the text it is (the character the JSON reader stopped at and
// the text from there, the kind of the value, or the member at fault).
class TagsError : public std::runtime_error
{
public:
    TagsError(const std::string& reason, std::wstring where) : std::runtime_error(reason), _where(std::move(where)) {}
    const std::wstring& Where() const { return _where; }

private:
    std::wstring _where;
};

// Returns when the text is empty or a JSON object whose members are scalars;
// otherwise throws TagsError.
void ValidateTags(const std::wstring& tags);

// Appends the acceptable members of an already validated tags text to the
// list. Refused members (bad or reserved name, "timestamp", a name already in
// the list) are skipped with a warning on the log and the console. The name
// "hostname" is accepted when allowHostname is true.
void AddTags(TagList& list, const std::wstring& tags, const std::wstring& origin, bool allowHostname);

// The text made fit to stand between the double quotes of a JSON string:
// backslash and double quote get a backslash, control characters become
// \u00XX.
std::wstring EscapeTagValue(const std::wstring& text);

// The list as the normalised tags text: { "a" : "x" , "n" : 5 , "z" : null }.
std::wstring WriteTags(const TagList& list);

// Merges the tags text in front of each "filelog" section's own tags and
// writes the result into the section's "tags" key.
void ApplyTags(const std::wstring& tags, Config& manifest);

// Says each warning that the code reading the configuration gathered on the
// console, after "Warning: " (that code logged its own records).
void PrintWarnings(const ConfigWarnings& warnings);
} // namespace ConfigHelper
