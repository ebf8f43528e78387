// Filter expressions: a white list of n alternatives "status == 0 or ... or
// status == n-1", compiled, and evaluated for a status that matches none
// (every alternative is tried). Both should grow linearly with n; noting the
// filter's fields per entry adds a constant.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "common/expr/ExprParser.h"

namespace
{
std::wstring Alternatives(int n)
{
    std::wstring text = L"status == 0";
    for (int i = 1; i < n; ++i)
        text += L" or status == " + std::to_wstring(i);
    return text;
}

class StatusContext : public ExecContext
{
public:
    Value GetVariable(const std::string& name, bool& found) const override
    {
        found = name == "status";
        return Value(static_cast<int64_t>(-1));
    }
    Value GetIndexedVariable(int, bool& found) const override
    {
        found = false;
        return Value();
    }
};

void BM_CompileAlternatives(benchmark::State& state)
{
    const std::wstring text = Alternatives(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ExprParser parser(2);
        std::wistringstream in(text);
        benchmark::DoNotOptimize(parser.Parse(&in));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CompileAlternatives)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oN);

void BM_EvaluateAlternatives(benchmark::State& state)
{
    ExprParser parser(2);
    std::wistringstream in(Alternatives(static_cast<int>(state.range(0))));
    const ExprNode::Ptr root = parser.Parse(&in);
    const StatusContext context;
    for (auto _ : state)
        benchmark::DoNotOptimize(root->Evaluate(&context));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EvaluateAlternatives)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oN);

// What a section does per entry: note which of the filter's fields the entry
// has, then evaluate. Once a field was found, noting it is one relaxed load.
void BM_NoteFieldsAndEvaluate(benchmark::State& state)
{
    ExprParser parser(2);
    std::wistringstream in(Alternatives(static_cast<int>(state.range(0))));
    const ExprNode::Ptr root = parser.Parse(&in);
    const ExprFields fields({root.get()});
    const StatusContext context;
    for (auto _ : state) {
        fields.Note(context);
        benchmark::DoNotOptimize(root->Evaluate(&context));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NoteFieldsAndEvaluate)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oN);
} // namespace

BENCHMARK_MAIN();
