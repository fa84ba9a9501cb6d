// WriteTxn: an optimistic write transaction. It is opened on the ReadView
// current at begin, stages writes without touching the database, can be
// read through (its own staged writes over its snapshot), and ends with
// commit, which hands every staged write to the commit coordinator as one
// request that is planned and conflict-checked there, or with rollback.
// Nothing reaches the WAL or a memtable before commit, so a transaction
// dropped without commit leaves no trace.
//
// Threads: a WriteTxn is used by one thread at a time (callers that share
// one serialise their calls). Staging and reads take no engine lock; only
// commit talks to the coordinator. An open transaction is not an active
// read: close does not wait for it, but its snapshot keeps the memtables and
// segment readers it covers alive until the transaction is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/view/read_view.h"
#include "engine/txn/txn_overlay.h"
#include "engine/txn/txn_types.h"
#include "util/result.h"

namespace velstrand {

// Whole-record replacements of existing nodes and edges; staged only by GQL
// mutations.
struct TxnReplaceNode {
  NodeId id = 0;
  std::vector<std::string> labels;
  std::string key;
  PropMap props;
  float weight = 1.0f;
  int64_t created_at = 0;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
};

struct TxnReplaceEdge {
  EdgeId id = 0;
  std::string label;
  NodeId from_id = 0;
  NodeId to_id = 0;
  PropMap props;
  float weight = 1.0f;
  int64_t created_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = kValidToOpenEnded;
};

using TxnReplacement = std::variant<TxnReplaceNode, TxnReplaceEdge>;

// A limit on the number of writes one commit may plan.
struct TxnOpCap {
  std::string context;
  std::string cap_name;
  uint64_t limit = 0;
};

// What a commit hands to the coordinator. The transaction is closed by
// then and has given these up.
struct TxnCommitPayload {
  std::vector<StagedTxnOp> ops;
  std::vector<TxnReplacement> replacements;
  // The snapshot the transaction read; every lookup at the snapshot goes
  // here, and every conflict check compares against snapshot_seq.
  std::shared_ptr<const SourceList> snapshot;
  EngineSeq snapshot_seq = 0;
  std::set<NodeId> read_back_node_ids;
  std::set<EdgeId> read_back_edge_ids;
  std::optional<TxnOpCap> cap;
};

struct TxnCommitResult {
  // One entry per upsert (and replacement), in planning order.
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  // The id each staged upsert with a local reference received.
  std::map<TxnLocalRef, NodeId> node_locals;
  std::map<TxnLocalRef, EdgeId> edge_locals;
  bool operator==(const TxnCommitResult&) const = default;
};

inline constexpr uint32_t kTxnSlotsExhausted = 4294967295u;

struct WriteTxn {
  explicit WriteTxn(bool uniqueness) : edge_uniqueness(uniqueness), overlay(uniqueness) {}

  std::vector<StagedTxnOp> ops;
  std::shared_ptr<const SourceList> snapshot;
  EngineSeq snapshot_seq = 0;
  EngineHandle engine;
  // The database option as the view recorded it; a rebuilt overlay takes it
  // from here.
  bool edge_uniqueness = false;
  TxnOverlay overlay;
  uint32_t next_local_slot = 0;
  bool closed = false;
  std::vector<TxnReplacement> replacements;
  std::set<NodeId> read_back_node_ids;
  std::set<EdgeId> read_back_edge_ids;
  std::optional<TxnOpCap> cap;
};

// Opens a transaction on the engine's current view. DatabaseClosed once
// close has begun.
Result<WriteTxn> begin_write_txn(const EngineHandle& engine);
// The same, also handing out the view whose sources are the snapshot, for
// a caller that reads the snapshot with that view's label catalogue.
Result<WriteTxn> begin_write_txn(const EngineHandle& engine, ReadViewHandle& view);

// Stages one operation with the local references the caller chose. On
// failure nothing is staged and the overlay is as before.
Result<void> stage_txn_op(WriteTxn& txn, TxnOp op, std::optional<TxnLocalRef> node_local,
                          std::optional<TxnLocalRef> edge_local);

// Stages an upsert under a new Slot (no alias) or under its alias, and any
// other operation without local references; the slot counter advances only
// on success. Returns the local reference used, if any.
Result<std::optional<TxnLocalRef>> stage_txn_op_auto(WriteTxn& txn, TxnOp op);

// Stages a list, all or nothing, choosing the local references: an alias
// when the upsert has one, else the next slot. Later operations of the list
// see the earlier ones.
Result<void> stage_txn_ops(WriteTxn& txn, std::vector<TxnOp> ops);

// The number held in next_local_slot; "transaction local slots exhausted"
// when it is the largest u32.
Result<uint32_t> allocate_txn_local_slot(const WriteTxn& txn);

// Normalises every staged operation again into a fresh overlay; on failure
// the old overlay stays.
Result<void> rebuild_txn_overlay(WriteTxn& txn);

Result<void> rollback_write_txn(WriteTxn& txn);

// --- reads through the transaction (TxnClosed on a closed one) ---

Result<std::optional<TxnNodeState>> txn_read_node(const WriteTxn& txn, const TxnNodeRef& ref);
Result<std::optional<TxnNodeState>> txn_read_node_by_key(const WriteTxn& txn, std::string label,
                                                         std::string key);
Result<std::optional<TxnEdgeState>> txn_read_edge(const WriteTxn& txn, const TxnEdgeRef& ref);
Result<std::optional<TxnEdgeState>> txn_get_edge_by_triple(const WriteTxn& txn, TxnNodeRef from,
                                                           TxnNodeRef to, std::string label);

// --- commit ---

// Closes the transaction, hands its staged content to the coordinator and
// waits for the result. The transaction stays closed whatever the outcome.
Result<TxnCommitResult> commit_write_txn(WriteTxn& txn);

struct TxnCommitWithView {
  TxnCommitResult result;
  // The sources of the view published right after this commit.
  std::shared_ptr<const SourceList> sources;
};
Result<TxnCommitWithView> commit_write_txn_with_view(WriteTxn& txn);

}  // namespace velstrand
