// Node MERGE: binds the clause's alias, in every row, to the node holding
// (label, key) -- the one an earlier MERGE of the statement resolved the
// pair to, else the snapshot's, else a node the statement creates once.
//
// Steps, all rows at a time: read every row's key; take the pairs no
// earlier MERGE resolved and ask the snapshot for all of them in one
// lookup; decide each row in row order (so the first row naming a new pair
// creates it and the rows after it match); read the matched nodes not yet
// cached in one batch; charge the new nodes to the budget before binding
// anything; then bind row by row and run its ON CREATE or ON MATCH items.
#include <fmt/format.h>

#include "query/exec/mutate/mutation_apply.h"
#include "query/exec/mutate/mutation_merge_local.h"

namespace velstrand::query {

namespace {

using NodePair = std::pair<std::string, std::string>;

// How one row resolved its pair.
struct NodeMergeDecision {
  enum class Kind : uint8_t { Existing, EarlierCreated, Create };
  Kind kind = Kind::Existing;
  // A node id (Existing) or the MERGE's local number.
  uint64_t number = 0;
};

// An overlay entry without its created node: the overlay and the position
// map are written together, so only a fault of this file gets here.
EngineError node_merge_local_target_error() {
  return EngineError::invalid_operation("GQL node MERGE local overlay target was not materialized");
}

Result<std::string> row_key(uint64_t slot, const GqlMutationRow& row, const GqlMutationContext& ctx,
                            const GqlMutationState& state) {
  query::GraphValue value = VS_TRY(mutation_slot_value(slot, row, ctx, state));
  if (value.kind() != query::GraphValueKind::String || value.as_string().empty()) {
    return Err(EngineError::invalid_operation("GQL MERGE node key must be a non-empty string"));
  }
  return std::move(value.as_string());
}

}  // namespace

Result<void> apply_node_merge(const GqlWriteOp::Merge& clause, const GqlWriteOp::MergeNode& target,
                              std::vector<GqlMutationRow>& rows, const GqlMutationContext& ctx,
                              GqlMutationState& state) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const GqlMutationRow& row : rows) keys.push_back(VS_TRY(row_key(target.identity_slot, row, ctx, state)));
  if (ctx.txn.closed) return Err(EngineError::txn_closed());

  // Pairs no earlier MERGE of the statement resolved, ascending.
  std::set<std::string_view> fresh;
  for (const std::string& key : keys) {
    if (!state.merge_nodes.targets.contains(NodePair(target.label, key))) fresh.insert(key);
  }
  std::map<std::string_view, NodeId> found;
  if (!fresh.empty()) {
    std::vector<TxnNodeKey> requests;
    requests.reserve(fresh.size());
    for (std::string_view key : fresh) requests.push_back(TxnNodeKey{target.label, std::string(key)});
    std::vector<std::optional<NodeId>> ids = VS_TRY(lookup_snapshot_node_keys(requests, ctx.view));
    if (ids.size() != requests.size()) {
      return Err(EngineError::invalid_operation("GQL node MERGE key lookup answered the wrong number of keys"));
    }
    size_t i = 0;
    for (std::string_view key : fresh) {
      if (ids[i]) found.emplace(key, *ids[i]);
      ++i;
    }
  }

  std::vector<NodeMergeDecision> decisions;
  decisions.reserve(rows.size());
  std::set<NodeId> matched;
  uint64_t creates = 0;
  for (const std::string& key : keys) {
    NodePair pair(target.label, key);
    if (auto known = state.merge_nodes.targets.find(pair); known != state.merge_nodes.targets.end()) {
      if (known->second.kind == GqlMergeTarget::Kind::Existing) {
        decisions.push_back({NodeMergeDecision::Kind::Existing, known->second.number});
        matched.insert(known->second.number);
      } else {
        decisions.push_back({NodeMergeDecision::Kind::EarlierCreated, known->second.number});
      }
    } else if (auto hit = found.find(key); hit != found.end()) {
      state.merge_nodes.targets.emplace(std::move(pair), GqlMergeTarget{GqlMergeTarget::Kind::Existing, hit->second});
      decisions.push_back({NodeMergeDecision::Kind::Existing, hit->second});
      matched.insert(hit->second);
    } else {
      const uint64_t local = take_merge_local(state.merge_nodes.next_local);
      state.merge_nodes.targets.emplace(std::move(pair), GqlMergeTarget{GqlMergeTarget::Kind::Created, local});
      decisions.push_back({NodeMergeDecision::Kind::Create, local});
      ++creates;
    }
  }

  VS_TRY(cache_merge_matches(matched, fresh.size(), state.node_cache, state.lookups,
                             [&](const std::set<NodeId>& ids) { return load_snapshot_nodes(ids, ctx.view); }));
  if (creates != 0) VS_TRY(state.budget.charge(creates));

  for (size_t r = 0; r < rows.size(); ++r) {
    GqlMutationRow& row = rows[r];
    const NodeMergeDecision& decision = decisions[r];
    switch (decision.kind) {
      case NodeMergeDecision::Kind::Existing:
        bind_merge_existing<NodeId>(row.node_bindings, row.created_node_bindings, target.alias, decision.number);
        VS_TRY(apply_set_items(clause.on_match, row, ctx, state));
        break;
      case NodeMergeDecision::Kind::EarlierCreated: {
        auto position = state.merge_created_positions.find(decision.number);
        if (position == state.merge_created_positions.end()) return Err(node_merge_local_target_error());
        bind_merge_created(row.node_bindings, row.created_node_bindings, target.alias, position->second);
        VS_TRY(apply_set_items(clause.on_match, row, ctx, state));
        break;
      }
      case NodeMergeDecision::Kind::Create: {
        const size_t position = state.created_nodes.size();
        GqlCreatedNode node;
        node.local = txn_alias(fmt::format("__gql_merge_node_{}_{}", r, target.alias));
        node.labels = {target.label};
        node.key = keys[r];
        state.created_nodes.push_back(std::move(node));
        state.merge_created_positions.insert_or_assign(decision.number, position);
        bind_merge_created(row.node_bindings, row.created_node_bindings, target.alias, position);
        row.created_node_positions.insert(position);
        row.touched = true;
        VS_TRY(apply_set_items(clause.on_create, row, ctx, state));
        break;
      }
    }
  }
  return {};
}

}  // namespace velstrand::query
