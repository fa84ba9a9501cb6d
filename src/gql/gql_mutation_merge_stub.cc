// Node and relationship MERGE are refused until their handlers land.
#include "gql/gql_mutation_apply.h"

namespace velstrand::gql {

// Fails without reading its arguments, so the rows and the mutation state stay as they were.
Result<void> apply_node_merge(const GqlWriteOp::Merge&, const GqlWriteOp::MergeNode&, std::vector<GqlMutationRow>&,
                              const GqlMutationContext&, GqlMutationState&) {
  return Err(EngineError::invalid_operation("GQL MERGE is not supported yet"));
}

// Gives the same error as the node form, so the message does not tell which kind of MERGE was
// refused.
Result<void> apply_relationship_merge(const GqlWriteOp::Merge&, const GqlWriteOp::MergeRelationship&,
                                      std::vector<GqlMutationRow>&, const GqlMutationContext&, GqlMutationState&) {
  return Err(EngineError::invalid_operation("GQL MERGE is not supported yet"));
}

}  // namespace velstrand::gql
