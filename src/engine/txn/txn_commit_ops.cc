// The staged operations of a commit, one after the other: each decides what
// it reaches in the current state, runs the conflict checks against the
// snapshot sequence, builds its whole new records and leaves its effect in
// the working state for the operations after it.

#include <fmt/format.h>

#include "engine/access/source_list_adjacency.h"
#include "engine/txn/txn_commit_plan.h"
#include "engine/write/write_planner.h"
#include "util/saturating.h"

namespace velstrand {

namespace {

EngineError invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }


// Staging accepts an Id endpoint whatever it names; the commit must not
// write an edge to a node that exists neither in this commit nor in the
// current state.
Result<void> require_endpoint_exists(TxnCommitState& st, const TxnNodeRef& ref, NodeId id) {
  if (st.planned_nodes.contains(id)) return {};
  if (VS_TRY(cached_node_last_write(st, id)).live) return {};
  return Err(unresolved_txn_node_ref(ref));
}

Result<void> plan_upsert_node(TxnCommitState& st, const TxnUpsertNode& op,
                              const std::optional<TxnLocalRef>& node_local) {
  VS_TRY(check_node_key_length(op.key));
  NodeLabelSet labels = VS_TRY(resolve_txn_node_label_set(st, op.labels));

  // The node the memberships name, label by label in ascending id order.
  struct Found {
    NodeId id = 0;
    int64_t created_at = 0;
    std::optional<NodeLabelSet> current_labels;
  };
  std::optional<Found> found;
  for (LabelId label : labels) {
    KeyMembership membership{label, op.key};
    Found here;
    if (auto claim = st.key_claims.find(membership); claim != st.key_claims.end()) {
      here.id = claim->second.id;
      here.created_at = claim->second.created_at;
    } else if (st.released_keys.contains(membership)) {
      continue;
    } else {
      VS_TRY(check_node_key_unchanged(st, label, op.key));
      const std::optional<NodeRecord>* record = VS_TRY(current_key_lookup(st, membership));
      if (!*record) record = VS_TRY(snapshot_key_lookup(st, membership));
      if (!*record) continue;
      here.id = (*record)->id;
      here.created_at = (*record)->created_at;
      here.current_labels = (*record)->labels;
    }
    if (auto planned = st.planned_nodes.find(here.id); planned != st.planned_nodes.end()) {
      here.current_labels = planned->second;
    }
    if (!found) {
      found = std::move(here);
    } else if (found->id != here.id) {
      return Err(node_key_conflict_error(op.key, found->id, here.id));
    }
  }

  NodeId id;
  int64_t created_at;
  if (found) {
    id = found->id;
    created_at = found->created_at;
  } else {
    id = VS_TRY(allocate_node_id(st));
    created_at = st.commit_now_ms;
  }

  // Memberships of dropped labels are given up; later operations of this
  // commit may claim them without asking the store.
  if (found && found->current_labels) {
    for (LabelId old : *found->current_labels) {
      if (node_label_set_contains(labels, old)) continue;
      KeyMembership membership{old, op.key};
      auto claim = st.key_claims.find(membership);
      if (claim != st.key_claims.end() && claim->second.id == id) st.key_claims.erase(claim);
      st.released_keys.insert(std::move(membership));
    }
  }
  for (LabelId label : labels) {
    KeyMembership membership{label, op.key};
    st.released_keys.erase(membership);
    st.key_claims.insert_or_assign(std::move(membership), CommitClaim{id, created_at});
  }
  // An upsert after a delete in the same commit brings the node back.
  st.deleted_node_ids.erase(id);
  if (node_local) st.node_locals[*node_local] = id;

  Result<CheckedNodeVectors> vectors =
      validate_node_vectors(st.dense_vector, op.dense_vector, op.sparse_vector);
  if (!vectors) return Err(std::move(vectors).error());
  NodeRecord record;
  record.id = id;
  record.labels = labels;
  record.key = op.key;
  record.created_at = created_at;
  record.updated_at = st.commit_now_ms;
  record.weight = op.weight;
  record.props = op.props;
  record.dense_vector = std::move(vectors->dense);
  record.sparse_vector = std::move(vectors->sparse);
  VS_TRY(count_commit_op(st));
  st.planned_nodes.insert_or_assign(id, labels);
  st.wal_ops.push_back(std::move(record));
  st.node_ids.push_back(id);
  return {};
}

// valid_from of an existing edge the upsert reaches: its latest version in
// this commit, else its current record.
Result<std::optional<int64_t>> existing_valid_from(TxnCommitState& st, EdgeId id) {
  if (const EdgeRecord* planned = planned_edge(st, id)) {
    return std::optional<int64_t>(planned->valid_from);
  }
  const std::optional<EdgeRecord>* record = VS_TRY(current_edge_lookup(st, id));
  if (*record) return std::optional<int64_t>((*record)->valid_from);
  return std::optional<int64_t>{};
}

Result<void> plan_upsert_edge(TxnCommitState& st, const TxnUpsertEdge& op,
                              const std::optional<TxnLocalRef>& edge_local) {
  auto token = st.edge_label_tokens.find(op.label);
  if (token == st.edge_label_tokens.end() || !token->second) {
    return Err(invalid(
        fmt::format("transaction edge label '{}' was not resolved for commit", op.label)));
  }
  LabelId label = *token->second;
  NodeId from = VS_TRY(resolve_txn_edge_endpoint(st, op.from));
  NodeId to = VS_TRY(resolve_txn_edge_endpoint(st, op.to));
  VS_TRY(check_node_unchanged(st, from));
  VS_TRY(check_node_unchanged(st, to));
  VS_TRY(require_endpoint_exists(st, op.from, from));
  VS_TRY(require_endpoint_exists(st, op.to, to));

  EdgeTripleKey triple{from, to, label};
  std::optional<CommitClaim> reached;
  std::optional<int64_t> kept_valid_from;
  if (st.edge_uniqueness) {
    if (auto claim = st.triple_claims.find(triple); claim != st.triple_claims.end()) {
      reached = claim->second;
    } else {
      VS_TRY(check_edge_triple_unchanged(st, triple));
      const std::optional<EdgeRecord>* now = VS_TRY(current_triple_lookup(st, triple));
      if (*now) reached = CommitClaim{(*now)->id, (*now)->created_at};
    }
    if (reached) kept_valid_from = VS_TRY(existing_valid_from(st, reached->id));
  } else {
    // Several edges may share a triple; each upsert makes a new one.
    st.deferred_triple_checks.push_back(triple);
  }
  if (!reached) reached = CommitClaim{VS_TRY(allocate_edge_id(st)), st.commit_now_ms};
  EdgeId id = reached->id;

  st.triple_claims.insert_or_assign(triple, *reached);
  st.deleted_edge_ids.erase(id);
  if (edge_local) st.edge_locals[*edge_local] = id;

  EdgeRecord record;
  record.id = id;
  record.from_id = from;
  record.to_id = to;
  record.label_id = label;
  record.created_at = reached->created_at;
  record.updated_at = st.commit_now_ms;
  record.weight = op.weight;
  record.props = op.props;
  // Staging showed an omitted valid_from as the existing edge's; the commit
  // writes the same.
  record.valid_from = op.valid_from ? *op.valid_from
                                    : kept_valid_from.value_or(reached->created_at);
  record.valid_to = op.valid_to.value_or(kValidToOpenEnded);
  VS_TRY(count_commit_op(st));
  st.edge_triples.insert_or_assign(id, triple);
  store_planned_edge(st, std::move(record));
  st.edge_ids.push_back(id);
  return {};
}

// Appends the delete of an edge not yet deleted by this commit.
Result<void> delete_edge_once(TxnCommitState& st, EdgeId id) {
  if (!st.deleted_edge_ids.insert(id).second) return {};
  VS_TRY(count_commit_op(st));
  st.wal_ops.push_back(WalDeleteEdge{id, st.commit_now_ms});
  return {};
}

// Drops an edge this commit planned: its triple claim and its record.
void forget_planned_edge(TxnCommitState& st, EdgeId id) {
  if (auto t = st.edge_triples.find(id); t != st.edge_triples.end()) {
    forget_staged_edge_triple(st, t->second, id);
    st.edge_triples.erase(t);
  }
  st.planned_edges.erase(id);
}

Result<void> plan_delete_node(TxnCommitState& st, const TxnDeleteNode& op) {
  std::optional<NodeId> target = VS_TRY(resolve_txn_node_ref(st, op.target));
  if (!target) return {};
  const NodeId id = *target;
  VS_TRY(check_node_unchanged(st, id));
  VS_TRY(count_commit_op(st));

  const auto& cap = st.payload.cap;
  uint64_t limit = UINT64_MAX;
  if (cap) {
    uint64_t room = cap->limit > st.op_count ? cap->limit - st.op_count : 0;
    limit = saturating_add(saturating_add(room, st.deleted_edge_ids.size()), 1);
  }
  const NodeId nodes[] = {id};
  auto gather = [&](const SourceList& sources) -> Result<std::vector<EdgeId>> {
    auto edges = VS_TRY(gather_adjacent_edges(sources, nodes, EdgeDirection::Both, std::nullopt, limit));
    if (cap && edges.size() >= limit) {
      return Err(txn_cap_exceeded_error(*cap, saturating_add(cap->limit, 1)));
    }
    return edges;
  };
  for (EdgeId e : VS_TRY(gather(st.snapshot))) VS_TRY(check_edge_unchanged(st, e));
  // An edge another writer attached after begin fails its check here.
  for (EdgeId e : VS_TRY(gather(st.current))) {
    VS_TRY(check_edge_unchanged(st, e));
    VS_TRY(delete_edge_once(st, e));
  }
  for (EdgeId e : staged_edges_touching(st, id)) {
    if (st.deleted_edge_ids.contains(e)) continue;
    VS_TRY(delete_edge_once(st, e));
    forget_planned_edge(st, e);
  }
  // The node's key claims stay: a later upsert of its key in this commit
  // reaches the same id.
  st.deleted_node_ids.insert(id);
  st.wal_ops.push_back(WalDeleteNode{id, st.commit_now_ms});
  return {};
}

Result<void> plan_delete_edge(TxnCommitState& st, const TxnDeleteEdge& op) {
  std::optional<EdgeId> target = VS_TRY(resolve_txn_edge_ref(st, op.target));
  if (!target) return {};
  VS_TRY(check_edge_unchanged(st, *target));
  if (st.deleted_edge_ids.contains(*target)) return {};
  VS_TRY(delete_edge_once(st, *target));
  forget_planned_edge(st, *target);
  return {};
}

Result<void> plan_invalidate_edge(TxnCommitState& st, const TxnInvalidateEdge& op) {
  std::optional<EdgeId> target = VS_TRY(resolve_txn_edge_ref(st, op.target));
  if (!target || st.deleted_edge_ids.contains(*target)) return {};
  const EdgeId id = *target;
  EdgeRecord record;
  EdgeTripleKey triple;
  if (const EdgeRecord* planned = planned_edge(st, id)) {
    record = *planned;
    triple = triple_of(record);
    record_staged_edge_triple(st, triple, id, record.created_at);
  } else {
    VS_TRY(check_edge_unchanged(st, id));
    const std::optional<EdgeRecord>* current = VS_TRY(current_edge_lookup(st, id));
    if (!*current) return {};
    record = **current;
    triple = triple_of(record);
    const std::optional<EdgeRecord>* holder = VS_TRY(current_triple_lookup(st, triple));
    if (!*holder || (*holder)->id == id) {
      st.triple_claims.insert_or_assign(triple, CommitClaim{id, record.created_at});
    }
  }
  record.valid_to = op.valid_to;
  record.updated_at = st.commit_now_ms;
  record.write_seq = 0;
  VS_TRY(count_commit_op(st));
  st.edge_triples.insert_or_assign(id, triple);
  store_planned_edge(st, std::move(record));
  return {};
}

}  // namespace

Result<void> plan_staged_txn_op(TxnCommitState& st, const StagedTxnOp& staged) {
  return std::visit(
      [&](const auto& op) -> Result<void> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, TxnUpsertNode>) {
          return plan_upsert_node(st, op, staged.node_local);
        } else if constexpr (std::is_same_v<T, TxnUpsertEdge>) {
          return plan_upsert_edge(st, op, staged.edge_local);
        } else if constexpr (std::is_same_v<T, TxnDeleteNode>) {
          return plan_delete_node(st, op);
        } else if constexpr (std::is_same_v<T, TxnDeleteEdge>) {
          return plan_delete_edge(st, op);
        } else {
          return plan_invalidate_edge(st, op);
        }
      },
      staged.op);
}

}  // namespace velstrand
