// The expression ladder, lowest binding first: OR, AND, comparisons (with
// the postfix IS [NOT] NULL), + and -, * and /, prefix NOT and -, then the
// primaries. All binary operators associate to the left, so the ladder is
// read by one operator-precedence loop with an operand stack no taller than
// the number of rungs; only nested constructs (parentheses, lists, maps,
// calls, CASE, EXISTS) recurse, each through one nesting level.
#include <array>

#include "gql/gql_parser.h"

namespace velstrand::gql {

namespace {

constexpr int kOr = 1, kAnd = 2, kComparison = 3, kAdditive = 4, kMultiplicative = 5;

struct PendingOp {
  GqlBinaryOp op;
  int precedence;
};

// The binary operator at the current token, or nothing. STARTS and ENDS
// need their WITH, which is checked here.
Result<std::optional<PendingOp>> binary_operator(GqlParser& p) {
  const GqlToken& t = p.current();
  switch (t.kind) {
    case GqlTokenKind::Eq: return PendingOp{GqlBinaryOp::Eq, kComparison};
    case GqlTokenKind::NotEq: return PendingOp{GqlBinaryOp::NotEq, kComparison};
    case GqlTokenKind::Lt: return PendingOp{GqlBinaryOp::Lt, kComparison};
    case GqlTokenKind::Le: return PendingOp{GqlBinaryOp::Le, kComparison};
    case GqlTokenKind::Gt: return PendingOp{GqlBinaryOp::Gt, kComparison};
    case GqlTokenKind::Ge: return PendingOp{GqlBinaryOp::Ge, kComparison};
    case GqlTokenKind::Plus: return PendingOp{GqlBinaryOp::Add, kAdditive};
    case GqlTokenKind::Minus: return PendingOp{GqlBinaryOp::Sub, kAdditive};
    case GqlTokenKind::Star: return PendingOp{GqlBinaryOp::Mul, kMultiplicative};
    case GqlTokenKind::Slash: return PendingOp{GqlBinaryOp::Div, kMultiplicative};
    case GqlTokenKind::Keyword: break;
    default: return std::optional<PendingOp>();
  }
  switch (t.keyword) {
    case GqlKeyword::Or: return PendingOp{GqlBinaryOp::Or, kOr};
    case GqlKeyword::And: return PendingOp{GqlBinaryOp::And, kAnd};
    case GqlKeyword::In: return PendingOp{GqlBinaryOp::In, kComparison};
    case GqlKeyword::Contains: return PendingOp{GqlBinaryOp::Contains, kComparison};
    case GqlKeyword::Starts:
    case GqlKeyword::Ends: {
      bool starts = t.keyword == GqlKeyword::Starts;
      if (!p.peek_is_keyword(1, GqlKeyword::With)) {
        return Err(EngineError::gql_parse(starts ? "expected WITH after STARTS" : "expected WITH after ENDS",
                                          p.peek(1).span));
      }
      return PendingOp{starts ? GqlBinaryOp::StartsWith : GqlBinaryOp::EndsWith, kComparison};
    }
    default: return std::optional<PendingOp>();
  }
}

// Prefix operators, then a primary. Each prefix opens one nesting level
// for what follows it; NOT NOT x and - -1 nest.
Result<GqlParsedExpr> parse_unary_expr(GqlParser& p) {
  struct Prefix {
    GqlUnaryOp op;
    SourceSpan span;
  };
  std::vector<Prefix> prefixes;
  struct Levels {
    GqlParser& p;
    uint64_t n = 0;
    ~Levels() { p.leave(n); }
  } levels{p};
  while (p.is_keyword(GqlKeyword::Not) || p.is(GqlTokenKind::Minus)) {
    GqlUnaryOp op = p.is(GqlTokenKind::Minus) ? GqlUnaryOp::Neg : GqlUnaryOp::Not;
    SourceSpan span = p.advance().span;
    VS_TRY(p.enter_level(span));
    ++levels.n;
    prefixes.push_back({op, span});
  }
  GqlParsedExpr operand = VS_TRY(parse_primary_expr(p));
  for (size_t i = prefixes.size(); i-- > 0;) {
    SourceSpan span = span_between(prefixes[i].span, operand.expr.span);
    uint64_t depth = operand.depth + 1;
    VS_TRY(p.check_depth(depth, span));
    GqlExpr e{GqlExpr::Unary{prefixes[i].op, Box<GqlExpr>(std::move(operand.expr))}, span};
    operand = GqlParsedExpr{std::move(e), depth};
  }
  return operand;
}

}  // namespace

Result<GqlParsedExpr> make_binary_expr(GqlParser& p, GqlBinaryOp op, GqlParsedExpr left,
                                       GqlParsedExpr right) {
  SourceSpan span = span_between(left.expr.span, right.expr.span);
  uint64_t depth = std::max(left.depth, right.depth) + 1;
  VS_TRY(p.check_depth(depth, span));
  GqlExpr e{GqlExpr::Binary{op, Box<GqlExpr>(std::move(left.expr)), Box<GqlExpr>(std::move(right.expr))},
            span};
  return GqlParsedExpr{std::move(e), depth};
}

// Whether the current token continues an expression with an operator.
bool at_operator(const GqlParser& p) {
  const GqlToken& t = p.current();
  switch (t.kind) {
    case GqlTokenKind::Eq: case GqlTokenKind::NotEq: case GqlTokenKind::Lt: case GqlTokenKind::Le:
    case GqlTokenKind::Gt: case GqlTokenKind::Ge: case GqlTokenKind::Plus: case GqlTokenKind::Minus:
    case GqlTokenKind::Star: case GqlTokenKind::Slash:
      return true;
    case GqlTokenKind::Keyword:
      switch (t.keyword) {
        case GqlKeyword::Or: case GqlKeyword::And: case GqlKeyword::In: case GqlKeyword::Contains:
        case GqlKeyword::Starts: case GqlKeyword::Ends: case GqlKeyword::Is:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

Result<GqlParsedExpr> parse_or_expr(GqlParser& p) {
  GqlParsedExpr first = VS_TRY(parse_unary_expr(p));
  if (!at_operator(p)) {
    p.body_depth = std::max(p.body_depth, first.depth);
    return first;
  }
  // At most one pending operator per rung: an operator reduces every pending
  // one of its own rung or a tighter one before it is pushed.
  std::array<PendingOp, 6> ops;
  size_t op_count = 0;
  std::vector<GqlParsedExpr> operands;
  operands.reserve(6);
  operands.push_back(std::move(first));

  auto reduce_while = [&](int min_precedence) -> Result<void> {
    while (op_count > 0 && ops[op_count - 1].precedence >= min_precedence) {
      GqlParsedExpr right = std::move(operands.back());
      operands.pop_back();
      GqlParsedExpr left = std::move(operands.back());
      operands.pop_back();
      operands.push_back(VS_TRY(make_binary_expr(p, ops[--op_count].op, std::move(left), std::move(right))));
    }
    return {};
  };

  for (;;) {
    if (p.is_keyword(GqlKeyword::Is)) {
      VS_TRY(reduce_while(kComparison));
      p.advance();
      bool negated = false;
      if (p.is_keyword(GqlKeyword::Not)) {
        p.advance();
        negated = true;
      }
      GqlToken null = VS_TRY(p.expect_keyword(GqlKeyword::Null, "expected NULL after IS"));
      GqlParsedExpr& operand = operands.back();
      SourceSpan span = span_between(operand.expr.span, null.span);
      uint64_t depth = operand.depth + 1;
      VS_TRY(p.check_depth(depth, span));
      GqlExpr e{GqlExpr::IsNull{Box<GqlExpr>(std::move(operand.expr)), negated}, span};
      operand = GqlParsedExpr{std::move(e), depth};
      continue;
    }
    std::optional<PendingOp> op = VS_TRY(binary_operator(p));
    if (!op) break;
    VS_TRY(reduce_while(op->precedence));
    p.advance();
    if (op->op == GqlBinaryOp::StartsWith || op->op == GqlBinaryOp::EndsWith) p.advance();  // WITH
    ops[op_count++] = *op;
    operands.push_back(VS_TRY(parse_unary_expr(p)));
  }
  VS_TRY(reduce_while(kOr));
  GqlParsedExpr out = std::move(operands.back());
  p.body_depth = std::max(p.body_depth, out.depth);
  return out;
}

Result<GqlExpr> parse_expression(GqlParser& p) {
  GqlParsedExpr e = VS_TRY(parse_or_expr(p));
  return std::move(e.expr);
}

}  // namespace velstrand::gql
