// Redirects the process-wide console writer into a string while it lives.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace testsupport
{
class ConsoleCapture
{
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Everything written so far (UTF-8).
    std::string Text() const;
    std::vector<std::string> Lines() const;

private:
    std::ostringstream _out;
};
} // namespace testsupport
