// The lowerings of the write clauses: each threads the statement's
// mutation scope (gql/bind/gql_mutation_scope.h), reading the bindings of
// earlier clauses and adding its own, and returns the clause lowered.
#pragma once

#include <vector>

#include "gql/bind/gql_mutation_scope.h"
#include "gql/lower/write/gql_mutation_plan.h"

namespace velstrand::gql {

// gql_mutation_create.cc
Result<std::vector<GqlCreatePattern>> lower_create_patterns(GqlMutationScope& scope,
                                                            const std::vector<GqlPathPattern>& patterns);
// gql_mutation_merge.cc
Result<GqlMergeOp> lower_merge(GqlMutationScope& scope, const GqlWriteClause::Merge& merge);
// gql_mutation_set.cc
Result<std::vector<GqlSetOp>> lower_set_items(GqlMutationScope& scope, const std::vector<GqlSetItem>& items,
                                              bool action_mode);
Result<std::vector<GqlRemoveOp>> lower_remove_items(GqlMutationScope& scope,
                                                    const std::vector<GqlRemoveItem>& items);
Result<GqlMutationOp::Delete> lower_delete(GqlMutationScope& scope, const GqlWriteClause::Delete& del,
                                           SourceSpan span);
// gql_mutation_return.cc
Result<GqlMutationReturn> lower_mutation_return(GqlMutationScope& scope, const GqlReturnTail& tail);

}  // namespace velstrand::gql
