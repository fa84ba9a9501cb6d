// A mutation's RETURN around its commit, over the rows the apply loop left:
// the plan of it the front end lowers (items, ORDER BY keys, the window,
// DISTINCT, and what each expression reads of the row's elements), and
// the stage that runs it. Before the commit, on the snapshot, every row is
// trial-evaluated, so that a RETURN that cannot succeed fails with nothing
// written; after the commit the chosen rows are evaluated again over the
// elements read back from the committed view (created elements by their
// committed ids). The items evaluate as a pipeline's Project stage
// evaluates its columns (eval_project_column), in the MutationReturn
// dialect, over binding rows of the mutation rows
// (mutation_return_binding_row); ORDER BY, DISTINCT and the window are
// the shared row operations.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/txn/txn.h"
#include "engine/view/read_view.h"
#include "query/exec/mutate/mutation_apply.h"
#include "query/exec/mutate/mutation_binding_row.h"
#include "query/exec/mutate/mutation_plan.h"
#include "query/expr/graph_value.h"
#include "query/plan/compiled_pipeline.h"
#include "query/requests/graph_pipeline_options.h"
#include "util/engine_error.h"
#include "util/result.h"

namespace velstrand::query {

// ---- the plan ----

// One thing an expression reads of a row's elements, in the expression's
// written order: an alias (a node or edge as its record, a path with its
// members), or the members a path function of a path alias names. An
// ORDER BY key reads a node or edge alias of an existing element only, and
// no path member.
struct MutationReturnRead {
  enum class Kind : uint8_t { Alias, PathNodes, PathStartNode, PathEndNode, PathRelationships };
  std::string alias;
  Kind kind = Kind::Alias;
};

// An updatedAt() call on an alias the statement did not create: a value
// the commit replaces when the statement changed that element in some row.
struct MutationUpdatedAtUse {
  std::string alias;
  GqlAliasKind kind = GqlAliasKind::Node;
  SourceSpan span;  // of the call
};

// One RETURN item or ORDER BY key. `column.row_expr` is the expression
// bound to the plan's schema, or absent with `bind_error` the failure of
// that binding, which its first evaluation reports (a RETURN over no row
// fails nowhere).
struct MutationReturnExpr {
  query::ProjectColumn column;
  std::optional<EngineError> bind_error;
  std::vector<MutationReturnRead> reads;
  std::vector<MutationUpdatedAtUse> updated_at;
  SourceSpan span;  // an ORDER BY key's item
  query::GraphOrderDirection direction = query::GraphOrderDirection::Asc;
};

struct MutationReturnPlan {
  std::vector<MutationReturnExpr> items;  // in column order
  std::vector<MutationReturnExpr> order_by;
  uint64_t skip = 0;
  std::optional<uint64_t> limit;
  bool distinct = false;
  // A DISTINCT RETURN whose items read a value only the commit assigns is
  // refused with this, once its row caps and ORDER BY keys passed.
  std::optional<EngineError> distinct_refusal;
  // The statement's text, which the spans index.
  std::string source_text;
  bool include_vectors = false;
};

// ---- the stage ----

// Ids of existing elements.
struct MutationElementIds {
  std::set<NodeId> nodes;
  std::set<EdgeId> edges;
};

// What the preparation chose: the rows to return in output order, what
// the projection reads back (existing elements by id, created ones by
// position), and the existing elements the RETURN read (the
// transaction's read-back set).
struct MutationReturnProjection {
  std::vector<uint64_t> row_indexes;
  MutationElementIds read;
  std::set<size_t> created_nodes;
  std::set<size_t> created_edges;
  MutationElementIds observed;
};

class MutationReturnStage {
 public:
  // The caps are those of a pipeline's Project stage: max_rows,
  // max_groups, max_order_materialization.
  MutationReturnStage(const MutationPlan& plan, MutationReturnPlan tail, const query::GraphPipelineOptions& options)
      : plan_(plan), tail_(std::move(tail)), options_(options) {}

  // After the apply loop, on the transaction's snapshot: the caps
  // (max_order_materialization, max_rows), the ORDER BY and DISTINCT
  // checks, the order keys of every row, the window, every item evaluated
  // on every selected row, DISTINCT with max_groups, the final max_rows.
  // Its errors fail the statement with nothing written.
  Result<void> prepare(const GqlMutationRowSet& rows, const ReadView& snapshot);
  // Existing elements the returned rows read: the driver adds them to the
  // transaction's read-back sets, so that the commit fails with a conflict
  // when one changed after the snapshot.
  const std::set<NodeId>& observed_node_ids() const { return projection_.observed.nodes; }
  const std::set<EdgeId>& observed_edge_ids() const { return projection_.observed.edges; }
  // Whether project needs the view published right after the commit.
  bool needs_committed_view() const { return !projection_.row_indexes.empty(); }
  // What the preparation chose.
  const MutationReturnProjection& projection() const { return projection_; }
  // Work of the preparation, added into db_hits.
  uint64_t work() const;
  // After the commit: the rows in output order. `committed` is the view
  // right after the commit when needs_committed_view said so, else null;
  // nothing is read when no row is returned. Errors are returned as they
  // are: the driver says that the statement was committed.
  Result<std::vector<std::vector<query::GraphValue>>> project(const GqlMutationRowSet& rows,
                                                              const TxnCommitResult& commit,
                                                              const ReadView* committed) const;

 private:
  const MutationPlan& plan_;
  MutationReturnPlan tail_;
  query::GraphPipelineOptions options_;
  bool prepared_ = false;
  MutationReturnProjection projection_;
};

// Two batch reads (nodes, then edges) over ascending ids; an id the view
// does not show fails with "GQL mutation RETURN node {} was not visible in
// the projection view" (the smallest such node id, before any edge is
// examined; likewise for edges).
Result<MutationReadBack> hydrate_return_elements(const ReadView& view, const std::set<NodeId>& nodes,
                                                 const std::set<EdgeId>& edges);

// ---- the failure after the commit ----

// The failure of a mutation's RETURN after its commit (its projection on
// the committed view, or the conversion of its rows for the caller): an
// InvalidOperation starting "GQL mutation was committed; RETURN projection
// failed: ", then the cause's text, so that a committed write is never
// reported as a plain failure.
inline constexpr std::string_view kMutationCommittedReturnFailed =
    "GQL mutation was committed; RETURN projection failed: ";

// An InvalidOperation cause gives its message, any other its whole text.
EngineError mutation_committed_return_error(const EngineError& cause);
EngineError mutation_committed_return_error(std::string_view cause_text);

}  // namespace velstrand::query
