/*
 * While the object lives, console output goes into `_out`; destruction resets it to null. Text
 * flushes first, so buffered output is included.
 */
#include "tests/support/ConsoleCapture.h"

#include "common/utils/Console.h"
#include "tests/support/TempFolder.h"

namespace testsupport
{
ConsoleCapture::ConsoleCapture()
{
    ConsoleSetOutput(&_out);
}

ConsoleCapture::~ConsoleCapture()
{
    ConsoleSetOutput(nullptr);
}

std::string ConsoleCapture::Text() const
{
    ConsoleFlush();
    return _out.str();
}

std::vector<std::string> ConsoleCapture::Lines() const
{
    return SplitLines(Text());
}
} // namespace testsupport
