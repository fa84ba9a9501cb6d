// Listings and counts over one memtable: visible nodes, nodes of a node
// label, edges of an edge label, ids deleted as of a snapshot, the tombstones
// a flush writes out, and the planner's counts. Each call takes the read lock
// once. Id lists are ascending and hold each id once; counts saturate at the
// largest u64.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "memtable/memtable.h"
#include "memtable/memtable_hash.h"
#include "memtable/memtable_point_reads.h"

namespace velstrand {

using IdSet = absl::flat_hash_set<uint64_t, IdHash>;
// id -> (deleted_at, seq) of the id's Deleted version.
using TombstoneMarks = absl::flat_hash_map<uint64_t, DeletionMark, IdHash>;

template <typename T>
struct RangeBound {
  T value{};
  bool inclusive = true;
};

// A range with optional ends; times compare as signed numbers.
struct TimeRange {
  std::optional<RangeBound<int64_t>> lower;
  std::optional<RangeBound<int64_t>> upper;
};

struct WeightRange {
  std::optional<RangeBound<float>> lower;
  std::optional<RangeBound<float>> upper;
};

std::vector<NodeId> memtable_visible_node_ids(const Memtable& m, EngineSeq snapshot);
uint64_t memtable_visible_node_count(const Memtable& m, EngineSeq snapshot);
// Whether that count is above zero; stops at the first live node.
bool memtable_has_visible_node(const Memtable& m, EngineSeq snapshot);
// Every node id with a version or a delete visible here at the snapshot:
// the ids this memtable answers for, hiding them in older sources.
// Ascending, unique.
std::vector<NodeId> memtable_held_node_ids(const Memtable& m, EngineSeq snapshot);
// An upper bound on that list's length, without a snapshot: what reading
// it would step over.
uint64_t memtable_held_node_bound(const Memtable& m);
// Nodes whose label posting is visible-true at the snapshot.
std::vector<NodeId> memtable_node_ids_by_label_filter(const Memtable& m, LabelId label,
                                                      EngineSeq snapshot);
// The length of that list, without building it: a planner's estimate asks
// on every query. Kept by the writes while the snapshot sees them all (a
// read of the published view); a walk of the label's run for an older one.
uint64_t memtable_node_label_visible_count(const Memtable& m, LabelId label, EngineSeq snapshot);
std::vector<EdgeId> memtable_edge_ids_by_label(const Memtable& m, LabelId label,
                                               EngineSeq snapshot);
// Every node (edge) id ever recorded under the label here, withdrawn ones
// included: an upper bound without a snapshot, and what a walk of the label's
// run steps over, for callers sizing a read. One read lock.
uint64_t memtable_node_label_count(const Memtable& m, LabelId label);
uint64_t memtable_edge_label_count(const Memtable& m, LabelId label);
// Edge ids whose newest version here is Live; no snapshot, an estimate.
uint64_t memtable_edge_count(const Memtable& m);

IdSet memtable_deleted_node_ids(const Memtable& m, EngineSeq snapshot);
IdSet memtable_deleted_edge_ids(const Memtable& m, EngineSeq snapshot);
// Whether any node or edge tombstone is recorded here, at any sequence: one
// look under the read lock that spares a reader building the sets above.
bool memtable_holds_tombstones(const Memtable& m);
// The same for node tombstones alone.
bool memtable_holds_node_tombstones(const Memtable& m);
// Whether any edge version is recorded here, at any sequence: a walk of a
// node's edges can pass by a memtable that holds none.
bool memtable_holds_edges(const Memtable& m);
// Whether any node version or tombstone is recorded here, at any sequence;
// without the lock (a write sets it before a view whose snapshot includes
// the write is published). False: every node read here answers Absent.
bool memtable_holds_nodes(const Memtable& m);

// Ids whose newest write here is a delete, for the flush of a frozen
// memtable (on the active one: its newest state).
TombstoneMarks memtable_node_tombstones(const Memtable& m);
TombstoneMarks memtable_edge_tombstones(const Memtable& m);

// Planner counts: edges Live at the snapshot, of the label when one is
// given, whose field lies in the range. Exact for this memtable.
uint64_t memtable_count_edges_updated_in_range(const Memtable& m, std::optional<LabelId> label,
                                               const TimeRange& range, EngineSeq snapshot);
uint64_t memtable_count_edges_valid_from_in_range(const Memtable& m, std::optional<LabelId> label,
                                                  const TimeRange& range, EngineSeq snapshot);
uint64_t memtable_count_edges_valid_to_in_range(const Memtable& m, std::optional<LabelId> label,
                                                const TimeRange& range, EngineSeq snapshot);
// A NaN weight is never counted.
uint64_t memtable_count_edges_weight_in_range(const Memtable& m, std::optional<LabelId> label,
                                              const WeightRange& range, EngineSeq snapshot);

}  // namespace velstrand
