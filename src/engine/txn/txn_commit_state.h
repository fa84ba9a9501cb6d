// The working state of one transaction commit on the coordinator, and the
// operations its phases share: the conflict checks against the snapshot
// sequence, the memoised lookups they read, the resolution of transaction
// references to final ids, and id allocation.
//
// Everything here runs on the commit coordinator thread with the runtime
// mutex held, inside the planning of one commit. The current state (the
// commit view) cannot change meanwhile, so nothing memoised is ever stale.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>

#include "core/wal_op.h"
#include "engine/access/source_list_triples.h"
#include "engine/txn/txn.h"
#include "engine/view/read_view.h"
#include "memtable/memtable_hash.h"

namespace velstrand {

// One (node label id, key) membership.
struct KeyMembership {
  LabelId label = 0;
  std::string key;
  bool operator==(const KeyMembership&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const KeyMembership& m) {
    return H::combine(std::move(h), m.label, m.key);
  }
};

// The node (edge) of this commit that holds a key membership (triple).
struct CommitClaim {
  uint64_t id = 0;
  int64_t created_at = 0;
};

// The newest version or tombstone of an id in the commit view: its
// EngineSeq (nothing when no source knows the id) and whether it is a live
// version.
struct LastWrite {
  std::optional<EngineSeq> seq;
  bool live = false;
};

// Per-commit memo of lookups; each id, key and triple is read from the
// sources at most once per commit, negative answers included. Node maps, so
// that a pointer to an answer stays valid while more answers are added.
struct CommitReadCache {
  absl::node_hash_map<NodeId, std::optional<NodeRecord>, IdHash> snapshot_nodes;
  absl::node_hash_map<KeyMembership, std::optional<NodeRecord>, KeyedHash> snapshot_keys;
  absl::node_hash_map<KeyMembership, std::optional<NodeRecord>, KeyedHash> current_keys;
  absl::node_hash_map<EdgeTripleKey, std::optional<EdgeRecord>, KeyedHash> snapshot_triples;
  absl::node_hash_map<EdgeTripleKey, std::optional<EdgeRecord>, KeyedHash> current_triples;
  absl::flat_hash_map<NodeId, LastWrite, IdHash> node_last_writes;
  absl::flat_hash_map<EdgeId, LastWrite, IdHash> edge_last_writes;
  absl::node_hash_map<EdgeId, std::optional<EdgeRecord>, IdHash> snapshot_edges;
  absl::node_hash_map<EdgeId, std::optional<EdgeRecord>, IdHash> current_edges;
};

struct TxnCommitState {
  TxnCommitState(const TxnCommitPayload& request, SourceList current_view)
      : payload(request), snapshot(*request.snapshot), snapshot_seq(request.snapshot_seq),
        current(std::move(current_view)) {}

  const TxnCommitPayload& payload;
  // What the transaction read, and its sequence.
  const SourceList& snapshot;
  EngineSeq snapshot_seq;
  // The coordinator's current state, at its last applied sequence.
  SourceList current;
  bool edge_uniqueness = false;
  std::optional<DenseVectorConfig> dense_vector;

  // One wall-clock reading stamps every record and delete of the commit.
  int64_t commit_now_ms = 0;
  // Label name -> id; no id: the database has no such label.
  absl::flat_hash_map<std::string, std::optional<LabelId>, KeyedHash, StringEq> node_label_tokens;
  absl::flat_hash_map<std::string, std::optional<LabelId>, KeyedHash, StringEq> edge_label_tokens;
  NodeId next_node_id = 0;
  EdgeId next_edge_id = 0;
  // next_node_id when planning began: the ids from here to next_node_id were
  // handed out by this commit, and no source holds a node version under
  // them.
  NodeId first_fresh_node_id = std::numeric_limits<NodeId>::max();

  absl::flat_hash_map<KeyMembership, CommitClaim, KeyedHash> key_claims;
  absl::flat_hash_set<KeyMembership, KeyedHash> released_keys;
  // The label set of each node this commit writes, as its latest version
  // has it.
  absl::flat_hash_map<NodeId, NodeLabelSet, IdHash> planned_nodes;
  // Edge -> the index in wal_ops of its latest planned version (see
  // planned_edge).
  absl::flat_hash_map<EdgeId, size_t, IdHash> planned_edges;
  // Every edge stored in planned_edges, in storing order, and the endpoint
  // index built from it when a node delete first asks (staged_edges_touching
  // extends it to the end of the log): endpoint -> edges ever stored with
  // it; entries may be stale, readers check planned_edges.
  struct PlannedEdgeEnds {
    EdgeId id = 0;
    NodeId from = 0;
    NodeId to = 0;
  };
  std::vector<PlannedEdgeEnds> planned_edge_log;
  size_t planned_edge_log_indexed = 0;
  absl::flat_hash_map<NodeId, std::vector<EdgeId>, IdHash> planned_edges_by_node;
  absl::flat_hash_map<EdgeTripleKey, CommitClaim, KeyedHash> triple_claims;
  // Triple checks of edge upserts without edge uniqueness, in planning
  // order: their outcome decides nothing but whether the commit fails, so
  // they run together, with batched lookups (run_deferred_triple_checks).
  std::vector<EdgeTripleKey> deferred_triple_checks;
  absl::flat_hash_map<EdgeId, EdgeTripleKey, IdHash> edge_triples;
  absl::flat_hash_set<NodeId, IdHash> deleted_node_ids;
  absl::flat_hash_set<EdgeId, IdHash> deleted_edge_ids;
  absl::flat_hash_map<TxnLocalRef, NodeId, TxnLocalRefHash> node_locals;
  absl::flat_hash_map<TxnLocalRef, EdgeId, TxnLocalRefHash> edge_locals;
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  uint64_t op_count = 0;
  std::vector<WalOp> wal_ops;
  bool labels_allocated = false;
  CommitReadCache cache;
};

// Adds one planned write to op_count (saturating) and applies the cap.
Result<void> count_commit_op(TxnCommitState& state);
EngineError txn_cap_exceeded_error(const TxnOpCap& cap, uint64_t attempted);

// Appends a planned edge version to wal_ops and indexes it by its id and
// its endpoints.
void store_planned_edge(TxnCommitState& state, EdgeRecord record);
// The latest planned version of the edge, or null.
const EdgeRecord* planned_edge(const TxnCommitState& state, EdgeId id);

// --- last writes and conflict checks ---

// The EngineSeq of the newest version or tombstone of the id in `current`
// (the first source that knows the id decides); nothing when no source
// knows it.
Result<std::optional<EngineSeq>> node_last_write_seq(const SourceList& current, NodeId id);
Result<std::optional<EngineSeq>> edge_last_write_seq(const SourceList& current, EdgeId id);
Result<LastWrite> node_last_write(const SourceList& current, NodeId id);
Result<LastWrite> edge_last_write(const SourceList& current, EdgeId id);
// Memoised in the cache.
Result<LastWrite> cached_node_last_write(TxnCommitState& state, NodeId id);
Result<LastWrite> cached_edge_last_write(TxnCommitState& state, EdgeId id);

// TxnConflict "node {} changed after transaction begin" when the node was
// written after the snapshot, or was live in the snapshot and no source
// knows it any more.
Result<void> check_node_unchanged(TxnCommitState& state, NodeId id);
Result<void> check_edge_unchanged(TxnCommitState& state, EdgeId id);
// Whether the holder of (label, key), or the edge of a triple, is still
// what the snapshot saw.
Result<void> check_node_key_unchanged(TxnCommitState& state, LabelId label, const std::string& key);
Result<void> check_edge_triple_unchanged(TxnCommitState& state, const EdgeTripleKey& triple);
// Runs the deferred triple checks in the order they were recorded, the
// lookups they need done as two batches (the current state, then the
// snapshot for what changed), and clears them. Runs after the operations,
// and before the error of a failing operation is returned, so that the
// first failing check of planning order still decides the outcome.
Result<void> run_deferred_triple_checks(TxnCommitState& state);

// --- memoised lookups ---

Result<const std::optional<NodeRecord>*> current_key_lookup(TxnCommitState& state,
                                                            const KeyMembership& membership);
Result<const std::optional<NodeRecord>*> snapshot_key_lookup(TxnCommitState& state,
                                                             const KeyMembership& membership);
Result<const std::optional<EdgeRecord>*> current_triple_lookup(TxnCommitState& state,
                                                               const EdgeTripleKey& triple);
Result<const std::optional<EdgeRecord>*> snapshot_triple_lookup(TxnCommitState& state,
                                                                const EdgeTripleKey& triple);
// The node as the snapshot sees it.
Result<const std::optional<NodeRecord>*> load_nodes_for_commit(TxnCommitState& state, NodeId id);
Result<const std::optional<EdgeRecord>*> snapshot_edge_lookup(TxnCommitState& state, EdgeId id);
Result<const std::optional<EdgeRecord>*> current_edge_lookup(TxnCommitState& state, EdgeId id);

// --- reference resolution ---

// Nothing when the reference reaches no node (that alone is no error).
Result<std::optional<NodeId>> resolve_txn_node_ref(TxnCommitState& state, const TxnNodeRef& ref);
Result<std::optional<EdgeId>> resolve_txn_edge_ref(TxnCommitState& state, const TxnEdgeRef& ref);
// An edge endpoint must reach a node that this commit has not deleted.
Result<NodeId> resolve_txn_edge_endpoint(TxnCommitState& state, const TxnNodeRef& ref);
Result<NodeLabelSet> resolve_txn_node_label_set(const TxnCommitState& state,
                                                std::span<const std::string> labels);

Result<NodeId> allocate_node_id(TxnCommitState& state);
Result<EdgeId> allocate_edge_id(TxnCommitState& state);

// Claims the triple for the edge unless another edge holds it.
void record_staged_edge_triple(TxnCommitState& state, const EdgeTripleKey& triple, EdgeId id,
                               int64_t created_at);
// Drops the triple's claim if it names the edge.
void forget_staged_edge_triple(TxnCommitState& state, const EdgeTripleKey& triple, EdgeId id);
// The planned edges whose from or to is the node.
std::vector<EdgeId> staged_edges_touching(TxnCommitState& state, NodeId node);

}  // namespace velstrand
