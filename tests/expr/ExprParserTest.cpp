/*
 * Tests how ExprParser turns text into a node tree. Print walks the tree by trying a dynamic_cast
 * for each node kind and writes it fully parenthesised, so precedence, chaining and folded
 * constants all show in one string. Compile returns that string or "!" with the parse error. Tests
 * cover precedence, error texts, constants and indexed variables, name folding, the kMaxDepth
 * nesting limit, and long chains of one operator, which stay one node with many operands. Two
 * small contexts, one answering 1 for every name and one serving a single status value, let deep
 * and long trees be evaluated too.
 */
#include "common/expr/ExprException.h"
#include "common/expr/ExprParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <vector>

namespace ExprParserTestFile
{

namespace
{
// Prints a tree fully parenthesised, e.g. "(a & (b == c))".
std::string Print(const ExprNode* n)
{
    if (auto* v = dynamic_cast<const ExprVar*>(n))
        return v->_name;
    if (auto* v = dynamic_cast<const ExprIndexedVar*>(n))
        return "$" + std::to_string(v->_index);
    if (auto* v = dynamic_cast<const ExprIntNum*>(n))
        return "i" + std::to_string(v->_value);
    if (auto* v = dynamic_cast<const ExprUintNum*>(n))
        return "u" + std::to_string(v->_value);
    if (auto* v = dynamic_cast<const ExprRealNum*>(n)) {
        std::ostringstream s;
        s << "r" << v->_value;
        return s.str();
    }
    if (auto* v = dynamic_cast<const ExprStr*>(n))
        return "\"" + v->_value + "\"";
    if (auto* u = dynamic_cast<const ExprUnaryOper*>(n)) {
        // Any unary node that is neither a complement nor a 'not' prints as a minus.
        const char* op = dynamic_cast<const ExprBitNot*>(n) ? "~" : dynamic_cast<const ExprLogNot*>(n) ? "not " : "-";
        return std::string("(") + op + Print(u->_operand.get()) + ")";
    }
    // Binary operators hold a list of operands, so a chain such as a or b or c prints as one
    // group. Any comparison kind not tested first falls through to "!=".
    if (auto* b = dynamic_cast<const ExprBinOper*>(n)) {
        const char* op = dynamic_cast<const ExprLogOr*>(n)    ? "or"
                         : dynamic_cast<const ExprLogAnd*>(n) ? "and"
                         : dynamic_cast<const ExprBitOr*>(n)  ? "|"
                         : dynamic_cast<const ExprBitXor*>(n) ? "^"
                         : dynamic_cast<const ExprBitAnd*>(n) ? "&"
                         : dynamic_cast<const ExprLT*>(n)     ? "<"
                         : dynamic_cast<const ExprGT*>(n)     ? ">"
                         : dynamic_cast<const ExprLE*>(n)     ? "<="
                         : dynamic_cast<const ExprGE*>(n)     ? ">="
                         : dynamic_cast<const ExprEQ*>(n)     ? "=="
                                                              : "!=";
        // The first operand is printed without a leading operator, and each further one is
        // preceded by the operator.
        std::string text = "(" + Print(b->_operands.front().get());
        for (size_t i = 1; i < b->_operands.size(); ++i)
            text += std::string(" ") + op + " " + Print(b->_operands[i].get());
        return text + ")";
    }
    // Marks a node kind that none of the casts above recognised.
    return "?";
}

std::string Compile(ExprParser& parser, const std::wstring& text)
{
    std::wistringstream in(text);
    try {
        // The tree returned by Parse stays alive until the end of the full expression, so Print
        // can walk it.
        return Print(parser.Parse(&in).get());
    } catch (const ExprException& e) {
        return std::string("!") + e.what();
    }
}

// The default option 2 folds names to lower case, as the "Status" case below shows.
std::string Compile(const std::wstring& text, unsigned options = 2)
{
    ExprParser parser(options);
    return Compile(parser, text);
}
} // namespace

TEST(ExprParser, PrecedenceAndAssociativity)
{
    struct Case
    {
        const wchar_t* input;
        const char* expected;
    };
    // '&' binds looser than '==', so 'a & b == c' is (a & (b == c)). All comparisons share one
    // level: a repeated operator makes one chained node, while a change of operator nests the left
    // part. A minus directly before a number folds into the constant: '- - 5' becomes 5 and '-(5)'
    // becomes -5. Keywords in another case are names, so 'AND' folds to the name and.
    const Case cases[] = {
        {L"a & b == c", "(a & (b == c))"},
        {L"a == b < c", "((a == b) < c)"},
        {L"a or b and c", "(a or (b and c))"},
        {L"a and b or c and d", "((a and b) or (c and d))"},
        {L"a | b ^ c & d", "(a | (b ^ (c & d)))"},
        {L"not a == b", "((not a) == b)"},
        {L"-a < b", "((-a) < b)"},
        {L"a == b == c", "(a == b == c)"},
        {L"a < b == c == d > e", "(((a < b) == c == d) > e)"},
        {L"a or b or c", "(a or b or c)"},
        {L"a or b and c and d or e", "(a or (b and c and d) or e)"},
        {L"a | b | c ^ d ^ e & f & g", "(a | b | (c ^ d ^ (e & f & g)))"},
        {L"~~a", "(~(~a))"},
        {L"not -~x", "(not (-(~x)))"},
        {L"(a or b) and c", "((a or b) and c)"},
        {L"a >= 1 and b <= 2.5 and c != \"x\"", "((a >= i1) and (b <= r2.5) and (c != \"x\"))"},
        {L"-5", "i-5"},
        {L"-2.5", "r-2.5"},
        {L"- - 5", "i5"},
        {L"-(5)", "i-5"},
        {L"-x", "(-x)"},
        {L"-9223372036854775807", "i-9223372036854775807"},
        {L"Status == 200", "(status == i200)"},
        {L"AND", "and"},
        {L"\"s\" == 1", "(\"s\" == i1)"},
        {L"not \"s\"", "(not \"s\")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Compile(c.input), c.expected) << std::string(c.input, c.input + wcslen(c.input));
}

TEST(ExprParser, CompileErrors)
{
    struct Case
    {
        const wchar_t* input;
        unsigned options;
        const char* expected;
    };
    // String operands of and, or and the bit operators are refused at parse time.
    // -9223372036854775808 fails because the literal is out of range before the minus applies.
    // Options 1 and 3 refuse names they do not know, while option 2 lets them through to
    // evaluation.
    const Case cases[] = {
        {L"", 2, "!primary expression expected"},
        {L"   ", 2, "!primary expression expected"},
        {L"()", 2, "!primary expression expected"},
        {L"a ==", 2, "!primary expression expected"},
        {L"(a", 2, "!) expected"},
        {L"a b", 2, "!End of expression expected instead of b"},
        {L"a )", 2, "!End of expression expected instead of )"},
        {L"a == \"lit\" \"x\"", 2, "!End of expression expected instead of x"},
        {L"\"s\" and 1", 2, "!integer or boolean expression expected"},
        {L"1 or \"s\"", 2, "!integer or boolean expression expected"},
        {L"\"s\" | 1", 2, "!integer or boolean expression expected"},
        {L"a or b or \"s\" or c", 2, "!integer or boolean expression expected"},
        {L"a & b & c & \"s\"", 2, "!integer or boolean expression expected"},
        {L"1 ^ \"s\"", 2, "!integer or boolean expression expected"},
        {L"\"s\" & 1", 2, "!integer or boolean expression expected"},
        {L"-9223372036854775808", 2,
         "!integer constant is out of bounds, max allowed values is 9223372036854775807"},
        {L"Unknown == 1", 1, "!unknown variable Unknown"},
        {L"Unknown == 1", 3, "!unknown variable Unknown"},
        {L"a + 1", 2, "!Invalid character"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Compile(c.input, c.options), c.expected) << std::string(c.input, c.input + wcslen(c.input));
}

TEST(ExprParser, NamesAreKeptAsWrittenWithoutFolding)
{
    // Option 0 keeps the name exactly as written.
    EXPECT_EQ(Compile(L"Status == 200", 0), "(Status == i200)");
}

TEST(ExprParser, ConstantsAndIndexedVariables)
{
    ExprParser parser(2);
    parser.SetConstants({{"Limit", Value(static_cast<int64_t>(10))},
                         {"Ratio", Value(0.5)},
                         {"Big", Value(static_cast<uint64_t>(1) << 63)},
                         {"Name", Value(std::string("bob"))},
                         {"When", Value(boost::posix_time::ptime(boost::gregorian::date(2024, 1, 2)))}});
    parser.SetIndexedVariables({{"First", 0}, {"Second", -3}});
    // Constants are looked up by their folded name and placed into the tree as literals, so LIMIT
    // becomes i10.
    EXPECT_EQ(Compile(parser, L"x < LIMIT"), "(x < i10)");
    EXPECT_EQ(Compile(parser, L"ratio"), "r0.5");
    EXPECT_EQ(Compile(parser, L"big"), "u9223372036854775808");
    EXPECT_EQ(Compile(parser, L"name"), "\"bob\"");
    // '+' is refused by the lexer whatever names surround it, so only the error mark is checked.
    EXPECT_EQ(Compile(parser, L"first + 1").substr(0, 1), "!");
    // Indexed variables become index nodes, printed as $ with the index, negative indexes
    // included.
    EXPECT_EQ(Compile(parser, L"FIRST == second"), "($0 == $-3)");
    // Only number and string constants can become literals. A time, an empty value and a binary
    // value are refused by type code.
    EXPECT_EQ(Compile(parser, L"when"), "!value type 5 is not supported");
    ExprParser unsupported(2);
    unsupported.SetConstants({{"Nothing", Value()}, {"Bytes", Value(std::vector<char>{'a', 'b'})}});
    EXPECT_EQ(Compile(unsupported, L"x == nothing"), "!value type 0 is not supported");
    EXPECT_EQ(Compile(unsupported, L"bytes"), "!value type 6 is not supported");

    ExprParser folding(2);
    try {
        // With folding, two names that differ only in case collide, and the error names the folded
        // form.
        folding.SetConstants({{"LIMIT", Value(static_cast<int64_t>(1))}, {"Limit", Value(static_cast<int64_t>(2))}});
        FAIL() << "duplicate accepted";
    } catch (const ExprException& e) {
        EXPECT_STREQ(e.what(), "duplicated const definition: limit");
    }
    try {
        folding.SetIndexedVariables({{"A", 1}, {"a", 2}});
        FAIL() << "duplicate accepted";
    } catch (const ExprException& e) {
        EXPECT_STREQ(e.what(), "duplicated indexed variable definition: a");
    }
    ExprParser plain(0);
    // Without folding, both names are kept, and 'Limit' finds the second value, 2.
    plain.SetConstants({{"LIMIT", Value(static_cast<int64_t>(1))}, {"Limit", Value(static_cast<int64_t>(2))}});
    EXPECT_EQ(Compile(plain, L"Limit"), "i2");
}

TEST(ExprParser, FoldingDropsMalformedUtf8AndKeepsNonAscii)
{
    ExprParser parser(2);
    // ASCII letters are lowered, and valid multi-byte sequences are kept as they are.
    EXPECT_EQ(parser.FoldName("AbC\xc3\x89x"), "abc\xc3\x89x");
    // Bytes that do not form a valid sequence are dropped, leaving only the lowered ASCII letters.
    EXPECT_EQ(parser.FoldName("A\xff\xc3Z"), "az");
}

// Deep input must end in a compile error, never in a stack overflow.
TEST(ExprParser, DepthLimit)
{
    // The limit is ExprParser::kMaxDepth. Each deep form below must end in this error rather than
    // exhausting the stack.
    const char* tooDeep = "!Expression is too deeply nested (more than 256 levels)";

    // Comparisons that change operator nest: ((a == a) < a) == a ...
    std::wstring alternating = L"a";
    // Each change of operator nests the chain built so far, so 10000 alternations give about 10000
    // levels.
    for (int i = 0; i < 10000; ++i)
        alternating += i % 2 ? L" < a" : L" == a";
    EXPECT_EQ(Compile(alternating), tooDeep);

    std::wstring nested;
    // Each "a or (" opens one more parenthesis level around a new 'or' node.
    for (int i = 0; i < 10000; ++i)
        nested += L"a or (";
    EXPECT_EQ(Compile(nested + L"a" + std::wstring(10000, L')')), tooDeep);

    std::wstring parens = std::wstring(10000, L'(') + L"a" + std::wstring(10000, L')');
    EXPECT_EQ(Compile(parens), tooDeep);

    std::wstring nots;
    for (int i = 0; i < 10000; ++i)
        nots += L"not ";
    EXPECT_EQ(Compile(nots + L"a"), tooDeep);

    std::wstring minus = std::wstring(10000, L'-') + L"5";
    EXPECT_EQ(Compile(minus), tooDeep);

    // Within the limit everything still compiles.
    std::wstring ok = L"a";
    // 200 operands joined by one operator form a single node, well inside the limit.
    for (int i = 0; i < 200; ++i)
        ok += L" or a";
    EXPECT_EQ(Compile(ok).substr(0, 1), "(");
    // Parentheses add depth while parsing but leave no node, so 200 of them print as just a.
    EXPECT_EQ(Compile(std::wstring(200, L'(') + L"a" + std::wstring(200, L')')), "a");
}

// The messages carry no position: the same error later in the text, or deeper
// in it, reads the same.
TEST(ExprParser, ErrorTextsCarryNoPosition)
{
    struct Case
    {
        const wchar_t* early;
        const wchar_t* late;
        const char* expected;
    };
    // Each error appears once in a minimal text and once after valid operators or inside
    // parentheses, and both must give the same message.
    const Case cases[] = {
        {L"+", L"a == 1 and b == 2 or c +", "!Invalid character"},
        {L"!a", L"a == 1 and (b == 2 or !c)", "!= character expected"},
        {L"(a", L"((((a == 1) or b)) and (c", "!) expected"},
        {L"a c", L"a == 1 and (b == 2) c", "!End of expression expected instead of c"},
        {L"==", L"a == 1 and (b == 2 or ==)", "!primary expression expected"},
        {L"\"s\" & 1", L"a == 1 and (b | (\"s\" & 1))", "!integer or boolean expression expected"},
    };
    for (const auto& c : cases) {
        const std::string label(c.late, c.late + wcslen(c.late));
        EXPECT_EQ(Compile(c.early), c.expected) << label;
        EXPECT_EQ(Compile(c.late), c.expected) << label;
    }
}

namespace
{
// Every name is the int 1.
class OnesContext : public ExecContext
{
public:
    // Every name is found and is 1, while indexed lookups always fail.
    Value GetVariable(const std::string&, bool& found) const override
    {
        found = true;
        return Value(static_cast<int64_t>(1));
    }
    Value GetIndexedVariable(int, bool& found) const override
    {
        found = false;
        return Value();
    }
};

std::wstring Repeat(const std::wstring& part, int times)
{
    std::wstring s;
    for (int i = 0; i < times; ++i)
        s += part;
    return s;
}
} // namespace

// Exactly 256 levels of each kind compile, and the tree evaluates and goes
// away; 257 are refused.
TEST(ExprParser, DepthLimitBoundary)
{
    struct Case
    {
        const char* name;
        std::function<std::wstring(int)> make; // the expression with n levels
        const char* value;                      // its value with every name 1
    };
    // n minus signs before 5 fold into the constant, and 256 is even, so the value is 5 again. The
    // same even count leaves a name at 1. The 'operators in parentheses' form uses n - 1
    // parentheses, so together with its 'or' and 'and' levels it reaches n levels.
    const Case cases[] = {
        {"parentheses", [](int n) { return Repeat(L"(", n) + L"a" + Repeat(L")", n); }, "1"},
        {"not", [](int n) { return Repeat(L"not ", n) + L"a"; }, "1"},
        {"complement", [](int n) { return Repeat(L"~", n) + L"a"; }, "1"},
        {"minus of a name", [](int n) { return Repeat(L"-", n) + L"a"; }, "1"},
        {"minus of a number", [](int n) { return Repeat(L"-", n) + L"5"; }, "5"},
        {"operators in parentheses",
         [](int n) { return Repeat(L"a or (", n - 1) + L"a and a" + Repeat(L")", n - 1); },
         "1"},
        {"alternating comparisons",
         [](int n) {
             std::wstring s = L"a";
             for (int i = 0; i < n; ++i)
                 s += i % 2 ? L" < a" : L" == a";
             return s;
         },
         "1"},
    };
    const OnesContext ones;
    for (const Case& c : cases) {
        {
            ExprParser parser(2);
            std::wistringstream in(c.make(ExprParser::kMaxDepth));
            try {
                ExprNode::Ptr root = parser.Parse(&in);
                EXPECT_EQ(ValueToUtf8String(root->Evaluate(&ones)), c.value) << c.name;
            } catch (const ExprException& e) {
                ADD_FAILURE() << c.name << ": " << e.what();
            }
        }
        // One level more than the limit must be refused for every form.
        EXPECT_EQ(Compile(c.make(ExprParser::kMaxDepth + 1)),
                  "!Expression is too deeply nested (more than 256 levels)")
            << c.name;
    }
}

namespace
{
// Finds only the name 'status', whose value is set at construction. This is enough to evaluate a
// long white list.
class StatusContext : public ExecContext
{
public:
    explicit StatusContext(int64_t status) : _status(status) {}
    Value GetVariable(const std::string& name, bool& found) const override
    {
        found = name == "status";
        return Value(_status);
    }
    Value GetIndexedVariable(int, bool& found) const override
    {
        found = false;
        return Value();
    }

private:
    int64_t _status;
};
} // namespace

// Operands chained by one operator make one node however many they are; only
// real nesting counts toward the depth limit.
TEST(ExprParser, LongChainsAreOneLevel)
{
    const int kOperands = 10000;
    struct Case
    {
        const wchar_t* op;
        const char* value; // with every name 1
    };
    // Expected values with every name 1: 10000 ones xor to 0. A '<' chain is evaluated as ((1 < 1)
    // < 1) ..., so its results alternate 0, 1, 0, and the 9999th comparison gives 0. An '==' chain
    // stays 1.
    const Case cases[] = {
        {L" or ", "1"}, {L" and ", "1"}, {L" | ", "1"}, {L" ^ ", "0"}, {L" & ", "1"}, {L" == ", "1"}, {L" < ", "0"},
    };
    const OnesContext ones;
    for (const Case& c : cases) {
        const std::string label(c.op, c.op + wcslen(c.op));
        // Parentheses around the chain count as usual.
        std::wstring text = L"a" + Repeat(std::wstring(c.op) + L"a", kOperands - 1);
        // 255 parentheses around the chain keep the total inside the 256-level limit, while the
        // 10000 operands add only their own node.
        text = Repeat(L"(", 255) + text + Repeat(L")", 255);
        ExprParser parser(2);
        std::wistringstream in(text);
        try {
            ExprNode::Ptr root = parser.Parse(&in);
            // Parentheses leave no node, so the root is the chain itself.
            const auto* list = dynamic_cast<const ExprBinOper*>(root.get());
            ASSERT_NE(list, nullptr) << label;
            EXPECT_EQ(list->_operands.size(), static_cast<size_t>(kOperands)) << label;
            EXPECT_EQ(ValueToUtf8String(root->Evaluate(&ones)), c.value) << label;
        } catch (const ExprException& e) {
            ADD_FAILURE() << label << ": " << e.what();
        }
    }

    // A white list of 10,000 alternatives.
    std::wstring whitelist = L"status == 0";
    for (int i = 1; i < kOperands; ++i)
        whitelist += L" or status == " + std::to_wstring(i);
    ExprParser parser(2);
    std::wistringstream in(whitelist);
    ExprNode::Ptr root;
    try {
        root = parser.Parse(&in);
    } catch (const ExprException& e) {
        FAIL() << e.what();
    }
    // 0, 5000 and 9999 are in the list and give 1; 10000 and -1 are not and give 0.
    const std::pair<int64_t, int64_t> statusValue[] = {{0, 1}, {5000, 1}, {9999, 1}, {10000, 0}, {-1, 0}};
    for (const auto& sv : statusValue) {
        StatusContext ctx(sv.first);
        EXPECT_EQ(root->Evaluate(&ctx).ToInt64(), sv.second) << sv.first;
    }
}
} // namespace ExprParserTestFile
