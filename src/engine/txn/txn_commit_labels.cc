// The first phase of a commit: key and label-list checks, label tokens, and
// the batch loads that let the later phases hit the CommitReadCache.
//
// Labels that staged nodes and edges will carry are allocated when new;
// labels that references merely name are only looked up, so a reference
// whose label has no token can never reach a stored node or edge. New
// tokens exist only in the plan until it is carried out.

#include <mutex>

#include <fmt/format.h>

#include "engine/access/source_list_batch.h"
#include "engine/access/source_list_keys.h"
#include "engine/txn/txn_commit_plan.h"
#include "engine/write/write_planner.h"

namespace velstrand {

namespace {

// Names or ids in first-seen order, each once.
template <typename T, typename Hash>
struct OrderedSet {
  std::vector<T> items;
  absl::flat_hash_set<T, Hash> seen;
  void add(const T& v) {
    if (seen.insert(v).second) items.push_back(v);
  }
};

using NameSet = OrderedSet<std::string, absl::Hash<std::string>>;
using IdList = OrderedSet<uint64_t, IdHash>;

Result<void> check_node_labels_and_key(std::span<const std::string> labels, const std::string& key) {
  VS_TRY(check_node_key_length(key));
  VS_TRY(validate_node_label_names(labels));
  return {};
}

// The places where references name nodes and edges: edge endpoints, node
// delete targets and the endpoints of triple targets.
struct ReferenceNames {
  NameSet node_labels;
  NameSet edge_labels;
  std::vector<TxnNodeKey> keys;
  IdList node_ids;
  IdList edge_ids;
  absl::flat_hash_set<NodeId, IdHash> replaced_node_ids;

  void add_node(const TxnNodeRef& ref) {
    if (const auto* key = std::get_if<TxnNodeKey>(&ref)) {
      node_labels.add(key->label);
      keys.push_back(*key);
    } else if (const NodeId* id = std::get_if<NodeId>(&ref)) {
      node_ids.add(*id);
    }
  }
  void add_edge(const TxnEdgeRef& ref) {
    if (const auto* triple = std::get_if<TxnEdgeTripleRef>(&ref)) {
      add_node(triple->from);
      add_node(triple->to);
      edge_labels.add(triple->label);
    } else if (const EdgeId* id = std::get_if<EdgeId>(&ref)) {
      edge_ids.add(*id);
    }
  }
};

ReferenceNames collect_references(const TxnCommitPayload& payload) {
  ReferenceNames refs;
  for (const StagedTxnOp& staged : payload.ops) {
    std::visit(
        [&](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, TxnUpsertEdge>) {
            refs.add_node(op.from);
            refs.add_node(op.to);
          } else if constexpr (std::is_same_v<T, TxnDeleteNode>) {
            refs.add_node(op.target);
          } else if constexpr (std::is_same_v<T, TxnDeleteEdge> ||
                               std::is_same_v<T, TxnInvalidateEdge>) {
            refs.add_edge(op.target);
          }
        },
        staged.op);
  }
  for (const TxnReplacement& r : payload.replacements) {
    if (const auto* node = std::get_if<TxnReplaceNode>(&r)) {
      for (const std::string& label : node->labels) {
        refs.node_labels.add(label);
        refs.keys.push_back(TxnNodeKey{label, node->key});
      }
      refs.node_ids.add(node->id);
      refs.replaced_node_ids.insert(node->id);
    } else {
      const auto& edge = std::get<TxnReplaceEdge>(r);
      refs.edge_labels.add(edge.label);
      refs.node_ids.add(edge.from_id);
      refs.node_ids.add(edge.to_id);
      refs.edge_ids.add(edge.id);
    }
  }
  return refs;
}

template <typename Map>
std::optional<LabelId> token_of(const Map& tokens, std::string_view name) {
  auto it = tokens.find(name);
  return it == tokens.end() ? std::nullopt : it->second;
}

}  // namespace

Result<void> prepare_commit_labels_and_keys(const LabelTokenRegistry& labels, TxnCommitState& state) {
  const TxnCommitPayload& payload = state.payload;
  NameSet node_alloc;
  NameSet edge_alloc;
  std::vector<TxnNodeKey> upsert_keys;
  for (const StagedTxnOp& staged : payload.ops) {
    if (const auto* node = std::get_if<TxnUpsertNode>(&staged.op)) {
      VS_TRY(check_node_labels_and_key(node->labels, node->key));
      for (const std::string& label : node->labels) {
        node_alloc.add(label);
        upsert_keys.push_back(TxnNodeKey{label, node->key});
      }
    } else if (const auto* edge = std::get_if<TxnUpsertEdge>(&staged.op)) {
      edge_alloc.add(edge->label);
    }
  }
  for (const TxnReplacement& r : payload.replacements) {
    if (const auto* node = std::get_if<TxnReplaceNode>(&r)) {
      VS_TRY(check_node_labels_and_key(node->labels, node->key));
      for (const std::string& label : node->labels) node_alloc.add(label);
    }
  }
  ReferenceNames refs = collect_references(payload);

  {
    std::shared_lock lock(labels.mutex());
    const LabelTokens& registry = labels.tokens_locked();
    LabelAllocation allocation(registry);
    for (const std::string& name : node_alloc.items) {
      state.node_label_tokens[name] = VS_TRY(allocation.resolve_or_allocate_node_label_id(name));
    }
    for (const std::string& name : edge_alloc.items) {
      state.edge_label_tokens[name] = VS_TRY(allocation.resolve_or_allocate_edge_label_id(name));
    }
    auto look_up = [](auto& tokens, const LabelTokenSpace& space,
                      const NameSet& names) -> Result<void> {
      for (const std::string& name : names.items) {
        if (tokens.contains(name)) continue;
        VS_TRY(validate_label_token_name(name));
        auto it = space.by_name.find(name);
        tokens[name] = it == space.by_name.end() ? std::nullopt : std::optional<LabelId>(it->second);
      }
      return {};
    };
    VS_TRY(look_up(state.node_label_tokens, registry.node, refs.node_labels));
    VS_TRY(look_up(state.edge_label_tokens, registry.edge, refs.edge_labels));
    append_label_ops(allocation, state.wal_ops);
    state.labels_allocated = allocation.allocated_any();
  }

  // Everything the later phases will look up, each once, in batches.
  std::vector<NodeKeyRequest> key_requests;
  absl::flat_hash_set<KeyMembership, KeyedHash> seen_keys;
  auto add_key = [&](const TxnNodeKey& k) {
    std::optional<LabelId> label = token_of(state.node_label_tokens, k.label);
    if (!label) return;
    if (seen_keys.insert(KeyMembership{*label, k.key}).second) {
      key_requests.push_back(NodeKeyRequest{*label, k.key});
    }
  };
  for (const TxnNodeKey& k : upsert_keys) add_key(k);
  for (const TxnNodeKey& k : refs.keys) add_key(k);

  if (!key_requests.empty()) {
    auto then = VS_TRY(lookup_nodes_by_keys(state.snapshot, key_requests));
    auto now = VS_TRY(lookup_nodes_by_keys(state.current, key_requests));
    for (size_t i = 0; i < key_requests.size(); ++i) {
      KeyMembership m{key_requests[i].label, key_requests[i].key};
      state.cache.snapshot_keys.emplace(m, std::move(then[i]));
      state.cache.current_keys.emplace(std::move(m), std::move(now[i]));
    }
  }
  // The snapshot's record of a node is read only where a later phase needs
  // it: for a node no current source knows (the conflict check asks whether
  // the snapshot held it) and for the target of a node replacement.
  std::vector<NodeId> snapshot_node_ids;
  for (NodeId id : refs.node_ids.items) {
    LastWrite w = VS_TRY(cached_node_last_write(state, id));
    if (!w.seq || refs.replaced_node_ids.contains(id)) snapshot_node_ids.push_back(id);
  }
  if (!snapshot_node_ids.empty()) {
    auto nodes = VS_TRY(get_nodes_batch(state.snapshot, snapshot_node_ids));
    for (size_t i = 0; i < snapshot_node_ids.size(); ++i) {
      state.cache.snapshot_nodes.emplace(snapshot_node_ids[i], std::move(nodes[i]));
    }
  }
  const std::vector<EdgeId>& edge_ids = refs.edge_ids.items;
  if (!edge_ids.empty()) {
    auto then = VS_TRY(get_edges_batch(state.snapshot, edge_ids));
    auto now = VS_TRY(get_edges_batch(state.current, edge_ids));
    for (size_t i = 0; i < edge_ids.size(); ++i) {
      state.cache.snapshot_edges.emplace(edge_ids[i], std::move(then[i]));
      state.cache.current_edges.emplace(edge_ids[i], std::move(now[i]));
    }
  }
  return {};
}

}  // namespace velstrand
