/*
 * Evaluates GQL expressions against one row reached through a `GqlRowAccess`, and turns node and
 * edge metadata into GQL values. The three expression entry points each wrap the caller's
 * parameters and row access in a `RowRules` and pass it to the shared evaluator, which calls back
 * for variables, properties, functions, comparisons and error texts. They differ in what they make
 * of the result: a GQL value, an optional boolean, or a `RowValue` for a function argument.
 */
#include "gql/session/gql_row_eval.h"

#include <fmt/format.h>

#include <utility>

#include "gql/lower/read/gql_eval.h"
#include "gql/lower/read/gql_eval_internal.h"
#include "gql/bind/gql_semantic.h"
#include "query/expr/gql_bridge.h"
#include "query/expr/gql_values.h"

namespace velstrand::gql {

using namespace eval_detail;

namespace {

// Holds references only, so the parameters and the row access must outlive it. The entry points
// below build it for a single evaluation.
class RowRules final : public GqlEvalRules {
 public:
  RowRules(const GqlParamMap& params, const GqlRowAccess& access) : params_(params), access_(access) {}

  const GqlParamMap& params() const override { return params_; }

  Result<GqlEvalOutcome> variable(const GqlExpr&, const std::string& name) const override {
    return access_.alias_value(name);
  }

  // The optional is filled whenever the lookup succeeds; a failed lookup is returned as an error,
  // not as an empty optional.
  Result<std::optional<GqlValue>> alias_property(const std::string& alias, const std::string& key) const override {
    return std::optional<GqlValue>(VS_TRY(access_.alias_property(alias, key)));
  }

  // id(startNode(e)) and id(endNode(e)), else a function of the alias that
  // is the first argument (later arguments are not evaluated).
  Result<GqlEvalOutcome> other_call(const GqlExpr::FunctionCall& call, SourceSpan span) const override {
    // Must come before the alias test: the argument of id(startNode(e)) is itself a call, not a
    // variable, and would be refused there.
    if (const auto id_of = match_id_of_endpoint_call(call)) {
      return access_.endpoint_id(std::get<GqlExpr::Variable>(id_of->variable->node).name, id_of->endpoint);
    }
    const auto* var = call.args.empty() ? nullptr : std::get_if<GqlExpr::Variable>(&call.args[0].node);
    if (var == nullptr) {
      return Err(invalid_expression(fmt::format("function '{}' expects a bound alias argument", call.name), span));
    }
    // Tested after the argument, so an unknown function without an alias argument gets the alias
    // message instead of this one.
    if (!query::is_known_function(call.function)) {
      return Err(invalid_expression("unsupported GQL scalar function", span));
    }
    return access_.alias_function(query::lowered_function_name(call.function), var->name);
  }

  GqlValue compare_elements(GqlBinaryOp op, const GqlValue& left, const GqlValue& right) const override {
    // The operator crosses as its numeric value, so renumbering `GqlBinaryOp` would change which
    // comparison is run.
    return query::eval_comparison(static_cast<uint8_t>(op), left, right);
  }

  EngineError property_access_error(SourceSpan span) const override {
    return EngineError::gql_semantic(GqlSemanticCode::InvalidPropertyAccess,
                                     "property access requires a map or bound alias", span);
  }
  EngineError unary_input_error(SourceSpan span) const override { return query::unary_input_error(span); }
  EngineError aggregate_error(SourceSpan span) const override {
    return invalid_expression("aggregate functions are not supported in mutation RETURN", span);
  }
  EngineError exists_error(SourceSpan span) const override {
    return invalid_expression("GQL mutation RETURN does not support subquery expressions", span);
  }
  EngineError function_input_error(std::string_view name, SourceSpan span) const override {
    return invalid_expression(fmt::format("function '{}' expects scalar, list, map, or null input", name), span);
  }

 private:
  const GqlParamMap& params_;
  const GqlRowAccess& access_;
};

template <typename T>
GqlValue optional_uint(const std::optional<T>& v) {
  return v ? GqlValue::uint64(*v) : GqlValue::null();
}
GqlValue optional_int(const std::optional<int64_t>& v) { return v ? GqlValue::int64(*v) : GqlValue::null(); }
// Widening keeps the float's exact value, so a stored 0.1f shows as about 0.10000000149 and not as
// 0.1.
GqlValue optional_weight(const std::optional<float>& v) {
  return v ? GqlValue::float64(static_cast<double>(*v)) : GqlValue::null();
}

}  // namespace

Result<GqlValue> eval_row_scalar_expr(const GqlExpr& expr, const GqlParamMap& params, const GqlRowAccess& access) {
  // The row rules never leave an alias unresolved: this is a value.
  return eval_value_at(expr, RowRules(params, access), 1);
}

Result<std::optional<bool>> eval_boolean_operand(const GqlExpr& expr, const GqlParamMap& params,
                                                 const GqlRowAccess& access) {
  return require_boolean_operand(expr, VS_TRY(eval_at(expr, RowRules(params, access), 1)));
}

Result<RowValue> eval_row_function_argument(const GqlExpr& arg, std::string_view function, const GqlParamMap& params,
                                            const GqlRowAccess& access) {
  // Named rather than temporary because the rules are used twice, for the evaluation and for the
  // error below.
  const RowRules rules(params, access);
  const GqlValue value = VS_TRY(eval_value_at(arg, rules, 1));
  // There are two ways to fail: a conversion error is passed on as it is, while an empty result
  // means the value has no row form and is reported at the argument's span.
  std::optional<RowValue> scalar = VS_TRY(query::gql_value_to_row_value(value));
  if (!scalar) return Err(rules.function_input_error(function, arg.span));
  return std::move(*scalar);
}

GqlValue node_metadata_value(const query::GraphNodeValue& node, GqlMetadataField field) {
  switch (field) {
    case GqlMetadataField::Id: return optional_uint(node.id);
    case GqlMetadataField::ElementKey: return node.key ? GqlValue::string(*node.key) : GqlValue::null();
    case GqlMetadataField::Weight: return optional_weight(node.weight);
    case GqlMetadataField::CreatedAt: return optional_int(node.created_at);
    case GqlMetadataField::UpdatedAt: return optional_int(node.updated_at);
    // Fields a node does not carry, such as `ValidFrom`, read as null. A newly added enumerator
    // also lands here until it gets its own case.
    default: return GqlValue::null();
  }
}

GqlValue edge_metadata_value(const query::GraphEdgeValue& edge, GqlMetadataField field) {
  switch (field) {
    case GqlMetadataField::Id: return optional_uint(edge.id);
    case GqlMetadataField::Weight: return optional_weight(edge.weight);
    case GqlMetadataField::CreatedAt: return optional_int(edge.created_at);
    case GqlMetadataField::UpdatedAt: return optional_int(edge.updated_at);
    case GqlMetadataField::ValidFrom: return optional_int(edge.valid_from);
    case GqlMetadataField::ValidTo: return optional_int(edge.valid_to);
    // `ElementKey` ends here, so asking an edge for it gives null, not an error.
    default: return GqlValue::null();
  }
}

}  // namespace velstrand::gql
