// The staged state of a write transaction (TxnOverlay), the normalisation
// that checks each staged operation and records its effect there, and the
// reads through a transaction: its own staged writes first, then the
// snapshot it began on.
//
// Everything here runs on the caller's thread against the transaction's
// private overlay and its immutable snapshot (the SourceList of the view
// current at begin, with its label catalogue, prune policies and snapshot
// sequence). No engine lock is taken; nothing durable is written.
//
// The overlay is derived data: normalising the staged operations again, in
// order, into an empty overlay rebuilds it exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/view/label_catalog.h"
#include "engine/read/read_point.h"
#include "engine/view/read_view.h"
#include "engine/txn/txn_types.h"
#include "memtable/memtable_hash.h"
#include "util/result.h"

namespace velstrand {

using TxnNodeStatePtr = std::shared_ptr<const TxnNodeState>;
using TxnEdgeStatePtr = std::shared_ptr<const TxnEdgeState>;

// Live: the node with its state. Deleted: deleted in this transaction, with
// its last known state when there was one. Vacated (key index only): the
// node that held this (label, key) dropped the label, so the key names
// nothing staged and is left for the commit to resolve.
struct TxnNodeEntry {
  enum class Kind : uint8_t { Live, Deleted, Vacated };
  Kind kind = Kind::Live;
  TxnNodeStatePtr state;

  static TxnNodeEntry live(TxnNodeStatePtr s) { return {Kind::Live, std::move(s)}; }
  static TxnNodeEntry deleted(TxnNodeStatePtr s) { return {Kind::Deleted, std::move(s)}; }
  static TxnNodeEntry vacated() { return {Kind::Vacated, nullptr}; }
  bool operator==(const TxnNodeEntry&) const = default;
};

struct TxnEdgeEntry {
  enum class Kind : uint8_t { Live, Deleted };
  Kind kind = Kind::Live;
  TxnEdgeStatePtr state;

  static TxnEdgeEntry live(TxnEdgeStatePtr s) { return {Kind::Live, std::move(s)}; }
  static TxnEdgeEntry deleted(TxnEdgeStatePtr s) { return {Kind::Deleted, std::move(s)}; }
  bool operator==(const TxnEdgeEntry&) const = default;
};

// Keyed hash of local references (see KeyedHash).
struct TxnLocalRefHash {
  uint64_t key = random_map_hash_key();
  size_t operator()(const TxnLocalRef& ref) const {
    return absl::HashOf(key, LocalRefHashable{&ref});
  }

 private:
  struct LocalRefHashable {
    const TxnLocalRef* ref;
    template <typename H>
    friend H AbslHashValue(H h, const LocalRefHashable& v) {
      return combine_txn_local_ref(std::move(h), *v.ref);
    }
  };
};

class TxnOverlayUndo;

struct TxnOverlay {
  explicit TxnOverlay(bool uniqueness = false) : edge_uniqueness(uniqueness) {}

  bool edge_uniqueness = false;
  absl::flat_hash_set<std::string, KeyedHash, StringEq> node_aliases;
  absl::flat_hash_set<std::string, KeyedHash, StringEq> edge_aliases;
  absl::flat_hash_map<TxnLocalRef, TxnNodeEntry, TxnLocalRefHash> nodes_by_local;
  // (label, key) -> the local references recorded there, in recording
  // order, without repeats.
  absl::flat_hash_map<TxnNodeKey, std::vector<TxnLocalRef>, KeyedHash> node_locals_by_key;
  absl::flat_hash_map<NodeId, TxnNodeEntry, IdHash> nodes_by_id;
  absl::flat_hash_map<TxnNodeKey, TxnNodeEntry, KeyedHash> nodes_by_key;
  absl::flat_hash_set<NodeId, IdHash> deleted_node_ids;
  absl::flat_hash_map<TxnLocalRef, TxnEdgeEntry, TxnLocalRefHash> edges_by_local;
  // Kept only with edge uniqueness on.
  absl::flat_hash_map<TxnEdgeTriple, std::vector<TxnLocalRef>, KeyedHash> edge_locals_by_triple;
  absl::flat_hash_map<EdgeId, TxnEdgeEntry, IdHash> edges_by_id;
  absl::flat_hash_map<TxnEdgeTriple, TxnEdgeEntry, KeyedHash> edges_by_triple;

  // The open staging call's record of its changes (txn_overlay_undo.h), if
  // any; normalisation changes the overlay only through it.
  TxnOverlayUndo* undo = nullptr;
};

// --- normalisation ---

// Checks one operation with its local references against the overlay and
// the snapshot and, on success, records its effect in the overlay. A
// failure may leave the overlay partly changed: a caller that must keep it
// whole opens a TxnOverlayUndo around the call.
Result<void> normalize_txn_ops(TxnOverlay& overlay, const SourceList& snapshot, const TxnOp& op,
                               const std::optional<TxnLocalRef>& node_local,
                               const std::optional<TxnLocalRef>& edge_local);

// The staging resolution of a node reference: Id of an existing node, Local
// of a node created here, or the key when it names nothing yet. A node
// deleted in the transaction is an error.
Result<TxnNodeTarget> resolve_staged_node_ref(const TxnOverlay& overlay, const SourceList& snapshot,
                                              const TxnNodeRef& ref);
// The same, but a node deleted in the transaction gives no target.
Result<std::optional<TxnNodeTarget>> resolve_staged_edge_node_ref(const TxnOverlay& overlay,
                                                                  const SourceList& snapshot,
                                                                  const TxnNodeRef& ref);

// The first recorded local reference of a node created in the transaction,
// else its own local, else nothing.
std::optional<TxnLocalRef> local_ref_of_node(const TxnOverlay& overlay, const TxnNodeState& node);

// --- reads ---

Result<std::optional<TxnNodeState>> txn_get_node(const TxnOverlay& overlay,
                                                 const SourceList& snapshot, const TxnNodeRef& ref);
Result<std::optional<TxnEdgeState>> txn_get_edge(const TxnOverlay& overlay,
                                                 const SourceList& snapshot, const TxnEdgeRef& ref);
// The same reads without copying a staged state.
Result<TxnNodeStatePtr> txn_peek_node(const TxnOverlay& overlay, const SourceList& snapshot,
                                      const TxnNodeRef& ref);
Result<TxnEdgeStatePtr> txn_peek_edge(const TxnOverlay& overlay, const SourceList& snapshot,
                                      const TxnEdgeRef& ref);

// A stored node found by (label, key) as the transaction shows it; fails
// when the record lacks that label or carries a label the catalogue lacks.
Result<TxnNodeState> txn_node_view_with_label(const NodeRecord& record, LabelId label_id,
                                              std::string_view label_name,
                                              const LabelCatalog& catalog);
// A stored node or edge as the transaction shows it.
Result<TxnNodeState> txn_node_state_from_record(const NodeRecord& record,
                                                const LabelCatalog& catalog);
Result<TxnEdgeState> txn_edge_state_from_record(const EdgeRecord& record,
                                                const LabelCatalog& catalog);

}  // namespace velstrand
