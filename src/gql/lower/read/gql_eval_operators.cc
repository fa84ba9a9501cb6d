// Binary operators and CASE of the GQL evaluator. AND and OR decide on
// their left operand when they can and combine three-valued truths with
// the graph-row rule (apply_logical_operator); every other operator hands
// scalar operands to apply_binary_operator, so a GQL statement and a
// graph-row request agree on numbers, texts and comparisons. Comparisons
// of graph elements, which have no scalar form, are decided here by
// structural equality; elements have no order.
#include <cmath>
#include <utility>
#include <vector>

#include "gql/lower/read/gql_eval.h"
#include "gql/lower/read/gql_eval_internal.h"
#include "query/expr/binary_ops.h"
#include "query/expr/gql_bridge.h"

namespace velstrand::gql {

using namespace eval_detail;

namespace {

using query::GraphBinaryOp;
using query::GraphEdgeValue;
using query::GraphNodeValue;
using query::GraphPathValue;
using query::GraphValue;

// Positions of the alternatives in GqlValue's variant, used both in switches on index() and as
// std::get<kInt>-style indices. The order here must stay equal to the order there.
enum GqlIndex : size_t { kNull = 0, kBool, kInt, kUInt, kFloat, kString, kBytes, kList, kMap, kNode, kEdge, kPath };

// The range test relies on kInt, kUInt and kFloat being neighbours, 2 to 4; Bool at 1 and String
// at 5 fall outside.
bool is_number(const GqlValue& v) { return v.v.index() >= kInt && v.v.index() <= kFloat; }

// Call only when is_number holds, since the default takes the value for a float. Signed and
// unsigned integers keep their own kinds, so a large unsigned one is not forced into int64.
RowValue number_as_row(const GqlValue& g) {
  switch (g.v.index()) {
    case kInt: return RowValue::int64(std::get<kInt>(g.v));
    case kUInt: return RowValue::uint64(std::get<kUInt>(g.v));
    default: return RowValue::float64(std::get<kFloat>(g.v));
  }
}

// Structural equality: same variant and content at every level, elements
// field by field, floats by IEEE equality. The walk keeps its pending pairs
// on two stacks (GqlValues, and the GraphValues of element property maps),
// so that it follows values of any depth without recursing.
class SameWalk {
 public:
  // Use a fresh SameWalk for each comparison, as operands_equal does: a mismatch returns at once
  // and leaves pairs on the stacks. For [1, [2]] and [1, [3]] the root queues (1, 1) and ([2],
  // [3]); the last is popped first and queues (2, 3), which differ, so (1, 1) is never compared.
  bool run(const GqlValue& a, const GqlValue& b) {
    gql_.emplace_back(&a, &b);
    while (!gql_.empty() || !graph_.empty()) {
      if (!gql_.empty()) {
        // The pair is copied, not bound by reference, because pop_back destroys the element and
        // step may then grow the same vector.
        const auto [x, y] = gql_.back();
        gql_.pop_back();
        if (!step(*x, *y)) return false;
      } else {
        const auto [x, y] = graph_.back();
        graph_.pop_back();
        if (!step(*x, *y)) return false;
      }
    }
    return true;
  }

 private:
  // Both values must already have the same index, list or map; step checks that. The template also
  // serves GraphValue with the same kList and kMap, so both variants need their list and map at
  // these positions.
  template <typename Value>
  bool items(const Value& a, const Value& b, std::vector<std::pair<const Value*, const Value*>>& todo) {
    if (a.v.index() == kList) {
      const auto& x = std::get<kList>(a.v);
      const auto& y = std::get<kList>(b.v);
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) todo.emplace_back(&x[i], &y[i]);
      return true;
    }
    return entries(std::get<kMap>(a.v), std::get<kMap>(b.v), todo);
  }

  // Keys are compared at once, values are queued. The lockstep walk needs both maps to iterate in
  // the same key order, and the size check keeps `it` within x, since the loop tests only y's end.
  // {a: 1, b: 2} and {a: 1, c: 2} fail at the second key.
  template <typename Map, typename Todo>
  static bool entries(const Map& x, const Map& y, Todo& todo) {
    if (x.size() != y.size()) return false;
    auto it = x.begin();
    for (auto jt = y.begin(); jt != y.end(); ++it, ++jt) {
      if (it->first != jt->first) return false;
      todo.emplace_back(&it->second, &jt->second);
    }
    return true;
  }

  // Absent properties differ from an empty map; two absent ones are equal. Values go on graph_, so
  // a property map nested to any depth is still walked by the loop in run.
  bool props(const std::optional<query::GraphValueMap>& a, const std::optional<query::GraphValueMap>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || entries(*a, *b, graph_);
  }

  // True is provisional, here as in edge and path: props only queues the property values and run
  // settles them later. The id alone does not decide, so the same node with and without its props
  // loaded is unequal.
  bool node(const GraphNodeValue& a, const GraphNodeValue& b) {
    return a.id == b.id && a.labels == b.labels && a.key == b.key && a.weight == b.weight &&
           a.created_at == b.created_at && a.updated_at == b.updated_at && a.dense_vector == b.dense_vector &&
           a.sparse_vector == b.sparse_vector && props(a.props, b.props);
  }

  // Direction counts: an edge from A to B differs from one from B to A even when all else agrees.
  bool edge(const GraphEdgeValue& a, const GraphEdgeValue& b) {
    return a.id == b.id && a.from == b.from && a.to == b.to && a.label == b.label && a.weight == b.weight &&
           a.created_at == b.created_at && a.updated_at == b.updated_at && a.valid_from == b.valid_from &&
           a.valid_to == b.valid_to && props(a.props, b.props);
  }

  // Calls `same` directly instead of queuing. The recursion stays bounded, because a path's nodes
  // and edges queue their property values rather than descend into them. An absent list and an
  // empty one are unequal.
  template <typename T, typename Same>
  static bool elements(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b, Same same) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (size_t i = 0; i < a->size(); ++i) {
      if (!same((*a)[i], (*b)[i])) return false;
    }
    return true;
  }

  // The id lists must agree, and so must the optional element lists: two paths with equal ids
  // differ when only one of them carries its nodes.
  bool path(const GraphPathValue& a, const GraphPathValue& b) {
    return a.node_ids == b.node_ids && a.edge_ids == b.edge_ids &&
           elements(a.nodes, b.nodes, [&](const auto& x, const auto& y) { return node(x, y); }) &&
           elements(a.edges, b.edges, [&](const auto& x, const auto& y) { return edge(x, y); });
  }

  bool step(const GqlValue& a, const GqlValue& b) {
    // This makes each std::get on b below valid. It also keeps number kinds apart inside
    // containers: [1] and [1.0] are unequal, while 1 and 1.0 on their own are equal through
    // operands_equal.
    if (a.v.index() != b.v.index()) return false;
    switch (a.v.index()) {
      case kNull: return true;
      case kBool: return std::get<kBool>(a.v) == std::get<kBool>(b.v);
      case kInt: return std::get<kInt>(a.v) == std::get<kInt>(b.v);
      case kUInt: return std::get<kUInt>(a.v) == std::get<kUInt>(b.v);
      // NaN differs from itself and 0.0 equals -0.0. A list holding a NaN is therefore unequal
      // even to itself, and a shortcut for identical addresses in this walk would change that.
      case kFloat: return std::get<kFloat>(a.v) == std::get<kFloat>(b.v);
      case kString: return std::get<kString>(a.v) == std::get<kString>(b.v);
      case kBytes: return std::get<kBytes>(a.v) == std::get<kBytes>(b.v);
      case kList:
      case kMap: return items(a, b, gql_);
      // Elements are held through pointers, so the pointees are compared; comparing the pointers
      // would make two copies of one node unequal.
      case kNode: return node(*std::get<kNode>(a.v), *std::get<kNode>(b.v));
      case kEdge: return edge(*std::get<kEdge>(a.v), *std::get<kEdge>(b.v));
      default: return path(*std::get<kPath>(a.v), *std::get<kPath>(b.v));
    }
  }

  // The counterpart of the step above for values inside property maps; nested lists and maps go
  // back on graph_. A NodeId never equals a Node, even one with that id, because their kinds
  // differ.
  bool step(const GraphValue& a, const GraphValue& b) {
    if (a.v.index() != b.v.index()) return false;
    switch (a.kind()) {
      case query::GraphValueKind::Null: return true;
      case query::GraphValueKind::Bool: return a.as_bool() == b.as_bool();
      case query::GraphValueKind::Int: return a.as_int() == b.as_int();
      case query::GraphValueKind::UInt: return a.as_uint() == b.as_uint();
      case query::GraphValueKind::Float: return a.as_float() == b.as_float();
      case query::GraphValueKind::String: return a.as_string() == b.as_string();
      case query::GraphValueKind::Bytes: return a.as_bytes() == b.as_bytes();
      case query::GraphValueKind::List:
      case query::GraphValueKind::Map: return items(a, b, graph_);
      case query::GraphValueKind::NodeId: return a.as_node_id() == b.as_node_id();
      case query::GraphValueKind::EdgeId: return a.as_edge_id() == b.as_edge_id();
      case query::GraphValueKind::Node: return node(*a.node_box(), *b.node_box());
      case query::GraphValueKind::Edge: return edge(*a.edge_box(), *b.edge_box());
      case query::GraphValueKind::Path: return path(*a.path_box(), *b.path_box());
    }
    // Each case above returns, so only a kind outside them gets here, and it counts as unequal.
    return false;
  }

  // Both stacks hold borrowed pointers into the two operands, which must stay alive and unchanged
  // during run.
  std::vector<std::pair<const GqlValue*, const GqlValue*>> gql_;
  std::vector<std::pair<const GraphValue*, const GraphValue*>> graph_;
};

// Equality of two operands: numbers by exact value (a NaN equals
// nothing), everything else structurally.
bool operands_equal(const GqlValue& a, const GqlValue& b) {
  if (is_number(a) && is_number(b)) {
    // Two layers must both hold a value before the ordering is read; if either is empty the
    // numbers have no order and are not equal.
    const auto order = query::compare_numeric_values(number_as_row(a), number_as_row(b));
    return order.has_value() && order->has_value() && **order == 0;
  }
  return SameWalk().run(a, b);
}

// The optional is dereferenced unchecked, so each operator passed here needs a graph-row
// counterpart; a new GqlBinaryOp must be added to that mapping first.
GraphBinaryOp graph_op(GqlBinaryOp op) { return *query::graph_binary_op_of_gql(static_cast<uint8_t>(op)); }

RowValue truth_value(std::optional<bool> t) { return t ? RowValue::boolean(*t) : RowValue::null(); }

// Adds the 1 to the depth itself, unlike eval_value_at, so callers pass their own depth.
Result<std::optional<bool>> eval_truth(const GqlExpr& e, const GqlEvalRules& rules, size_t depth) {
  return require_boolean_operand(e, VS_TRY(eval_at(e, rules, depth + 1)));
}

[[gnu::noinline]] Result<GqlEvalOutcome> eval_logical(const GqlExpr::Binary& b, const GqlEvalRules& rules,
                                                      size_t depth) {
  const RowValue left = truth_value(VS_TRY(eval_truth(*b.left, rules, depth)));
  // Run by apply_logical_operator only when the left side does not decide. In `false AND x` an
  // error in x never appears, whereas `null AND false` does evaluate the right side and gives
  // false.
  auto eval_right = [&]() -> Result<RowValue> { return truth_value(VS_TRY(eval_truth(*b.right, rules, depth))); };
  Result<RowValue> out = query::apply_logical_operator(graph_op(b.op), left, eval_right);
  if (!out) return Err(std::move(out.error()));
  return scalar_to_gql_value(std::move(*out), b.left->span);
}

[[gnu::noinline]] Result<GqlEvalOutcome> eval_arithmetic(const GqlExpr::Binary& b, const GqlEvalRules& rules,
                                                         size_t depth) {
  const GqlValue left = VS_TRY(eval_value_at(*b.left, rules, depth + 1));
  // Both sides are evaluated before either is converted, so an error in evaluating the right side
  // comes before the complaint that the left has no scalar form.
  const GqlValue right = VS_TRY(eval_value_at(*b.right, rules, depth + 1));
  const std::optional<RowValue> l = VS_TRY(query::gql_value_to_row_value(left));
  // The right side is converted only when the left has a scalar form. The error below carries the
  // left operand's span whichever side lacks one.
  const std::optional<RowValue> r = l ? VS_TRY(query::gql_value_to_row_value(right)) : std::nullopt;
  if (!l || !r) {
    return Err(invalid_expression("scalar operator requires scalar, list, map, or null operands", b.left->span));
  }
  RowValue out = VS_TRY(query::apply_binary_operator(graph_op(b.op), *l, *r));
  return scalar_to_gql_value(std::move(out), b.left->span);
}

[[gnu::noinline]] Result<GqlEvalOutcome> eval_comparison(const GqlExpr::Binary& b, const GqlEvalRules& rules,
                                                         size_t depth) {
  const GqlValue left = VS_TRY(eval_value_at(*b.left, rules, depth + 1));
  const GqlValue right = VS_TRY(eval_value_at(*b.right, rules, depth + 1));
  // Element comparison is tried only when a side has no scalar form; an operator or conversion
  // error ends the evaluation here. Null against a node takes the second way, since the node does
  // not convert.
  std::optional<GqlValue> out = VS_TRY(compare_scalar_operands(b.op, left, right, b.left->span));
  if (out) return std::move(*out);
  return rules.compare_elements(b.op, left, right);
}

}  // namespace

Result<std::optional<GqlValue>> compare_scalar_operands(GqlBinaryOp op, const GqlValue& left,
                                                        const GqlValue& right, SourceSpan span) {
  const std::optional<RowValue> l = VS_TRY(query::gql_value_to_row_value(left));
  // An empty optional means "not scalar, compare some other way", while an optional holding Null
  // is a finished answer. Callers must not mix the two up.
  if (!l) return std::optional<GqlValue>();
  const std::optional<RowValue> r = VS_TRY(query::gql_value_to_row_value(right));
  if (!r) return std::optional<GqlValue>();
  RowValue out = VS_TRY(query::apply_binary_operator(graph_op(op), *l, *r));
  return std::optional<GqlValue>(VS_TRY(scalar_to_gql_value(std::move(out), span)));
}

GqlValue compare_element_operands(GqlBinaryOp op, const GqlValue& left, const GqlValue& right) {
  // Comes first so that Null against an element gives Null for each operator; the structural walk
  // would call the two unequal and answer false.
  if (left.is_null() || right.is_null()) return GqlValue::null();
  switch (op) {
    case GqlBinaryOp::Eq: return GqlValue::boolean(operands_equal(left, right));
    case GqlBinaryOp::NotEq: return GqlValue::boolean(!operands_equal(left, right));
    case GqlBinaryOp::In: {
      const auto* items = std::get_if<GqlValue::List>(&right.v);
      if (items == nullptr) return GqlValue::null();
      bool saw_null = false;
      for (const GqlValue& item : *items) {
        if (item.is_null()) {
          // The scan goes on past a Null item, because a later match still decides. With n a node,
          // `n IN [null, n]` is true, `n IN [null]` is Null and `n IN []` is false.
          saw_null = true;
        } else if (operands_equal(left, item)) {
          return GqlValue::boolean(true);
        }
      }
      return saw_null ? GqlValue::null() : GqlValue::boolean(false);
    }
    default: return GqlValue::null();  // elements have no order
  }
}

namespace eval_detail {

Result<GqlEvalOutcome> eval_gql_binary(const GqlExpr::Binary& b, const GqlEvalRules& rules, size_t depth) {
  switch (b.op) {
    case GqlBinaryOp::Or:
    case GqlBinaryOp::And: return eval_logical(b, rules, depth);
    case GqlBinaryOp::Eq:
    case GqlBinaryOp::NotEq:
    case GqlBinaryOp::Lt:
    case GqlBinaryOp::Le:
    case GqlBinaryOp::Gt:
    case GqlBinaryOp::Ge:
    case GqlBinaryOp::In: return eval_comparison(b, rules, depth);
    // Whatever is not listed above goes to the scalar-only path. A new comparison must be listed,
    // or graph elements would be refused instead of compared.
    default: return eval_arithmetic(b, rules, depth);
  }
}

// A subject is compared with each WHEN as `=` would (a Null on either side
// never matches); a searched WHEN must be a boolean. Only the selected
// branch's THEN, or the ELSE, is evaluated.
Result<GqlEvalOutcome> eval_gql_case(const GqlExpr::Case& c, SourceSpan span, const GqlEvalRules& rules,
                                     size_t depth) {
  // Points into the expression tree; the search below only picks a branch, and the evaluation
  // happens once, at the end.
  const GqlExpr* selected = nullptr;
  if (c.operand) {
    // The subject is evaluated once, before the first WHEN, and that value is reused for each
    // comparison.
    const GqlValue subject = VS_TRY(eval_value_at(*c.operand, rules, depth + 1));
    for (const GqlCaseBranch& branch : c.branches) {
      const GqlValue when = VS_TRY(eval_value_at(branch.when, rules, depth + 1));
      std::optional<GqlValue> eq = VS_TRY(compare_scalar_operands(GqlBinaryOp::Eq, subject, when, span));
      if (!eq) eq = rules.compare_elements(GqlBinaryOp::Eq, subject, when);
      // A Null comparison holds no bool, so it is no match: `CASE null WHEN null THEN 1 ELSE 2
      // END` gives 2.
      const auto* matched = std::get_if<bool>(&eq->v);
      if (matched != nullptr && *matched) {
        selected = &branch.then;
        // The first match wins; later WHENs are not evaluated, so neither are errors in them.
        break;
      }
    }
  } else {
    for (const GqlCaseBranch& branch : c.branches) {
      // Null is an empty optional and differs from true, so it passes on to the next branch just
      // as false does; a WHEN that is neither Bool nor Null ends the evaluation with an error.
      if (VS_TRY(eval_truth(branch.when, rules, depth)) == std::optional<bool>(true)) {
        selected = &branch.then;
        break;
      }
    }
  }
  if (selected == nullptr) selected = c.else_expr ? c.else_expr.get() : nullptr;
  if (selected == nullptr) return GqlValue::null();
  // eval_at, not eval_value_at: a branch may give an unresolved alias, and the enclosing
  // expression decides. IS NULL around the CASE accepts it, arithmetic refuses it.
  return eval_at(*selected, rules, depth + 1);
}

}  // namespace eval_detail

}  // namespace velstrand::gql
