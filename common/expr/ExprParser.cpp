/*
 * Parses filter text into an ExprNode tree by recursive descent, with one method per precedence
 * level from "or" down to primary operands, each calling the next tighter level. Every level
 * returns a Node that pairs the subtree with its operator depth, and ParseOperands gathers a run
 * of one operator into a single node with many operands, so a chain adds one level only. Two
 * bounds are kept apart: _nesting counts open parentheses and prefix operators while recursing,
 * checked in Enter, and the returned depth counts operator levels in the finished tree.
 * SetConstants and SetIndexedVariables must be called before Parse, since identifiers are resolved
 * against them as they are read.
 */
#include "common/expr/ExprParser.h"

#include "common/expr/ExprException.h"
#include "common/utils/TextUtils.h"

#include <limits>

namespace
{
const char* const kTooDeep = "Expression is too deeply nested (more than 256 levels)";

// Fills target from names, folded when asked; two names folding to one throw.
template <typename T>
void TakeNames(const ExprParser& parser, bool fold, const std::map<std::string, T>& names,
               std::map<std::string, T>& target, const char* duplicateText)
{
    // Cleared first, so a second call replaces the earlier set rather than merging into it.
    target.clear();
    if (!fold) {
        target = names;
        return;
    }
    // Folding can map "Max" and "MAX" to one name; emplace then fails for the second and the call
    // throws, with the names before it already in target.
    for (const auto& kv : names) {
        std::string name = parser.FoldName(kv.first);
        if (!target.emplace(name, kv.second).second)
            throw ExprException(duplicateText + name);
    }
}

} // namespace

// Example: options 3 sets both strict mode and folding; any higher bits are ignored.
ExprParser::ExprParser(unsigned options) : _strict((options & 1u) != 0), _foldNames((options & 2u) != 0) {}

// Only A-Z change; malformed UTF-8 is dropped.
std::string ExprParser::FoldName(const std::string& name) const
{
    // Converted to wide text so case is lowered per character and not per byte, then back to
    // UTF-8.
    return misc::WideToUtf8(misc::ToLower(misc::Utf8ToWide(name, misc::InvalidUtf8::Drop)));
}

void ExprParser::SetConstants(const std::map<std::string, Value>& constants)
{
    TakeNames(*this, _foldNames, constants, _constants, "duplicated const definition: ");
}

void ExprParser::SetIndexedVariables(const std::map<std::string, int>& variables)
{
    TakeNames(*this, _foldNames, variables, _indexedVariables, "duplicated indexed variable definition: ");
}

ExprNode::Ptr ExprParser::Parse(std::wistream* input)
{
    SetInput(input);
    // Reset because a Parse that threw inside a parenthesis or prefix operator never got to
    // decrement _nesting.
    _nesting = 0;
    // Primes _token; every Parse method starts on the first token of its construct and returns
    // with the token after it current.
    NextToken();
    ExprNode::Ptr root = ParseExpression();
    // Text such as "a b" parses "a" and then finds an identifier here, so trailing input is an
    // error rather than being ignored.
    if (_token != TokEnd)
        throw ExprException("End of expression expected instead of " + _text);
    return root;
}

ExprNode::Ptr ExprParser::ParseExpression()
{
    return ParseOr().node;
}

void ExprParser::CheckNotString(const Node& n)
{
    // Only literal strings are caught; a variable is never rejected here, whatever it holds when
    // evaluated.
    if (n.node->IsStringLiteral())
        throw ExprException("integer or boolean expression expected");
}

void ExprParser::Enter()
{
    // Incremented before the sub-parse; the caller decrements once that sub-parse returns.
    if (++_nesting > kMaxDepth)
        throw ExprException(kTooDeep);
}

// Collects the operands that follow `first` while the current token is `op`;
// returns the operator node's depth with the operands in `operands`.
ExprParser::Node ExprParser::ParseOperands(Node first, Node (ExprParser::*next)(), int op, bool refuseStrings,
                                           std::vector<ExprNode::Ptr>& operands)
{
    if (refuseStrings)
        CheckNotString(first);
    // The operator node sits one level above its deepest operand: "a or (b and c) or d" has
    // operand depths 0, 1 and 0, giving 2.
    int depth = first.depth;
    operands.push_back(std::move(first.node));
    while (_token == op) {
        NextToken();
        Node right = (this->*next)();
        if (refuseStrings)
            CheckNotString(right);
        depth = std::max(depth, right.depth);
        operands.push_back(std::move(right.node));
    }
    // Checked before the node is built; the caller fills in the returned null node.
    if (depth + 1 > kMaxDepth)
        throw ExprException(kTooDeep);
    return Node{nullptr, depth + 1};
}

// One left-associative level whose operands refuse string literals.
template <typename NodeType>
ExprParser::Node ExprParser::ParseChain(Node (ExprParser::*next)(), int op)
{
    Node first = (this->*next)();
    // A lone operand comes back unchanged, so a level without its operator adds no depth and no
    // node.
    if (_token != op)
        return first;
    std::vector<ExprNode::Ptr> operands;
    Node result = ParseOperands(std::move(first), next, op, true, operands);
    // refuseStrings is true on every chained level, so "x or 'a'" throws.
    result.node = std::make_shared<NodeType>(std::move(operands));
    return result;
}

ExprParser::Node ExprParser::ParseOr() { return ParseChain<ExprLogOr>(&ExprParser::ParseAnd, TokOr); }
ExprParser::Node ExprParser::ParseAnd() { return ParseChain<ExprLogAnd>(&ExprParser::ParseBitOr, TokAnd); }
ExprParser::Node ExprParser::ParseBitOr() { return ParseChain<ExprBitOr>(&ExprParser::ParseBitXor, '|'); }
ExprParser::Node ExprParser::ParseBitXor() { return ParseChain<ExprBitXor>(&ExprParser::ParseBitAnd, '^'); }
ExprParser::Node ExprParser::ParseBitAnd() { return ParseChain<ExprBitAnd>(&ExprParser::ParseComparison, '&'); }

// All comparisons share one level; a change of operator closes the chain
// so far as the left operand of the next: "a < b == c" is (a < b) == c.
ExprParser::Node ExprParser::ParseComparison()
{
    Node left = ParseUnary();
    for (;;) {
        // "a < b < c" gives one ExprLT with three operands; for "a < b == c" the first pass stops
        // at "==" with an ExprLT of depth 1, which the next pass makes the first operand of an
        // ExprEQ of depth 2.
        int op = _token;
        if (op != '<' && op != '>' && op != TokGE && op != TokLE && op != TokNE && op != TokEQ)
            return left;
        std::vector<ExprNode::Ptr> operands;
        // Comparisons pass false, so string literals are accepted as their operands.
        Node result = ParseOperands(std::move(left), &ExprParser::ParseUnary, op, false, operands);
        switch (op) {
        case '<': result.node = std::make_shared<ExprLT>(std::move(operands)); break;
        case '>': result.node = std::make_shared<ExprGT>(std::move(operands)); break;
        case TokGE: result.node = std::make_shared<ExprGE>(std::move(operands)); break;
        case TokLE: result.node = std::make_shared<ExprLE>(std::move(operands)); break;
        case TokNE: result.node = std::make_shared<ExprNEQ>(std::move(operands)); break;
        default: result.node = std::make_shared<ExprEQ>(std::move(operands)); break;
        }
        left = std::move(result);
    }
}

ExprParser::Node ExprParser::ParseUnary()
{
    int op = _token;
    if (op != '~' && op != TokNot && op != '-')
        return ParsePrimary();
    // Counts written prefix operators, so a long run such as "- - - x" is bounded even where
    // folding keeps the tree depth at 0.
    Enter();
    NextToken();
    Node operand = ParseUnary();
    --_nesting;
    int depth = operand.depth + 1;
    if (depth > kMaxDepth)
        throw ExprException(kTooDeep);
    if (op == '~')
        return Node{std::make_shared<ExprBitNot>(operand.node), depth};
    if (op == TokNot)
        return Node{std::make_shared<ExprLogNot>(operand.node), depth};
    // A literal operand is folded into a new literal of the same depth: "- -5" yields the literal
    // 5 at depth 0; unsigned literals are not folded and get an ExprUnaryMinus.
    if (auto* i = dynamic_cast<ExprIntNum*>(operand.node.get())) {
        // Two's complement: the most negative value stays as it is.
        int64_t v = i->_value;
        int64_t neg = v == std::numeric_limits<int64_t>::min() ? v : -v;
        return Node{std::make_shared<ExprIntNum>(neg), operand.depth};
    }
    if (auto* r = dynamic_cast<ExprRealNum*>(operand.node.get()))
        return Node{std::make_shared<ExprRealNum>(-r->_value), operand.depth};
    return Node{std::make_shared<ExprUnaryMinus>(operand.node), depth};
}

ExprParser::Node ExprParser::MakeConstantNode(const Value& v)
{
    switch (v.GetType()) {
    case Value::Double: return Node{std::make_shared<ExprRealNum>(v.ToDouble()), 0};
    case Value::Int64: return Node{std::make_shared<ExprIntNum>(v.ToInt64()), 0};
    case Value::UInt64: return Node{std::make_shared<ExprUintNum>(v.ToUint64()), 0};
    case Value::String: return Node{std::make_shared<ExprStr>(v.GetString()), 0};
    default:
        // Constant types other than the four above throw, naming the numeric type code.
        throw ExprException("value type " + std::to_string(static_cast<int>(v.GetType())) +
                            " is not supported");
    }
}

ExprParser::Node ExprParser::ParsePrimary()
{
    Node result;
    switch (_token) {
    case '(': {
        // Parentheses count toward _nesting but not tree depth: the result keeps the depth of the
        // inner expression.
        Enter();
        NextToken();
        result = ParseOr();
        if (_token != ')')
            throw ExprException(") expected");
        --_nesting;
        break;
    }
    case TokIdent: {
        // The folded name is looked up and also stored in the ExprVar; constants win over indexed
        // variables, and only in non-strict mode does an unknown name become a plain variable,
        // with the error naming the text as written.
        std::string name = _foldNames ? FoldName(_text) : _text;
        auto c = _constants.find(name);
        if (c != _constants.end()) {
            result = MakeConstantNode(c->second);
            break;
        }
        auto iv = _indexedVariables.find(name);
        if (iv != _indexedVariables.end()) {
            result = Node{std::make_shared<ExprIndexedVar>(iv->second), 0};
            break;
        }
        if (_strict)
            throw ExprException("unknown variable " + _text);
        result = Node{std::make_shared<ExprVar>(name), 0};
        break;
    }
    case TokInt: result = Node{std::make_shared<ExprIntNum>(_intValue), 0}; break;
    case TokReal: result = Node{std::make_shared<ExprRealNum>(_realValue), 0}; break;
    case TokString: result = Node{std::make_shared<ExprStr>(_text), 0}; break;
    default: throw ExprException("primary expression expected");
    }
    // Consumes the token that ended the primary, including the closing ")".
    NextToken();
    return result;
}
