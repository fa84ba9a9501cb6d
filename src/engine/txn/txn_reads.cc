// Reads through a transaction: the overlay first, the snapshot for what the
// overlay knows nothing about.

#include <fmt/format.h>

#include "core/record_view.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_triples.h"
#include "engine/prune/read_prune.h"
#include "engine/txn/txn_overlay.h"

namespace velstrand {

namespace {

// A node counts as deleted if either overlay record says so: its id is in deleted_node_ids, or its
// entry in nodes_by_id is of kind Deleted. An id found in neither is simply not deleted here;
// whether the snapshot holds it is not asked.
bool node_held_deleted(const TxnOverlay& overlay, NodeId id) {
  if (overlay.deleted_node_ids.contains(id)) return true;
  auto it = overlay.nodes_by_id.find(id);
  return it != overlay.nodes_by_id.end() && it->second.kind == TxnNodeEntry::Kind::Deleted;
}

// A staged edge reads as present only while both its endpoints do.
Result<TxnEdgeStatePtr> staged_edge_if_visible(const TxnOverlay& overlay,
                                               const SourceList& snapshot, TxnEdgeStatePtr edge) {
  // Each endpoint goes through the full node read, so one that is deleted here, missing from the
  // snapshot, or a key that names nothing hides the edge. An unknown local reference is passed on
  // as an error, not read as absence.
  if (!VS_TRY(txn_peek_node(overlay, snapshot, edge->from))) return TxnEdgeStatePtr{};
  if (!VS_TRY(txn_peek_node(overlay, snapshot, edge->to))) return TxnEdgeStatePtr{};
  return edge;
}

Result<TxnEdgeStatePtr> stored_edge_if_visible(const TxnOverlay& overlay,
                                               const SourceList& snapshot,
                                               const EdgeRecord& record) {
  // Stored endpoints are plain ids, so the overlay can be asked directly. Asking before the
  // conversion means an edge hidden by a deleted endpoint reads as absent even when its label
  // could not be named.
  if (node_held_deleted(overlay, record.from_id) || node_held_deleted(overlay, record.to_id)) {
    return TxnEdgeStatePtr{};
  }
  return std::make_shared<const TxnEdgeState>(
      VS_TRY(txn_edge_state_from_record(record, *snapshot.labels)));
}

}  // namespace

Result<TxnNodeState> txn_node_state_from_record(const NodeRecord& record,
                                                const LabelCatalog& catalog) {
  TxnNodeState state;
  state.copy_stored_fields(record);
  // Fails when the catalogue has no name for one of the record's labels, so a state never leaves
  // here with a label missing.
  state.labels = VS_TRY(resolve_node_label_names(
      record, [&catalog](LabelId id) { return catalog.node_label_name(id); }));
  state.key = record.key;
  state.props = record.props;
  state.weight = record.weight;
  state.dense_vector = record.dense_vector;
  state.sparse_vector = record.sparse_vector;
  return state;
}

Result<TxnNodeState> txn_node_view_with_label(const NodeRecord& record, LabelId label_id,
                                              std::string_view label_name,
                                              const LabelCatalog& catalog) {
  // Guards against a lookup and a record that disagree: a record found under label id 7 whose set
  // is {3, 5} is an error, not an answer. On success the state carries all of the record's labels,
  // not just the one searched for.
  if (!node_label_set_contains(record.labels, label_id)) {
    return Err(EngineError::invalid_operation(
        fmt::format("node record {} resolved by label '{}' expected label_id {} but found {}",
                    record.id, label_name, label_id, node_label_set_debug(record.labels))));
  }
  return txn_node_state_from_record(record, catalog);
}

Result<TxnEdgeState> txn_edge_state_from_record(const EdgeRecord& record,
                                                const LabelCatalog& catalog) {
  TxnEdgeState state;
  state.label = VS_TRY(resolve_edge_label_name(
      record, [&catalog](LabelId id) { return catalog.edge_label_name(id); }));
  state.copy_stored_fields(record);
  state.valid_from = record.valid_from;
  state.valid_to = record.valid_to;
  // The endpoints become id references, so a later visibility check on this state looks them up by
  // id, never by key or local reference.
  state.from = record.from_id;
  state.to = record.to_id;
  state.props = record.props;
  state.weight = record.weight;
  return state;
}

// A null pointer means the node is absent; an error means the reference or a record could not be
// read. A staged state is shared with the overlay, while a stored one is built anew on each call.
Result<TxnNodeStatePtr> txn_peek_node(const TxnOverlay& overlay, const SourceList& snapshot,
                                      const TxnNodeRef& ref) {
  if (const NodeId* id = std::get_if<NodeId>(&ref)) {
    if (auto it = overlay.nodes_by_id.find(*id); it != overlay.nodes_by_id.end()) {
      // An overlay entry settles the read by itself. A deleted node gives null here and must not
      // fall through to the snapshot, which still holds it.
      return it->second.kind == TxnNodeEntry::Kind::Live ? it->second.state : TxnNodeStatePtr{};
    }
    auto record = VS_TRY(lookup_node_in_sources(snapshot, snapshot.snapshot_seq, *id));
    // A node that the prune policies hide reads exactly like one that was never stored.
    if (!record || node_hidden_by_prune(snapshot, *record)) return TxnNodeStatePtr{};
    return std::make_shared<const TxnNodeState>(
        VS_TRY(txn_node_state_from_record(*record, *snapshot.labels)));
  }
  if (const auto* local = std::get_if<TxnLocalRef>(&ref)) {
    auto it = overlay.nodes_by_local.find(*local);
    // The snapshot knows no local references, so one without an entry cannot be looked up further
    // and is an error.
    if (it == overlay.nodes_by_local.end()) {
      return Err(unknown_txn_node_local_ref(*local));
    }
    return it->second.kind == TxnNodeEntry::Kind::Live ? it->second.state : TxnNodeStatePtr{};
  }
  const auto& key = std::get<TxnNodeKey>(ref);
  // Checked before any lookup, so a malformed label name fails even where the overlay or the
  // catalogue would have given an answer.
  VS_TRY(validate_label_token_name(key.label));
  if (auto it = overlay.nodes_by_key.find(key); it != overlay.nodes_by_key.end()) {
    // A Vacated entry ends the read too. If stored node 5 was held under (A, "x") and drops label
    // A in this transaction, reading (A, "x") gives null, though the snapshot would still answer
    // with node 5.
    return it->second.kind == TxnNodeEntry::Kind::Live ? it->second.state : TxnNodeStatePtr{};
  }
  std::optional<LabelId> label = snapshot.labels->node_label_id(key.label);
  // No stored node can carry a label the catalogue has no id for, so this is absence and not an
  // error.
  if (!label) return TxnNodeStatePtr{};
  auto record = VS_TRY(find_node_by_key(snapshot, *label, key.key));
  if (!record) return TxnNodeStatePtr{};
  return std::make_shared<const TxnNodeState>(
      VS_TRY(txn_node_view_with_label(*record, *label, key.label, *snapshot.labels)));
}

Result<TxnEdgeStatePtr> txn_peek_edge(const TxnOverlay& overlay, const SourceList& snapshot,
                                      const TxnEdgeRef& ref) {
  if (const EdgeId* id = std::get_if<EdgeId>(&ref)) {
    if (auto it = overlay.edges_by_id.find(*id); it != overlay.edges_by_id.end()) {
      if (it->second.kind != TxnEdgeEntry::Kind::Live) return TxnEdgeStatePtr{};
      // A Live entry is not enough: if edge 9 is staged between nodes 4 and 6 and node 4 is then
      // deleted, edge 9 reads as absent whatever its entry says.
      return staged_edge_if_visible(overlay, snapshot, it->second.state);
    }
    auto record = VS_TRY(lookup_edge_in_sources(snapshot, *id));
    if (!record) return TxnEdgeStatePtr{};
    return stored_edge_if_visible(overlay, snapshot, *record);
  }
  if (const auto* local = std::get_if<TxnLocalRef>(&ref)) {
    auto it = overlay.edges_by_local.find(*local);
    if (it == overlay.edges_by_local.end()) {
      return Err(unknown_txn_edge_local_ref(*local));
    }
    if (it->second.kind != TxnEdgeEntry::Kind::Live) return TxnEdgeStatePtr{};
    return staged_edge_if_visible(overlay, snapshot, it->second.state);
  }
  const auto& triple_ref = std::get<TxnEdgeTripleRef>(ref);
  VS_TRY(validate_label_token_name(triple_ref.label));
  // edges_by_triple is keyed by resolved targets, so both ends are resolved before the lookup; an
  // id and a key that name the same node then reach the same entry. This variant gives no target
  // for a deleted endpoint, which makes the edge absent instead of failing the read.
  auto from = VS_TRY(resolve_staged_edge_node_ref(overlay, snapshot, triple_ref.from));
  if (!from) return TxnEdgeStatePtr{};
  auto to = VS_TRY(resolve_staged_edge_node_ref(overlay, snapshot, triple_ref.to));
  if (!to) return TxnEdgeStatePtr{};
  // The targets are moved out here, so the node reads further down start again from triple_ref.
  TxnEdgeTriple triple{std::move(*from), std::move(*to), triple_ref.label};
  if (auto it = overlay.edges_by_triple.find(triple); it != overlay.edges_by_triple.end()) {
    // A deleted triple stops here, or the search below would bring the stored edge back.
    if (it->second.kind != TxnEdgeEntry::Kind::Live) return TxnEdgeStatePtr{};
    return staged_edge_if_visible(overlay, snapshot, it->second.state);
  }
  // A node created in this transaction has no stored edge.
  TxnNodeStatePtr from_node = VS_TRY(txn_peek_node(overlay, snapshot, triple_ref.from));
  if (!from_node || !from_node->id) return TxnEdgeStatePtr{};
  TxnNodeStatePtr to_node = VS_TRY(txn_peek_node(overlay, snapshot, triple_ref.to));
  if (!to_node || !to_node->id) return TxnEdgeStatePtr{};
  std::optional<LabelId> label = snapshot.labels->edge_label_id(triple_ref.label);
  if (!label) return TxnEdgeStatePtr{};
  auto record = VS_TRY(find_edge_by_triple(snapshot, *from_node->id, *to_node->id, *label));
  if (!record) return TxnEdgeStatePtr{};
  return stored_edge_if_visible(overlay, snapshot, *record);
}

// Copies the staged or stored state, so the caller may change the result without touching what the
// overlay shares.
Result<std::optional<TxnNodeState>> txn_get_node(const TxnOverlay& overlay,
                                                 const SourceList& snapshot,
                                                 const TxnNodeRef& ref) {
  TxnNodeStatePtr state = VS_TRY(txn_peek_node(overlay, snapshot, ref));
  if (!state) return std::optional<TxnNodeState>{};
  return std::optional<TxnNodeState>(*state);
}

Result<std::optional<TxnEdgeState>> txn_get_edge(const TxnOverlay& overlay,
                                                 const SourceList& snapshot,
                                                 const TxnEdgeRef& ref) {
  // Null becomes an empty optional, while errors pass through unchanged.
  TxnEdgeStatePtr state = VS_TRY(txn_peek_edge(overlay, snapshot, ref));
  if (!state) return std::optional<TxnEdgeState>{};
  return std::optional<TxnEdgeState>(*state);
}

}  // namespace velstrand
