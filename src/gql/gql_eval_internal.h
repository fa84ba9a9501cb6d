// The pieces of the GQL expression evaluator (gql_eval.h) that call each
// other across its files. Internal to src/gql. `depth` is the level of the
// expression being evaluated (the root is 1); each one hands depth + 1 to
// its operands.
#pragma once

#include <cstddef>
#include <string>

#include "gql/gql_eval.h"

namespace velstrand::gql::eval_detail {

// GqlSemantic InvalidReturnExpression with `message` at `span`.
EngineError invalid_expression(std::string message, SourceSpan span);

Result<GqlEvalOutcome> eval_at(const GqlExpr& expr, const GqlEvalContext& context, size_t depth);
// eval_at, then require_value.
Result<GqlValue> eval_value_at(const GqlExpr& expr, const GqlEvalContext& context, size_t depth);

Result<GqlEvalOutcome> eval_gql_binary(const GqlExpr::Binary& binary, const GqlEvalContext& context,
                                       size_t depth);
Result<GqlEvalOutcome> eval_gql_case(const GqlExpr::Case& c, SourceSpan span, const GqlEvalContext& context,
                                     size_t depth);
// A call by name: a scalar function, an endpoint id, or a metadata
// function of an alias. `span` is the call's.
Result<GqlEvalOutcome> eval_gql_call(const GqlExpr::FunctionCall& call, SourceSpan span,
                                     const GqlEvalContext& context, size_t depth);

}  // namespace velstrand::gql::eval_detail
