// The expression ladder, lowest binding first: OR, AND, prefix NOT,
// comparisons (with the postfix IS [NOT] NULL), + and -, * and /, prefix -,
// then the primaries. NOT sits below the comparisons so that NOT a = b
// negates the comparison, as readers of the language expect. All binary
// operators associate to the left, so the ladder is read by one
// operator-precedence loop whose operand stack is no taller than the number
// of binary rungs; a run of NOTs waits on the operator stack, one nesting
// level each, so its length is bounded by the depth cap. Only nested
// constructs (parentheses, lists, maps, calls, CASE, EXISTS) recurse, each
// through one nesting level.
#include <array>

#include "gql/syntax/gql_parser.h"

namespace velstrand::gql {

namespace {

constexpr int kOr = 1, kAnd = 2, kNot = 3, kComparison = 4, kAdditive = 5, kMultiplicative = 6;

// A binary operator waiting for its right operand, or (at kNot) a prefix
// NOT waiting for its operand; `span` is the NOT token's.
struct PendingOp {
  GqlBinaryOp op;
  int precedence;
  SourceSpan span{};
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

// Nesting levels a parse has entered and leaves again on every way out.
struct PendingLevels {
  GqlParser& p;
  uint64_t n = 0;
  ~PendingLevels() { p.leave(n); }
};

// Prefix -, then a primary. Each - opens one nesting level for what follows
// it; - -1 nests.
Result<GqlParsedExpr> parse_unary_expr(GqlParser& p) {
  if (!p.is(GqlTokenKind::Minus)) return parse_primary_expr(p);
  std::vector<SourceSpan> prefixes;
  PendingLevels levels{p};
  while (p.is(GqlTokenKind::Minus)) {
    SourceSpan span = p.advance().span;
    VS_TRY(p.enter_level(span));
    ++levels.n;
    prefixes.push_back(span);
  }
  GqlParsedExpr operand = VS_TRY(parse_primary_expr(p));
  for (size_t i = prefixes.size(); i-- > 0;) {
    SourceSpan span = span_between(prefixes[i], operand.expr.span);
    uint64_t depth = operand.depth + 1;
    VS_TRY(p.check_depth(depth, span));
    GqlExpr e{GqlExpr::Unary{GqlUnaryOp::Neg, Box<GqlExpr>(std::move(operand.expr))}, span};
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

namespace {

// The loop of the ladder, from `first` (the expression's first operand when
// the caller has read it) to the end of the expression. Binary operators
// reduce every pending operator of their own rung or a tighter one before
// they are pushed, so the pending binary operators rise strictly in
// precedence: at most five of them and one operand more. A NOT is read
// only where an operand of OR, AND or NOT is due, and is reduced by the
// first AND or OR after its operand, or at the end.
Result<GqlParsedExpr> parse_operator_chain(GqlParser& p, std::optional<GqlParsedExpr> first) {
  std::vector<PendingOp> ops;
  ops.reserve(8);
  std::array<GqlParsedExpr, 6> operands;
  size_t operand_count = 0;
  // The nesting levels of the NOTs still pending.
  PendingLevels levels{p};

  auto reduce_while = [&](int min_precedence) -> Result<void> {
    while (!ops.empty() && ops.back().precedence >= min_precedence) {
      PendingOp op = ops.back();
      ops.pop_back();
      if (op.precedence == kNot) {
        GqlParsedExpr& operand = operands[operand_count - 1];
        SourceSpan span = span_between(op.span, operand.expr.span);
        uint64_t depth = operand.depth + 1;
        VS_TRY(p.check_depth(depth, span));
        GqlExpr e{GqlExpr::Unary{GqlUnaryOp::Not, Box<GqlExpr>(std::move(operand.expr))}, span};
        operand = GqlParsedExpr{std::move(e), depth};
        p.leave(1);
        --levels.n;
        continue;
      }
      GqlParsedExpr right = std::move(operands[--operand_count]);
      GqlParsedExpr left = std::move(operands[--operand_count]);
      operands[operand_count++] = VS_TRY(make_binary_expr(p, op.op, std::move(left), std::move(right)));
    }
    return {};
  };

  // An operand, with the NOTs before it where the rung allows them.
  auto push_operand = [&]() -> Result<void> {
    if (ops.empty() || ops.back().precedence <= kNot) {
      while (p.is_keyword(GqlKeyword::Not)) {
        SourceSpan span = p.advance().span;
        VS_TRY(p.enter_level(span));
        ++levels.n;
        ops.push_back(PendingOp{GqlBinaryOp::Or, kNot, span});
      }
    }
    operands[operand_count++] = VS_TRY(parse_unary_expr(p));
    return {};
  };

  if (first) {
    operands[operand_count++] = std::move(*first);
  } else {
    VS_TRY(push_operand());
  }
  for (;;) {
    if (p.is_keyword(GqlKeyword::Is)) {
      VS_TRY(reduce_while(kComparison));
      p.advance();
      bool negated = false;
      if (p.is_keyword(GqlKeyword::Not)) {
        p.advance();
        negated = true;
      }
      const GqlToken& null = *VS_TRY(p.expect_keyword(GqlKeyword::Null, "expected NULL after IS"));
      GqlParsedExpr& operand = operands[operand_count - 1];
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
    ops.push_back(*op);
    VS_TRY(push_operand());
  }
  VS_TRY(reduce_while(kOr));
  GqlParsedExpr out = std::move(operands[0]);
  p.body_depth = std::max(p.body_depth, out.depth);
  return out;
}

}  // namespace

Result<GqlParsedExpr> parse_or_expr(GqlParser& p) {
  if (!p.is_keyword(GqlKeyword::Not)) {
    GqlParsedExpr first = VS_TRY(parse_unary_expr(p));
    if (!at_operator(p)) {
      p.body_depth = std::max(p.body_depth, first.depth);
      return first;
    }
    return parse_operator_chain(p, std::move(first));
  }
  return parse_operator_chain(p, std::nullopt);
}

Result<GqlExpr> parse_expression(GqlParser& p) {
  GqlParsedExpr e = VS_TRY(parse_or_expr(p));
  return std::move(e.expr);
}

}  // namespace velstrand::gql
