// Compiles filter-expression text into a tree of ExprNode objects.
#pragma once

#include "common/core/Value.h"
#include "common/expr/ExprLexer.h"
#include "common/expr/ExprNode.h"

#include <istream>
#include <map>
#include <string>
#include <vector>

class ExprParser : public ExprLexer
{
public:
    // Deepest nesting a compiled expression may have. Each parenthesis pair,
    // prefix operator or operator node above an operand is one level, the
    // operand none; operands chained by one operator ("a or b or c") make a
    // single node. The nesting of parentheses and prefix operators as written
    // and the depth of the operator tree are each held to this bound.
    static constexpr int kMaxDepth = 256;

    // Option bit 0: unknown names are errors; bit 1: names are folded to lower case.
    explicit ExprParser(unsigned options = 0);

    ExprNode::Ptr Parse(std::wistream* input);
    ExprNode::Ptr ParseExpression();

    void SetConstants(const std::map<std::string, Value>& constants);
    void SetIndexedVariables(const std::map<std::string, int>& variables);

    std::string FoldName(const std::string& name) const;

private:
    struct Node
    {
        ExprNode::Ptr node;
        int depth; // operator levels above the operands: 0 for an operand
    };

    Node ParseOr();
    Node ParseAnd();
    Node ParseBitOr();
    Node ParseBitXor();
    Node ParseBitAnd();
    Node ParseComparison();
    Node ParseUnary();
    Node ParsePrimary();
    template <typename NodeType>
    Node ParseChain(Node (ExprParser::*next)(), int op);
    Node ParseOperands(Node first, Node (ExprParser::*next)(), int op, bool refuseStrings,
                       std::vector<ExprNode::Ptr>& operands);
    Node MakeConstantNode(const Value& v);
    static void CheckNotString(const Node& n);
    void Enter();

    std::map<std::string, Value> _constants;
    std::map<std::string, int> _indexedVariables;
    bool _strict;
    bool _foldNames;
    int _nesting = 0;
};
