// Compiled filter expressions: node classes, the variable context and the
// comparison rules of the language.
#pragma once

#include "common/core/Value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Supplies the values of an expression's variables.
class ExecContext
{
public:
    virtual Value GetVariable(const std::string& name, bool& found) const = 0;
    virtual Value GetIndexedVariable(int index, bool& found) const = 0;

protected:
    ~ExecContext() = default;
};

class ExprVar;

class ExprNode
{
public:
    using Ptr = std::shared_ptr<ExprNode>;

    virtual ~ExprNode() = default;
    virtual Value Evaluate(const ExecContext* ctx) const = 0;
    virtual bool IsStringLiteral() const { return false; }
    // Appends the named variables of the tree, in the order they are written.
    virtual void CollectVariables(std::vector<const ExprVar*>&) const {}
};

// A constant operand.
template <typename T>
class ExprLiteral : public ExprNode
{
public:
    explicit ExprLiteral(T v) : _value(std::move(v)) {}
    Value Evaluate(const ExecContext*) const override { return Value(_value); }
    bool IsStringLiteral() const override { return std::is_same<T, std::string>::value; }
    T _value;
};

using ExprIntNum = ExprLiteral<int64_t>;
using ExprUintNum = ExprLiteral<uint64_t>;
using ExprRealNum = ExprLiteral<double>;
using ExprStr = ExprLiteral<std::string>;

// A variable by name. Whether the entries a filter was evaluated over had
// the field is noted beside the node (see ExprFields), whatever evaluation
// read: any number of threads may note at once, each flag set once with a
// relaxed store.
class ExprVar : public ExprNode
{
public:
    explicit ExprVar(std::string name) : _name(std::move(name)), _presence(new Presence) {}
    Value Evaluate(const ExecContext* ctx) const override;
    void CollectVariables(std::vector<const ExprVar*>& out) const override { out.push_back(this); }
    // Notes whether the context has the variable, until one has had it.
    void NotePresence(const ExecContext& ctx) const
    {
        if (_presence->found.load(std::memory_order_relaxed))
            return;
        bool found = false;
        ctx.GetVariable(_name, found);
        std::atomic<bool>& note = found ? _presence->found : _presence->missed;
        if (!note.load(std::memory_order_relaxed))
            note.store(true, std::memory_order_relaxed);
    }
    // Some noted context had the variable / had it not.
    bool WasFound() const { return _presence->found.load(std::memory_order_relaxed); }
    bool WasMissed() const { return _presence->missed.load(std::memory_order_relaxed); }
    std::string _name;

private:
    struct Presence
    {
        std::atomic<bool> found{false};
        std::atomic<bool> missed{false};
    };
    const std::unique_ptr<Presence> _presence;
};

class ExprIndexedVar : public ExprNode
{
public:
    explicit ExprIndexedVar(int index) : _index(index) {}
    Value Evaluate(const ExecContext* ctx) const override;
    int _index;
};

class ExprUnaryOper : public ExprNode
{
public:
    explicit ExprUnaryOper(Ptr operand) : _operand(std::move(operand)) {}
    void CollectVariables(std::vector<const ExprVar*>& out) const override { _operand->CollectVariables(out); }
    Ptr _operand;
};

#define TW_EXPR_UNARY(Name)                                         \
    class Name : public ExprUnaryOper                               \
    {                                                               \
    public:                                                         \
        using ExprUnaryOper::ExprUnaryOper;                         \
        Value Evaluate(const ExecContext* ctx) const override;      \
    };
TW_EXPR_UNARY(ExprBitNot)
TW_EXPR_UNARY(ExprLogNot)
TW_EXPR_UNARY(ExprUnaryMinus)
#undef TW_EXPR_UNARY

// A binary operator applied left to right over two or more operands: "a or b
// or c" is one node with three operands, so a long chain adds no depth.
class ExprBinOper : public ExprNode
{
public:
    ExprBinOper(Ptr left, Ptr right) : _operands{std::move(left), std::move(right)} {}
    explicit ExprBinOper(std::vector<Ptr> operands) : _operands(std::move(operands)) {}
    void CollectVariables(std::vector<const ExprVar*>& out) const override
    {
        for (const Ptr& operand : _operands)
            operand->CollectVariables(out);
    }
    std::vector<Ptr> _operands;
};

#define TW_EXPR_BINARY(Name)                                        \
    class Name : public ExprBinOper                                 \
    {                                                               \
    public:                                                         \
        using ExprBinOper::ExprBinOper;                             \
        Value Evaluate(const ExecContext* ctx) const override;      \
    };
TW_EXPR_BINARY(ExprLogAnd)
TW_EXPR_BINARY(ExprLogOr)
TW_EXPR_BINARY(ExprBitAnd)
TW_EXPR_BINARY(ExprBitOr)
TW_EXPR_BINARY(ExprBitXor)
TW_EXPR_BINARY(ExprLT)
TW_EXPR_BINARY(ExprGT)
TW_EXPR_BINARY(ExprLE)
TW_EXPR_BINARY(ExprGE)
TW_EXPR_BINARY(ExprEQ)
TW_EXPR_BINARY(ExprNEQ)
#undef TW_EXPR_BINARY

// The language's own type names: "Empty", "double", "int", "uint", "string", "time", "binary".
std::string ExprTypeName(unsigned type);
bool ValueToBool(const Value& v);
// -1, 0 or 1; may throw ExprException or Value::BadConversion.
int CompareValues(const Value& left, const Value& right);
bool ValuesEqual(const Value& left, const Value& right);
int CompareStrings(const std::string& a, const std::string& b);
int64_t EvaluateAsInteger(const ExprNode& node, const ExecContext* ctx);
bool EvaluateAsBoolean(const ExprNode& node, const ExecContext* ctx);
// The named variables of filter trees (null trees are skipped), one node
// per name: notes for each context evaluated which of them it has, so that
// a field short-circuiting or a failed read kept evaluation from reading
// still counts as present. Costs one relaxed load per name once an entry
// has had it.
class ExprFields
{
public:
    explicit ExprFields(const std::vector<const ExprNode*>& trees);
    void Note(const ExecContext& ctx) const
    {
        for (const ExprVar* variable : _variables)
            variable->NotePresence(ctx);
    }

private:
    std::vector<const ExprVar*> _variables;
};
// The names of the trees' variables that some noted context lacked and none
// had, each once, in the order they are written (null trees are skipped).
std::vector<std::string> VariablesNeverFound(const std::vector<const ExprNode*>& trees);
