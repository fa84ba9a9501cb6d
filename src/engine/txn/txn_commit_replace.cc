// The record replacements of a commit and the check of what a mutation's
// RETURN reads back. A replacement is the whole new content of a node or
// edge the snapshot holds; it may change labels, properties, weight,
// vectors and validity, never the identity (id, key, created_at, an edge's
// endpoints and label). Node replacements are checked together first, so
// that a key membership moving from one node to another in the same commit
// is seen as a move, then applied in an order that never puts two nodes on
// one (label, key).

#include <fmt/format.h>

#include <queue>

#include "engine/access/source_list_batch.h"
#include "engine/txn/txn_commit_plan.h"
#include "engine/write/write_planner.h"

namespace velstrand {

namespace {

EngineError invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }
EngineError conflict(std::string message) { return EngineError::txn_conflict(std::move(message)); }

// The snapshot's record of the node or edge (`kind`) a replacement names,
// once it is neither deleted earlier in the transaction nor changed since
// the snapshot.
template <typename Record, typename Deleted>
Result<const Record*> snapshot_record_to_replace(
    TxnCommitState& st, std::string_view kind, uint64_t id, const Deleted& deleted,
    Result<const std::optional<Record>*> (*lookup)(TxnCommitState&, uint64_t),
    Result<void> (*unchanged)(TxnCommitState&, uint64_t)) {
  // Tested first because the snapshot still shows a node or edge that this transaction has
  // deleted.
  if (deleted.contains(id)) {
    return Err(invalid(fmt::format("transaction {} {} was deleted earlier in the transaction", kind, id)));
  }
  const std::optional<Record>* then = VS_TRY(lookup(st, id));
  if (!*then) {
    return Err(invalid(
        fmt::format("transaction {} {} does not exist in the transaction snapshot", kind, id)));
  }
  VS_TRY(unchanged(st, id));
  // Points into the answer that the lookup returned, not to a copy; the record belongs to the
  // commit's state and must not be changed through it.
  return &**then;
}

// The snapshot node a node replacement names, with the identity checks.
Result<const NodeRecord*> checked_replaced_node(TxnCommitState& st, const TxnReplaceNode& r) {
  // The replacement carries key and created_at only to be compared with the snapshot's values; a
  // difference in either fails the commit.
  const NodeRecord* then = VS_TRY(snapshot_record_to_replace(
      st, "node", r.id, st.deleted_node_ids, &load_nodes_for_commit, &check_node_unchanged));
  if (then->key != r.key) {
    return Err(invalid(fmt::format("transaction node {} replacement cannot change key", r.id)));
  }
  if (then->created_at != r.created_at) {
    return Err(invalid(fmt::format("transaction node {} replacement cannot change created_at", r.id)));
  }
  return then;
}

// The labels the node holds at this point of the commit: its planned
// version when this commit already wrote it, else the snapshot's.
const NodeLabelSet& current_labels(const TxnCommitState& st, const NodeRecord& snapshot_node) {
  // A staged operation may already have changed the labels. If the snapshot has {A} and this
  // commit planned {A, B}, a replacement with {A} has to give up B, which the snapshot alone would
  // not show.
  if (auto planned = st.planned_nodes.find(snapshot_node.id); planned != st.planned_nodes.end()) {
    return planned->second;
  }
  return snapshot_node.labels;
}

// Checks the node replacement and gives up the memberships of the labels
// it drops; returns its new label set.
Result<NodeLabelSet> release_dropped_labels(TxnCommitState& st, const TxnReplaceNode& r) {
  // Runs twice for a node replacement, once in the joint validation and again when it is applied,
  // so its effects on key_claims and released_keys must bear repeating.
  const NodeRecord* then = VS_TRY(checked_replaced_node(st, r));
  NodeLabelSet labels = VS_TRY(resolve_txn_node_label_set(st, r.labels));
  for (LabelId old : current_labels(st, *then)) {
    if (node_label_set_contains(labels, old)) continue;
    KeyMembership membership{old, r.key};
    auto claim = st.key_claims.find(membership);
    // The claim is erased only if it names this node; another node of the commit may have claimed
    // the membership already, and its claim has to stand.
    if (claim != st.key_claims.end() && claim->second.id == r.id) st.key_claims.erase(claim);
    st.released_keys.insert(std::move(membership));
  }
  return labels;
}

// Whether a node other than `id` holds the membership in the current state
// (after the check that its holder is what the snapshot saw).
Result<std::optional<NodeId>> other_current_holder(TxnCommitState& st, const KeyMembership& m,
                                                   NodeId id) {
  VS_TRY(check_node_key_unchanged(st, m.label, m.key));
  const std::optional<NodeRecord>* now = VS_TRY(current_key_lookup(st, m));
  // A membership held by `id` itself gives the same empty answer as one that nobody holds, since
  // neither stands in the way of the replacement.
  if (*now && (*now)->id != id) return std::optional<NodeId>((*now)->id);
  return std::optional<NodeId>{};
}

// Works in two passes. The first releases what every node replacement drops and collects what each
// wants to hold; the second tests those wishes. With one pass, the list [B gains L, A drops L],
// both nodes having the same key, would fail at B because A still held L at that point.
Result<void> validate_node_replacements(TxnCommitState& st) {
  absl::flat_hash_map<KeyMembership, NodeId, KeyedHash> claims;
  // Keeps the wishes in recorded order, so that the error reported first does not depend on the
  // iteration order of the hash map.
  std::vector<KeyMembership> claim_order;
  for (const TxnReplacement& item : st.payload.replacements) {
    const auto* r = std::get_if<TxnReplaceNode>(&item);
    if (!r) continue;
    NodeLabelSet labels = VS_TRY(release_dropped_labels(st, *r));
    for (LabelId label : labels) {
      KeyMembership membership{label, r->key};
      auto [it, added] = claims.emplace(membership, r->id);
      // Two replacements of the same node may want the same membership; only a different node is a
      // conflict.
      if (!added && it->second != r->id) {
        return Err(node_key_conflict_error(r->key, it->second, r->id));
      }
      if (added) claim_order.push_back(std::move(membership));
    }
  }
  for (const KeyMembership& membership : claim_order) {
    const NodeId id = claims.at(membership);
    // A claim from this commit's own operations is newer than anything in the current state, so it
    // decides alone, and the released set and the current holder are not consulted.
    if (auto claim = st.key_claims.find(membership); claim != st.key_claims.end()) {
      if (claim->second.id != id) return Err(node_key_conflict_error(membership.key, claim->second.id, id));
      continue;
    }
    // The current state still shows the old holder, because nothing of this commit has been
    // applied to it. Asking for the holder here would refuse a legitimate move.
    if (st.released_keys.contains(membership)) continue;
    if (auto holder = VS_TRY(other_current_holder(st, membership, id))) {
      return Err(node_key_conflict_error(membership.key, *holder, id));
    }
  }
  return {};
}

// Checks the memberships again, now against the state left by the replacements applied before this
// one, then takes them and appends the new version. An error may leave st half updated; that does
// no harm, as the commit fails and the state is dropped with it.
Result<void> apply_node_replacement(TxnCommitState& st, const TxnReplaceNode& r) {
  NodeLabelSet labels = VS_TRY(release_dropped_labels(st, r));
  const NodeRecord& then = **VS_TRY(load_nodes_for_commit(st, r.id));
  for (LabelId label : labels) {
    KeyMembership membership{label, r.key};
    if (auto claim = st.key_claims.find(membership); claim != st.key_claims.end()) {
      if (claim->second.id != r.id) return Err(node_key_conflict_error(r.key, claim->second.id, r.id));
    } else if (!st.released_keys.contains(membership)) {
      if (auto holder = VS_TRY(other_current_holder(st, membership, r.id))) {
        return Err(node_key_conflict_error(r.key, *holder, r.id));
      }
    }
    // Once taken, the membership is no longer free: it leaves released_keys as the claim is
    // entered, and a later node that wants it meets the claim.
    st.released_keys.erase(membership);
    st.key_claims.insert_or_assign(std::move(membership), CommitClaim{r.id, then.created_at});
  }
  Result<CheckedNodeVectors> vectors =
      validate_node_vectors(st.dense_vector, r.dense_vector, r.sparse_vector);
  if (!vectors) return Err(std::move(vectors).error());

  // Identity fields come from the snapshot and content from the replacement. Nothing is merged: a
  // property that the replacement leaves out is gone from the new version.
  NodeRecord record;
  record.id = then.id;
  record.key = then.key;
  record.labels = labels;
  record.props = r.props;
  record.weight = r.weight;
  record.dense_vector = std::move(vectors->dense);
  record.sparse_vector = std::move(vectors->sparse);
  record.created_at = then.created_at;
  record.updated_at = st.commit_now_ms;
  st.deleted_node_ids.erase(r.id);
  // Counted before the record is appended, so a commit over the cap stops here without adding the
  // op.
  VS_TRY(count_commit_op(st));
  // Makes these labels the current ones for any later replacement of the same node in this commit.
  st.planned_nodes.insert_or_assign(r.id, labels);
  st.wal_ops.push_back(std::move(record));
  st.node_ids.push_back(r.id);
  return {};
}

Result<void> apply_edge_replacement(TxnCommitState& st, const TxnReplaceEdge& r) {
  // Equal bounds are refused as well: 10 to 10 fails, 10 to 11 passes.
  if (r.valid_from >= r.valid_to) {
    return Err(invalid("transaction edge replacement requires valid_from < valid_to"));
  }
  const EdgeRecord& old = *VS_TRY(snapshot_record_to_replace(
      st, "edge", r.id, st.deleted_edge_ids, &snapshot_edge_lookup, &check_edge_unchanged));
  auto token = st.edge_label_tokens.find(r.label);
  // Covers both a name with no entry in the token map and one whose entry says that the database
  // has no such label. The comparison below dereferences the id and relies on this test.
  if (token == st.edge_label_tokens.end() || !token->second) {
    return Err(invalid(fmt::format("transaction edge label '{}' was not resolved for commit", r.label)));
  }
  if (r.from_id != old.from_id || r.to_id != old.to_id || *token->second != old.label_id) {
    return Err(invalid(
        fmt::format("transaction edge {} replacement cannot change endpoints or label", r.id)));
  }
  if (r.created_at != old.created_at) {
    return Err(invalid(fmt::format("transaction edge {} replacement cannot change created_at", r.id)));
  }
  // Even if the edge itself is untouched, a write to either endpoint node since the snapshot makes
  // the commit fail.
  VS_TRY(check_node_unchanged(st, r.from_id));
  VS_TRY(check_node_unchanged(st, r.to_id));

  // The old record's triple is also the new one's, because endpoints and label were just found
  // equal.
  const EdgeTripleKey triple = triple_of(old);
  auto claim = st.triple_claims.find(triple);
  // Without edge uniqueness several edges may share a triple. The first claim then stays with its
  // edge, and this replacement goes ahead without one.
  const bool held_by_other = claim != st.triple_claims.end() && claim->second.id != r.id;
  if (held_by_other && st.edge_uniqueness) {
    return Err(invalid(fmt::format("edge triple ({}, {}, {}) conflicts with staged edge {}",
                                   triple.from_id, triple.to_id, triple.label_id, claim->second.id)));
  }
  if (!held_by_other) st.triple_claims.insert_or_assign(triple, CommitClaim{r.id, old.created_at});
  st.deleted_edge_ids.erase(r.id);

  EdgeRecord record;
  record.id = old.id;
  record.from_id = old.from_id;
  record.to_id = old.to_id;
  record.label_id = old.label_id;
  record.props = r.props;
  record.weight = r.weight;
  record.valid_from = r.valid_from;
  record.valid_to = r.valid_to;
  record.created_at = old.created_at;
  record.updated_at = st.commit_now_ms;
  st.edge_triples.insert_or_assign(r.id, triple);
  VS_TRY(count_commit_op(st));
  // Edges go through this helper rather than straight into wal_ops, so that planned_edges and the
  // edge log know the new version.
  store_planned_edge(st, std::move(record));
  st.edge_ids.push_back(r.id);
  return {};
}

}  // namespace

// Builds a dependency graph in which an item that gains a membership waits for each item that
// drops it, then sorts it topologically. Label sets are compared as they stand before any
// replacement is applied, so this must run before the first apply changes planned_nodes.
Result<std::vector<size_t>> order_label_key_replacements(TxnCommitState& st) {
  const std::vector<TxnReplacement>& items = st.payload.replacements;
  std::vector<size_t> order;
  if (items.empty()) return order;

  absl::flat_hash_map<KeyMembership, std::vector<size_t>, KeyedHash> releasers;
  std::vector<std::vector<KeyMembership>> acquired(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto* r = std::get_if<TxnReplaceNode>(&items[i]);
    if (!r) continue;
    const std::optional<NodeRecord>* then = VS_TRY(load_nodes_for_commit(st, r->id));
    if (!*then) {
      return Err(invalid(
          fmt::format("transaction node {} does not exist in the transaction snapshot", r->id)));
    }
    NodeLabelSet next = VS_TRY(resolve_txn_node_label_set(st, r->labels));
    const NodeLabelSet& now = current_labels(st, **then);
    for (LabelId label : now) {
      if (!node_label_set_contains(next, label)) releasers[KeyMembership{label, r->key}].push_back(i);
    }
    // Only labels the node does not hold yet count; a label it keeps needs nobody to release it
    // and adds no dependency.
    for (LabelId label : next) {
      if (!node_label_set_contains(now, label)) acquired[i].push_back(KeyMembership{label, r->key});
    }
  }

  // The smallest-index-first topological order: a ready item is placed
  // before any later-recorded ready item.
  std::vector<std::vector<size_t>> dependents(items.size());
  // The number of distinct items that must still be placed before item j. Edge replacements
  // acquire nothing, so theirs is 0 and they are ready at once.
  std::vector<size_t> waiting(items.size(), 0);
  for (size_t j = 0; j < items.size(); ++j) {
    std::vector<size_t> before;
    for (const KeyMembership& m : acquired[j]) {
      auto it = releasers.find(m);
      if (it == releasers.end()) continue;
      for (size_t r : it->second) {
        if (r != j) before.push_back(r);
      }
    }
    // One item may release several memberships that j gains. If item 0 frees both L and M for j,
    // `before` shrinks from [0, 0] to [0] and j waits for one item.
    std::sort(before.begin(), before.end());
    before.erase(std::unique(before.begin(), before.end()), before.end());
    for (size_t r : before) dependents[r].push_back(j);
    waiting[j] = before.size();
  }
  // std::greater turns the queue into a min-heap. With three items where 0 waits for 2, the heap
  // starts with 1 and 2, and the order comes out as 1, 2, 0.
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
  for (size_t i = 0; i < items.size(); ++i) {
    if (waiting[i] == 0) ready.push(i);
  }
  order.reserve(items.size());
  while (!ready.empty()) {
    size_t i = ready.top();
    ready.pop();
    order.push_back(i);
    for (size_t j : dependents[i]) {
      if (--waiting[j] == 0) ready.push(j);
    }
  }
  // Items on a cycle never reach a count of zero and are left out of the order. Say A with {L} and
  // B with {M} share a key and swap labels: each waits for the other, and 0 of 2 items are placed.
  // The joint validation lets such a swap through, since both memberships are released, so it is
  // refused here.
  if (order.size() != items.size()) {
    return Err(invalid("cyclic node label/key replacements cannot be planned safely in one transaction"));
  }
  return order;
}

// Validation comes first because it sees all moves at once; the order is then fixed before any
// item is applied. Were a gaining node applied ahead of the losing one, the loser's release would
// mark as free a membership that the gainer had just claimed.
Result<void> plan_txn_replacements(TxnCommitState& st) {
  VS_TRY(validate_node_replacements(st));
  std::vector<size_t> order = VS_TRY(order_label_key_replacements(st));
  for (size_t i : order) {
    const TxnReplacement& item = st.payload.replacements[i];
    if (const auto* node = std::get_if<TxnReplaceNode>(&item)) {
      VS_TRY(apply_node_replacement(st, *node));
    } else {
      VS_TRY(apply_edge_replacement(st, std::get<TxnReplaceEdge>(item)));
    }
  }
  return {};
}

namespace {

// Each read-back id, ascending, fetched in one batch: live in the current
// state, not deleted by this commit, not written since the snapshot.
template <typename Id, typename Batch>
Result<void> check_read_back(const TxnCommitState& st, const std::set<Id>& ids,
                             const absl::flat_hash_set<Id, IdHash>& deleted, std::string_view what,
                             Batch batch) {
  // Saves the batch read for a commit that reads back only nodes or only edges.
  if (ids.empty()) return {};
  const std::vector<Id> sorted(ids.begin(), ids.end());
  // The answers are matched by position: records[i] belongs to sorted[i], and an empty one means
  // that the id is not live.
  auto records = VS_TRY(batch(st.current, sorted));
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Deletes planned by this commit are not yet visible in st.current, so the set of deleted ids
    // has to be asked separately.
    if (deleted.contains(sorted[i]) || !records[i]) {
      return Err(conflict(
          fmt::format("{} {} was deleted before GQL mutation RETURN projection", what, sorted[i])));
    }
    // A version written exactly at the snapshot's sequence was visible to the transaction: with
    // snapshot_seq 50, a write_seq of 50 passes and 51 is a conflict.
    if (records[i]->write_seq > st.snapshot_seq) {
      return Err(conflict(fmt::format("{} {} changed after transaction begin", what, sorted[i])));
    }
  }
  return {};
}

}  // namespace

// Nodes are checked before edges, so when both have a conflict the node's error is the one
// returned.
Result<void> plan_gql_mutation_returns(TxnCommitState& st) {
  VS_TRY(check_read_back(st, st.payload.read_back_node_ids, st.deleted_node_ids, "node",
                         [](const SourceList& s, const std::vector<NodeId>& ids) { return get_nodes_batch(s, ids); }));
  return check_read_back(st, st.payload.read_back_edge_ids, st.deleted_edge_ids, "edge",
                         [](const SourceList& s, const std::vector<EdgeId>& ids) { return get_edges_batch(s, ids); });
}

}  // namespace velstrand
