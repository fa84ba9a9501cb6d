// Commit-time resolution of transaction references, id allocation, and the
// bookkeeping of the commit's staged edges.
//
// A reference resolves against three layers in this order: what the commit
// has already planned (claims, releases, local references), the commit
// view, and the transaction's snapshot. A node that held a key at the
// snapshot and lost it since still resolves through the snapshot; the
// conflict checks then reject the commit.

#include <fmt/format.h>

#include "engine/txn/txn_commit_state.h"
#include "engine/write/write_planner.h"

namespace velstrand {

namespace {

EngineError invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }

// Two cases give nothing: a name that is not in the map, and a name that is there without an id.
// Callers cannot tell them apart.
std::optional<LabelId> token_of(
    const absl::flat_hash_map<std::string, std::optional<LabelId>, KeyedHash, StringEq>& tokens,
    std::string_view name) {
  auto it = tokens.find(name);
  return it == tokens.end() ? std::nullopt : it->second;
}

// Stays at the maximum; wrapping to 0 would let the cap check pass again.
uint64_t saturating_increment(uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

}  // namespace

EngineError txn_cap_exceeded_error(const TxnOpCap& cap, uint64_t attempted) {
  return invalid(fmt::format("{} {} exceeded: attempted {}, cap {}", cap.context, cap.cap_name,
                             attempted, cap.limit));
}

Result<void> count_commit_op(TxnCommitState& state) {
  // Counts first and checks after, so the limit itself is allowed: with a cap of 3 the third
  // operation passes (3 < 3 is false) and the fourth fails, reported as attempted 4. Without a cap
  // it only counts.
  state.op_count = saturating_increment(state.op_count);
  const auto& cap = state.payload.cap;
  if (cap && cap->limit < state.op_count) return Err(txn_cap_exceeded_error(*cap, state.op_count));
  return {};
}

// Storing an edge again appends a second record and points planned_edges at it; the earlier one
// stays in wal_ops. An edge stored at index 5 and again at index 8 is read from 8. The id, the log
// entry and the index must all be taken before the last line, which moves the record away and
// lengthens wal_ops.
void store_planned_edge(TxnCommitState& state, EdgeRecord record) {
  EdgeId id = record.id;
  state.planned_edge_log.push_back({id, record.from_id, record.to_id});
  state.planned_edges.insert_or_assign(id, state.wal_ops.size());
  state.wal_ops.push_back(std::move(record));
}

const EdgeRecord* planned_edge(const TxnCommitState& state, EdgeId id) {
  auto it = state.planned_edges.find(id);
  if (it == state.planned_edges.end()) return nullptr;
  // Gives a pointer into wal_ops, not a copy. Every index in planned_edges must lead to an
  // EdgeRecord, since std::get throws on another alternative.
  return &std::get<EdgeRecord>(state.wal_ops[it->second]);
}

Result<std::optional<NodeId>> resolve_txn_node_ref(TxnCommitState& state, const TxnNodeRef& ref) {
  // An id is returned as it is, without checking that the node exists or is still undeleted.
  // Callers that care must check, as resolve_txn_edge_endpoint does for deletion.
  if (const NodeId* id = std::get_if<NodeId>(&ref)) return std::optional<NodeId>(*id);
  if (const auto* local = std::get_if<TxnLocalRef>(&ref)) {
    auto it = state.node_locals.find(*local);
    if (it == state.node_locals.end()) {
      return Err(unknown_txn_node_local_ref(*local));
    }
    return std::optional<NodeId>(it->second);
  }
  const auto& key = std::get<TxnNodeKey>(ref);
  // A label without a token cannot be held by any node.
  std::optional<LabelId> label = token_of(state.node_label_tokens, key.label);
  if (!label) return std::optional<NodeId>{};
  KeyMembership membership{*label, key.key};
  // Claims come before releases, because a key can be given up and taken again in one commit: if
  // node 5 releases it and node 9 claims it, the answer is 9.
  if (auto it = state.key_claims.find(membership); it != state.key_claims.end()) {
    return std::optional<NodeId>(it->second.id);
  }
  // A released key that nobody claimed names nothing. Without this stop the commit view would
  // still answer with the old holder.
  if (state.released_keys.contains(membership)) return std::optional<NodeId>{};
  if (const auto* now = VS_TRY(current_key_lookup(state, membership)); *now) {
    return std::optional<NodeId>((*now)->id);
  }
  if (const auto* then = VS_TRY(snapshot_key_lookup(state, membership)); *then) {
    return std::optional<NodeId>((*then)->id);
  }
  return std::optional<NodeId>{};
}

Result<std::optional<EdgeId>> resolve_txn_edge_ref(TxnCommitState& state, const TxnEdgeRef& ref) {
  if (const EdgeId* id = std::get_if<EdgeId>(&ref)) return std::optional<EdgeId>(*id);
  if (const auto* local = std::get_if<TxnLocalRef>(&ref)) {
    auto it = state.edge_locals.find(*local);
    if (it == state.edge_locals.end()) {
      return Err(unknown_txn_edge_local_ref(*local));
    }
    return std::optional<EdgeId>(it->second);
  }
  const auto& triple_ref = std::get<TxnEdgeTripleRef>(ref);
  std::optional<LabelId> label = token_of(state.edge_label_tokens, triple_ref.label);
  // The label is tried before the endpoints, so a label without a token gives no edge even when an
  // endpoint is an unknown local reference, which would otherwise be an error.
  if (!label) return std::optional<EdgeId>{};
  std::optional<NodeId> from = VS_TRY(resolve_txn_node_ref(state, triple_ref.from));
  if (!from) return std::optional<EdgeId>{};
  std::optional<NodeId> to = VS_TRY(resolve_txn_node_ref(state, triple_ref.to));
  if (!to) return std::optional<EdgeId>{};
  // Built from resolved ids, so the same edge is found however its endpoints were written.
  EdgeTripleKey triple{*from, *to, *label};
  if (auto it = state.triple_claims.find(triple); it != state.triple_claims.end()) {
    return std::optional<EdgeId>(it->second.id);
  }
  if (const auto* now = VS_TRY(current_triple_lookup(state, triple)); *now) {
    return std::optional<EdgeId>((*now)->id);
  }
  if (const auto* then = VS_TRY(snapshot_triple_lookup(state, triple)); *then) {
    return std::optional<EdgeId>((*then)->id);
  }
  return std::optional<EdgeId>{};
}

Result<NodeId> resolve_txn_edge_endpoint(TxnCommitState& state, const TxnNodeRef& ref) {
  std::optional<NodeId> id = VS_TRY(resolve_txn_node_ref(state, ref));
  // An endpoint has to exist, so what the resolver reports as nothing becomes an error here.
  if (!id) {
    return Err(unresolved_txn_node_ref(ref));
  }
  if (state.deleted_node_ids.contains(*id)) {
    return Err(invalid(
        fmt::format("transaction node ref {} resolves to a node deleted earlier in the transaction",
                    txn_node_ref_display(ref))));
  }
  return *id;
}

Result<NodeLabelSet> resolve_txn_node_label_set(const TxnCommitState& state,
                                                std::span<const std::string> labels) {
  VS_TRY(validate_node_label_names(labels));
  std::vector<LabelId> ids;
  ids.reserve(labels.size());
  for (const std::string& name : labels) {
    std::optional<LabelId> id = token_of(state.node_label_tokens, name);
    // Unlike in a lookup, a missing token is an error: leaving the label out would store the node
    // with fewer labels than it was given.
    if (!id) {
      return Err(invalid(
          fmt::format("transaction node label '{}' was not resolved for commit", name)));
    }
    ids.push_back(*id);
  }
  return node_label_set_from_ids(ids);
}

Result<NodeId> allocate_node_id(TxnCommitState& state) {
  return IdCounters::take_node_id(state.next_node_id);
}

Result<EdgeId> allocate_edge_id(TxnCommitState& state) {
  return IdCounters::take_edge_id(state.next_edge_id);
}

// The first edge to claim a triple keeps it. If edge 3 holds it and edge 8 is recorded, the claim
// stays with 3; recording 3 again only renews its created_at.
void record_staged_edge_triple(TxnCommitState& state, const EdgeTripleKey& triple, EdgeId id,
                               int64_t created_at) {
  auto [it, inserted] = state.triple_claims.try_emplace(triple, CommitClaim{id, created_at});
  if (!inserted && it->second.id == id) it->second.created_at = created_at;
}

void forget_staged_edge_triple(TxnCommitState& state, const EdgeTripleKey& triple, EdgeId id) {
  auto it = state.triple_claims.find(triple);
  // Only the claim's own edge may remove it: forgetting edge 8 while edge 3 holds the triple
  // changes nothing.
  if (it != state.triple_claims.end() && it->second.id == id) state.triple_claims.erase(it);
}

std::vector<EdgeId> staged_edges_touching(TxnCommitState& state, NodeId node) {
  // The index by node is brought up to date only when asked for. The cursor stays in the state, so
  // each log entry is indexed once over all calls.
  for (; state.planned_edge_log_indexed < state.planned_edge_log.size();
       ++state.planned_edge_log_indexed) {
    const auto& logged = state.planned_edge_log[state.planned_edge_log_indexed];
    for (NodeId end : {logged.from, logged.to}) {
      std::vector<EdgeId>& edges = state.planned_edges_by_node[end];
      // Keeps a self-loop, or an edge stored twice in a row, from being listed twice. Repeats with
      // other edges between them still get in, which is why `seen` is needed below.
      if (edges.empty() || edges.back() != logged.id) edges.push_back(logged.id);
    }
  }
  std::vector<EdgeId> out;
  auto it = state.planned_edges_by_node.find(node);
  if (it == state.planned_edges_by_node.end()) return out;
  absl::flat_hash_set<EdgeId, IdHash> seen;
  for (EdgeId id : it->second) {
    const EdgeRecord* edge = planned_edge(state, id);
    if (edge == nullptr) continue;
    // The index keeps old endpoints, so the current record decides. If edge 7 was stored as 1 to 2
    // and then as 1 to 3, node 2 still lists it, but it is dropped here.
    if (edge->from_id != node && edge->to_id != node) continue;
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

}  // namespace velstrand
