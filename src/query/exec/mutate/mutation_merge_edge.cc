// Relationship MERGE: binds the clause's variable, in every row, to the
// one edge from the row's source node to its target node with the clause's
// label -- the one an earlier relationship MERGE of the statement resolved
// the key to, else the snapshot's, else an edge the statement creates once.
// Edges are identified by their triple only with edge uniqueness on, so
// the clause refuses to run without it.
//
// Steps, all rows at a time: resolve every row's endpoints (a null endpoint
// skips the row); check the preconditions; take the keys between two
// existing nodes that no earlier MERGE resolved and ask the snapshot for all
// of them in one lookup (a node the statement created has no stored edges);
// decide each row in row order; read the matched edges not yet cached in one
// batch; charge the new edges to the budget before binding anything; then
// bind row by row and run its ON CREATE or ON MATCH items.
#include <fmt/format.h>

#include "query/exec/mutate/mutation_apply.h"
#include "query/exec/mutate/mutation_merge_local.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

// An overlay entry without its created edge: the overlay and the position
// map are written together, so only a fault of this file gets here.
EngineError relationship_merge_local_target_error() {
  return EngineError::invalid_operation("GQL relationship MERGE local overlay target was not materialized");
}

struct EdgeMergeDecision {
  enum class Kind : uint8_t { Skip, Existing, EarlierCreated, Create };
  Kind kind = Kind::Skip;
  // An edge id (Existing) or the MERGE's local number.
  uint64_t number = 0;
};

// The row's key, or nothing when an endpoint is bound to null (the target
// is then not resolved at all).
Result<std::optional<GqlEdgeKey>> row_edge_key(const GqlWriteOp::MergeRelationship& target,
                                               const GqlMutationRow& row, const GqlMutationState& state) {
  std::optional<TxnNodeRef> from = VS_TRY(resolve_create_endpoint(row, target.from_alias, state.created_nodes));
  if (!from) return std::optional<GqlEdgeKey>{};
  std::optional<TxnNodeRef> to = VS_TRY(resolve_create_endpoint(row, target.to_alias, state.created_nodes));
  if (!to) return std::optional<GqlEdgeKey>{};
  return std::optional<GqlEdgeKey>(GqlEdgeKey(std::move(*from), std::move(*to), target.label));
}

bool is_id_or_local(const TxnNodeRef& ref) {
  return std::holds_alternative<NodeId>(ref) || std::holds_alternative<TxnLocalRef>(ref);
}

// The triple of a key between two existing nodes.
std::optional<GqlEdgeTriple> stored_triple(const GqlEdgeKey& key) {
  const auto* from = std::get_if<NodeId>(&edge_key_from(key));
  const auto* to = std::get_if<NodeId>(&edge_key_to(key));
  if (!from || !to) return std::nullopt;
  return GqlEdgeTriple{*from, *to, edge_key_label(key)};
}


Result<void> check_edge_merge_preconditions(const std::vector<std::optional<GqlEdgeKey>>& keys,
                                            const GqlMutationContext& ctx) {
  if (ctx.txn.closed) return Err(EngineError::txn_closed());
  if (!ctx.edge_uniqueness) {
    return Err(EngineError::invalid_operation("GQL relationship MERGE requires edge_uniqueness=true"));
  }
  for (const std::optional<GqlEdgeKey>& key : keys) {
    if (key && (!is_id_or_local(edge_key_from(*key)) || !is_id_or_local(edge_key_to(*key)))) {
      return Err(EngineError::invalid_operation(
          "transaction relationship MERGE planner requires resolved node IDs or local refs"));
    }
  }
  return {};
}

// The snapshot's edges of the triples between existing nodes that no
// earlier MERGE resolved, asked in one ascending lookup; `asked` counts
// the triples.
struct TripleLookup {
  std::map<GqlEdgeTriple, EdgeId> found;
  uint64_t asked = 0;
};

Result<TripleLookup> lookup_fresh_triples(const std::vector<std::optional<GqlEdgeKey>>& keys,
                                          const GqlMutationState& state, const GqlMutationContext& ctx) {
  std::set<GqlEdgeTriple> fresh;
  for (const std::optional<GqlEdgeKey>& key : keys) {
    if (!key || state.merge_edges.targets.contains(*key)) continue;
    if (std::optional<GqlEdgeTriple> triple = stored_triple(*key)) fresh.insert(std::move(*triple));
  }
  TripleLookup out;
  out.asked = fresh.size();
  if (fresh.empty()) return out;
  std::vector<GqlEdgeTriple> requests(fresh.begin(), fresh.end());
  std::vector<std::optional<EdgeId>> ids = VS_TRY(lookup_snapshot_edge_triples(requests, ctx.view));
  if (ids.size() != requests.size()) {
    return Err(EngineError::invalid_operation(
        "GQL relationship MERGE triple lookup answered the wrong number of triples"));
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    if (ids[i]) out.found.emplace(std::move(requests[i]), *ids[i]);
  }
  return out;
}

struct EdgeMergeDecisions {
  std::vector<EdgeMergeDecision> rows;
  std::set<EdgeId> matched;
  std::set<GqlEdgeTriple> new_triples;
  uint64_t creates = 0;
};

// Each row's decision in row order, entered into the statement's overlay
// as it is made.
Result<EdgeMergeDecisions> decide_edge_merges(const std::vector<std::optional<GqlEdgeKey>>& keys,
                                              const std::map<GqlEdgeTriple, EdgeId>& found,
                                              GqlMutationState& state) {
  EdgeMergeDecisions out;
  out.rows.reserve(keys.size());
  for (const std::optional<GqlEdgeKey>& key : keys) {
    if (!key) {
      out.rows.push_back({EdgeMergeDecision::Kind::Skip, 0});
      continue;
    }
    if (auto known = state.merge_edges.targets.find(*key); known != state.merge_edges.targets.end()) {
      if (known->second.kind == GqlMergeTarget::Kind::Existing) {
        out.rows.push_back({EdgeMergeDecision::Kind::Existing, known->second.number});
        out.matched.insert(known->second.number);
      } else {
        out.rows.push_back({EdgeMergeDecision::Kind::EarlierCreated, known->second.number});
      }
      continue;
    }
    std::optional<GqlEdgeTriple> triple = stored_triple(*key);
    if (triple) {
      if (auto hit = found.find(*triple); hit != found.end()) {
        state.merge_edges.targets.emplace(*key, GqlMergeTarget{GqlMergeTarget::Kind::Existing, hit->second});
        out.rows.push_back({EdgeMergeDecision::Kind::Existing, hit->second});
        out.matched.insert(hit->second);
        continue;
      }
    }
    // A CREATE of this statement made an edge with this key already: with
    // edge uniqueness one triple names one edge, so a second would be
    // folded into the first at staging while the statistics counted two.
    if (state.create_edge_keys.contains(*key)) {
      return Err(EngineError::invalid_operation(
          fmt::format("duplicate edge CREATE target ({}, {}, {}) in one statement",
                      txn_node_ref_display(edge_key_from(*key)), txn_node_ref_display(edge_key_to(*key)),
                      edge_key_label(*key))));
    }
    if (triple) out.new_triples.insert(std::move(*triple));
    const uint64_t local = take_merge_local(state.merge_edges.next_local);
    state.merge_edges.targets.emplace(*key, GqlMergeTarget{GqlMergeTarget::Kind::Created, local});
    out.rows.push_back({EdgeMergeDecision::Kind::Create, local});
    ++out.creates;
  }
  return out;
}

// The edge a Create decision makes for row `r`, bound to the row.
void create_merged_edge(const GqlWriteOp::MergeRelationship& target, const GqlEdgeKey& key, size_t r,
                        uint64_t local, GqlMutationRow& row, const GqlMutationContext& ctx,
                        GqlMutationState& state) {
  const size_t position = state.created_edges.size();
  GqlCreatedEdge edge;
  edge.local = txn_alias(fmt::format("__gql_merge_edge_{}_{}", r, target.alias));
  edge.alias = target.alias;
  edge.from = edge_key_from(key);
  edge.to = edge_key_to(key);
  edge.label = target.label;
  edge.valid_from = ctx.now_ms;
  edge.valid_to = kValidToOpenEnded;
  state.created_edges.push_back(std::move(edge));
  state.create_edge_keys.insert(key);
  state.merge_created_edge_positions.insert_or_assign(local, position);
  bind_merge_created(row.edge_bindings, row.created_edge_bindings, target.alias, position);
  row.created_edge_positions.insert(position);
  row.touched = true;
}

// Binds row `r` as its decision says and runs its ON CREATE or ON MATCH
// items.
Result<void> bind_edge_merge_row(const GqlWriteOp::Merge& clause, const GqlWriteOp::MergeRelationship& target,
                                 const EdgeMergeDecision& decision, const std::optional<GqlEdgeKey>& key, size_t r,
                                 GqlMutationRow& row, const GqlMutationContext& ctx, GqlMutationState& state) {
  switch (decision.kind) {
    case EdgeMergeDecision::Kind::Skip:
      state.skipped_null_targets = saturating_add(state.skipped_null_targets, 1);
      row.created_edge_bindings.erase(target.alias);
      row.edge_bindings.insert_or_assign(target.alias, std::optional<EdgeId>{});
      return {};
    case EdgeMergeDecision::Kind::Existing:
      bind_merge_existing<EdgeId>(row.edge_bindings, row.created_edge_bindings, target.alias, decision.number);
      return apply_set_items(clause.on_match, row, ctx, state);
    case EdgeMergeDecision::Kind::EarlierCreated: {
      auto position = state.merge_created_edge_positions.find(decision.number);
      if (position == state.merge_created_edge_positions.end()) return Err(relationship_merge_local_target_error());
      bind_merge_created(row.edge_bindings, row.created_edge_bindings, target.alias, position->second);
      return apply_set_items(clause.on_match, row, ctx, state);
    }
    case EdgeMergeDecision::Kind::Create:
      create_merged_edge(target, *key, r, decision.number, row, ctx, state);
      return apply_set_items(clause.on_create, row, ctx, state);
  }
  return {};
}

}  // namespace

Result<void> apply_relationship_merge(const GqlWriteOp::Merge& clause, const GqlWriteOp::MergeRelationship& target,
                                      std::vector<GqlMutationRow>& rows, const GqlMutationContext& ctx,
                                      GqlMutationState& state) {
  std::vector<std::optional<GqlEdgeKey>> keys;
  keys.reserve(rows.size());
  for (const GqlMutationRow& row : rows) keys.push_back(VS_TRY(row_edge_key(target, row, state)));
  VS_TRY(check_edge_merge_preconditions(keys, ctx));
  const TripleLookup lookup = VS_TRY(lookup_fresh_triples(keys, state, ctx));
  EdgeMergeDecisions decisions = VS_TRY(decide_edge_merges(keys, lookup.found, state));

  VS_TRY(cache_merge_matches(decisions.matched, lookup.asked, state.edge_cache, state.lookups,
                             [&](const std::set<EdgeId>& ids) { return load_snapshot_edges(ids, ctx.view); }));
  state.created_edge_triples.insert(decisions.new_triples.begin(), decisions.new_triples.end());
  if (decisions.creates != 0) VS_TRY(state.budget.charge(decisions.creates));

  for (size_t r = 0; r < rows.size(); ++r) {
    VS_TRY(bind_edge_merge_row(clause, target, decisions.rows[r], keys[r], r, rows[r], ctx, state));
  }
  return {};
}

}  // namespace velstrand::query
