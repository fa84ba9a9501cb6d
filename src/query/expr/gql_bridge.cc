// The conversions between GqlValue and RowValue recurse once per list or
// map level and stop at the nesting cap; equality walks pairs from a stack,
// to any depth.
#include "query/expr/gql_bridge.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include "query/expr/binary_ops.h"
#include "query/expr/gql_values.h"
#include "query/expr/row_value_conversions.h"
#include "query/expr/value_tree.h"

namespace velstrand::query {
namespace {

// The order must match the alternatives of GqlValue's variant, since these numbers are both
// compared with index() and used as std::get and emplace positions. The enum is unscoped so that
// they convert to size_t there.
enum GqlIndex : size_t { kNull = 0, kBool, kInt, kUInt, kFloat, kString, kBytes, kList, kMap, kNode, kEdge, kPath };

// These codes are positions in the kOps table of graph_binary_op_of_gql (Eq is its entry 6, In its
// entry 12); a change to one must be made in the other.
constexpr uint8_t kGqlEq = 6, kGqlNeq = 7, kGqlLt = 8, kGqlLe = 9, kGqlGt = 10, kGqlGe = 11, kGqlIn = 12;

// Picks the alternative by index, so an argument's type cannot select a neighbouring one, such as
// Int for a UInt.
template <size_t I, typename... Args>
GqlValue gql(Args&&... args) {
  GqlValue g;
  g.v.emplace<I>(std::forward<Args>(args)...);
  return g;
}

// Has three outcomes: an error for nesting past the cap, an empty optional when a node, edge or
// path sits anywhere inside, and otherwise the converted value. `depth` counts the lists and maps
// around `g`.
Result<std::optional<RowValue>> to_row(const GqlValue& g, size_t depth) {
  switch (g.v.index()) {
    case kNull: return RowValue::null();
    case kBool: return RowValue::boolean(std::get<kBool>(g.v));
    case kInt: return RowValue::int64(std::get<kInt>(g.v));
    case kUInt: return RowValue::uint64(std::get<kUInt>(g.v));
    case kFloat: return RowValue::float64(std::get<kFloat>(g.v));
    case kString: return RowValue::string(std::get<kString>(g.v));
    case kBytes: return RowValue::bytes(std::get<kBytes>(g.v));
    case kList: {
      // The outermost list is at depth 0, so kMaxRequestNesting levels pass and one more is
      // refused, even if it is empty. A scalar inside the deepest allowed list still converts.
      if (depth >= kMaxRequestNesting) return Err(value_nesting_error());
      RowValue::List out;
      for (const GqlValue& item : std::get<kList>(g.v)) {
        std::optional<RowValue> v = VS_TRY(to_row(item, depth + 1));
        // One graph element makes the whole list unconvertible. Items are read in order, so an
        // element met before a too deep item gives the empty result, not the error.
        if (!v) return std::optional<RowValue>();
        out.push_back(std::move(*v));
      }
      return RowValue::list(std::move(out));
    }
    case kMap: {
      if (depth >= kMaxRequestNesting) return Err(value_nesting_error());
      RowValue::Map out;
      for (const auto& [key, item] : std::get<kMap>(g.v)) {
        std::optional<RowValue> v = VS_TRY(to_row(item, depth + 1));
        if (!v) return std::optional<RowValue>();
        // The end hint affects only the cost: keys arriving in ascending order insert without a
        // search, and any other order still ends up in its right place.
        out.emplace_hint(out.end(), key, std::move(*v));
      }
      return RowValue::map(std::move(out));
    }
    default: return std::optional<RowValue>();  // a node, edge or path
  }
}

EngineError graph_element_error(SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                   "scalar expression produced a graph element value", span);
}

// Consumes `v`: strings and bytes are moved out of it, also when a later item fails, so the caller
// must own the value and not read it afterwards. Unlike to_row, a graph element here is an error,
// reported at `span`.
Result<GqlValue> to_gql(RowValue& v, SourceSpan span, size_t depth) {
  switch (v.kind()) {
    case RowValueKind::Null: return GqlValue{};
    case RowValueKind::Bool: return gql<kBool>(v.as_bool());
    case RowValueKind::Int: return gql<kInt>(v.as_int());
    case RowValueKind::UInt: return gql<kUInt>(v.as_uint());
    case RowValueKind::Float: return gql<kFloat>(v.as_float());
    case RowValueKind::String: return gql<kString>(std::move(v.as_string()));
    case RowValueKind::Bytes: return gql<kBytes>(std::move(v.as_bytes()));
    case RowValueKind::List: {
      if (depth >= kMaxRequestNesting) return Err(value_nesting_error());
      GqlValue::List out;
      for (RowValue& item : v.as_list()) out.push_back(VS_TRY(to_gql(item, span, depth + 1)));
      return gql<kList>(std::move(out));
    }
    case RowValueKind::Map: {
      if (depth >= kMaxRequestNesting) return Err(value_nesting_error());
      GqlValue::Map out;
      // Entries move over one by one; the first failure drops the rest.
      for (auto& [key, item] : v.as_map()) out.emplace_hint(out.end(), key, VS_TRY(to_gql(item, span, depth + 1)));
      return gql<kMap>(std::move(out));
    }
    default: return Err(graph_element_error(span));
  }
}

// NaN and the infinities are excluded, and so is Bool. The numeric comparison below needs this
// check on both operands first.
bool is_finite_number(const GqlValue& g) {
  const size_t i = g.v.index();
  return i == kInt || i == kUInt || (i == kFloat && std::isfinite(std::get<kFloat>(g.v)));
}

RowValue number_as_row(const GqlValue& g) {
  switch (g.v.index()) {
    case kInt: return RowValue::int64(std::get<kInt>(g.v));
    case kUInt: return RowValue::uint64(std::get<kUInt>(g.v));
    // Reached for Float only, given an operand that passed is_finite_number; another kind would
    // make std::get throw.
    default: return RowValue::float64(std::get<kFloat>(g.v));
  }
}

// Exact order of two finite numbers.
int compare_numbers(const GqlValue& a, const GqlValue& b) {
  // Both unwraps count on finite numeric operands, which equal_step and eval_comparison check
  // before they call.
  return compare_numeric_values(number_as_row(a), number_as_row(b)).value().value();
}

// One pair of gql_values_equal; list items and map values of an equal
// shape are queued on `todo` instead of compared here.
bool equal_step(const GqlValue& a, const GqlValue& b, std::vector<std::pair<const GqlValue*, const GqlValue*>>& todo) {
  // Must come before the index test: Int 1 and Float 1.0 are different alternatives but compare
  // equal as numbers.
  if (is_finite_number(a) && is_finite_number(b)) return compare_numbers(a, b) == 0;
  if (a.v.index() != b.v.index()) return false;
  switch (a.v.index()) {
    // Null equals null here, which matters for nulls nested in lists and maps; eval_comparison
    // answers for a null operand before it gets this far.
    case kNull: return true;
    case kBool: return std::get<kBool>(a.v) == std::get<kBool>(b.v);
    case kString: return std::get<kString>(a.v) == std::get<kString>(b.v);
    case kBytes: return std::get<kBytes>(a.v) == std::get<kBytes>(b.v);
    case kList: {
      const auto& x = std::get<kList>(a.v);
      const auto& y = std::get<kList>(b.v);
      if (x.size() != y.size()) return false;
      // The queued pointers refer into the operands, which stay unchanged until the walk ends.
      for (size_t i = 0; i < x.size(); ++i) todo.emplace_back(&x[i], &y[i]);
      return true;
    }
    case kMap: {
      const auto& x = std::get<kMap>(a.v);
      const auto& y = std::get<kMap>(b.v);
      if (x.size() != y.size()) return false;
      // With equal sizes and unique keys, finding each key of `x` in `y` proves the key sets
      // equal, so no second pass over `y` is needed.
      for (const auto& [key, item] : x) {
        const auto it = y.find(key);
        if (it == y.end()) return false;
        todo.emplace_back(&item, &it->second);
      }
      return true;
    }
    // Nodes and edges are equal by id alone; their properties are not compared.
    case kNode: return std::get<kNode>(a.v)->id == std::get<kNode>(b.v)->id;
    case kEdge: return std::get<kEdge>(a.v)->id == std::get<kEdge>(b.v)->id;
    case kPath: {
      const auto& x = *std::get<kPath>(a.v);
      const auto& y = *std::get<kPath>(b.v);
      return x.node_ids == y.node_ids && x.edge_ids == y.edge_ids;
    }
    default: return false;  // Int, UInt, Float not both finite numbers: a NaN or infinity
  }
}

}  // namespace

std::optional<GraphBinaryOp> graph_binary_op_of_gql(uint8_t gql_op) {
  using O = GraphBinaryOp;
  static constexpr O kOps[] = {O::Or, O::And, O::Add, O::Sub, O::Mul, O::Div, O::Eq, O::Neq,
                               O::Lt, O::Le,  O::Gt,  O::Ge,  O::In,  O::StartsWith, O::EndsWith, O::Contains};
  // The table has 16 entries, so 15 (Contains) is the last code accepted and 16 gives nullopt.
  if (gql_op >= std::size(kOps)) return std::nullopt;
  return kOps[gql_op];
}

Result<std::optional<RowValue>> gql_value_to_row_value(const GqlValue& value) { return to_row(value, 0); }

Result<GqlValue> row_value_to_gql_value(RowValue value, SourceSpan span) { return to_gql(value, span, 0); }

// An empty optional means an operand holds a graph element and the operator was not applied. The
// left operand is converted first, so its element or error decides before the right one is looked
// at. A failure converting the result back carries a default span, as no source position is passed
// in.
Result<std::optional<GqlValue>> eval_binary_expr(uint8_t gql_op, const GqlValue& left, const GqlValue& right) {
  const std::optional<GraphBinaryOp> op = graph_binary_op_of_gql(gql_op);
  if (!op) return Err(EngineError::invalid_operation(fmt::format("unknown GQL binary operator code {}", gql_op)));
  const std::optional<RowValue> l = VS_TRY(gql_value_to_row_value(left));
  if (!l) return std::optional<GqlValue>();
  const std::optional<RowValue> r = VS_TRY(gql_value_to_row_value(right));
  if (!r) return std::optional<GqlValue>();
  RowValue result = VS_TRY(apply_binary_operator(*op, *l, *r));
  return std::optional<GqlValue>(VS_TRY(row_value_to_gql_value(std::move(result), SourceSpan{})));
}

// Works on the GQL values directly, so nodes, edges and paths can be compared too. Operands of
// unrelated types are unequal under Eq but have no order: 1 = 'a' is false, while 1 < 'a' is null.
GqlValue eval_comparison(uint8_t gql_op, GqlValue left, GqlValue right) {
  if (left.v.index() == kNull || right.v.index() == kNull) return GqlValue{};
  switch (gql_op) {
    case kGqlEq: return gql<kBool>(gql_values_equal(left, right));
    case kGqlNeq: return gql<kBool>(!gql_values_equal(left, right));
    case kGqlLt:
    case kGqlLe:
    case kGqlGt:
    case kGqlGe: {
      int r = 0;
      if (is_finite_number(left) && is_finite_number(right)) {
        r = compare_numbers(left, right);
      } else if (left.v.index() == kString && right.v.index() == kString) {
        // Strings order by byte, not by locale: 'Z' (90) comes before 'a' (97).
        r = std::get<kString>(left.v).compare(std::get<kString>(right.v));
      } else {
        return GqlValue{};
      }
      const bool holds = gql_op == kGqlLt ? r < 0 : gql_op == kGqlLe ? r <= 0 : gql_op == kGqlGt ? r > 0 : r >= 0;
      return gql<kBool>(holds);
    }
    case kGqlIn: {
      if (right.v.index() != kList) return GqlValue{};
      bool saw_null = false;
      for (const GqlValue& item : std::get<kList>(right.v)) {
        if (item.v.index() == kNull) {
          saw_null = true;
          continue;
        }
        if (gql_values_equal(left, item)) return gql<kBool>(true);
      }
      // A match wins over a null, and a null seen without a match leaves the answer open: 3 IN
      // [null, 3] is true, 2 IN [1, null] is null, and 2 IN [1] and 2 IN [] are false.
      return saw_null ? GqlValue{} : gql<kBool>(false);
    }
    default: return GqlValue{};
  }
}

// The first unequal pair ends the walk. Pairs are taken last in, first out, which affects only how
// soon a difference is found, not the answer.
bool gql_values_equal(const GqlValue& a, const GqlValue& b) {
  std::vector<std::pair<const GqlValue*, const GqlValue*>> todo{{&a, &b}};
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (!equal_step(*x, *y, todo)) return false;
  }
  return true;
}

Result<GqlValue> gql_node_property(const GraphNodeValue& node, std::string_view key, SourceSpan span) {
  // A node without a property map and one lacking the key both read as null, not as an error.
  if (!node.props) return GqlValue{};
  const auto it = node.props->find(key);
  if (it == node.props->end()) return GqlValue{};
  // The node is const, so the value is first made into a local RowValue, which the next call may
  // then move from.
  RowValue v = VS_TRY(graph_value_copy_to_row_value(it->second));
  return row_value_to_gql_value(std::move(v), span);
}

}  // namespace velstrand::query
