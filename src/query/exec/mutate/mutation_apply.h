// The apply side of a mutation statement: the state its clause handlers
// share while they run over the rows of the read prefix, the reads of the
// transaction snapshot they may make, the handler calls of the apply loop
// and the loop's result.
//
// The loop runs clause by clause, each clause over all rows in row order.
// CREATE, SET, REMOVE and DELETE run per row; each MERGE clause runs once,
// with all rows. Handlers read the store only through the snapshot reads
// below and write only into the rows and the statement state: nothing is
// staged until the loop has finished, and an error drops everything.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/txn/txn.h"
#include "engine/txn/txn_types.h"
#include "engine/view/read_view.h"
#include "query/exec/mutate/mutation_binding_row.h"
#include "query/exec/mutate/mutation_exec.h"
#include "query/exec/mutate/mutation_plan.h"
#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::query {

// ---- reads of the transaction snapshot ----
//
// Every read is batched and sees the snapshot the statement's transaction
// was opened on, never its own staged writes. Ids a read does not find are
// reported per position (or as the errors named), never skipped silently.

// The cache entries of `ids`, snapshot and staged copy equal; an id the
// snapshot does not hold fails with InvalidOperation "GQL mutation target
// node {} was not found in the transaction snapshot".
Result<GqlNodeCache> load_snapshot_nodes(const std::set<NodeId>& ids, const ReadView& view);
// The same for edges ("GQL mutation target edge {} was not found in the
// transaction snapshot"; an edge label without a name fails with "edge
// record {} references missing edge-label label_id {}").
Result<GqlEdgeCache> load_snapshot_edges(const std::set<EdgeId>& ids, const ReadView& view);

// The node holding each (label, key), in request order; nothing when none
// does or the label has no token yet. An invalid label name fails the call.
Result<std::vector<std::optional<NodeId>>> lookup_snapshot_node_keys(std::span<const TxnNodeKey> keys,
                                                                     const ReadView& view);

// A directed (from, to, label) triple between existing nodes.
struct GqlEdgeTriple {
  NodeId from = 0;
  NodeId to = 0;
  std::string label;
  auto operator<=>(const GqlEdgeTriple&) const = default;
};

// The edge holding each triple, in request order; nothing when none does
// or the label has no token yet. Answers only when the database runs with
// edge uniqueness (otherwise a triple may name several edges):
// InvalidOperation without it.
Result<std::vector<std::optional<EdgeId>>> lookup_snapshot_edge_triples(std::span<const GqlEdgeTriple> triples,
                                                                        const ReadView& view);

// The edges of the snapshot with an endpoint among `nodes` (out and in,
// self loops once), ascending, each once; at most `limit` of them (a result
// of `limit` ids may be cut short).
Result<std::vector<EdgeId>> snapshot_incident_edges(const std::set<NodeId>& nodes, uint64_t limit,
                                                    const ReadView& view);

// ---- statement state ----

// What an earlier node or relationship MERGE of the statement resolved a
// key to: an element of the snapshot (`number` is its id) or one the
// statement creates (`number` is the MERGE's local number, mapped to the
// created list by the positions maps below).
struct GqlMergeTarget {
  enum class Kind : uint8_t { Existing = 0, Created = 1 };
  Kind kind = Kind::Existing;
  uint64_t number = 0;
  bool operator==(const GqlMergeTarget&) const = default;
};

// Node MERGE's overlay: (label name, key) -> target, shared by every node
// MERGE clause of the statement. next_local saturates.
struct MergeNodeOverlay {
  std::map<std::pair<std::string, std::string>, GqlMergeTarget> targets;
  uint64_t next_local = 0;
};

// A directed relationship key between endpoints as the row resolves them.
using GqlEdgeKey = std::tuple<TxnNodeRef, TxnNodeRef, std::string>;
// Its parts by name: the source, the target and the label.
inline const TxnNodeRef& edge_key_from(const GqlEdgeKey& key) {
  const auto& [from, to, label] = key;
  return from;
}
inline const TxnNodeRef& edge_key_to(const GqlEdgeKey& key) {
  const auto& [from, to, label] = key;
  return to;
}
inline const std::string& edge_key_label(const GqlEdgeKey& key) {
  const auto& [from, to, label] = key;
  return label;
}

// Relationship MERGE's overlay, shared by every relationship MERGE clause.
struct MergeEdgeOverlay {
  std::map<GqlEdgeKey, GqlMergeTarget> targets;
  uint64_t next_local = 0;
};

// The state one statement's handlers share, created empty by the apply loop
// before its first clause. Positions index the created lists and never
// change.
struct GqlMutationState {
  std::vector<GqlCreatedNode> created_nodes;
  std::vector<GqlCreatedEdge> created_edges;
  // Existing elements the statement read, with their staged copies.
  GqlNodeCache node_cache;
  GqlEdgeCache edge_cache;
  // Node MERGE: the overlay and local number -> created-node position.
  MergeNodeOverlay merge_nodes;
  std::map<uint64_t, size_t> merge_created_positions;
  // Relationship MERGE: the overlay and local number -> created-edge
  // position.
  MergeEdgeOverlay merge_edges;
  std::map<uint64_t, size_t> merge_created_edge_positions;
  // Resolutions per target of SET, REMOVE and DELETE items.
  std::map<MutationTarget, uint64_t> target_touch_counts;
  // Existing elements SET and REMOVE resolved, in first-touch order, and
  // the same as sets.
  std::vector<NodeId> touched_nodes;
  std::set<NodeId> touched_node_set;
  std::vector<EdgeId> touched_edges;
  std::set<EdgeId> touched_edge_set;
  // DELETE targets; the edge sets are later joined by the detach
  // expansion.
  std::set<NodeId> node_deletes;
  std::set<size_t> created_node_deletes;
  std::set<EdgeId> edge_deletes;
  std::set<size_t> created_edge_deletes;
  // Edges CREATE made, by endpoint references and label; kept only with
  // edge uniqueness.
  std::set<GqlEdgeKey> create_edge_keys;
  // Created edges between two existing nodes; kept only with edge
  // uniqueness (CREATE and relationship MERGE add to it).
  std::set<GqlEdgeTriple> created_edge_triples;
  GqlMutationBudget budget;
  uint64_t skipped_null_targets = 0;
  // Snapshot lookups of both MERGEs; saturating.
  uint64_t lookups = 0;
};

// The value of slot `slot` (one of `plan`'s, with `bound` or `bind_error`
// set) on `row`, its aliases read through `elements`: none when the value
// holds a node, edge or path. Errors of the evaluator pass up unchanged; an
// existing element missing from its cache fails with "GQL mutation RETURN
// {node|edge} {} was not hydrated".
Result<std::optional<query::GraphValue>> evaluate_mutation_slot(const MutationPlan& plan,
                                                                const GqlExpressionSlot& slot,
                                                                const GqlMutationRow& row,
                                                                const GqlMutationElements& elements);

// What every handler is given besides the rows and the state: all borrowed
// for the length of the apply loop.
struct GqlMutationContext {
  const MutationPlan& plan;
  // The statement's transaction: only read (its snapshot and closed flag).
  const WriteTxn& txn;
  const ReadView& view;
  bool edge_uniqueness = false;
  // Wall-clock milliseconds, taken once per statement: the valid_from of
  // every edge the statement creates without one.
  int64_t now_ms = 0;
};

// ---- what handlers share ----

// The value of expression slot `slot` in `row`: the value the read prefix
// or the driver computed, else (for a slot the loop evaluates) the slot's
// expression evaluated now on the row (evaluate_mutation_slot), over the
// statement's staged state; a node, edge or path fails with GqlSemantic
// InvalidReturnExpression "GQL MERGE action expression must produce a
// scalar, list, map, or null value" at the slot's span.
// InvalidOperation for a slot the plan does not have.
Result<query::GraphValue> mutation_slot_value(uint64_t slot, const GqlMutationRow& row,
                                              const GqlMutationContext& ctx, const GqlMutationState& state);

// ---- the handlers the apply loop calls ----

// CREATE's patterns on one row (row index counted from 0).
Result<void> apply_create_clause(const GqlWriteOp::Create& clause, size_t row_index, GqlMutationRow& row,
                                 const GqlMutationContext& ctx, GqlMutationState& state);
// SET items on one row, in order; MERGE's ON CREATE and ON MATCH items go
// through here too.
Result<void> apply_set_items(const std::vector<GqlWriteOp::SetItem>& items, GqlMutationRow& row,
                             const GqlMutationContext& ctx, GqlMutationState& state);
// One REMOVE item on one row.
Result<void> apply_remove_item(const GqlWriteOp::RemoveItem& item, GqlMutationRow& row,
                               const GqlMutationContext& ctx, GqlMutationState& state);
// One DELETE target on one row.
Result<void> apply_delete_target(const GqlWriteOp::DeleteTarget& target, bool detach, GqlMutationRow& row,
                                 const GqlMutationContext& ctx, GqlMutationState& state);
// A node MERGE clause and a relationship MERGE clause, each once with all
// rows of the statement. The node MERGE's key is the value of its
// identity slot in each row.
Result<void> apply_node_merge(const GqlWriteOp::Merge& clause, const GqlWriteOp::MergeNode& target,
                              std::vector<GqlMutationRow>& rows, const GqlMutationContext& ctx,
                              GqlMutationState& state);
Result<void> apply_relationship_merge(const GqlWriteOp::Merge& clause, const GqlWriteOp::MergeRelationship& target,
                                      std::vector<GqlMutationRow>& rows, const GqlMutationContext& ctx,
                                      GqlMutationState& state);

// ---- the loop's result ----

struct GqlMutationRowSet {
  std::vector<GqlMutationRow> rows;
  // Upserts of the created nodes and edges, then the deletes.
  std::vector<TxnOp> operations;
  // Whole-record replacements of the existing elements that changed.
  std::vector<TxnReplacement> intents;
  std::vector<GqlCreatedNode> created_nodes;
  std::vector<GqlCreatedEdge> created_edges;
  GqlNodeCache node_cache;
  GqlEdgeCache edge_cache;
  // One (label name, key) per label of every created node.
  std::set<std::pair<std::string, std::string>> created_node_keys;
  std::set<GqlEdgeTriple> created_edge_triples;
  uint64_t mutation_rows = 0;
  uint64_t mutation_ops = 0;
  // nodes_created ... duplicate_targets, the statement's net effect.
  GqlMutationCounts counts;
  // Reads and lookups the loop made, added into db_hits.
  uint64_t work = 0;

  GqlMutationElements elements() const { return {&created_nodes, &created_edges, &node_cache, &edge_cache}; }
};

// Runs every write clause of the plan over `rows` (consumed), on the
// transaction's snapshot, and turns the statement state into what the
// driver stages. `max_ops` is max_mutation_ops.
Result<GqlMutationRowSet> apply_mutation_clauses(const MutationPlan& plan, std::vector<GqlMutationRow> rows, const WriteTxn& txn,
                                                 bool edge_uniqueness, uint64_t max_ops, int64_t now_ms,
                                                 const ReadView& view);

// Before the commit: no created node's (label, key) and, with edge
// uniqueness, no created edge's triple may exist at the snapshot ("GQL
// CREATE node target ({label}, {key}) already exists", "GQL CREATE edge
// target ({from}, {to}, {label}) already exists").
Result<void> check_create_targets_absent(const ReadView& view, const GqlMutationRowSet& rows, bool edge_uniqueness);

}  // namespace velstrand::query
