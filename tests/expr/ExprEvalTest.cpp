/*
 * Tests evaluation of parsed expressions and the value comparison helpers against variables held
 * in memory. MapContext serves named and indexed variables from two maps and records every named
 * lookup in order, so tests can check which operands were read and in which order. Eval parses
 * text with an ExprParser built with option 2, evaluates it against the context, and flattens the
 * result or any thrown exception into one string. Cmp does the same for CompareValues.
 * Table-driven tests compare these strings with expected texts for every type pairing, for
 * short-circuiting, for conversion errors and for a null context.
 */
#include "common/expr/ExprException.h"
#include "common/expr/ExprParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace ExprEvalTestFile
{

namespace
{
using boost::posix_time::ptime;

// Variable source for the tests: names go to vars and indexes to indexed. A missing key reports
// found as false and returns an empty Value.
class MapContext : public ExecContext
{
public:
    std::map<std::string, Value> vars;
    std::map<int, Value> indexed;
    // Mutable so the const GetVariable can append to it. It keeps growing across evaluations until
    // a test clears it, as the short-circuit test does between expressions.
    mutable std::vector<std::string> lookups;

    Value GetVariable(const std::string& name, bool& found) const override
    {
        // Recorded before the search, so names that turn out to be undefined are listed too.
        lookups.push_back(name);
        auto it = vars.find(name);
        found = it != vars.end();
        return found ? it->second : Value();
    }
    // Indexed lookups are not recorded in lookups.
    Value GetIndexedVariable(int index, bool& found) const override
    {
        auto it = indexed.find(index);
        found = it != indexed.end();
        return found ? it->second : Value();
    }
};

// Builders for one Value of each type. The fixed-width parameter types pick the signed, unsigned,
// double, string, time or binary constructor.
Value I(int64_t v) { return Value(v); }
Value U(uint64_t v) { return Value(v); }
Value D(double v) { return Value(v); }
Value S(const char* v) { return Value(std::string(v)); }
// Always the same midnight date, so two T() values compare equal.
Value T() { return Value(ptime(boost::gregorian::date(2024, 5, 6))); }
// Copies the characters without the terminating zero, so B("") is an empty binary value.
Value B(const char* v) { return Value(std::vector<char>(v, v + strlen(v))); }

// The result as "type:text", or "!" and the error text.
std::string Eval(const std::wstring& text, const MapContext* ctx)
{
    // With option 2, names are folded to lower case before lookup, so 'Status' and 'STATUS' both
    // find the variable 'status'.
    ExprParser parser(2);
    std::wistringstream in(text);
    try {
        // Parse errors and evaluation errors both reach the catch below. A true comparison comes
        // back as "int:1".
        Value v = parser.Parse(&in)->Evaluate(ctx);
        return ExprTypeName(v.GetType()) + ":" + ValueToUtf8String(v);
    } catch (const std::exception& e) {
        return std::string("!") + e.what();
    }
}

std::string Cmp(const Value& l, const Value& r)
{
    try {
        // The sign is compared as text, so the tables expect exactly -1, 0 or 1.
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
    // Strings that read as numbers act as numbers: "200" equals 200, and "200" & 255 gives 200.
    // For the bit operators, 12 | 10 = 14, 12 ^ 10 = 6 and ~0 = -1. Negating the smallest int64
    // gives the same value back. 'and' and 'or' stop before reading x when the left side decides
    // the result. A comparison reports b as undefined rather than a, because its right operand is
    // read first.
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
    // A fresh context per case, so variables from one case never leak into the next.
    for (const auto& c : cases) {
        MapContext ctx;
        ctx.vars = c.vars;
        // Each wide character is narrowed to a char for the failure label, which is enough for
        // these ASCII expressions.
        EXPECT_EQ(Eval(c.expr, &ctx), c.expected) << std::string(c.expr, c.expr + wcslen(c.expr));
    }
}

TEST(ExprEval, ShortCircuitAndRightOperandFirst)
{
    MapContext ctx;
    ctx.vars = {{"a", I(1)}, {"b", I(2)}, {"c", I(0)}};
    // c is 0, so 'and' stops after it and a is never looked up.
    EXPECT_EQ(Eval(L"c and a", &ctx), "int:0");
    EXPECT_EQ(ctx.lookups, (std::vector<std::string>{"c"}));
    ctx.lookups.clear();
    EXPECT_EQ(Eval(L"a or c", &ctx), "int:1");
    EXPECT_EQ(ctx.lookups, (std::vector<std::string>{"a"}));
    ctx.lookups.clear();
    EXPECT_EQ(Eval(L"a < b", &ctx), "int:1");
    // A comparison reads its right operand before its left one.
    EXPECT_EQ(ctx.lookups, (std::vector<std::string>{"b", "a"}));

    // Chains keep the order of the operators they are made of.
    struct Case
    {
        const wchar_t* expr;
        const char* expected;
        std::vector<std::string> lookups;
    };
    // 'a < b < c' is ((a < b) < c). The outer '<' reads c first, then the inner one reads b and
    // then a, and (1 < 2) < 0 gives 0. An '==' chain also reads its last operand first. 'or',
    // 'and' and the bit operators read left to right: 2 ^ 2 ^ 1 = 1 and 2 & 2 & 1 = 0. An
    // undefined name stops evaluation at the first lookup.
    const Case cases[] = {
        {L"c or c or a or b", "int:1", {"c", "c", "a"}},
        {L"a and b and c and a", "int:0", {"a", "b", "c"}},
        {L"a < b < c", "int:0", {"c", "b", "a"}},
        {L"c < a < b", "int:1", {"b", "a", "c"}},
        {L"c == c == a", "int:1", {"a", "c", "c"}},
        {L"b | a | c", "int:3", {"b", "a", "c"}},
        {L"b ^ b ^ a", "int:1", {"b", "b", "a"}},
        {L"b & b & a", "int:0", {"b", "b", "a"}},
        {L"x or y or a", "!undefined identifier x", {"x"}},
        {L"a < b < x", "!undefined identifier x", {"x"}},
    };
    for (const Case& c : cases) {
        // The context is shared by all cases, so the recorded lookups are reset before each one.
        ctx.lookups.clear();
        EXPECT_EQ(Eval(c.expr, &ctx), c.expected) << std::string(c.expr, c.expr + wcslen(c.expr));
        EXPECT_EQ(ctx.lookups, c.lookups) << std::string(c.expr, c.expr + wcslen(c.expr));
    }
}

TEST(ExprEval, NullContextAndIndexedVariables)
{
    // A null context makes every name undefined, and this is reported as an evaluation error.
    EXPECT_EQ(Eval(L"x", nullptr), "!undefined identifier x");
    // Built directly, without a parser, to reach the indexed-variable error path with a negative
    // index.
    ExprIndexedVar v(-2);
    try {
        v.Evaluate(nullptr);
        // Reached only if Evaluate returned normally.
        FAIL();
    } catch (const ExprException& e) {
        EXPECT_STREQ(e.what(), "undefined variable index -2");
    }
    MapContext ctx;
    ctx.indexed[3] = I(9);
    // Index 3 is present in indexed, so its value 9 comes back.
    EXPECT_EQ(ExprIndexedVar(3).Evaluate(&ctx).ToInt64(), 9);
}

TEST(ExprEval, CompareValuesTable)
{
    struct Case
    {
        Value l, r;
        const char* expected;
    };
    // Strings that both read as numbers compare as numbers ("10" > "9"); otherwise they compare by
    // text ("10" before "abc", "ab" before "abc"). int and uint compare by value across the sign,
    // so -1 < uint 0 and int64 max < 2^63. Empty is below everything except another Empty, even
    // below an empty string. A time on the left compares only with times, but int 5 against a time
    // gives 1 through text.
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
    // Indexed rather than range-based, so a failure names its case number.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_EQ(Cmp(cases[i].l, cases[i].r), cases[i].expected) << "case " << i;
}

TEST(ExprEval, ValueToBoolAndTypeNames)
{
    EXPECT_FALSE(ValueToBool(Value()));
    EXPECT_FALSE(ValueToBool(I(0)));
    EXPECT_TRUE(ValueToBool(I(7)));
    // Among these values, only Empty and int 0 are false: double 0.0, uint 0 and an empty string
    // all count as true.
    EXPECT_TRUE(ValueToBool(D(0.0)));
    EXPECT_TRUE(ValueToBool(U(0)));
    EXPECT_TRUE(ValueToBool(S("")));
    EXPECT_TRUE(ValueToBool(T()));
    // Type codes 0 to 6 name the seven types in this order. Code 7 lies past them and yields an
    // empty name.
    const char* names[] = {"Empty", "double", "int", "uint", "string", "time", "binary", ""};
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(ExprTypeName(i), names[i]);
}

// Every (left, right) pair of the seven types, one value each: Empty, double
// 2.5, int 5, uint 7, string "abc", time 2024-05-06 (text
// "2024-05-06T00:00:00Z"), binary "ab". Each row gives CompareValues, "==" and
// "<"; the other comparisons follow from the comparison's sign.
TEST(ExprEval, ComparisonsOverEveryPairOfTypes)
{
    struct Case
    {
        char l, r;       // type letters: E D I U S T B
        const char* cmp; // CompareValues, or "!" and the error
        const char* eq;  // "l == r"
        const char* lt;  // "l < r"
    };
    // One sample value per type letter. The same values serve as both the left and the right
    // operand.
    const std::map<char, Value> values = {{'E', Value()}, {'D', D(2.5)}, {'I', I(5)}, {'U', U(7)},
                                          {'S', S("abc")}, {'T', T()}, {'B', B("ab")}};
    // Type names as they appear inside the comparison error texts.
    const std::map<char, std::string> names = {{'E', "Empty"}, {'D', "double"}, {'I', "int"}, {'U', "uint"},
                                               {'S', "string"}, {'T', "time"}, {'B', "binary"}};
    // Builds the ExprException text for a pair of types that cannot be compared.
    auto cannot = [&](char l, char r) {
        return "!Cannot compare value of type " + names.at(l) + " to value of type " + names.at(r);
    };
    // Keyed by the type of the right value. There is no 'B' entry because binary against binary
    // compares without error.
    const std::map<char, std::string> binaryRefusals = {
        {'E', "!Can't convert empty value to binary"},  {'D', "!Can't convert double value to binary"},
        {'I', "!Can't convert int64 value to binary"},  {'U', "!Can't convert uint64 value to binary"},
        {'S', "!Can't convert string value to binary"}, {'T', "!Can't convert time value to binary"}};
    const char* const kCannot = "cannot";   // ExprException naming both types
    const char* const kRefused = "refused"; // Value::BadConversion of the right value
    // 49 rows, one per (left, right) pair of the seven types. The placeholders kCannot and
    // kRefused are expanded per row into the full error text.
    const Case cases[] = {
        // an empty left value is less than anything but another empty value
        {'E', 'E', "0", "int:1", "int:0"},
        {'E', 'D', "-1", "int:0", "int:1"},
        {'E', 'I', "-1", "int:0", "int:1"},
        {'E', 'U', "-1", "int:0", "int:1"},
        {'E', 'S', "-1", "int:0", "int:1"},
        {'E', 'T', "-1", "int:0", "int:1"},
        {'E', 'B', "-1", "int:0", "int:1"},
        // double: as numbers when both read as numbers, else by text
        {'D', 'E', "1", "int:0", "int:0"},  // "2.5" after ""
        {'D', 'D', "0", "int:1", "int:0"},
        {'D', 'I', "-1", "int:0", "int:1"}, // 2.5 < 5
        {'D', 'U', "-1", "int:0", "int:1"}, // 2.5 < 7
        {'D', 'S', "-1", "int:0", "int:1"}, // "2.5" before "abc"
        {'D', 'T', "-1", "int:0", "int:1"}, // "2.5" before "2024-..."
        {'D', 'B', kCannot, "int:0", kCannot},
        // int
        {'I', 'E', "1", "int:0", "int:0"},  // "5" after ""
        {'I', 'D', "1", "int:0", "int:0"},
        {'I', 'I', "0", "int:1", "int:0"},
        {'I', 'U', "-1", "int:0", "int:1"},
        {'I', 'S', "-1", "int:0", "int:1"}, // "5" before "abc"
        {'I', 'T', "1", "int:0", "int:0"},  // "5" after "2024-..."
        {'I', 'B', kCannot, "int:0", kCannot},
        // uint
        {'U', 'E', "1", "int:0", "int:0"},
        {'U', 'D', "1", "int:0", "int:0"},
        {'U', 'I', "1", "int:0", "int:0"},
        {'U', 'U', "0", "int:1", "int:0"},
        {'U', 'S', "-1", "int:0", "int:1"}, // "7" before "abc"
        {'U', 'T', "1", "int:0", "int:0"},  // "7" after "2024-..."
        {'U', 'B', kCannot, "int:0", kCannot},
        // a string that is no number compares by text with everything
        {'S', 'E', "1", "int:0", "int:0"},
        {'S', 'D', "1", "int:0", "int:0"},
        {'S', 'I', "1", "int:0", "int:0"},
        {'S', 'U', "1", "int:0", "int:0"},
        {'S', 'S', "0", "int:1", "int:0"},
        {'S', 'T', "1", "int:0", "int:0"},
        {'S', 'B', kCannot, "int:0", kCannot},
        // a time compares with times only
        {'T', 'E', kCannot, "int:0", kCannot},
        {'T', 'D', kCannot, "int:0", kCannot},
        {'T', 'I', kCannot, "int:0", kCannot},
        {'T', 'U', kCannot, "int:0", kCannot},
        {'T', 'S', kCannot, "int:0", kCannot},
        {'T', 'T', "0", "int:1", "int:0"},
        {'T', 'B', kCannot, "int:0", kCannot},
        // a binary left value converts the right one, and even "==" lets that fail
        {'B', 'E', kRefused, kRefused, kRefused},
        {'B', 'D', kRefused, kRefused, kRefused},
        {'B', 'I', kRefused, kRefused, kRefused},
        {'B', 'U', kRefused, kRefused, kRefused},
        {'B', 'S', kRefused, kRefused, kRefused},
        {'B', 'T', kRefused, kRefused, kRefused},
        {'B', 'B', "0", "int:1", "int:0"},
    };
    // Together with the set of pairs checked at the end, this makes the table list each of the 49
    // pairs exactly once.
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), 49u);
    std::set<std::pair<char, char>> pairs;
    for (const Case& c : cases) {
        pairs.emplace(c.l, c.r);
        // Turns the placeholders into the message for this row's types. Any other text is returned
        // unchanged.
        auto expand = [&](const char* e) -> std::string {
            if (std::string(e) == kCannot)
                return cannot(c.l, c.r);
            if (std::string(e) == kRefused)
                return binaryRefusals.at(c.r);
            return e;
        };
        const std::string name = std::string(1, c.l) + " " + c.r;
        MapContext ctx;
        // The expression texts always use the names l and r, so only the values change between
        // rows.
        ctx.vars = {{"l", values.at(c.l)}, {"r", values.at(c.r)}};
        const std::string cmp = expand(c.cmp);
        EXPECT_EQ(Cmp(values.at(c.l), values.at(c.r)), cmp) << name;
        EXPECT_EQ(Eval(L"l == r", &ctx), expand(c.eq)) << name;
        EXPECT_EQ(Eval(L"l < r", &ctx), expand(c.lt)) << name;

        // "!=" is the opposite of "=="; ">", "<=" and ">=" follow the sign
        const std::string eq = expand(c.eq);
        // When '==' fails, '!=' fails with the same text. Otherwise it gives the opposite result,
        // for example int:1 becomes int:0.
        EXPECT_EQ(Eval(L"l != r", &ctx), eq[0] == '!' ? eq : (eq == "int:1" ? "int:0" : "int:1")) << name;
        // '>', '<=' and '>=' share the CompareValues error when there is one. For example, double
        // against binary gives the "Cannot compare" error for all three, even though '==' gives
        // int:0.
        auto bySign = [&](bool holds) { return cmp[0] == '!' ? cmp : std::string(holds ? "int:1" : "int:0"); };
        // For int 5 against uint 7 the sign is -1, so '>' gives 0, '<=' gives 1 and '>=' gives 0.
        // The 0 used on error is never read, because bySign returns the error first.
        const int sign = cmp[0] == '!' ? 0 : std::stoi(cmp);
        EXPECT_EQ(Eval(L"l > r", &ctx), bySign(sign > 0)) << name;
        EXPECT_EQ(Eval(L"l <= r", &ctx), bySign(sign <= 0)) << name;
        EXPECT_EQ(Eval(L"l >= r", &ctx), bySign(sign >= 0)) << name;
    }
    EXPECT_EQ(pairs.size(), 49u);
}

// The integer, boolean and numeric operators over one value of each type (and
// a string that reads as an integer); the variable stands left and right.
TEST(ExprEval, IntegerAndLogicalOperatorsOverEveryType)
{
    struct Case
    {
        const char* name;
        Value v;
        const char* bitNot;   // "~v"
        const char* minus;    // "-v"
        const char* logNot;   // "not v"
        const char* bitAnd;   // "v & 6"
        const char* bitOr;    // "6 | v"
        const char* bitXor;   // "v ^ 3"
        const char* logAnd;   // "1 and v"
        const char* logOr;    // "0 or v"
    };
    // For int 5: ~5 = -6, 5 & 6 = 4, 6 | 5 = 7 and 5 ^ 3 = 6. The string "12" acts as an integer
    // for the bit operators (~12 = -13, 12 & 6 = 4, 6 | 12 = 14, 12 ^ 3 = 15), but its negation is
    // a double. uint 7 negates to int -7, yet it is refused by every integer and boolean operator.
    const Case cases[] = {
        {"Empty", Value(), "I", "N", "B", "I", "I", "I", "B", "B"},
        {"double", D(2.5), "I", "double:-2.5", "B", "I", "I", "I", "B", "B"},
        {"int", I(5), "int:-6", "int:-5", "int:0", "int:4", "int:7", "int:6", "int:1", "int:1"},
        {"uint", U(7), "I", "int:-7", "B", "I", "I", "I", "B", "B"},
        {"string", S("abc"), "I", "N", "B", "I", "I", "I", "B", "B"},
        {"string", S("12"), "int:-13", "double:-12", "int:0", "int:4", "int:14", "int:15", "int:1", "int:1"},
        {"time", T(), "I", "N", "B", "I", "I", "I", "B", "B"},
        {"binary", B("ab"), "I", "N", "B", "I", "I", "I", "B", "B"},
    };
    for (const Case& c : cases) {
        // I, B and N stand for the conversion errors naming the value's type
        auto expand = [&](const char* e) -> std::string {
            const std::string s = e;
            if (s == "I")
                return "!Cannot convert a value of type '" + std::string(c.name) + "' to an integer number";
            if (s == "B")
                return "!Cannot convert a value of type '" + std::string(c.name) + "' to a boolean value";
            if (s == "N")
                return "!Cannot convert a value of type '" + std::string(c.name) + "' to a numeric";
            return s;
        };
        MapContext ctx;
        ctx.vars = {{"v", c.v}};
        // The row number is taken from the element's position, because two rows share the name
        // "string".
        const std::string at = std::string(c.name) + " row " + std::to_string(&c - cases);
        EXPECT_EQ(Eval(L"~v", &ctx), expand(c.bitNot)) << at;
        EXPECT_EQ(Eval(L"-v", &ctx), expand(c.minus)) << at;
        EXPECT_EQ(Eval(L"not v", &ctx), expand(c.logNot)) << at;
        EXPECT_EQ(Eval(L"v & 6", &ctx), expand(c.bitAnd)) << at;
        EXPECT_EQ(Eval(L"6 | v", &ctx), expand(c.bitOr)) << at;
        EXPECT_EQ(Eval(L"v ^ 3", &ctx), expand(c.bitXor)) << at;
        EXPECT_EQ(Eval(L"1 and v", &ctx), expand(c.logAnd)) << at;
        EXPECT_EQ(Eval(L"0 or v", &ctx), expand(c.logOr)) << at;
    }
}
} // namespace ExprEvalTestFile
