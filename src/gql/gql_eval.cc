// The dispatch of the GQL expression evaluator and the forms that need no
// operator or function: literals, parameters, aliases, property access,
// the unary operators, IS NULL, list and map literals, and the refusal of
// aggregates and EXISTS. Binary operators and CASE are in
// gql_eval_operators.cc, calls in gql_eval_calls.cc.
#include "gql/gql_eval.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "gql/gql_eval_internal.h"
#include "gql/gql_parse.h"
#include "query/expr/binary_ops.h"
#include "query/expr/gql_bridge.h"
#include "query/expr/gql_values.h"

namespace velstrand::gql {

using namespace eval_detail;

namespace {

using query::GraphUnaryOp;

// The case numbers are positions in the GqlLiteral variant, so reordering its alternatives changes
// what is read here. Position 0 has no case of its own and comes out as null.
GqlValue literal_value(const GqlLiteral& literal) {
  switch (literal.index()) {
    case 1: return GqlValue::boolean(std::get<1>(literal));
    case 2: return GqlValue::int64(std::get<2>(literal));
    case 3: return GqlValue::float64(std::get<3>(literal));
    case 4: return GqlValue::string(std::get<4>(literal));
    default: return GqlValue::null();
  }
}

// Only these two kinds have a column for the alias itself. Paths and scalars skip that lookup in
// eval_variable.
bool is_element_kind(GraphBindingKind kind) { return kind == GraphBindingKind::Node || kind == GraphBindingKind::Edge; }

// The column of a node or edge alias itself.
GqlColumnKey alias_column(const std::string& name, GraphBindingKind kind) {
  if (kind == GraphBindingKind::Node) return {GqlColumnKey::NodeAlias{name}};
  return {GqlColumnKey::EdgeAlias{name}};
}

// A name absent from the map is an error at the expression's span, never a silent null.
Result<GqlEvalOutcome> eval_parameter(const GqlExpr::Parameter& p, const GqlExpr& e, const GqlEvalContext& c) {
  const auto it = c.params.find(p.name);
  if (it == c.params.end()) {
    return Err(EngineError::gql_parameter(p.name, "GqlParamValue", fmt::format("missing parameter '${}'", p.name),
                                          e.span));
  }
  return param_to_gql_value(it->second);
}

// Yields the row's value when a node or edge alias has a column in the row. Otherwise the outcome
// is a GqlUnresolvedAlias, which is not an error yet: require_value refuses it, while eval_is_null
// accepts it. Only a name absent from the alias map fails here.
Result<GqlEvalOutcome> eval_variable(const GqlExpr::Variable& v, const GqlExpr& e, const GqlEvalContext& c) {
  const auto it = c.aliases.find(v.name);
  if (it == c.aliases.end()) return Err(invalid_expression("unknown alias during GQL expression evaluation", e.span));
  const GraphBindingKind kind = it->second.kind;
  if (is_element_kind(kind)) {
    if (const auto pos = find_column_position(c, alias_column(v.name, kind))) return c.row[*pos];
  }
  return GqlUnresolvedAlias{v.name, kind};
}

// The noinline on this and the other recursive forms keeps their locals out of the frame of
// eval_at, which is on the stack once for each nesting level.
[[gnu::noinline]] Result<GqlEvalOutcome> eval_property(const GqlExpr::Property& p, const GqlExpr& e,
                                                       const GqlEvalContext& c, size_t depth) {
  // A property of a bound alias is answered from the row's columns without evaluating the base.
  // For n.age with n a node, the key is NodeProperty{n, age}, and a column missing from the row
  // gives null.
  if (const auto* var = std::get_if<GqlExpr::Variable>(&p.base->node)) {
    const auto it = c.aliases.find(var->name);
    if (it != c.aliases.end()) {
      switch (it->second.kind) {
        case GraphBindingKind::Node: return lookup_row_column(c, {GqlColumnKey::NodeProperty{var->name, p.key}});
        case GraphBindingKind::Edge: return lookup_row_column(c, {GqlColumnKey::EdgeProperty{var->name, p.key}});
        // A path or scalar alias has no property columns, so its property is null, even if the
        // scalar holds a map.
        default: return GqlValue::null();
      }
    }
  }
  // Every known alias has returned above, so a variable that gets here is unknown, and
  // eval_variable reports it. Other bases, such as a map literal or a parameter, are evaluated one
  // level deeper.
  GqlEvalOutcome base = VS_TRY(eval_at(*p.base, c, depth + 1));
  if (auto* value = std::get_if<GqlValue>(&base)) {
    // Null passes through property access, so a.b.c is null when a.b is null.
    if (value->is_null()) return GqlValue::null();
    if (auto* map = std::get_if<GqlValue::Map>(&value->v)) {
      const auto entry = map->find(p.key);
      if (entry == map->end()) return GqlValue::null();
      // The map belongs to the local outcome, so the entry can be moved out instead of copied.
      return std::move(entry->second);
    }
  }
  return Err(invalid_expression("property access requires a map or bound alias", e.span));
}

// The operand goes through RowValue because the operator is applied to that type, and the result
// is converted back. An operand without a scalar form is refused at its own span, not at that of
// the whole unary expression.
[[gnu::noinline]] Result<GqlEvalOutcome> eval_unary(const GqlExpr::Unary& u, const GqlEvalContext& c,
                                                    size_t depth) {
  const GqlValue value = VS_TRY(eval_value_at(*u.operand, c, depth + 1));
  const std::optional<RowValue> scalar = VS_TRY(query::gql_value_to_row_value(value));
  if (!scalar) return Err(invalid_expression("unary expression requires scalar or null input", u.operand->span));
  const GraphUnaryOp op = u.op == GqlUnaryOp::Neg ? GraphUnaryOp::Neg : GraphUnaryOp::Not;
  RowValue result = VS_TRY(query::apply_unary_operator(op, *scalar));
  return scalar_to_gql_value(std::move(result), u.operand->span);
}

[[gnu::noinline]] Result<GqlEvalOutcome> eval_is_null(const GqlExpr::IsNull& n, const GqlEvalContext& c,
                                                      size_t depth) {
  // This calls eval_at and not eval_value_at, because an unresolved alias must not be an error
  // here: it is bound, so it counts as not null.
  const GqlEvalOutcome v = VS_TRY(eval_at(*n.operand, c, depth + 1));
  const auto* value = std::get_if<GqlValue>(&v);
  const bool is_null = value != nullptr && value->is_null();
  // The inequality flips the answer for IS NOT NULL: a null operand gives true != false, true, for
  // IS NULL and true != true, false, for IS NOT NULL. The result is always a boolean.
  return GqlValue::boolean(is_null != n.negated);
}

// Items are evaluated left to right and the first error ends the list. A null item is kept, but an
// unresolved alias is refused.
[[gnu::noinline]] Result<GqlEvalOutcome> eval_list(const GqlExpr::List& l, const GqlEvalContext& c, size_t depth) {
  GqlValue::List out;
  for (const GqlExpr& item : l.items) out.push_back(VS_TRY(eval_value_at(item, c, depth + 1)));
  return GqlValue::list(std::move(out));
}

// Entries in source order; a repeated key takes the later value, the
// earlier one still evaluated.
[[gnu::noinline]] Result<GqlEvalOutcome> eval_map(const GqlExpr::Map& m, const GqlEvalContext& c, size_t depth) {
  GqlValue::Map out;
  for (const GqlMapEntry& entry : m.map.entries) {
    // The value is evaluated before the key is looked up, so an error in an entry is returned even
    // if a later entry would replace it.
    GqlValue value = VS_TRY(eval_value_at(entry.value, c, depth + 1));
    const auto it = out.find(entry.key);
    if (it != out.end()) {
      it->second = std::move(value);
    } else {
      out.emplace(entry.key, std::move(value));
    }
  }
  return GqlValue::map(std::move(out));
}

}  // namespace

namespace eval_detail {

EngineError invalid_expression(std::string message, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

// The case numbers are positions in the GqlExpr node variant and must follow its order. Each
// recursive form gets the current depth and adds one for its operands.
Result<GqlEvalOutcome> eval_at(const GqlExpr& e, const GqlEvalContext& c, size_t depth) {
  // The root is level 1, so an expression exactly kGqlMaxNesting levels deep still passes, and the
  // next level is refused before it recurses further.
  if (depth > kGqlMaxNesting) {
    return Err(invalid_expression(fmt::format("GQL expression nests deeper than {} levels", kGqlMaxNesting), e.span));
  }
  switch (e.node.index()) {
    case 0: return literal_value(std::get<0>(e.node).value);
    case 1: return eval_parameter(std::get<1>(e.node), e, c);
    case 2: return eval_variable(std::get<2>(e.node), e, c);
    case 3: return eval_property(std::get<3>(e.node), e, c, depth);
    case 4: return eval_unary(std::get<4>(e.node), c, depth);
    case 5: return eval_gql_binary(std::get<5>(e.node), c, depth);
    case 6: return eval_is_null(std::get<6>(e.node), c, depth);
    case 7: return eval_gql_call(std::get<7>(e.node), e.span, c, depth);
    case 8: return Err(invalid_expression("aggregate functions require projection pipeline evaluation", e.span));
    case 9: return Err(invalid_expression("EXISTS subqueries require native pipeline evaluation", e.span));
    case 10: return eval_gql_case(std::get<10>(e.node), e.span, c, depth);
    case 11: return eval_list(std::get<11>(e.node), c, depth);
    default: return eval_map(std::get<12>(e.node), c, depth);
  }
}

// Used by forms that need an actual value: an unresolved alias becomes an error at the span of
// this operand.
Result<GqlValue> eval_value_at(const GqlExpr& expr, const GqlEvalContext& context, size_t depth) {
  return require_value(VS_TRY(eval_at(expr, context, depth)), expr);
}

}  // namespace eval_detail

// Entry point for a whole expression. Unlike eval_value_at, it may hand an unresolved alias back
// to the caller.
Result<GqlEvalOutcome> eval_gql_expr(const GqlExpr& expr, const GqlEvalContext& context) {
  return eval_at(expr, context, 1);
}

// Takes the outcome by value so that the held value can be moved out. The expression serves only
// for the span of the error.
Result<GqlValue> require_value(GqlEvalOutcome outcome, const GqlExpr& expr) {
  if (auto* value = std::get_if<GqlValue>(&outcome)) return std::move(*value);
  const auto& alias = std::get<GqlUnresolvedAlias>(outcome);
  return Err(invalid_expression(fmt::format("alias '{}' ({}) cannot be used as an implicit scalar value", alias.name,
                                            gql_alias_kind_text(alias.kind)),
                                expr.span));
}

// A column position past the end of the row counts as absent, so a position returned from here can
// index the row without another check.
std::optional<uint64_t> find_column_position(const GqlEvalContext& context, const GqlColumnKey& key) {
  const auto it = context.columns.find(key);
  if (it == context.columns.end() || it->second >= context.row.size()) return std::nullopt;
  return it->second;
}

// A missing column and a column that holds null look the same to the caller. Use
// find_column_position where the difference matters.
GqlValue lookup_row_column(const GqlEvalContext& context, const GqlColumnKey& key) {
  const auto pos = find_column_position(context, key);
  return pos ? context.row[*pos] : GqlValue::null();
}

GqlValue param_to_gql_value(const PropValue& value) { return query::prop_value_to_gql_value(value); }

Result<GqlValue> scalar_to_gql_value(RowValue value, SourceSpan span) {
  return query::row_value_to_gql_value(std::move(value), span);
}

// The result has three states besides an error: an empty optional is null, otherwise the optional
// holds true or false. Testing the optional itself asks whether the operand was non-null, not
// whether it was true.
Result<std::optional<bool>> require_boolean_operand(const GqlExpr& expr, GqlEvalOutcome outcome) {
  const GqlValue value = VS_TRY(require_value(std::move(outcome), expr));
  if (value.is_null()) return std::optional<bool>();
  if (const auto* b = std::get_if<bool>(&value.v)) return std::optional<bool>(*b);
  return Err(invalid_expression("boolean operators require boolean or null operands", expr.span));
}

// Evaluates the operand as a root, so its nesting is counted from level 1 again.
Result<std::optional<bool>> eval_boolean_operand(const GqlExpr& expr, const GqlEvalContext& context) {
  return require_boolean_operand(expr, VS_TRY(eval_gql_expr(expr, context)));
}

std::string_view gql_alias_kind_text(GraphBindingKind kind) {
  switch (kind) {
    case GraphBindingKind::Node: return "Node";
    case GraphBindingKind::Edge: return "Edge";
    case GraphBindingKind::Path: return "Path";
    default: return "Scalar";
  }
}

}  // namespace velstrand::gql
