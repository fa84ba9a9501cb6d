// Staging normalisation of edge upserts, deletes and invalidations, and the
// overlay updates of staged edges.
//
// The triple indexes key an edge by its resolved endpoints (TxnNodeTarget)
// and label name. With edge uniqueness on, a triple names one edge and every
// local reference recorded under it follows that edge; with it off, several
// staged edges may share a triple and the triple entry keeps the first edge
// that claimed it unless the same edge writes it again.

#include <fmt/format.h>

#include "engine/access/source_list_triples.h"
#include "engine/txn/txn_normalize_internal.h"
#include "engine/txn/txn_overlay_undo.h"

namespace velstrand::txn_detail {

namespace {

EngineError invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }

// The endpoint as a staged edge stores it: Id of an existing node, Local of
// a node created here, else the reference as given. The staging resolution
// of the same reference (which fails on a deleted node) already tells which:
// it reads the same overlay entry or stored record and picks the same local
// reference; an id is kept as given, whatever it names.
TxnNodeRef canonical_node_ref(const TxnNodeTarget& target, const TxnNodeRef& ref) {
  if (const NodeId* id = std::get_if<NodeId>(&target)) return TxnNodeRef(*id);
  if (const auto* local = std::get_if<TxnLocalRef>(&target)) return TxnNodeRef(*local);
  return ref;
}

Result<TxnEdgeTriple> staged_edge_triple(const TxnOverlay& overlay, const SourceList& snapshot,
                                         const TxnEdgeState& edge) {
  TxnNodeTarget from = VS_TRY(resolve_staged_node_ref(overlay, snapshot, edge.from));
  TxnNodeTarget to = VS_TRY(resolve_staged_node_ref(overlay, snapshot, edge.to));
  return TxnEdgeTriple{std::move(from), std::move(to), edge.label};
}

Result<TxnEdgeState> edge_state_from_record(const EdgeRecord& record, std::string_view label_name,
                                            LabelId label_id, const LabelCatalog& catalog) {
  if (record.label_id != label_id) {
    return Err(invalid(fmt::format(
        "edge record {} resolved by edge label '{}' expected label_id {} but found {}", record.id,
        label_name, label_id, record.label_id)));
  }
  return txn_edge_state_from_record(record, catalog);
}

// With edge uniqueness off, whether `existing` holds another edge than the
// one `entry` is about.
bool held_by_other_edge(const TxnEdgeEntry& existing, const TxnEdgeEntry& entry) {
  std::optional<EdgeId> id = entry.state ? entry.state->id : std::nullopt;
  std::optional<TxnLocalRef> local = entry.state ? entry.state->local : std::nullopt;
  if (!existing.state) return id.has_value() || local.has_value();
  const TxnEdgeState& other = *existing.state;
  bool id_differs = !(other.id && id && *other.id == *id);
  bool local_differs = !(other.local && local && *other.local == *local);
  return id_differs && local_differs;
}

void update_edge_triple_entries(TxnOverlay& overlay, const TxnEdgeTriple& triple,
                                const TxnEdgeEntry& entry) {
  if (overlay.edge_uniqueness) {
    overlay_set(overlay, overlay.edges_by_triple, triple, entry);
    if (auto it = overlay.edge_locals_by_triple.find(triple);
        it != overlay.edge_locals_by_triple.end()) {
      for (const TxnLocalRef& l : it->second) overlay_set(overlay, overlay.edges_by_local, l, entry);
    }
    return;
  }
  auto it = overlay.edges_by_triple.find(triple);
  if (it == overlay.edges_by_triple.end() || !held_by_other_edge(it->second, entry)) {
    overlay_set(overlay, overlay.edges_by_triple, triple, entry);
  }
}

void insert_staged_edge(TxnOverlay& overlay, const TxnEdgeTriple& triple,
                        const TxnEdgeStatePtr& edge, const std::optional<TxnLocalRef>& edge_local) {
  TxnEdgeEntry live = TxnEdgeEntry::live(edge);
  if (overlay.edge_uniqueness && edge_local) {
    overlay_push_unique(overlay, overlay.edge_locals_by_triple, triple, *edge_local);
  }
  overlay_set(overlay, overlay.edges_by_triple, triple, live);
  if (edge->id) overlay_set(overlay, overlay.edges_by_id, *edge->id, live);
  if (overlay.edge_uniqueness) {
    if (auto it = overlay.edge_locals_by_triple.find(triple);
        it != overlay.edge_locals_by_triple.end()) {
      for (const TxnLocalRef& l : it->second) overlay_set(overlay, overlay.edges_by_local, l, live);
    }
  } else if (edge_local) {
    overlay_set(overlay, overlay.edges_by_local, *edge_local, live);
  }
}

}  // namespace

Result<void> normalize_upsert_edge(TxnOverlay& overlay, const SourceList& snapshot,
                                   const TxnUpsertEdge& op,
                                   const std::optional<TxnLocalRef>& edge_local) {
  VS_TRY(validate_label_token_name(op.label));
  if (op.alias && overlay.edge_aliases.contains(*op.alias)) {
    return Err(invalid(fmt::format("duplicate transaction edge alias '{}'", *op.alias)));
  }
  TxnNodeTarget from_target = VS_TRY(resolve_staged_node_ref(overlay, snapshot, op.from));
  TxnNodeTarget to_target = VS_TRY(resolve_staged_node_ref(overlay, snapshot, op.to));
  TxnNodeRef from = canonical_node_ref(from_target, op.from);
  TxnNodeRef to = canonical_node_ref(to_target, op.to);
  TxnEdgeTriple triple{std::move(from_target), std::move(to_target), op.label};

  // Without edge uniqueness every upsert makes a new edge.
  TxnEdgeStatePtr target;
  if (overlay.edge_uniqueness) {
    if (auto it = overlay.edges_by_triple.find(triple); it != overlay.edges_by_triple.end()) {
      target = it->second.state;
    } else if (std::holds_alternative<NodeId>(triple.from) &&
               std::holds_alternative<NodeId>(triple.to)) {
      // Only two stored endpoints can hold a stored edge: an endpoint that
      // resolved to a staged node or to a key naming nothing has none.
      TxnNodeStatePtr from_node = VS_TRY(txn_peek_node(overlay, snapshot, op.from));
      TxnNodeStatePtr to_node = VS_TRY(txn_peek_node(overlay, snapshot, op.to));
      if (from_node && from_node->id && to_node && to_node->id) {
        if (std::optional<LabelId> label = snapshot.labels->edge_label_id(op.label)) {
          auto record = VS_TRY(find_edge_by_triple(snapshot, *from_node->id, *to_node->id, *label));
          if (record) {
            target = std::make_shared<const TxnEdgeState>(
                VS_TRY(edge_state_from_record(*record, op.label, *label, *snapshot.labels)));
          }
        }
      }
    }
  }

  auto edge = std::make_shared<TxnEdgeState>();
  if (target) {
    edge->id = target->id;
    edge->created_at = target->created_at;
  }
  edge->valid_from = op.valid_from ? op.valid_from : (target ? target->valid_from : std::nullopt);
  edge->valid_to = op.valid_to ? *op.valid_to : kValidToOpenEnded;
  edge->label = op.label;
  edge->from = std::move(from);
  edge->to = std::move(to);
  edge->props = op.props;
  edge->weight = op.weight;
  edge->local = edge_local;

  if (op.alias) overlay_insert(overlay, overlay.edge_aliases, *op.alias);
  insert_staged_edge(overlay, triple, edge, edge_local);
  return {};
}

Result<void> stage_edge_delete(TxnOverlay& overlay, const SourceList& snapshot,
                               const TxnEdgeRef& ref, const TxnEdgeStatePtr& state) {
  TxnEdgeEntry deleted = TxnEdgeEntry::deleted(state);
  if (const EdgeId* id = std::get_if<EdgeId>(&ref)) {
    overlay_set(overlay, overlay.edges_by_id, *id, deleted);
  } else if (const auto* local = std::get_if<TxnLocalRef>(&ref)) {
    overlay_set(overlay, overlay.edges_by_local, *local, deleted);
  } else {
    const auto& triple_ref = std::get<TxnEdgeTripleRef>(ref);
    VS_TRY(validate_label_token_name(triple_ref.label));
    auto from = VS_TRY(resolve_staged_edge_node_ref(overlay, snapshot, triple_ref.from));
    auto to = VS_TRY(resolve_staged_edge_node_ref(overlay, snapshot, triple_ref.to));
    if (from && to) {
      update_edge_triple_entries(
          overlay, TxnEdgeTriple{std::move(*from), std::move(*to), triple_ref.label}, deleted);
    }
  }
  if (!state) return {};

  if (state->id) overlay_set(overlay, overlay.edges_by_id, *state->id, deleted);
  TxnEdgeTriple triple = VS_TRY(staged_edge_triple(overlay, snapshot, *state));
  if (state->local) overlay_set(overlay, overlay.edges_by_local, *state->local, deleted);
  update_edge_triple_entries(overlay, triple, deleted);
  if (overlay.edge_uniqueness && state->local) {
    overlay_push_unique(overlay, overlay.edge_locals_by_triple, triple, *state->local);
  }
  return {};
}

Result<void> normalize_delete_edge(TxnOverlay& overlay, const SourceList& snapshot,
                                   const TxnDeleteEdge& op) {
  TxnEdgeStatePtr state = VS_TRY(txn_peek_edge(overlay, snapshot, op.target));
  return stage_edge_delete(overlay, snapshot, op.target, state);
}

Result<void> normalize_invalidate_edge(TxnOverlay& overlay, const SourceList& snapshot,
                                       const TxnInvalidateEdge& op) {
  TxnEdgeStatePtr found = VS_TRY(txn_peek_edge(overlay, snapshot, op.target));
  // The commit decides what invalidating an unknown edge does.
  if (!found) return {};
  auto edge = std::make_shared<TxnEdgeState>(*found);
  edge->valid_to = op.valid_to;
  edge->updated_at.reset();
  TxnEdgeTriple triple = VS_TRY(staged_edge_triple(overlay, snapshot, *edge));

  TxnEdgeEntry live = TxnEdgeEntry::live(edge);
  update_edge_triple_entries(overlay, triple, live);
  if (edge->id) overlay_set(overlay, overlay.edges_by_id, *edge->id, live);
  if (!overlay.edge_uniqueness && edge->local) overlay_set(overlay, overlay.edges_by_local, *edge->local, live);
  return {};
}

}  // namespace velstrand::txn_detail
