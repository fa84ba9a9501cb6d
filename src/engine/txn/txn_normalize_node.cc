// Staging normalisation: the resolution of node references, node upserts
// and node deletes, and the dispatch over the operation kinds.

#include <fmt/format.h>

#include "engine/txn/txn_normalize_internal.h"
#include "engine/txn/txn_overlay_undo.h"

namespace velstrand {

using txn_detail::push_unique;

namespace {

// Turns the node operations of a transaction into entries of the TxnOverlay, and passes edge
// operations on to their own normalisers. References are looked up in the overlay first and in the
// snapshot only where the overlay has no entry, so later operations see the effect of earlier
// ones. An upsert finds the node it replaces, builds a fresh state and records it under all its
// names. A delete stages the deletion of the touching staged edges first and marks the node's
// names deleted afterwards, because the endpoints of those edges must still resolve.
EngineError invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }

bool contains_label(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Two states name the same node when both have the same id, or neither has
// an id and they carry the same local reference.
bool same_node(const TxnNodeState& a, const TxnNodeState& b) {
  // An id on one side only is enough to tell them apart: a state with id 7 and one that has just a
  // local reference differ, whatever their references are.
  if (a.id || b.id) return a.id && b.id && *a.id == *b.id;
  return a.local == b.local;
}

// Reduces a reference to one canonical target, preferring the id, then a local reference, then a
// key, so that different names of one node lead to equal edge triples. A deleted node gives an
// error when `deleted_fails` is set and an empty optional otherwise. A key that names nothing is
// no failure: it comes back as the key.
Result<std::optional<TxnNodeTarget>> resolve_node_ref(const TxnOverlay& overlay,
                                                      const SourceList& snapshot,
                                                      const TxnNodeRef& ref, bool deleted_fails) {
  using Kind = TxnNodeEntry::Kind;
  if (const NodeId* id = std::get_if<NodeId>(&ref)) {
    auto it = overlay.nodes_by_id.find(*id);
    if (it != overlay.nodes_by_id.end() && it->second.kind == Kind::Deleted) {
      if (deleted_fails) return Err(invalid(fmt::format("transaction node id {} is deleted", *id)));
      return std::optional<TxnNodeTarget>{};
    }
    // The id is not looked up in the snapshot, so a result here does not prove that the node
    // exists.
    return std::optional<TxnNodeTarget>(*id);
  }
  if (const auto* key = std::get_if<TxnNodeKey>(&ref)) {
    VS_TRY(validate_label_token_name(key->label));
    if (auto it = overlay.nodes_by_key.find(*key); it != overlay.nodes_by_key.end()) {
      switch (it->second.kind) {
        case Kind::Live: {
          const TxnNodeState& node = *it->second.state;
          if (node.id) return std::optional<TxnNodeTarget>(*node.id);
          // A node without an id was staged in this transaction, and its local reference is the
          // steadier name: its keys change when an upsert drops a label.
          if (auto local = local_ref_of_node(overlay, node)) {
            return std::optional<TxnNodeTarget>(std::move(*local));
          }
          return std::optional<TxnNodeTarget>(*key);
        }
        case Kind::Deleted:
          if (deleted_fails) {
            return Err(invalid(fmt::format("transaction node key ({}, {}) is deleted", key->label,
                                           key->key)));
          }
          return std::optional<TxnNodeTarget>{};
        case Kind::Vacated:
          // A staged upsert dropped this label from its node. The snapshot may still list the old
          // holder under the key, so it must not be asked: if node 7 had labels A and B and was
          // upserted with A alone, (B, key) resolves to the key itself and not to 7.
          return std::optional<TxnNodeTarget>(*key);
      }
    }
    std::optional<LabelId> label = snapshot.labels->node_label_id(key->label);
    // A label the catalog does not know cannot have a stored node.
    if (!label) return std::optional<TxnNodeTarget>(*key);
    auto record = VS_TRY(find_node_by_key(snapshot, *label, key->key));
    if (record) return std::optional<TxnNodeTarget>(record->id);
    return std::optional<TxnNodeTarget>(*key);
  }
  const auto& local = std::get<TxnLocalRef>(ref);
  auto it = overlay.nodes_by_local.find(local);
  // An unrecorded local reference is an error even when `deleted_fails` is false; only a deleted
  // one may give an empty result.
  if (it == overlay.nodes_by_local.end()) {
    return Err(unknown_txn_node_local_ref(local));
  }
  if (it->second.kind != Kind::Live) {
    if (deleted_fails) {
      return Err(invalid(
          fmt::format("transaction node local ref {} is deleted", txn_local_ref_display(local))));
    }
    return std::optional<TxnNodeTarget>{};
  }
  const TxnNodeState& node = *it->second.state;
  if (node.id) return std::optional<TxnNodeTarget>(*node.id);
  // The fallback at the end takes the front label, which needs at least one.
  if (node.labels.empty()) {
    return Err(invalid(fmt::format("transaction node view for key '{}' has no labels", node.key)));
  }
  // Several local references can name one node. Taking the first recorded one, rather than the one
  // asked for, gives them all the same target.
  if (auto first = local_ref_of_node(overlay, node)) {
    return std::optional<TxnNodeTarget>(std::move(*first));
  }
  return std::optional<TxnNodeTarget>(TxnNodeKey{node.labels.front(), node.key});
}

// Records `node` under every name it has: each (label, key), each local
// reference recorded there or given in `locals`, and its id.
void record_node_state(TxnOverlay& overlay, const TxnNodeStatePtr& node,
                       const std::vector<TxnLocalRef>& locals) {
  // All names share this one entry and state, so a lookup by key, id or local reference finds the
  // same node.
  TxnNodeEntry live = TxnNodeEntry::live(node);
  for (const std::string& label : node->labels) {
    TxnNodeKey pair{label, node->key};
    // Added before the recorded list is read below, so that pass reaches the new references
    // together with the older ones.
    for (const TxnLocalRef& l : locals) overlay_push_unique(overlay, overlay.node_locals_by_key, pair, l);
    overlay_set(overlay, overlay.nodes_by_key, pair, live);
    if (auto recorded = overlay.node_locals_by_key.find(pair); recorded != overlay.node_locals_by_key.end()) {
      // Setting an entry of nodes_by_local leaves this list where it is.
      for (const TxnLocalRef& l : recorded->second) overlay_set(overlay, overlay.nodes_by_local, l, live);
    }
  }
  if (node->id) overlay_set(overlay, overlay.nodes_by_id, *node->id, live);
  for (const TxnLocalRef& l : locals) overlay_set(overlay, overlay.nodes_by_local, l, live);
}

// Does the staged edge endpoint `endpoint` name the node that the delete
// target `target` (with state `node`, if found) names?
Result<bool> node_ref_matches(const TxnOverlay& overlay, const SourceList& snapshot,
                              const TxnNodeRef& endpoint, const TxnNodeRef& target,
                              const TxnNodeState* node) {
  // Equal references need no lookup. Otherwise the target is spread out into its (label, key)
  // pairs and its id, and the endpoint is compared with those according to its own kind.
  if (endpoint == target) return true;
  std::vector<TxnNodeKey> pairs;
  std::optional<NodeId> id;
  const NodeId* target_id = std::get_if<NodeId>(&target);
  if (node != nullptr) {
    for (const std::string& label : node->labels) pairs.push_back({label, node->key});
    id = node->id;
    if (!id && target_id != nullptr) id = *target_id;
  } else {
    // Without a state, the target reference itself is all there is to compare with.
    if (const auto* key = std::get_if<TxnNodeKey>(&target)) pairs.push_back(*key);
    if (target_id != nullptr) id = *target_id;
  }

  if (const NodeId* n = std::get_if<NodeId>(&endpoint)) return id && *n == *id;
  if (const auto* key = std::get_if<TxnNodeKey>(&endpoint)) {
    VS_TRY(validate_label_token_name(key->label));
    if (std::find(pairs.begin(), pairs.end(), *key) != pairs.end()) return true;
    if (!id) return false;
    // The key is not among the known pairs but may still name the same stored node, so it is
    // resolved in the snapshot and compared by id.
    std::optional<LabelId> label = snapshot.labels->node_label_id(key->label);
    if (!label) return false;
    auto record = VS_TRY(find_node_by_key(snapshot, *label, key->key));
    return record && record->id == *id;
  }
  const auto& local = std::get<TxnLocalRef>(endpoint);
  auto it = overlay.nodes_by_local.find(local);
  if (it == overlay.nodes_by_local.end()) {
    return Err(unknown_txn_node_local_ref(local));
  }
  const TxnNodeState* other = it->second.state.get();
  // An entry without a state has no id or labels to compare, so it matches nothing.
  if (other == nullptr) return false;
  if (other->id && id && *other->id == *id) return true;
  // Key and label must match as a pair; the same key under an unrelated label is another node.
  for (const TxnNodeKey& pair : pairs) {
    if (other->key == pair.key && contains_label(other->labels, pair.label)) return true;
  }
  return false;
}

}  // namespace

Result<TxnNodeTarget> resolve_staged_node_ref(const TxnOverlay& overlay, const SourceList& snapshot,
                                              const TxnNodeRef& ref) {
  auto target = VS_TRY(resolve_node_ref(overlay, snapshot, ref, true));
  // With `deleted_fails` set, every path that would give an empty optional returns an error
  // instead, so there is a value to take.
  return std::move(*target);
}

// An empty result means the endpoint is deleted, which lets stage_edge_delete leave out the triple
// entry instead of failing.
Result<std::optional<TxnNodeTarget>> resolve_staged_edge_node_ref(const TxnOverlay& overlay,
                                                                  const SourceList& snapshot,
                                                                  const TxnNodeRef& ref) {
  return resolve_node_ref(overlay, snapshot, ref, false);
}

// Looks through the references recorded under the node's keys for the first that is live, has no
// id and carries the same key and labels. The order of labels and of each recorded list decides
// which one that is. Without a match the node's own reference is used, which may be empty.
std::optional<TxnLocalRef> local_ref_of_node(const TxnOverlay& overlay, const TxnNodeState& node) {
  for (const std::string& label : node.labels) {
    auto recorded = overlay.node_locals_by_key.find(TxnNodeKey{label, node.key});
    if (recorded == overlay.node_locals_by_key.end()) continue;
    for (const TxnLocalRef& local : recorded->second) {
      auto it = overlay.nodes_by_local.find(local);
      if (it == overlay.nodes_by_local.end() || it->second.kind != TxnNodeEntry::Kind::Live) {
        continue;
      }
      const TxnNodeState& other = *it->second.state;
      // Equal sizes plus containment compare the labels without regard to order: [A, B] matches
      // [B, A], but [A] does not match [A, B].
      if (other.id || other.key != node.key || other.labels.size() != node.labels.size()) continue;
      bool same_labels = std::all_of(other.labels.begin(), other.labels.end(),
                                     [&](const std::string& l) { return contains_label(node.labels, l); });
      if (same_labels) return local;
    }
  }
  return node.local;
}

Result<void> normalize_txn_ops(TxnOverlay& overlay, const SourceList& snapshot, const TxnOp& op,
                               const std::optional<TxnLocalRef>& node_local,
                               const std::optional<TxnLocalRef>& edge_local) {
  using namespace txn_detail;
  // The last branch takes whatever kind is not named before it, so a new operation needs a branch
  // of its own. Each local reference reaches only the upsert of its kind.
  return std::visit(
      [&](const auto& o) -> Result<void> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, TxnUpsertNode>) {
          return normalize_upsert_node(overlay, snapshot, o, node_local);
        } else if constexpr (std::is_same_v<T, TxnUpsertEdge>) {
          return normalize_upsert_edge(overlay, snapshot, o, edge_local);
        } else if constexpr (std::is_same_v<T, TxnDeleteNode>) {
          return normalize_delete_node(overlay, snapshot, o);
        } else if constexpr (std::is_same_v<T, TxnDeleteEdge>) {
          return normalize_delete_edge(overlay, snapshot, o);
        } else {
          return normalize_invalidate_edge(overlay, snapshot, o);
        }
      },
      op);
}

namespace txn_detail {

Result<void> normalize_upsert_node(TxnOverlay& overlay, const SourceList& snapshot,
                                   const TxnUpsertNode& op,
                                   const std::optional<TxnLocalRef>& node_local) {
  using Kind = TxnNodeEntry::Kind;
  VS_TRY(validate_node_label_names(op.labels));
  VS_TRY(check_node_key_length(op.key));
  if (op.alias && overlay.node_aliases.contains(*op.alias)) {
    return Err(invalid(fmt::format("duplicate transaction node alias '{}'", *op.alias)));
  }

  // The node this upsert replaces: whatever its labels' (label, key) pairs
  // name, in the overlay or else in the snapshot; they must agree.
  TxnNodeStatePtr target;
  for (const std::string& label : op.labels) {
    TxnNodeKey pair{label, op.key};
    TxnNodeStatePtr candidate;
    if (auto it = overlay.nodes_by_key.find(pair); it != overlay.nodes_by_key.end()) {
      // A vacated key has no holder, and the snapshot is not asked for it. A deleted entry that
      // kept its state does supply a candidate, so an upsert after a delete carries on with the
      // old id and created_at.
      if (it->second.kind == Kind::Vacated || !it->second.state) continue;
      candidate = it->second.state;
    } else {
      std::optional<LabelId> label_id = snapshot.labels->node_label_id(label);
      if (!label_id) continue;
      auto record = VS_TRY(find_node_by_key(snapshot, *label_id, op.key));
      if (!record) continue;
      candidate = std::make_shared<const TxnNodeState>(
          VS_TRY(txn_node_view_with_label(*record, *label_id, label, *snapshot.labels)));
    }
    // Suppose labels A and B are requested. If (A, key) names node 7 and (B, key) names nothing,
    // node 7 is replaced and gains B; if (B, key) names node 9, the upsert is refused.
    if (!target) {
      target = std::move(candidate);
    } else if (!same_node(*target, *candidate)) {
      return Err(invalid(fmt::format(
          "node key conflict for key '{}': requested label memberships resolve to different "
          "transaction nodes",
          op.key)));
    }
  }

  // No error is returned from here on, and nothing was written before, so a refused upsert leaves
  // the overlay as it was. Only id and created_at carry over from the target: properties, weight
  // and vectors are replaced, not merged.
  auto state = std::make_shared<TxnNodeState>();
  if (target) {
    state->id = target->id;
    state->created_at = target->created_at;
  }
  state->labels = op.labels;
  state->key = op.key;
  state->props = op.props;
  state->weight = op.weight;
  state->dense_vector = op.dense_vector;
  state->sparse_vector = op.sparse_vector;
  state->local = node_local;

  // Gathers the references of the replaced state so they can be pointed at the new one. This has
  // to come before the lists of dropped labels are cleared, or references recorded only there
  // would keep the old state.
  std::vector<TxnLocalRef> locals;
  if (target) {
    if (target->local) push_unique(locals, *target->local);
    for (const std::string& label : target->labels) {
      auto recorded = overlay.node_locals_by_key.find(TxnNodeKey{label, op.key});
      if (recorded == overlay.node_locals_by_key.end()) continue;
      for (const TxnLocalRef& l : recorded->second) push_unique(locals, l);
    }
    // Keys of dropped labels stop naming the node.
    for (const std::string& label : target->labels) {
      if (contains_label(op.labels, label)) continue;
      TxnNodeKey pair{label, op.key};
      // Marked vacated rather than erased: without an entry, lookups would fall through to the
      // snapshot and find the node under its old label again.
      overlay_set(overlay, overlay.nodes_by_key, pair, TxnNodeEntry::vacated());
      // record_node_state redirects whatever a key's list holds, so references left here would
      // follow the next node that takes this key.
      overlay_clear_list(overlay, overlay.node_locals_by_key, pair);
    }
  }
  if (node_local) push_unique(locals, *node_local);
  if (op.alias) overlay_insert(overlay, overlay.node_aliases, *op.alias);
  record_node_state(overlay, state, locals);
  return {};
}

Result<void> normalize_delete_node(TxnOverlay& overlay, const SourceList& snapshot,
                                   const TxnDeleteNode& op) {
  // May be null when the target names nothing known; the deletion is then recorded under the given
  // name alone.
  TxnNodeStatePtr node = VS_TRY(txn_peek_node(overlay, snapshot, op.target));

  // Staged edges that touch the node go with it. An edge held in several
  // indexes is collected once per index; deleting it again is harmless.
  std::vector<TxnEdgeStatePtr> touching;
  // Only collects: staging a deletion writes to the same indexes that are being iterated here.
  auto collect = [&](const auto& index) -> Result<void> {
    for (const auto& [name, entry] : index) {
      if (entry.kind != TxnEdgeEntry::Kind::Live) continue;
      const TxnEdgeState& edge = *entry.state;
      if (VS_TRY(node_ref_matches(overlay, snapshot, edge.from, op.target, node.get())) ||
          VS_TRY(node_ref_matches(overlay, snapshot, edge.to, op.target, node.get()))) {
        touching.push_back(entry.state);
      }
    }
    return {};
  };
  VS_TRY(collect(overlay.edges_by_local));
  VS_TRY(collect(overlay.edges_by_id));
  VS_TRY(collect(overlay.edges_by_triple));

  // This must precede the marking of the node below. stage_edge_delete resolves both endpoints of
  // the edge again, and that resolution fails on a deleted node.
  for (const TxnEdgeStatePtr& edge : touching) {
    TxnEdgeRef ref = edge->local ? TxnEdgeRef(*edge->local)
                     : edge->id  ? TxnEdgeRef(*edge->id)
                                 : TxnEdgeRef(TxnEdgeTripleRef{edge->from, edge->to, edge->label});
    VS_TRY(stage_edge_delete(overlay, snapshot, ref, edge));
  }

  // The entry keeps the state, from which a later upsert of the same key takes its id.
  TxnNodeEntry deleted = TxnNodeEntry::deleted(node);
  if (const NodeId* id = std::get_if<NodeId>(&op.target)) {
    overlay_set(overlay, overlay.nodes_by_id, *id, deleted);
    // A target given by id is listed even if no such node was found; a target given by key or
    // local reference adds an id only when its node is known to have one.
    overlay_insert(overlay, overlay.deleted_node_ids, *id);
  } else {
    if (const auto* local = std::get_if<TxnLocalRef>(&op.target)) {
      overlay_set(overlay, overlay.nodes_by_local, *local, deleted);
    } else {
      overlay_set(overlay, overlay.nodes_by_key, std::get<TxnNodeKey>(op.target), deleted);
    }
    if (node && node->id) overlay_insert(overlay, overlay.deleted_node_ids, *node->id);
  }
  if (!node) return {};

  // The node must be unreachable by its other names too: for labels A and B, a delete by (A, key)
  // marks (B, key) as well.
  for (const std::string& label : node->labels) {
    overlay_set(overlay, overlay.nodes_by_key, TxnNodeKey{label, node->key}, deleted);
  }
  if (node->id) overlay_set(overlay, overlay.nodes_by_id, *node->id, deleted);
  // Puts the node's own reference into the lists first, so the pass below marks it together with
  // the others recorded for these keys.
  if (node->local) {
    for (const std::string& label : node->labels) {
      overlay_push_unique(overlay, overlay.node_locals_by_key, TxnNodeKey{label, node->key}, *node->local);
    }
  }
  for (const std::string& label : node->labels) {
    auto recorded = overlay.node_locals_by_key.find(TxnNodeKey{label, node->key});
    if (recorded == overlay.node_locals_by_key.end()) continue;
    for (const TxnLocalRef& l : recorded->second) overlay_set(overlay, overlay.nodes_by_local, l, deleted);
  }
  return {};
}

}  // namespace txn_detail

}  // namespace velstrand
