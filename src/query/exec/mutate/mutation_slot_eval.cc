// Expression slots the executor computes itself, evaluated by the bound
// evaluator over a binding row of the mutation row holding the aliases the
// slot names, with no more of each element than the slot reads; the rest
// of the row is left unbound.
#include <fmt/format.h>

#include "query/exec/mutate/mutation_apply.h"
#include "query/exec/mutate/mutation_binding_row.h"
#include "query/exec/rows/output_projection.h"
#include "query/expr/bound_eval.h"

namespace velstrand::query {

Result<std::optional<query::GraphValue>> evaluate_mutation_slot(const MutationPlan& plan,
                                                                const GqlExpressionSlot& slot,
                                                                const GqlMutationRow& row,
                                                                const GqlMutationElements& elements) {
  if (slot.bind_error) return Err(*slot.bind_error);
  if (!slot.bound) {
    return Err(EngineError::invalid_operation(
        fmt::format("GQL mutation expression ref #{} is missing from the execution plan", slot.number)));
  }
  const query::GraphBindingRow bindings = VS_TRY(mutation_binding_row(plan, row, elements, slot.names, slot.reads));
  return query::project_value_scalar(VS_TRY(query::eval_graph_expr(*slot.bound, bindings)));
}

}  // namespace velstrand::query
