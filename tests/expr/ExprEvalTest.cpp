#include "common/expr/ExprException.h"
#include "common/expr/ExprParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

namespace
{
using boost::posix_time::ptime;

class MapContext : public ExecContext
{
public:
    std::map<std::string, Value> vars;
    std::map<int, Value> indexed;
    mutable std::vector<std::string> lookups;

    Value GetVariable(const std::string& name, bool& found) const override
    {
        lookups.push_back(name);
        auto it = vars.find(name);
        found = it != vars.end();
        return found ? it->second : Value();
    }
    Value GetIndexedVariable(int index, bool& found) const override
    {
        auto it = indexed.find(index);
        found = it != indexed.end();
        return found ? it->second : Value();
    }
};

Value I(int64_t v) { return Value(v); }
Value U(uint64_t v) { return Value(v); }
Value D(double v) { return Value(v); }
Value S(const char* v) { return Value(std::string(v)); }
Value T() { return Value(ptime(boost::gregorian::date(2024, 5, 6))); }
Value B(const char* v) { return Value(std::vector<char>(v, v + strlen(v))); }

// The result as "type:text", or "!" and the error text.
std::string Eval(const std::wstring& text, const MapContext* ctx)
{
    ExprParser parser(2);
    std::wistringstream in(text);
    try {
        Value v = parser.Parse(&in)->Evaluate(ctx);
        return ExprTypeName(v.GetType()) + ":" + ValueToUtf8String(v);
    } catch (const std::exception& e) {
        return std::string("!") + e.what();
    }
}

std::string Cmp(const Value& l, const Value& r)
{
    try {
        return std::to_string(CompareValues(l, r));
    } catch (const std::exception& e) {
        return std::string("!") + e.what();
    }
}
} // namespace

TEST(ExprEval, OperatorsOverVariables)
{
    struct Case
    {
        std::map<std::string, Value> vars;
        const wchar_t* expr;
        const char* expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{{"status", I(200)}}, L"status == 200", "int:1"},
        {{{"status", I(200)}}, L"status != 200", "int:0"},
        {{{"status", I(200)}}, L"status > 100 and status < 300", "int:1"},
        {{{"status", I(200)}}, L"Status >= 200 and STATUS <= 200", "int:1"},
        {{{"status", S("200")}}, L"status == 200", "int:1"},
        {{{"status", S("200")}}, L"status & 255", "int:200"},
        {{{"a", I(12)}, {"b", I(10)}}, L"a | b", "int:14"},
        {{{"a", I(12)}, {"b", I(10)}}, L"a ^ b", "int:6"},
        {{{"a", I(0)}}, L"~a", "int:-1"},
        {{{"a", S("x")}}, L"~a", "!Cannot convert a value of type 'string' to an integer number"},
        {{{"a", D(1.5)}}, L"a & 1", "!Cannot convert a value of type 'double' to an integer number"},
        {{{"v", D(2.5)}}, L"not v", "!Cannot convert a value of type 'double' to a boolean value"},
        {{{"v", U(1)}}, L"not v", "!Cannot convert a value of type 'uint' to a boolean value"},
        {{{"v", I(0)}}, L"not v", "int:1"},
        {{{"v", S("7")}}, L"not v", "int:0"},
        {{{"v", S("2.5")}}, L"-v", "double:-2.5"},
        {{{"v", U(5)}}, L"-v", "int:-5"},
        {{{"v", I(std::numeric_limits<int64_t>::min())}}, L"-v", "int:-9223372036854775808"},
        {{{"v", S("abc")}}, L"-v", "!Cannot convert a value of type 'string' to a numeric"},
        {{{"v", Value()}}, L"-v", "!Cannot convert a value of type 'Empty' to a numeric"},
        {{}, L"0 and x", "int:0"},
        {{}, L"1 or x", "int:1"},
        {{}, L"1 and x", "!undefined identifier x"},
        {{}, L"a < b", "!undefined identifier b"},
        {{}, L"a == b", "!undefined identifier b"},
        {{{"t", T()}}, L"t == 5", "int:0"},
        {{{"t", T()}}, L"t != 5", "int:1"},
        {{{"t", T()}}, L"t < 5", "!Cannot compare value of type time to value of type int"},
        {{{"n", D(nan)}}, L"n == n", "int:0"},
        {{{"n", D(nan)}}, L"n < 5", "int:1"},
        {{{"n", D(nan)}}, L"n >= 5", "int:0"},
        {{{"b", B("ab")}}, L"b == 1", "!Can't convert int64 value to binary"},
        {{{"s", S("x")}}, L"s == \"x\"", "int:1"},
        {{{"s", S("abc")}}, L"s < \"abd\"", "int:1"},
        {{{"e", Value()}}, L"e < 1", "int:1"},
    };
    for (const auto& c : cases) {
        MapContext ctx;
        ctx.vars = c.vars;
        EXPECT_EQ(Eval(c.expr, &ctx), c.expected) << std::string(c.expr, c.expr + wcslen(c.expr));
    }
}

TEST(ExprEval, ShortCircuitAndRightOperandFirst)
{
    MapContext ctx;
    ctx.vars = {{"a", I(1)}, {"b", I(2)}, {"c", I(0)}};
    EXPECT_EQ(Eval(L"c and a", &ctx), "int:0");
    EXPECT_EQ(ctx.lookups, (std::vector<std::string>{"c"}));
    ctx.lookups.clear();
    EXPECT_EQ(Eval(L"a or c", &ctx), "int:1");
    EXPECT_EQ(ctx.lookups, (std::vector<std::string>{"a"}));
    ctx.lookups.clear();
    EXPECT_EQ(Eval(L"a < b", &ctx), "int:1");
    EXPECT_EQ(ctx.lookups, (std::vector<std::string>{"b", "a"}));
}

TEST(ExprEval, NullContextAndIndexedVariables)
{
    EXPECT_EQ(Eval(L"x", nullptr), "!undefined identifier x");
    ExprIndexedVar v(-2);
    try {
        v.Evaluate(nullptr);
        FAIL();
    } catch (const ExprException& e) {
        EXPECT_STREQ(e.what(), "undefined variable index -2");
    }
    MapContext ctx;
    ctx.indexed[3] = I(9);
    EXPECT_EQ(ExprIndexedVar(3).Evaluate(&ctx).ToInt64(), 9);
}

TEST(ExprEval, CompareValuesTable)
{
    struct Case
    {
        Value l, r;
        const char* expected;
    };
    const Case cases[] = {
        {S("10"), S("9"), "1"},
        {S("abc"), S("abd"), "-1"},
        {S("10"), S("abc"), "-1"},
        {S("ab"), S("abc"), "-1"},
        {S("\xc3\xa9"), S("z"), "1"},
        {I(1), D(1.0), "0"},
        {I(5), U(5), "0"},
        {U(5), I(5), "0"},
        {I(-1), U(0), "-1"},
        {U(0), I(-1), "1"},
        {I(5000000000), U(3000000000), "1"},
        {I(std::numeric_limits<int64_t>::max()), U(9223372036854775808ull), "-1"},
        {U(9223372036854775808ull), I(std::numeric_limits<int64_t>::max()), "1"},
        {U(1), U(2), "-1"},
        {Value(), Value(), "0"},
        {Value(), I(0), "-1"},
        {Value(), S(""), "-1"},
        {I(5), Value(), "1"},
        {I(5), S("abc"), "-1"},
        {D(2.5), S("2.5"), "0"},
        {T(), T(), "0"},
        {Value(ptime(boost::posix_time::pos_infin)), T(), "1"},
        {Value(ptime(boost::posix_time::neg_infin)), T(), "-1"},
        {T(), I(5), "!Cannot compare value of type time to value of type int"},
        {I(5), T(), "1"},
        {B("ab"), B("ab"), "0"},
        {B(""), B(""), "0"},
        {B("ab"), B("ac"), "-1"},
        {B("ac"), B("ab"), "-1"},
        {S("x"), B("ab"), "!Cannot compare value of type string to value of type binary"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_EQ(Cmp(cases[i].l, cases[i].r), cases[i].expected) << "case " << i;
}

TEST(ExprEval, ValueToBoolAndTypeNames)
{
    EXPECT_FALSE(ValueToBool(Value()));
    EXPECT_FALSE(ValueToBool(I(0)));
    EXPECT_TRUE(ValueToBool(I(7)));
    EXPECT_TRUE(ValueToBool(D(0.0)));
    EXPECT_TRUE(ValueToBool(U(0)));
    EXPECT_TRUE(ValueToBool(S("")));
    EXPECT_TRUE(ValueToBool(T()));
    const char* names[] = {"Empty", "double", "int", "uint", "string", "time", "binary", ""};
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(ExprTypeName(i), names[i]);
}
