// A compact text of a wide property tree, for comparing whole trees.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace testsupport
{
// Leaves "key=value", sections "name{...}", separated by ","; comment keys are
// shown as ";" without their process-wide number.
std::wstring DumpTree(const boost::property_tree::wptree& tree);
} // namespace testsupport
