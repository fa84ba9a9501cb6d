// The evaluator core that both GQL expression evaluators share: the one
// over a read's row of hidden columns (gql_eval.h) and the one over a
// mutation row (gql_row_eval.h). The core evaluates every form the same
// way (literals, parameters, operators, three-valued logic, CASE, scalar
// functions, list and map literals, the depth cap); what differs between
// the two is behind GqlEvalRules: how an alias and an alias's property
// read, how graph elements compare, which other calls exist, and the texts
// of some refusals. Internal to src/gql.
//
// `depth` is the level of the expression being evaluated (the root is 1);
// each form hands depth + 1 to its operands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "gql/lower/read/gql_eval.h"

namespace velstrand::gql::eval_detail {

class GqlEvalRules {
 public:
  virtual const GqlParamMap& params() const = 0;
  // An alias reference on its own.
  virtual Result<GqlEvalOutcome> variable(const GqlExpr& expr, const std::string& name) const = 0;
  // `alias.key`: the value, or none when `alias` is to be evaluated as an
  // expression instead.
  virtual Result<std::optional<GqlValue>> alias_property(const std::string& alias, const std::string& key) const = 0;
  // A call that is not one of the scalar functions; `span` is the call's.
  virtual Result<GqlEvalOutcome> other_call(const GqlExpr::FunctionCall& call, SourceSpan span) const = 0;
  // A comparison (Eq to In) with a graph element on either side.
  virtual GqlValue compare_elements(GqlBinaryOp op, const GqlValue& left, const GqlValue& right) const = 0;

  virtual EngineError property_access_error(SourceSpan span) const = 0;
  virtual EngineError unary_input_error(SourceSpan span) const = 0;
  virtual EngineError aggregate_error(SourceSpan span) const = 0;
  virtual EngineError exists_error(SourceSpan span) const = 0;
  // A scalar-function argument without a scalar form; `name` as written.
  virtual EngineError function_input_error(std::string_view name, SourceSpan span) const = 0;

 protected:
  ~GqlEvalRules() = default;
};

// GqlSemantic InvalidReturnExpression with `message` at `span`.
EngineError invalid_expression(std::string message, SourceSpan span);

Result<GqlEvalOutcome> eval_at(const GqlExpr& expr, const GqlEvalRules& rules, size_t depth);
// eval_at, then require_value.
Result<GqlValue> eval_value_at(const GqlExpr& expr, const GqlEvalRules& rules, size_t depth);

Result<GqlEvalOutcome> eval_gql_binary(const GqlExpr::Binary& binary, const GqlEvalRules& rules, size_t depth);
Result<GqlEvalOutcome> eval_gql_case(const GqlExpr::Case& c, SourceSpan span, const GqlEvalRules& rules,
                                     size_t depth);
// A scalar function by its code (the arity checked first), else
// rules.other_call. `span` is the call's.
Result<GqlEvalOutcome> eval_gql_call(const GqlExpr::FunctionCall& call, SourceSpan span, const GqlEvalRules& rules,
                                     size_t depth);

// The calls of the read evaluator that are not scalar functions: an
// endpoint id or a metadata function, read from the row's field columns.
Result<GqlEvalOutcome> eval_column_call(const GqlExpr::FunctionCall& call, SourceSpan span,
                                        const GqlEvalContext& context);

}  // namespace velstrand::gql::eval_detail
