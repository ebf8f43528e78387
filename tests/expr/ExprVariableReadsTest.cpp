// Which named variables no entry had: presence is noted from each entry put
// through the filters, whatever evaluation read (short-circuiting and failed
// reads hide nothing), a name found anywhere is not named, each name once.
#include "common/expr/ExprParser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ExprVariableReadsTestFile
{

namespace
{
using Entry = std::map<std::string, Value>;

class EntryContext : public ExecContext
{
public:
    explicit EntryContext(const Entry& entry) : _entry(entry) {}
    Value GetVariable(const std::string& name, bool& found) const override
    {
        auto it = _entry.find(name);
        found = it != _entry.end();
        return found ? it->second : Value();
    }
    Value GetIndexedVariable(int, bool& found) const override
    {
        found = false;
        return Value();
    }

private:
    const Entry& _entry;
};

ExprNode::Ptr Compile(const wchar_t* text)
{
    if (text == nullptr)
        return nullptr;
    ExprParser parser(2);
    std::wistringstream in(text);
    return parser.Parse(&in);
}

// Puts each entry through the trees as a section's filters do: notes which
// of their fields it has, then evaluates them (a failed evaluation is an
// entry left out).
void EvaluateOver(const std::vector<const ExprNode*>& trees, const std::vector<Entry>& entries)
{
    const ExprFields fields(trees);
    for (const Entry& entry : entries) {
        EntryContext ctx(entry);
        fields.Note(ctx);
        for (const ExprNode* tree : trees) {
            try {
                if (tree)
                    tree->Evaluate(&ctx);
            } catch (const std::exception&) {
            }
        }
    }
}

void EvaluateOver(const ExprNode::Ptr& tree, const std::vector<Entry>& entries)
{
    EvaluateOver(std::vector<const ExprNode*>{tree.get()}, entries);
}

const Entry kInfo = {{"level", Value(std::string("INFO"))}, {"status", Value(int64_t(200))}};
const Entry kWarn = {{"level", Value(std::string("WARN"))}, {"status", Value(int64_t(50))}};
const Entry kWarnWithMsg = {{"status", Value(int64_t(50))}, {"msg", Value(std::string("x"))}};
const Entry kBare = {{"msg", Value(std::string("x"))}};
} // namespace

TEST(ExprVariableReads, NamesOnlyFieldsNoEntryHad)
{
    struct Case
    {
        const char* name;
        const wchar_t* expr;
        std::vector<Entry> entries;
        std::vector<std::string> neverFound;
    };
    const Case cases[] = {
        {"a misspelt field", L"levle == \"INFO\"", {kInfo, kWarn}, {"levle"}},
        {"a field some entries have", L"level == \"INFO\"", {kBare, kInfo, kBare}, {}},
        {"a field no entry has, among entries that have others", L"level == \"INFO\"", {kBare, kBare}, {"level"}},
        {"no entry read", L"levle == \"INFO\"", {}, {}},
        {"names are folded as the filter uses them", L"LevLE == 1", {kInfo}, {"levle"}},
        {"each name once", L"status > 100 and levle == 1 or status <= 100 and levle == 2", {kInfo, kWarn},
         {"levle"}},
        {"missed in one place, found in another", L"status > 100 and msg == \"a\" or status <= 100 and msg == \"x\"",
         {kInfo, kWarnWithMsg}, {}},
        // Short-circuiting: a field evaluation never reached counts by the entries alone.
        {"or stops at a true operand: present", L"status == 200 or level == \"x\"",
         {kInfo, kWarnWithMsg}, {}},
        {"or stops at a true operand: absent", L"1 or levle == 1", {kInfo}, {"levle"}},
        {"the entry with the field stops at the first operand", L"a == 1 or b == 2",
         {{{"a", Value(int64_t(1))}, {"b", Value(int64_t(2))}}, {{"a", Value(int64_t(3))}}}, {}},
        {"and stops at a false operand: present", L"level == \"DEBUG\" and component == \"x\"",
         {{{"level", Value(std::string("INFO"))}, {"component", Value(std::string("x"))}}}, {}},
        {"and stops at a false operand: absent", L"status > 1000 and levle == 1", {kInfo, kWarn}, {"levle"}},
        {"reached on some entries", L"status > 100 and levle == 1", {kWarn, kInfo}, {"levle"}},
        // A failed read ends the evaluation: the fields after it count all the same.
        {"a failure hides nothing", L"levle == 1 or sevrity == 2 or status == 1", {kInfo}, {"levle", "sevrity"}},
        {"a failure before a present field", L"levle == 1 or level == \"x\"", {kInfo}, {"levle"}},
        {"names keep their written order", L"levle == sevrity", {kInfo}, {"levle", "sevrity"}},
        {"two fields read, both missing", L"status > 100 and levle or sevrity", {kInfo, kWarn},
         {"levle", "sevrity"}},
        {"under unary and bit operators", L"(status < 100 and not levle) or (status > 100 and ~status | -sevrity)",
         {kWarn, kInfo}, {"levle", "sevrity"}},
        {"constants only", L"1 == 1", {kInfo}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExprNode::Ptr tree = Compile(c.expr);
        EvaluateOver(tree, c.entries);
        EXPECT_EQ(VariablesNeverFound({tree.get()}), c.neverFound);
    }
}

// A white list and a black list are named together: a name found by either
// is not named, names keep the order of the lists, null lists are skipped.
TEST(ExprVariableReads, SeveralTreesTogether)
{
    struct Case
    {
        const char* name;
        const wchar_t* white;
        const wchar_t* black;
        std::vector<std::string> neverFound;
    };
    const Case cases[] = {
        {"both missing", L"levle == 1", L"sevrity == 1", {"levle", "sevrity"}},
        // The white list reads x only on the entry without it, the black list only on the one with it.
        {"found by the other list", L"has == 0 and x == 1", L"has == 1 and x == 1", {}},
        {"no white list", nullptr, L"sevrity == 1", {"sevrity"}},
        {"no list at all", nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExprNode::Ptr white = Compile(c.white);
        ExprNode::Ptr black = Compile(c.black);
        const std::vector<Entry> entries = {{{"has", Value(int64_t(0))}},
                                            {{"has", Value(int64_t(1))}, {"x", Value(int64_t(1))}}};
        EvaluateOver(std::vector<const ExprNode*>{white.get(), black.get()}, entries);
        EXPECT_EQ(VariablesNeverFound({white.get(), black.get()}), c.neverFound);
    }
}

// One compiled tree evaluated by several threads at once: what any thread
// found counts, and a field no thread's entries had is still named.
TEST(ExprVariableReads, ReadsFromSeveralThreadsMeet)
{
    ExprNode::Ptr tree = Compile(L"level == \"INFO\" or levle == 1");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Only the last thread sees an entry with the field.
        threads.emplace_back([&tree, t] {
            std::vector<Entry> entries(1000, kBare);
            if (t == 3)
                entries.push_back(kInfo);
            EvaluateOver(tree, entries);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(VariablesNeverFound({tree.get()}), std::vector<std::string>{"levle"});
}
} // namespace ExprVariableReadsTestFile
