// The write side of a GQL mutation statement: the statement-local state
// the clause handlers share while they run over the rows of the read
// prefix, the conversion of evaluated values into stored properties, and
// the transaction operations the statement's created elements and
// deletions become. Nothing here touches the store: the operations are
// staged in one write transaction by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/prop_value.h"
#include "core/records.h"
#include "engine/txn/txn.h"
#include "engine/txn/txn_types.h"
#include "query/exec/mutate/mutation_counts.h"
#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::query {

// --- stored property values ---

// The PropValue a property of the store holds for an evaluated value:
// scalars as they are, lists as arrays and maps as maps item by item,
// element ids as unsigned integers. Refuses non-finite floats and nodes,
// edges and paths at any depth; of several bad values the first in
// depth-first order (list order, ascending map key) is reported. The walk
// is iterative, so any nesting converts.
Result<PropValue> graph_value_to_prop_value(const query::GraphValue& value);

// --- created elements ---

// A node the statement creates; it has no id before commit and is named by
// its alias local.
struct GqlCreatedNode {
  TxnLocalRef local;
  std::vector<std::string> labels;
  std::string key;
  PropMap props;
  float weight = 1.0f;
};

struct GqlCreatedEdge {
  std::optional<TxnLocalRef> local;
  // The edge's variable in its pattern; not staged.
  std::optional<std::string> alias;
  TxnNodeRef from;
  TxnNodeRef to;
  std::string label;
  PropMap props;
  float weight = 1.0f;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
};

// What a SET, REMOVE or DELETE item resolves to in one row; ordered by
// kind (in this order), then by number.
struct MutationTarget {
  enum class Kind : uint8_t { CreatedNode = 0, CreatedEdge = 1, ExistingNode = 2, ExistingEdge = 3 };
  Kind kind = Kind::CreatedNode;
  uint64_t number = 0;
  auto operator<=>(const MutationTarget&) const = default;
};

// One row of the statement: the bindings of its read prefix row and what
// the clauses added to it.
struct GqlMutationRow {
  std::vector<std::optional<query::GraphValue>> values;
  std::map<std::string, std::optional<NodeId>, std::less<>> node_bindings;
  std::map<std::string, std::optional<EdgeId>, std::less<>> edge_bindings;
  std::map<std::string, std::optional<std::pair<std::vector<NodeId>, std::vector<EdgeId>>>, std::less<>>
      path_bindings;
  std::map<std::string, query::GraphValue, std::less<>> scalar_values;
  // Aliases bound to created elements: alias -> position in the created list.
  std::map<std::string, size_t, std::less<>> created_node_bindings;
  std::map<std::string, size_t, std::less<>> created_edge_bindings;
  std::set<size_t> created_node_positions;
  std::set<size_t> created_edge_positions;
  std::set<size_t> updated_node_positions;
  std::set<size_t> updated_edge_positions;
  bool touched = false;
};

// The endpoint of an edge a CREATE or MERGE writes: the created node the
// row binds the alias to, else the node the read prefix bound, nothing when
// that binding is null; InvalidOperation when the row binds neither.
Result<std::optional<TxnNodeRef>> resolve_create_endpoint(const GqlMutationRow& row, std::string_view alias,
                                                          const std::vector<GqlCreatedNode>& created_nodes);

// InvalidOperation "GQL mutation {cap} exceeded: attempted {n}, cap {limit}".
EngineError mutation_cap_error(std::string_view cap_name, uint64_t attempted, uint64_t cap);


// The statement's operation budget (max_mutation_ops): every handler
// charges the operations it adds before adding them.
struct GqlMutationBudget {
  uint64_t cap = 0;
  uint64_t used = 0;
  Result<void> charge(uint64_t ops);
};

// --- existing elements the statement reads and changes ---

// An element of the snapshot as the statement holds it, in the form the
// commit replaces it by id: the version as read, and the staged copy that
// SET and REMOVE edit. A replacement carries no update time (the commit
// assigns one), so the version's own is kept beside it: until the commit
// the statement's rows read that one, as the read that bound them did.
using GqlCachedNode = TxnReplaceNode;
struct GqlNodeCacheEntry {
  GqlCachedNode snapshot;
  GqlCachedNode staged;
  int64_t updated_at = 0;
};

using GqlCachedEdge = TxnReplaceEdge;
struct GqlEdgeCacheEntry {
  GqlCachedEdge snapshot;
  GqlCachedEdge staged;
  int64_t updated_at = 0;
};

using GqlNodeCache = std::map<NodeId, GqlNodeCacheEntry>;
using GqlEdgeCache = std::map<EdgeId, GqlEdgeCacheEntry>;

// Whether a staged copy still equals the version as read: properties of
// the same kind and content, floats (values, weights, vector elements) by
// bit pattern so that -0.0 over 0.0 is a change, NaN never equal, labels as
// a set; for edges properties, weight and validity.
bool same_node_content(const GqlCachedNode& a, const GqlCachedNode& b);
bool same_edge_content(const GqlCachedEdge& a, const GqlCachedEdge& b);

// The weight a SET assigns: a number that fits a finite 32-bit float.
// `what` is "node weight" or "edge weight".
Result<float> mutation_weight_to_f32(const query::GraphValue& value, std::string_view what);

// The id the commit gave the statement's local reference `local`, if any.
template <typename Id>
std::optional<Id> committed_id(const std::map<TxnLocalRef, Id>& locals, const TxnLocalRef& local) {
  auto it = locals.find(local);
  if (it == locals.end()) return std::nullopt;
  return it->second;
}

// --- element values for the row evaluator ---

// Which properties an element value carries: every one (null), or only
// those of the listed keys (ascending, distinct) that the element has, so
// that an expression reading two properties of an element with many does
// not convert them all.
using GqlPropertyKeys = const std::vector<std::string>*;

// Whether the statement changed a staged copy: it no longer equals the
// version as read, so the commit replaces the element.
inline bool staged_copy_changed(const GqlNodeCacheEntry& e) { return !same_node_content(e.snapshot, e.staged); }
inline bool staged_copy_changed(const GqlEdgeCacheEntry& e) { return !same_edge_content(e.snapshot, e.staged); }

// Who reads a staged copy: the clauses while they run (a SET or MERGE
// value), or the RETURN once they ran.
enum class StagedRead : uint8_t { Clauses, Return };

// The update time of a staged copy, one rule for every reader: the
// clauses read the version's own, as the read that bound the row saw it;
// the RETURN reads the copy as the commit leaves it, so a copy the
// statement changed has none until the commit gives it one.
template <typename Entry>
std::optional<int64_t> staged_updated_at(const Entry& entry, StagedRead read) {
  if (read == StagedRead::Return && staged_copy_changed(entry)) return std::nullopt;
  return entry.updated_at;
}

// A staged copy as a value: every stored field it holds, the update time
// staged_updated_at gives `read`, the vectors only with `include_vectors`.
query::GraphNodeValue staged_node_value(const GqlNodeCacheEntry& entry, StagedRead read, bool include_vectors,
                                        GqlPropertyKeys keys = nullptr);
query::GraphEdgeValue staged_edge_value(const GqlEdgeCacheEntry& entry, StagedRead read,
                                        GqlPropertyKeys keys = nullptr);
// A created element as its CREATE made it: no id before the commit
// (`commit` null), after it the id the commit gave its local, and an
// endpoint created by the statement likewise; no times, no vectors; an edge
// without a validity end is open-ended.
query::GraphNodeValue created_node_value(const GqlCreatedNode& node, const TxnCommitResult* commit,
                                         GqlPropertyKeys keys = nullptr);
query::GraphEdgeValue created_edge_value(const GqlCreatedEdge& edge, const TxnCommitResult* commit,
                                         GqlPropertyKeys keys = nullptr);

// The existing elements the statement changed and will replace by id.
struct GqlReplacementAdapters {
  GqlNodeCache nodes;
  GqlEdgeCache edges;
  std::vector<NodeId> touched_nodes;
  std::vector<EdgeId> touched_edges;
  std::set<NodeId> deleted_nodes;
  std::set<EdgeId> deleted_edges;
};

// One whole-record replacement per touched element that survives the
// statement and changed, nodes first, each charged to the budget.
Result<std::vector<TxnReplacement>> collect_by_id_replacements(const GqlReplacementAdapters& adapters,
                                                               GqlMutationBudget& budget);

// --- statistics ---

// The final delete sets of a statement, detach expansion included.
struct GqlStatementDeletes {
  std::set<NodeId> node_deletes;
  std::set<size_t> created_node_deletes;
  std::set<EdgeId> edge_deletes;
  std::set<size_t> created_edge_deletes;
};

GqlMutationCounts tally_mutation_stats(const std::vector<GqlCreatedNode>& created_nodes,
                                       const std::vector<GqlCreatedEdge>& created_edges,
                                       const GqlStatementDeletes& deletes, const GqlNodeCache& node_cache,
                                       const GqlEdgeCache& edge_cache,
                                       const std::map<MutationTarget, uint64_t>& target_touch_counts,
                                       uint64_t skipped_null_targets);

// --- transaction operations ---

// One upsert per created node (under its alias), then one per created
// edge, in list order; copies, the lists stay for RETURN.
std::vector<TxnOp> build_created_upserts(const std::vector<GqlCreatedNode>& nodes,
                                         const std::vector<GqlCreatedEdge>& edges);

// The deletes of a statement: existing edges, created edges, existing
// nodes, created nodes, each in ascending order, without the excluded
// edges.
struct GqlDeleteTargets {
  std::set<NodeId> node_ids;
  std::set<EdgeId> edge_ids;
  std::set<size_t> created_node_positions;
  std::set<size_t> created_edge_positions;
  std::set<EdgeId> excluded_edge_ids;
  std::set<size_t> excluded_created_edge_positions;
};
Result<std::vector<TxnOp>> build_delete_operations(const std::vector<GqlCreatedNode>& nodes,
                                                   const std::vector<GqlCreatedEdge>& edges,
                                                   const GqlDeleteTargets& targets);

}  // namespace velstrand::query
