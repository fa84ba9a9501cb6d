// The pieces of a mutation's RETURN stage (gql_mutation_apply.h) that run
// on either side of the commit: the batch read-back of the elements the
// RETURN reads, the row evaluator's access to one row over the statement's
// state, the read-back, and, before the commit, the rows chosen (ORDER BY
// keys over all rows, the SKIP and LIMIT window, DISTINCT) and every item
// trial-evaluated on them.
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
#include "gql/session/gql_row_eval.h"
#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::gql {

// The records the RETURN reads back, by id.
struct HydratedReturnElements {
  std::map<NodeId, query::GraphNodeValue> nodes;
  std::map<EdgeId, query::GraphEdgeValue> edges;
};

// Two batch reads (nodes, then edges) over ascending ids; an id the view
// does not show fails with "GQL mutation RETURN node {} was not visible in
// the projection view" (the smallest such node id, before any edge is
// examined; likewise for edges).
Result<HydratedReturnElements> hydrate_return_elements(const ReadView& view, const std::set<NodeId>& nodes,
                                                       const std::set<EdgeId>& edges);

// What the row evaluator reads of one mutation row for RETURN. Before the
// commit (`commit` null) an element the statement staged is read from its
// staged copy first, a node or edge created by the row is its CREATE
// entry (no id); after the commit an alias of a created element
// maps to its committed id, and elements come from the hydrated read-back
// first. An element no source holds fails with "GQL mutation RETURN node
// {} was not hydrated" (edge likewise). `ids_only` leaves paths without
// their members. Borrows everything.
class MutationProjectionContext final : public GqlRowAccess {
 public:
  MutationProjectionContext(const GqlMutationPlan& plan, const GqlMutationRowSet& set, const GqlMutationRow& row,
                            const HydratedReturnElements& hydrated, const TxnCommitResult* commit,
                            bool include_vectors, bool ids_only)
      : plan_(plan), set_(set), row_(row), hydrated_(hydrated), commit_(commit), include_vectors_(include_vectors),
        ids_only_(ids_only) {}
  Result<query::GqlValue> alias_value(std::string_view alias) const override;
  Result<query::GqlValue> alias_property(std::string_view alias, std::string_view key) const override;
  Result<query::GqlValue> endpoint_id(std::string_view alias, GqlEndpoint endpoint) const override;
  Result<query::GqlValue> alias_function(std::string_view lowered, std::string_view alias) const override;

  std::optional<NodeId> node_alias_id(std::string_view alias) const;
  std::optional<EdgeId> edge_alias_id(std::string_view alias) const;

 private:
  Result<query::GraphNodeValue> fetch_node(NodeId id) const;
  Result<query::GraphEdgeValue> fetch_edge(EdgeId id) const;
  Result<std::optional<query::GraphNodeValue>> node_of(std::string_view alias) const;
  Result<std::optional<query::GraphEdgeValue>> edge_of(std::string_view alias) const;
  Result<query::GqlValue> path_of(std::string_view alias, bool members) const;

  const GqlMutationPlan& plan_;
  const GqlMutationRowSet& set_;
  const GqlMutationRow& row_;
  const HydratedReturnElements& hydrated_;
  const TxnCommitResult* commit_;
  bool include_vectors_;
  bool ids_only_;
};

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
                                                         const GqlParamMap& params, const GqlOptions& options,
                                                         const GqlMutationRowSet& set, const ReadView& snapshot);

// After the commit, on the view captured right after it: the rows in
// output order. Nothing is read when no row is returned.
Result<std::vector<std::vector<query::GqlValue>>> project_mutation_return(
    const GqlMutationPlan& plan, const GqlParamMap& params, const GqlMutationRowSet& set,
    const TxnCommitResult& commit, const MutationReturnProjection& projection, const ReadView* committed,
    const GqlOptions& options);

}  // namespace velstrand::gql
