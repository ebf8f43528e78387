// The text of the error a call throws, for tests that compare error texts.
#pragma once

#include <stdexcept>
#include <string>

namespace testsupport
{
// The what() of the `Error` the call throws, "" when it throws none.
template <typename Error = std::runtime_error, typename F>
std::string ErrorOf(F&& call)
{
    try
    {
        call();
    }
    catch (const Error& e)
    {
        return e.what();
    }
    return std::string();
}
} // namespace testsupport
