// The value rules of the bound expression evaluator over slots
// (bound_eval.h). `Derived` supplies `eval(const Expr&, size_t depth)`
// for its own tree; everything here calls back into it for operands, so the
// order of evaluation and the short-circuits are written once:
// - Or and And evaluate their right operand only when the left does not
//   decide (and is Bool or Null); coalesce stops at its first non-Null
//   argument; a CASE evaluates `then` and ELSE only for the branch taken.
// - Every other form evaluates its operands left to right and stops at the
//   first error.
//
// Where the GQL dialects differ (bound_eval.h), `Derived` decides through
// hooks called at those few points: an operand of a unary operator
// (check_unary_operand), a binary operator with a graph element on a side
// (element_operand, element_binary), a CASE subject against a WHEN
// (case_matches), an entry read of a non-map (non_map_entry), and the
// arity and arguments of a scalar function (check_arity, checked_argument).
//
// Evaluation recurses once per level of the tree. Trees are built within
// kMaxRequestNesting; a deeper one (built by hand) is refused with the
// nesting text rather than followed, so the stack use is bounded by the cap
// whatever the caller built. The frames stay small: the work of each form
// is in a function of its own, not inlined into the dispatch.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "query/expr/binary_ops.h"
#include "query/expr/graph_expr.h"
#include "query/expr/graph_value.h"
#include "query/expr/nesting.h"
#include "query/expr/scalar_functions.h"
#include "util/result.h"

namespace velstrand::query::expr_eval {

inline EngineError expression_too_deep_error() {
  return EngineError::invalid_operation(
      RefusalCode::TooDeep, fmt::format("graph row expression nests deeper than {} levels", kMaxRequestNesting));
}

// "graph row map entry access expects a map, got {}" (the value's kind).
EngineError map_entry_kind_error(RowValueKind kind);

inline RowValue literal(const GraphExpr::Null&) { return RowValue::null(); }
inline RowValue literal(const GraphExpr::Bool& b) { return RowValue::boolean(b.value); }
inline RowValue literal(const GraphExpr::Int& i) { return RowValue::int64(i.value); }
inline RowValue literal(const GraphExpr::UInt& u) { return RowValue::uint64(u.value); }
inline RowValue literal(const GraphExpr::Float& f) { return RowValue::float64(f.value); }
inline RowValue literal(const GraphExpr::String& s) { return RowValue::string(s.value); }
inline RowValue literal(const GraphExpr::Bytes& b) { return RowValue::bytes(b.value); }

// Entry `key` of an evaluated value: the entry of a Map (Null when absent),
// Null for Null, the map-entry error for any other kind.
Result<RowValue> map_entry_of(RowValue value, const std::string& key);

template <typename Derived, typename Expr>
class ExprEvalCore {
 protected:
  Derived& self() { return static_cast<Derived&>(*this); }

  [[gnu::noinline]] Result<RowValue> list(const std::vector<Expr>& items, size_t depth) {
    RowValue::List out;
    for (const Expr& item : items) out.push_back(VS_TRY(self().eval(item, depth + 1)));
    return RowValue::list(std::move(out));
  }

  // Entries come in ascending key order, the order a ValueMap keeps.
  [[gnu::noinline]] Result<RowValue> map(const std::map<std::string, Expr, std::less<>>& entries, size_t depth) {
    RowValue::Map out;
    out.reserve(entries.size());
    for (const auto& [key, value] : entries) out.emplace_hint(out.end(), key, VS_TRY(self().eval(value, depth + 1)));
    return RowValue::map(std::move(out));
  }

  [[gnu::noinline]] Result<RowValue> unary(GraphUnaryOp op, const Expr& operand, size_t depth) {
    const RowValue v = VS_TRY(self().eval(operand, depth + 1));
    VS_TRY(self().check_unary_operand(operand, v));
    return apply_unary_operator(op, v);
  }

  // `at`: the span of the binary expression, which a refusal of its
  // operands' kinds names.
  [[gnu::noinline]] Result<RowValue> binary(const Expr& left, GraphBinaryOp op, const Expr& right, size_t depth,
                                            SourceSpan at) {
    const RowValue l = VS_TRY(self().eval(left, depth + 1));
    if (op == GraphBinaryOp::Or || op == GraphBinaryOp::And) {
      if (!l.is_null() && l.kind() != RowValueKind::Bool) return Err(self().non_boolean_operand_error(left));
      return apply_logical_operator(op, l, [&]() -> Result<RowValue> {
        RowValue r = VS_TRY(self().eval(right, depth + 1));
        if (!r.is_null() && r.kind() != RowValueKind::Bool) return Err(self().non_boolean_operand_error(right));
        return r;
      });
    }
    const bool left_element = self().element_operand(l);
    if (op == GraphBinaryOp::In && !left_element) {
      if (const auto* items = literal_list_items(right)) return in_literal_list(l, *items);
    }
    const RowValue r = VS_TRY(self().eval(right, depth + 1));
    if (left_element || self().element_operand(r)) return self().element_binary(left, op, l, r);
    if (op == GraphBinaryOp::In) return value_in_list(l, r);
    return apply_binary_operator(op, l, r, at);
  }

  // The items of a list literal whose items are all scalar literals (the
  // usual right side of IN), which cannot fail to evaluate; else null.
  static const std::vector<Expr>* literal_list_items(const Expr& e) {
    const auto* list = e.template as<typename Expr::List>();
    if (list == nullptr) return nullptr;
    for (const Expr& item : list->items) {
      if (item.node.index() > kLastScalarLiteral) return nullptr;
    }
    return &list->items;
  }

  // value_in_list over such a list, each item made as it is compared rather
  // than the list built first: the same answer, since the list cannot fail.
  [[gnu::noinline]] static Result<RowValue> in_literal_list(const RowValue& left, const std::vector<Expr>& items) {
    if (left.is_null()) return RowValue::null();
    bool saw_null = false;
    for (const Expr& item : items) {
      const RowValue v = scalar_literal(item);
      if (v.is_null()) {
        saw_null = true;
        continue;
      }
      if (VS_TRY(values_equal(left, v))) return RowValue::boolean(true);
    }
    return saw_null ? RowValue::null() : RowValue::boolean(false);
  }

  // The value of a scalar literal: the first seven alternatives of both
  // trees, Null to Bytes, are the same types in the same order.
  static RowValue scalar_literal(const Expr& e) {
    switch (e.node.index()) {
      case 1: return literal(std::get<GraphExpr::Bool>(e.node));
      case 2: return literal(std::get<GraphExpr::Int>(e.node));
      case 3: return literal(std::get<GraphExpr::UInt>(e.node));
      case 4: return literal(std::get<GraphExpr::Float>(e.node));
      case 5: return literal(std::get<GraphExpr::String>(e.node));
      case 6: return literal(std::get<GraphExpr::Bytes>(e.node));
      default: return RowValue::null();
    }
  }
  static constexpr size_t kLastScalarLiteral = 6;

  template <typename Case>
  [[gnu::noinline]] Result<RowValue> case_expr(const Case& c, size_t depth) {
    if (c.operand) {
      const RowValue operand = VS_TRY(self().eval(*c.operand, depth + 1));
      for (const auto& branch : c.branches) {
        const RowValue when = VS_TRY(self().eval(branch.when, depth + 1));
        if (VS_TRY(self().case_matches(operand, when))) return self().eval(branch.then, depth + 1);
      }
    } else {
      for (const auto& branch : c.branches) {
        const RowValue when = VS_TRY(self().eval(branch.when, depth + 1));
        if (when.is_null()) continue;
        if (when.kind() != RowValueKind::Bool) return Err(self().non_boolean_operand_error(branch.when));
        if (when.as_bool()) return self().eval(branch.then, depth + 1);
      }
    }
    if (c.else_expr) return self().eval(*c.else_expr, depth + 1);
    return RowValue::null();
  }

  [[gnu::noinline]] Result<RowValue> is_null(const Expr& operand, bool want_null, size_t depth) {
    const RowValue v = VS_TRY(self().eval(operand, depth + 1));
    return RowValue::boolean(v.is_null() == want_null);
  }

  // `access` is the entry read itself, `operand` the value it reads.
  [[gnu::noinline]] Result<RowValue> map_entry(const Expr& access, const Expr& operand, const std::string& key,
                                               size_t depth) {
    RowValue v = VS_TRY(self().eval(operand, depth + 1));
    if (!v.is_null() && v.kind() != RowValueKind::Map) return self().non_map_entry(access, operand, v.kind());
    return map_entry_of(std::move(v), key);
  }

  // coalesce and the scalar functions (not the entity functions) called by
  // `call`: the arity first, before any argument is evaluated.
  [[gnu::noinline]] Result<RowValue> scalar_call(const Expr& call, FunctionId f, const std::vector<Expr>& args,
                                                 size_t depth) {
    VS_TRY(self().check_arity(call, f, args.size()));
    auto argument = [&](const Expr& arg) -> Result<RowValue> {
      RowValue v = VS_TRY(self().eval(arg, depth + 1));
      VS_TRY(self().checked_argument(call, arg, v));
      return v;
    };
    if (f == FunctionId::Coalesce) {
      return eval_coalesce_lazily(args.size(), [&](size_t i) { return argument(args[i]); });
    }
    std::vector<RowValue> values;
    values.reserve(args.size());
    for (const Expr& arg : args) values.push_back(VS_TRY(argument(arg)));
    return eval_scalar_function(f, values);
  }
};

}  // namespace velstrand::query::expr_eval
