// Compiled filter expressions: node classes, the variable context and the
// comparison rules of the language.
#pragma once

#include "common/core/Value.h"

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

class ExprNode
{
public:
    using Ptr = std::shared_ptr<ExprNode>;

    virtual ~ExprNode() = default;
    virtual Value Evaluate(const ExecContext* ctx) const = 0;
    virtual bool IsStringLiteral() const { return false; }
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

class ExprVar : public ExprNode
{
public:
    explicit ExprVar(std::string name) : _name(std::move(name)) {}
    Value Evaluate(const ExecContext* ctx) const override;
    std::string _name;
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
