// File masks and directory patterns: parts (cut at NUL bytes) are an include
// list, an exclude list, a file name, a directory pattern and a folder path.
// Short inputs are also matched through the regular expressions the patterns
// stand for, and any difference in the answer is a failure. Every mask named
// as a problem of a list is a mask of that list, named once, and has the
// problem it is named for.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/regex.hpp>

#include "FuzzSupport.h"
#include "common/flatlog/DirectoryPattern.h"
#include "common/flatlog/FileMaskFilter.h"
#include "common/utils/PathUtils.h"

namespace
{
// The expression's whole-text answer; false in known when Boost.Regex gives up.
bool RegexAnswer(const std::wstring& regexText, const std::wstring& text, bool& known)
{
    known = false;
    try {
        const boost::wregex regex(regexText);
        std::wstring normalized = text;
        NormalizePathSeparators(normalized);
        const bool answer = boost::regex_match(normalized, regex);
        known = true;
        return answer;
    } catch (const std::exception&) {
        return false;
    }
}

bool EndsWithBlank(const std::wstring& mask)
{
    return !mask.empty() && (mask.back() == L' ' || (mask.back() >= L'\t' && mask.back() <= L'\r'));
}

void CheckProblems(const std::wstring& masks)
{
    const std::vector<MaskProblem> problems = FileMaskFilter::FindProblems(masks);
    std::vector<std::wstring> named;
    for (const MaskProblem& problem : problems) {
        const bool comment = problem.kind == MaskProblem::Kind::HoldsComment;
        bool holds = false;
        for (size_t i = 1; i < problem.mask.size(); ++i)
            holds = holds || (problem.mask[i] == L'#' && EndsWithBlank(problem.mask.substr(0, i)));
        const bool once = std::find(named.begin(), named.end(), problem.mask) == named.end();
        const bool inList = masks.find(problem.mask) != std::wstring::npos;
        if (holds != comment || (!comment && !EndsWithBlank(problem.mask)) || !once || !inList) {
            std::fprintf(stderr, "mask problem named wrongly\n");
            std::abort();
        }
        named.push_back(problem.mask);
        MaskProblemText(problem, L"include", L"filelog|x");
    }
}

void Check(bool ours, const std::wstring& regexText, const std::wstring& text, const char* what)
{
    bool known = false;
    const bool expected = RegexAnswer(regexText, text, known);
    if (known && expected != ours) {
        std::fprintf(stderr, "%s: glob answer %d, expression answer %d\n", what, ours, expected);
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> parts = fuzz::Split(fuzz::Text(data, size), 5);
    std::vector<std::wstring> wide;
    for (const std::string& part : parts)
        wide.push_back(misc::Utf8ToWide(part, misc::InvalidUtf8::Replace));
    const std::wstring& include = wide[0];
    const std::wstring& exclude = wide[1];
    const std::wstring& name = wide[2];
    const std::wstring& pattern = wide[3];
    const std::wstring& folder = wide[4];

    CheckProblems(include);
    CheckProblems(exclude);
    const FileMaskFilter filter(include, exclude);
    const bool taken = filter.Matches(name);
    const DirectoryPattern directory(pattern);
    const bool inFolder = directory.Matches(folder);
    const PathPattern path(pattern);
    const bool onPath = path.Matches(folder);

    if (size <= 64) {
        // An empty exclude list excludes only the empty name.
        if (!name.empty()) {
            const bool included = FileMaskFilter(include, L"").Matches(name);
            Check(included, FileMaskFilter::ToRegex(include), name, "include");
            const bool excluded = !FileMaskFilter(L"*", exclude).Matches(name);
            Check(excluded, FileMaskFilter::ToRegex(exclude), name, "exclude");
            if (taken != (included && !excluded))
                std::abort();
        }
        Check(inFolder, DirectoryPattern::ToRegex(pattern), folder, "directory");
        Check(onPath, PathPattern::ToRegex(pattern), folder, "path");
    }
    return 0;
}
