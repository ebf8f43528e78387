/*
 * Evaluates filter-expression trees to Values: variables come from an ExecContext, and each
 * operator converts its operands to integers, booleans or comparison results as it needs.
 * CompareValues sets the ordering behind all six comparison nodes, and ValuesEqual turns its
 * ExprException into inequality. Logical and/or stop at the first operand that decides the result,
 * while bitwise and comparison nodes evaluate every operand. ExprFields and VariablesNeverFound
 * walk trees through CollectVariables and report each variable name once.
 */
#include "common/expr/ExprNode.h"

#include "common/expr/ExprException.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

namespace
{
std::string TypeNameOf(const Value& v)
{
    return ExprTypeName(static_cast<unsigned>(v.GetType()));
}

bool TryToDouble(const Value& v, double& out)
{
    try {
        out = v.ToDouble();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int Sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int64_t Negate(int64_t v) { return v == std::numeric_limits<int64_t>::min() ? v : -v; }

// Only Int64 content or text parsing as int64 converts; a Double such as 1.0 is refused, and every
// failure becomes ExprException naming the type.
int64_t ConvertToInteger(const ExprNode& node, const ExecContext* ctx, const char* what)
{
    Value v = node.Evaluate(ctx);
    try {
        return v.ToInt64();
    } catch (const std::exception&) {
        throw ExprException("Cannot convert a value of type '" + TypeNameOf(v) + "' to " + what);
    }
}
} // namespace

// Differs from Value::TypeName: "Empty", "int", "uint", and an empty string above 6.
std::string ExprTypeName(unsigned type)
{
    static const char* const names[] = {"Empty", "double", "int", "uint", "string", "time", "binary"};
    return type < 7 ? names[type] : std::string();
}

// Only Empty and Int64 zero are false; a Double 0.0, UInt64 0 or empty string counts as true.
bool ValueToBool(const Value& v)
{
    switch (v.GetType()) {
    case Value::Empty: return false;
    case Value::Int64: return v.ToInt64() != 0;
    default: return true;
    }
}

// Byte-wise order with a shorter prefix first, e.g. "ab" before "abc".
int CompareStrings(const std::string& a, const std::string& b)
{
    size_t n = std::min(a.size(), b.size());
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0)
        return c < 0 ? -1 : 1;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int CompareValues(const Value& l, const Value& r)
{
    const Value::Type lt = l.GetType();
    const Value::Type rt = r.GetType();
    const uint64_t int64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

    // Empty sorts below every other value, and two empties are equal.
    if (lt == Value::Empty)
        return rt == Value::Empty ? 0 : -1;
    if (lt == Value::Int64 && rt == Value::Int64)
        return Sign(l.ToInt64(), r.ToInt64());
    // A UInt64 above INT64_MAX is larger than any Int64, e.g. -1 against 2^63 gives -1.
    if (lt == Value::Int64 && rt == Value::UInt64) {
        if (r.ToUint64() > int64Max)
            return -1;
        return Sign(l.ToInt64(), static_cast<int64_t>(r.ToUint64()));
    }
    if (lt == Value::UInt64 && rt == Value::Int64) {
        if (l.ToUint64() > int64Max)
            return 1;
        return Sign(static_cast<int64_t>(l.ToUint64()), r.ToInt64());
    }
    if (lt == Value::UInt64 && rt == Value::UInt64) {
        uint64_t a = l.ToUint64(), b = r.ToUint64();
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    if (lt == Value::Time) {
        if (rt != Value::Time)
            throw ExprException("Cannot compare value of type time to value of type " + TypeNameOf(r));
        return Sign(TimeToTicks(l.ToTime()), TimeToTicks(r.ToTime()));
    }
    // Byte vectors are only equal (0) or not (-1); there is no order.
    if (lt == Value::Binary) {
        std::vector<char> a = l.ToBinary();
        std::vector<char> b = r.ToBinary();
        return a == b ? 0 : -1;
    }

    // Numbers and numeric text compare as doubles, so "10" against "9" gives 1 although byte order
    // would give -1.
    double a = 0, b = 0;
    if (TryToDouble(l, a) && TryToDouble(r, b)) {
        // A NaN on either side always compares as less.
        if (std::isnan(a) || std::isnan(b))
            return -1;
        if (a == b)
            return 0;
        return a > b ? 1 : -1;
    }
    if (lt == Value::String && rt == Value::String)
        return CompareStrings(l.GetString(), r.GetString());
    // Otherwise both sides compare by their UTF-8 text form.
    try {
        return CompareStrings(ValueToUtf8String(l), ValueToUtf8String(r));
    } catch (const std::exception&) {
        throw ExprException("Cannot compare value of type " + TypeNameOf(l) + " to value of type " +
                            TypeNameOf(r));
    }
}

// A comparison that ExprException refuses counts as unequal.
bool ValuesEqual(const Value& l, const Value& r)
{
    try {
        return CompareValues(l, r) == 0;
    } catch (const ExprException&) {
        return false;
    }
}

int64_t EvaluateAsInteger(const ExprNode& node, const ExecContext* ctx)
{
    return ConvertToInteger(node, ctx, "an integer number");
}

bool EvaluateAsBoolean(const ExprNode& node, const ExecContext* ctx)
{
    return ConvertToInteger(node, ctx, "a boolean value") != 0;
}

// Without a context, or when the context lacks the name, evaluation throws.
Value ExprVar::Evaluate(const ExecContext* ctx) const
{
    if (ctx) {
        bool found = false;
        Value v = ctx->GetVariable(_name, found);
        if (found)
            return v;
    }
    throw ExprException("undefined identifier " + _name);
}

// Keeps the first node of each distinct name, in collection order.
ExprFields::ExprFields(const std::vector<const ExprNode*>& trees)
{
    std::vector<const ExprVar*> variables;
    for (const ExprNode* tree : trees)
        if (tree)
            tree->CollectVariables(variables);
    std::set<std::string> names;
    for (const ExprVar* variable : variables)
        if (names.insert(variable->_name).second)
            _variables.push_back(variable);
}

// A name is reported once, in first-seen order, when some occurrence was missed and none was
// found: x missed in one tree and found in another is not reported, y missed twice is reported
// once.
std::vector<std::string> VariablesNeverFound(const std::vector<const ExprNode*>& trees)
{
    std::vector<const ExprVar*> variables;
    for (const ExprNode* tree : trees)
        if (tree)
            tree->CollectVariables(variables);
    std::vector<std::string> order; // names missed somewhere, as first written
    std::map<std::string, bool> found;
    for (const ExprVar* variable : variables) {
        auto it = found.emplace(variable->_name, false).first;
        it->second = it->second || variable->WasFound();
    }
    for (const ExprVar* variable : variables) {
        auto it = found.find(variable->_name);
        if (variable->WasMissed() && !it->second) {
            order.push_back(variable->_name);
            // The flag now also means already reported.
            it->second = true; // said once
        }
    }
    return order;
}

Value ExprIndexedVar::Evaluate(const ExecContext* ctx) const
{
    if (ctx) {
        bool found = false;
        Value v = ctx->GetIndexedVariable(_index, found);
        if (found)
            return v;
    }
    throw ExprException("undefined variable index " + std::to_string(_index));
}

Value ExprBitNot::Evaluate(const ExecContext* ctx) const
{
    return Value(static_cast<int64_t>(~EvaluateAsInteger(*_operand, ctx)));
}

Value ExprLogNot::Evaluate(const ExecContext* ctx) const
{
    return Value(static_cast<int64_t>(EvaluateAsBoolean(*_operand, ctx) ? 0 : 1));
}

// Negate leaves INT64_MIN unchanged; UInt64 content is cast to int64 first, so the result stays
// Int64.
Value ExprUnaryMinus::Evaluate(const ExecContext* ctx) const
{
    Value v = _operand->Evaluate(ctx);
    if (v.GetType() == Value::Int64)
        return Value(Negate(v.ToInt64()));
    if (v.GetType() == Value::UInt64)
        return Value(Negate(static_cast<int64_t>(v.ToUint64())));
    double d = 0;
    if (!TryToDouble(v, d))
        throw ExprException("Cannot convert a value of type '" + TypeNameOf(v) + "' to a numeric");
    return Value(-d);
}

// Stops at the first false operand, leaving the rest unevaluated.
Value ExprLogAnd::Evaluate(const ExecContext* ctx) const
{
    for (const Ptr& operand : _operands)
        if (!EvaluateAsBoolean(*operand, ctx))
            return Value(static_cast<int64_t>(0));
    return Value(static_cast<int64_t>(1));
}

// Stops at the first true operand.
Value ExprLogOr::Evaluate(const ExecContext* ctx) const
{
    for (const Ptr& operand : _operands)
        if (EvaluateAsBoolean(*operand, ctx))
            return Value(static_cast<int64_t>(1));
    return Value(static_cast<int64_t>(0));
}

namespace
{
// Left fold of the operands as integers; operands must not be empty.
template <typename Op>
Value FoldIntegers(const std::vector<ExprNode::Ptr>& operands, const ExecContext* ctx, Op op)
{
    int64_t a = EvaluateAsInteger(*operands.front(), ctx);
    for (size_t i = 1; i < operands.size(); ++i)
        a = op(a, EvaluateAsInteger(*operands[i], ctx));
    return Value(a);
}

// A comparison chain "a < b < c" means (a < b) < c: the operands are
// evaluated from the right, then compared from the left.
template <typename Test>
Value FoldComparisons(const std::vector<ExprNode::Ptr>& operands, const ExecContext* ctx, Test test)
{
    // E.g. 3 < 2 < 1: 3 < 2 gives 0, then 0 < 1 gives 1, so the chain is true.
    if (operands.size() == 2) {
        Value r = operands[1]->Evaluate(ctx);
        Value l = operands[0]->Evaluate(ctx);
        return Value(static_cast<int64_t>(test(l, r) ? 1 : 0));
    }
    std::vector<Value> values(operands.size());
    for (size_t i = operands.size(); i-- > 0;)
        values[i] = operands[i]->Evaluate(ctx);
    Value acc = std::move(values.front());
    for (size_t i = 1; i < values.size(); ++i)
        acc = Value(static_cast<int64_t>(test(acc, values[i]) ? 1 : 0));
    return acc;
}
} // namespace

Value ExprBitAnd::Evaluate(const ExecContext* ctx) const
{
    return FoldIntegers(_operands, ctx, [](int64_t a, int64_t b) { return a & b; });
}

Value ExprBitOr::Evaluate(const ExecContext* ctx) const
{
    return FoldIntegers(_operands, ctx, [](int64_t a, int64_t b) { return a | b; });
}

Value ExprBitXor::Evaluate(const ExecContext* ctx) const
{
    return FoldIntegers(_operands, ctx, [](int64_t a, int64_t b) { return a ^ b; });
}

// Each comparison node folds its operands with one CompareValues or ValuesEqual test.
#define TW_COMPARISON(Name, Test)                                                          \
    Value Name::Evaluate(const ExecContext* ctx) const                                     \
    {                                                                                      \
        return FoldComparisons(_operands, ctx, [](const Value& l, const Value& r) { return (Test); }); \
    }
TW_COMPARISON(ExprLT, CompareValues(l, r) < 0)
TW_COMPARISON(ExprGT, CompareValues(l, r) > 0)
TW_COMPARISON(ExprLE, CompareValues(l, r) <= 0)
TW_COMPARISON(ExprGE, CompareValues(l, r) >= 0)
TW_COMPARISON(ExprEQ, ValuesEqual(l, r))
TW_COMPARISON(ExprNEQ, !ValuesEqual(l, r))
#undef TW_COMPARISON
