/*
 * Flattens a wide property tree recursively, in child order, into one string, so that two whole
 * trees compare with a single equality.
 */
#include "tests/support/TreeDump.h"

namespace testsupport
{
std::wstring DumpTree(const boost::property_tree::wptree& tree)
{
    std::wstring out;
    for (const auto& child : tree)
    {
        if (!out.empty())
            out += L",";
        // Any key starting with ';' shows as a bare ';'.
        std::wstring name = child.first.size() && child.first[0] == L';' ? L";" : child.first;
        if (child.second.empty())
            out += name + L"=" + child.second.data();
        else
            out += name + L"{" + DumpTree(child.second) + L"}";
    }
    return out;
}
} // namespace testsupport
