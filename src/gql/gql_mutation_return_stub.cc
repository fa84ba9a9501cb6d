// A mutation's RETURN is refused until its stage lands; statements without
// one run.
#include "gql/gql_mutation_apply.h"

namespace velstrand::gql {

Result<std::unique_ptr<GqlMutationReturnStage>> begin_mutation_return(const GqlMutationPlan& plan,
                                                                      const GqlParamMap&, const GqlOptions&) {
  if (std::holds_alternative<GqlMutationReturn::None>(plan.return_columns.v)) {
    return std::unique_ptr<GqlMutationReturnStage>();
  }
  return Err(EngineError::invalid_operation("GQL mutation RETURN is not supported yet"));
}

}  // namespace velstrand::gql
