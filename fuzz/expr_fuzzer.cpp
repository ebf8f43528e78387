// Filter expressions: the first byte picks the compiler's options, the rest
// is the expression. It is compiled, evaluated over a fixed set of variables,
// and used as the white and the black list of an assembler that parses an
// entry with "kvp" first, as a section's filters are.
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "FuzzSupport.h"
#include "common/core/EventAssembler.h"
#include "common/expr/ExprException.h"
#include "common/expr/ExprParser.h"

namespace
{
// Gives every named lookup a fixed value of a different type: a string, a negative int64, the
// largest uint64, a double, a time and an empty Value. Any other name is reported as not found.
class FixedContext : public ExecContext
{
public:
    Value GetVariable(const std::string& name, bool& found) const override
    {
        found = true;
        if (name == "text" || name == "s")
            return Value(UTF8String("user=bob level=4 took=1.5"));
        if (name == "n")
            return Value(int64_t(-5));
        if (name == "u")
            return Value(uint64_t(18446744073709551615ull));
        if (name == "d")
            return Value(2.5);
        if (name == "t")
            return Value(boost::posix_time::ptime(boost::gregorian::date(2024, 5, 6), boost::posix_time::hours(7)));
        if (name == "e")
            return Value();
        found = false;
        return Value();
    }
    // Indexes 0 and 1 are the ones SetIndexedVariables gives to "collected" and "count". Any other
    // index is not found.
    Value GetIndexedVariable(int index, bool& found) const override
    {
        found = index == 0 || index == 1;
        return index == 0 ? Value(UTF8String("entry text")) : index == 1 ? Value(int64_t(7)) : Value();
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The low two bits, so the options are one of 0 to 3.
    const unsigned options = data[0] & 3u;
    // Bad UTF-8 is replaced, so any bytes give an expression to compile.
    const std::wstring expression = misc::Utf8ToWide(fuzz::Text(data + 1, size - 1), misc::InvalidUtf8::Replace);

    ExprParser compiler(options);
    compiler.SetConstants({{"ERROR", Value(int64_t(4))}, {"NAME", Value(UTF8String("bob"))}});
    compiler.SetIndexedVariables({{"collected", 0}, {"count", 1}});
    ExprNode::Ptr root;
    // An expression that fails to compile ends the input, and so does a null root.
    try {
        std::wistringstream input(expression);
        root = compiler.Parse(&input);
    } catch (const ExprException&) {
        return 0;
    }
    if (!root)
        return 0;
    FixedContext context;
    // Evaluation errors are expected and are ignored, so the same tree still goes on to the
    // assembler.
    try {
        root->Evaluate(&context);
    } catch (const ExprException&) {
    }

    // The same tree serves as both lists, so one compiled expression is run as the white list and
    // the black list.
    ExprNode::Ptr black = root;
    EventAssembler assembler({{"env", Value(UTF8String("qa"))}}, {"secret"},
                             ParserManager::Instance().CreateParseExecutor(L"kvp", L""), {}, std::move(root),
                             std::move(black));
    Event::Ptr event;
    // The entry holds the variable text's pairs plus secret=x, so "kvp" finds four keys for the
    // filters to test.
    CreateFileLogEvent(event, L"user=bob level=4 took=1.5 secret=x", "logs/app.log", "host",
                       boost::posix_time::ptime(boost::gregorian::date(2024, 5, 6)), assembler);
    // Called after the event is made, once the filters have seen the entry's fields.
    assembler.FilterFieldsNeverFound();
    return 0;
}
