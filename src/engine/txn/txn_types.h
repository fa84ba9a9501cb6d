// The value types of write transactions: local references, node and edge
// references, the staged operations, the states a transaction shows for a
// node or an edge, and the debug forms in which messages print references.
//
// Variant alternatives are listed in their fixed order (Id, Key, Local for a
// node reference, and so on); code and messages rely on it.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/labels.h"
#include "core/prop_value.h"
#include "core/records.h"
#include "util/engine_error.h"

namespace velstrand {

// --- local references ---

struct TxnSlot {
  uint32_t number = 0;
  auto operator<=>(const TxnSlot&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const TxnSlot& s) {
    return H::combine(std::move(h), s.number);
  }
};

struct TxnAlias {
  std::string text;
  auto operator<=>(const TxnAlias&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const TxnAlias& a) {
    return H::combine(std::move(h), a.text);
  }
};

// A node or an edge staged earlier in the same transaction. Ordered: every
// Slot before every Alias, slots by number, aliases by their bytes.
using TxnLocalRef = std::variant<TxnSlot, TxnAlias>;

inline TxnLocalRef txn_slot(uint32_t n) { return TxnSlot{n}; }
inline TxnLocalRef txn_alias(std::string text) { return TxnAlias{std::move(text)}; }

// Hash support for the variant aliases, which cannot carry AbslHashValue
// themselves: the alternative's index, then its value.
template <typename H>
H combine_txn_local_ref(H h, const TxnLocalRef& ref) {
  if (const auto* slot = std::get_if<TxnSlot>(&ref)) {
    return H::combine(std::move(h), uint8_t{0}, slot->number);
  }
  return H::combine(std::move(h), uint8_t{1}, std::get<TxnAlias>(ref).text);
}

// --- node and edge references ---

struct TxnNodeKey {
  std::string label;
  std::string key;
  auto operator<=>(const TxnNodeKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const TxnNodeKey& k) {
    return H::combine(std::move(h), k.label, k.key);
  }
};

// How an operation or a read names a node: Id, Key or Local.
using TxnNodeRef = std::variant<NodeId, TxnNodeKey, TxnLocalRef>;

struct TxnEdgeTripleRef {
  TxnNodeRef from;
  TxnNodeRef to;
  std::string label;
  bool operator==(const TxnEdgeTripleRef&) const = default;
};

// How an operation or a read names an edge: Id, Triple or Local.
using TxnEdgeRef = std::variant<EdgeId, TxnEdgeTripleRef, TxnLocalRef>;

// The resolved form of an edge endpoint in the overlay's triple indexes:
// the id of an existing node, the local reference of a node created in the
// transaction, or a key that names nothing yet.
using TxnNodeTarget = std::variant<NodeId, TxnLocalRef, TxnNodeKey>;

struct TxnEdgeTriple {
  TxnNodeTarget from;
  TxnNodeTarget to;
  std::string label;
  bool operator==(const TxnEdgeTriple&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const TxnEdgeTriple& t) {
    h = combine_node_target(std::move(h), t.from);
    h = combine_node_target(std::move(h), t.to);
    return H::combine(std::move(h), t.label);
  }

 private:
  template <typename H>
  static H combine_node_target(H h, const TxnNodeTarget& target) {
    if (const NodeId* id = std::get_if<NodeId>(&target)) {
      return H::combine(std::move(h), uint8_t{0}, *id);
    }
    if (const auto* local = std::get_if<TxnLocalRef>(&target)) {
      return combine_txn_local_ref(H::combine(std::move(h), uint8_t{1}), *local);
    }
    return H::combine(std::move(h), uint8_t{2}, std::get<TxnNodeKey>(target));
  }
};

// --- staged operations ---

struct TxnUpsertNode {
  std::vector<std::string> labels;
  std::string key;
  std::optional<std::string> alias;
  PropMap props;
  float weight = 1.0f;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
};

struct TxnUpsertEdge {
  TxnNodeRef from;
  TxnNodeRef to;
  std::string label;
  std::optional<std::string> alias;
  PropMap props;
  float weight = 1.0f;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
};

struct TxnDeleteNode {
  TxnNodeRef target;
};

struct TxnDeleteEdge {
  TxnEdgeRef target;
};

struct TxnInvalidateEdge {
  TxnEdgeRef target;
  int64_t valid_to = 0;
};

using TxnOp =
    std::variant<TxnUpsertNode, TxnUpsertEdge, TxnDeleteNode, TxnDeleteEdge, TxnInvalidateEdge>;

// One successfully staged operation. `node_local` is set only for an
// UpsertNode, `edge_local` only for an UpsertEdge.
struct StagedTxnOp {
  TxnOp op;
  std::optional<TxnLocalRef> node_local;
  std::optional<TxnLocalRef> edge_local;
};

// --- what a transaction shows ---

// The id of a stored node or edge and the times of its version. No id: one
// created in the transaction. created_at and updated_at only for versions
// read from the snapshot.
template <typename Id>
struct TxnStoredFields {
  std::optional<Id> id;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;

  template <typename Record>
  void copy_stored_fields(const Record& record) {
    id = record.id;
    created_at = record.created_at;
    updated_at = record.updated_at;
  }
};

// A node as the transaction sees it.
struct TxnNodeState : TxnStoredFields<NodeId> {
  std::vector<std::string> labels;
  std::string key;
  PropMap props;
  float weight = 1.0f;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
  std::optional<TxnLocalRef> local;
};

// An edge as the transaction sees it; `from` and `to` in canonical form (Id
// of an existing node, Local of a staged one, else the reference as given).
struct TxnEdgeState : TxnStoredFields<EdgeId> {
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
  std::string label;
  TxnNodeRef from;
  TxnNodeRef to;
  PropMap props;
  float weight = 1.0f;
  std::optional<TxnLocalRef> local;
};

// --- debug forms used in messages ---

// A double-quoted literal with backslash escapes for quotes, backslashes and
// control characters: "a\"b".
std::string txn_quoted(std::string_view text);
// Slot(3), Alias("x")
std::string txn_local_ref_display(const TxnLocalRef& ref);
// Id(42), Key { label: "A", key: "k" }, Local(Slot(3))
std::string txn_node_ref_display(const TxnNodeRef& ref);

// InvalidOperation "unknown transaction node local ref {}": a local
// reference that names no node of the transaction.
EngineError unknown_txn_node_local_ref(const TxnLocalRef& ref);
// InvalidOperation "unknown transaction edge local ref {}", the same for an
// edge.
EngineError unknown_txn_edge_local_ref(const TxnLocalRef& ref);
// InvalidOperation "transaction node ref {} does not resolve to an existing
// or staged node": an edge endpoint that names no node.
EngineError unresolved_txn_node_ref(const TxnNodeRef& ref);

}  // namespace velstrand
