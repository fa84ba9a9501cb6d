// The dispatch of the evaluator core and the forms that need no operator
// or function: literals, parameters, property access, the unary operators,
// IS NULL, list and map literals, and the refusal of aggregates and EXISTS;
// then the rules of the evaluator over a read's row of hidden columns.
// Binary operators and CASE are in gql_eval_operators.cc, calls in
// gql_eval_calls.cc.
#include "gql/lower/read/gql_eval.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "gql/lower/read/gql_eval_internal.h"
#include "gql/syntax/gql_parse.h"
#include "query/expr/binary_ops.h"
#include "query/expr/gql_bridge.h"
#include "query/expr/gql_values.h"

namespace velstrand::gql {

using namespace eval_detail;

namespace {

using query::GraphUnaryOp;

// The case numbers are positions in GqlLiteral's variant, so its alternatives must keep this
// order; after a reorder std::get by type would ask for an alternative that is not held. Index 0
// and anything unlisted give Null.
GqlValue literal_value(const GqlLiteral& literal) {
  switch (literal.index()) {
    case 1: return GqlValue::boolean(std::get<bool>(literal));
    case 2: return GqlValue::int64(std::get<int64_t>(literal));
    case 3: return GqlValue::float64(std::get<double>(literal));
    case 4: return GqlValue::string(std::get<std::string>(literal));
    default: return GqlValue::null();
  }
}

bool is_element_kind(GraphBindingKind kind) { return kind == GraphBindingKind::Node || kind == GraphBindingKind::Edge; }

// The column of a node or edge alias itself.
GqlColumnKey alias_column(const std::string& name, GraphBindingKind kind) {
  // Whatever is not a Node gets an edge key, so callers must pass the kind through is_element_kind
  // first, or a path alias would be looked up as an edge.
  if (kind == GraphBindingKind::Node) return {GqlColumnKey::NodeAlias{name}};
  return {GqlColumnKey::EdgeAlias{name}};
}

Result<GqlEvalOutcome> eval_parameter(const GqlExpr::Parameter& p, const GqlExpr& e, const GqlEvalRules& rules) {
  const auto it = rules.params().find(p.name);
  // Only a name absent from the map fails; a parameter bound to null is found and goes on as a
  // value. For `$limit` the message reads "missing parameter '$limit'".
  if (it == rules.params().end()) {
    return Err(EngineError::gql_parameter(p.name, "GqlParamValue", fmt::format("missing parameter '${}'", p.name),
                                          e.span));
  }
  return param_to_gql_value(it->second);
}

// Kept out of line, as the other forms below are, so that its locals do not enlarge the frame of
// eval_at, which is on the stack once per nesting level.
[[gnu::noinline]] Result<GqlEvalOutcome> eval_property(const GqlExpr::Property& p, const GqlExpr& e,
                                                       const GqlEvalRules& rules, size_t depth) {
  // A variable base is offered to the rules by name before it is evaluated. So `n.age` can be read
  // from its own column when the row does not carry n itself; evaluating n first would give an
  // unresolved alias and end in the error below.
  if (const auto* var = std::get_if<GqlExpr::Variable>(&p.base->node)) {
    std::optional<GqlValue> v = VS_TRY(rules.alias_property(var->name, p.key));
    // An optional that holds Null is an answer and ends here; only an empty one falls through to
    // evaluating the base.
    if (v) return std::move(*v);
  }
  GqlEvalOutcome base = VS_TRY(eval_at(*p.base, rules, depth + 1));
  // A Null base and a missing key both read as Null: `{a: 1}.b` is Null. A base of another kind,
  // such as the 5 in `5.b`, or an unresolved alias, falls through to the error.
  if (auto* value = std::get_if<GqlValue>(&base)) {
    if (value->is_null()) return GqlValue::null();
    if (auto* map = std::get_if<GqlValue::Map>(&value->v)) {
      const auto entry = map->find(p.key);
      if (entry == map->end()) return GqlValue::null();
      // The map belongs to this call's own outcome, so the entry can be moved out instead of
      // copied.
      return std::move(entry->second);
    }
  }
  return Err(rules.property_access_error(e.span));
}

[[gnu::noinline]] Result<GqlEvalOutcome> eval_unary(const GqlExpr::Unary& u, const GqlEvalRules& rules,
                                                    size_t depth) {
  const GqlValue value = VS_TRY(eval_value_at(*u.operand, rules, depth + 1));
  const std::optional<RowValue> scalar = VS_TRY(query::gql_value_to_row_value(value));
  // An operand with no scalar form is refused at the operand's span, not at that of the whole
  // unary expression.
  if (!scalar) return Err(rules.unary_input_error(u.operand->span));
  // Anything but Neg is taken as Not, so a further unary operator needs its own mapping here.
  const GraphUnaryOp op = u.op == GqlUnaryOp::Neg ? GraphUnaryOp::Neg : GraphUnaryOp::Not;
  RowValue result = VS_TRY(query::apply_unary_operator(op, *scalar));
  return scalar_to_gql_value(std::move(result), u.operand->span);
}

[[gnu::noinline]] Result<GqlEvalOutcome> eval_is_null(const GqlExpr::IsNull& n, const GqlEvalRules& rules,
                                                      size_t depth) {
  // eval_at rather than eval_value_at, so that an unresolved alias is accepted: it is bound to
  // something the row does not carry and counts as not null.
  const GqlEvalOutcome v = VS_TRY(eval_at(*n.operand, rules, depth + 1));
  const auto* value = std::get_if<GqlValue>(&v);
  const bool is_null = value != nullptr && value->is_null();
  // The inequality works as an exclusive or: a Null operand under IS NOT NULL gives true != true,
  // which is false.
  return GqlValue::boolean(is_null != n.negated);
}

[[gnu::noinline]] Result<GqlEvalOutcome> eval_list(const GqlExpr::List& l, const GqlEvalRules& rules, size_t depth) {
  GqlValue::List out;
  // A Null item is kept as an item, but an unresolved alias is not a value and fails the whole
  // list.
  for (const GqlExpr& item : l.items) out.push_back(VS_TRY(eval_value_at(item, rules, depth + 1)));
  return GqlValue::list(std::move(out));
}

// Entries in source order; a repeated key takes the later value, the
// earlier one still evaluated.
[[gnu::noinline]] Result<GqlEvalOutcome> eval_map(const GqlExpr::Map& m, const GqlEvalRules& rules, size_t depth) {
  GqlValue::Map out;
  for (const GqlMapEntry& entry : m.map.entries) {
    GqlValue value = VS_TRY(eval_value_at(entry.value, rules, depth + 1));
    const auto it = out.find(entry.key);
    if (it != out.end()) {
      // For `{a: 1, a: 2}` the second entry finds the 1 and overwrites it; emplace alone would
      // leave the first value in place.
      it->second = std::move(value);
    } else {
      out.emplace(entry.key, std::move(value));
    }
  }
  return GqlValue::map(std::move(out));
}

// The rules of the evaluator over a read's row of hidden columns.
class ReadRules final : public GqlEvalRules {
 public:
  explicit ReadRules(const GqlEvalContext& c) : c_(c) {}

  const GqlParamMap& params() const override { return c_.params; }

  // Three outcomes: an unknown name is an error, a node or edge whose column is in the row gives a
  // copy of that value, and every other bound alias comes back unresolved for the caller to accept
  // or refuse.
  Result<GqlEvalOutcome> variable(const GqlExpr& e, const std::string& name) const override {
    const auto it = c_.aliases.find(name);
    if (it == c_.aliases.end()) return Err(invalid_expression("unknown alias during GQL expression evaluation", e.span));
    const GraphBindingKind kind = it->second.kind;
    if (is_element_kind(kind)) {
      if (const auto pos = find_column_position(c_, alias_column(name, kind))) return c_.row[*pos];
    }
    return GqlUnresolvedAlias{name, kind};
  }

  // A bound alias reads its property column (a path or scalar alias has
  // none); an unknown one is evaluated, and fails, as an expression.
  Result<std::optional<GqlValue>> alias_property(const std::string& alias, const std::string& key) const override {
    const auto it = c_.aliases.find(alias);
    // The empty optional sends eval_property on to evaluate the alias as a variable, and
    // variable() then raises the unknown alias error.
    if (it == c_.aliases.end()) return std::optional<GqlValue>();
    switch (it->second.kind) {
      // A property the row has no column for reads as Null, the same as a column that holds Null.
      case GraphBindingKind::Node: return lookup_row_column(c_, {GqlColumnKey::NodeProperty{alias, key}});
      case GraphBindingKind::Edge: return lookup_row_column(c_, {GqlColumnKey::EdgeProperty{alias, key}});
      // This is Null inside the optional, not an empty optional, so `p.x` on a path alias is Null;
      // an empty one would lead to the property access error.
      default: return std::optional<GqlValue>(GqlValue::null());
    }
  }

  // No depth is passed because these calls read columns by alias name and never evaluate an
  // argument.
  Result<GqlEvalOutcome> other_call(const GqlExpr::FunctionCall& call, SourceSpan span) const override {
    return eval_column_call(call, span, c_);
  }

  GqlValue compare_elements(GqlBinaryOp op, const GqlValue& left, const GqlValue& right) const override {
    return compare_element_operands(op, left, right);
  }

  EngineError property_access_error(SourceSpan span) const override {
    return invalid_expression("property access requires a map or bound alias", span);
  }
  EngineError unary_input_error(SourceSpan span) const override {
    return invalid_expression("unary expression requires scalar or null input", span);
  }
  EngineError aggregate_error(SourceSpan span) const override {
    return invalid_expression("aggregate functions require projection pipeline evaluation", span);
  }
  EngineError exists_error(SourceSpan span) const override {
    return invalid_expression("EXISTS subqueries require native pipeline evaluation", span);
  }
  EngineError function_input_error(std::string_view, SourceSpan span) const override {
    return invalid_expression("scalar function expects scalar, list, map, or null input", span);
  }

 private:
  // A reference to a struct that itself holds references and a span, so the caller's columns, row,
  // aliases and parameters must all outlive the evaluation.
  const GqlEvalContext& c_;
};

}  // namespace

namespace eval_detail {

EngineError invalid_expression(std::string message, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

Result<GqlEvalOutcome> eval_at(const GqlExpr& e, const GqlEvalRules& rules, size_t depth) {
  // The root has depth 1, so a tree of exactly kGqlMaxNesting levels passes and the next level
  // fails. The check is made on reaching an expression: an operand that is skipped, such as the
  // right side of a decided AND, is not measured.
  if (depth > kGqlMaxNesting) {
    return Err(invalid_expression(fmt::format("GQL expression nests deeper than {} levels", kGqlMaxNesting), e.span));
  }
  // The case numbers are positions in the variant of GqlExpr's node and must follow its order. The
  // default takes the Map form, so an alternative added after it needs a case of its own.
  switch (e.node.index()) {
    case 0: return literal_value(std::get<GqlExpr::Literal>(e.node).value);
    case 1: return eval_parameter(std::get<GqlExpr::Parameter>(e.node), e, rules);
    case 2: return rules.variable(e, std::get<GqlExpr::Variable>(e.node).name);
    case 3: return eval_property(std::get<GqlExpr::Property>(e.node), e, rules, depth);
    case 4: return eval_unary(std::get<GqlExpr::Unary>(e.node), rules, depth);
    case 5: return eval_gql_binary(std::get<GqlExpr::Binary>(e.node), rules, depth);
    case 6: return eval_is_null(std::get<GqlExpr::IsNull>(e.node), rules, depth);
    case 7: return eval_gql_call(std::get<GqlExpr::FunctionCall>(e.node), e.span, rules, depth);
    // Aggregates and EXISTS are refused before anything inside them is evaluated, so an error in
    // their arguments does not show.
    case 8: return Err(rules.aggregate_error(e.span));
    case 9: return Err(rules.exists_error(e.span));
    case 10: return eval_gql_case(std::get<GqlExpr::Case>(e.node), e.span, rules, depth);
    case 11: return eval_list(std::get<GqlExpr::List>(e.node), rules, depth);
    default: return eval_map(std::get<GqlExpr::Map>(e.node), rules, depth);
  }
}

// The depth is that of `expr` itself and is handed on unchanged; callers have already added their
// 1, and adding it here too would count each level twice.
Result<GqlValue> eval_value_at(const GqlExpr& expr, const GqlEvalRules& rules, size_t depth) {
  return require_value(VS_TRY(eval_at(expr, rules, depth)), expr);
}

}  // namespace eval_detail

Result<GqlEvalOutcome> eval_gql_expr(const GqlExpr& expr, const GqlEvalContext& context) {
  // The temporary ReadRules lives until the end of this full expression, which covers the whole
  // recursive evaluation.
  return eval_at(expr, ReadRules(context), 1);
}

Result<GqlValue> require_value(GqlEvalOutcome outcome, const GqlExpr& expr) {
  if (auto* value = std::get_if<GqlValue>(&outcome)) return std::move(*value);
  const auto& alias = std::get<GqlUnresolvedAlias>(outcome);
  return Err(invalid_expression(fmt::format("alias '{}' ({}) cannot be used as an implicit scalar value", alias.name,
                                            gql_alias_kind_text(alias.kind)),
                                expr.span));
}

std::optional<uint64_t> find_column_position(const GqlEvalContext& context, const GqlColumnKey& key) {
  const auto it = context.columns.find(key);
  // The row may be empty or shorter than the map expects. Position 3 in a row of 3 values gives
  // none; without the size check the callers' row[*pos] would read past the span.
  if (it == context.columns.end() || it->second >= context.row.size()) return std::nullopt;
  return it->second;
}

GqlValue lookup_row_column(const GqlEvalContext& context, const GqlColumnKey& key) {
  // An absent column and a stored Null become the same result here; a caller that must tell them
  // apart uses find_column_position, as ReadRules::variable does.
  const auto pos = find_column_position(context, key);
  return pos ? context.row[*pos] : GqlValue::null();
}

GqlValue param_to_gql_value(const PropValue& value) { return query::prop_value_to_gql_value(value); }

Result<GqlValue> scalar_to_gql_value(RowValue value, SourceSpan span) {
  return query::row_value_to_gql_value(std::move(value), span);
}

Result<std::optional<bool>> require_boolean_operand(const GqlExpr& expr, GqlEvalOutcome outcome) {
  // There is no truthiness: after the alias check only Bool and Null pass, so a number 1 or a
  // string 'true' is an error, not true.
  const GqlValue value = VS_TRY(require_value(std::move(outcome), expr));
  if (value.is_null()) return std::optional<bool>();
  if (const auto* b = std::get_if<bool>(&value.v)) return std::optional<bool>(*b);
  return Err(invalid_expression("boolean operators require boolean or null operands", expr.span));
}

Result<std::optional<bool>> eval_boolean_operand(const GqlExpr& expr, const GqlEvalContext& context) {
  // `expr` counts as a root and its depth starts again at 1, so using this for an operand inside a
  // running evaluation would escape the nesting cap.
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
