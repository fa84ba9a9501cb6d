// The pieces of a mutation's RETURN stage (gql_mutation_apply.h) that run
// on either side of the commit: the batch read-back of the elements the
// RETURN reads, and, before the commit, the rows chosen (ORDER BY keys over
// all rows, the SKIP and LIMIT window, DISTINCT) and every item
// trial-evaluated on them. Items and keys evaluate with the bound evaluator
// in the MutationReturn dialect over binding rows of the mutation rows
// (mutation_return_binding_row).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "engine/txn/txn.h"
#include "engine/view/read_view.h"
#include "gql/session/gql_mutation_apply.h"
#include "gql/session/gql_mutation_return_error.h"
#include "gql/session/gql_mutation_return_tail.h"
#include "query/exec/mutate/mutation_binding_row.h"
#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::gql {

// Two batch reads (nodes, then edges) over ascending ids; an id the view
// does not show fails with "GQL mutation RETURN node {} was not visible in
// the projection view" (the smallest such node id, before any edge is
// examined; likewise for edges).
Result<MutationReadBack> hydrate_return_elements(const ReadView& view, const std::set<NodeId>& nodes,
                                                 const std::set<EdgeId>& edges);

// The outcome of the pre-commit step: the rows to return in output order,
// what the projection reads back, and the existing elements the RETURN
// read (the transaction's read-back set).
struct MutationReturnProjection {
  MutationReturnTail tail;
  std::vector<uint64_t> row_indexes;
  std::set<NodeId> read_node_ids;
  std::set<EdgeId> read_edge_ids;
  std::set<size_t> created_node_ordinals;
  std::set<size_t> created_edge_ordinals;
  std::set<NodeId> observed_node_ids;
  std::set<EdgeId> observed_edge_ids;
};

// Before the commit, on the transaction's snapshot: the caps
// (max_order_materialization, max_rows), the ORDER BY and DISTINCT checks,
// the order keys of every row, the window, every item evaluated on every
// selected row, DISTINCT with max_groups, the final max_rows.
Result<MutationReturnProjection> prepare_mutation_return(const GqlMutationPlan& plan, MutationReturnTail tail,
                                                         const GqlOptions& options, const GqlMutationRowSet& set,
                                                         const ReadView& snapshot);

// After the commit, on the view captured right after it: the rows in
// output order. Nothing is read when no row is returned.
Result<std::vector<std::vector<query::GraphValue>>> project_mutation_return(
    const GqlMutationPlan& plan, const GqlMutationRowSet& set, const TxnCommitResult& commit,
    const MutationReturnProjection& projection, const ReadView* committed, const GqlOptions& options);

}  // namespace velstrand::gql
