// The values the row evaluator reads for the statement's own elements: the
// staged copies of existing ones and the created-element entries of CREATE.
#include "query/exec/mutate/mutation_exec.h"
#include "query/exec/rows/binding_hydration.h"
#include "query/expr/prop_value_walk.h"

namespace velstrand::query {

namespace {

// An existing node's id is returned as it stands, with or without a commit. A local reference gets
// an id only through the commit's node_locals, so before the commit it yields nullopt, as does any
// other form of reference.
std::optional<NodeId> endpoint_of(const TxnNodeRef& ref, const TxnCommitResult* commit) {
  if (const auto* id = std::get_if<NodeId>(&ref)) return *id;
  if (const auto* local = std::get_if<TxnLocalRef>(&ref); local != nullptr && commit != nullptr) {
    return committed_id(commit->node_locals, *local);
  }
  return std::nullopt;
}

// Null keys convert the whole map. Otherwise only the listed keys are looked up, and one the
// element lacks is left out rather than entered as null: keys {a, c} over props {a, b} give just
// {a}.
query::GraphValueMap element_props(const PropMap& props, GqlPropertyKeys keys) {
  if (keys == nullptr) return query::convert_property_map(props);
  query::GraphValueMap out;
  for (const std::string& key : *keys) {
    const auto it = props.find(key);
    // The end hint pays off when keys ascend, since each new entry then belongs last. The value is
    // converted straight into the entry just placed.
    if (it != props.end()) query::convert_prop_value_into(it->second, out.emplace_hint(out.end(), key, query::GraphValue())->second);
  }
  return out;
}

}  // namespace

query::GraphNodeValue staged_node_value(const GqlNodeCacheEntry& entry, StagedRead read, bool include_vectors,
                                        GqlPropertyKeys keys) {
  const GqlCachedNode& node = entry.staged;
  query::GraphNodeValue v;
  v.id = node.id;
  v.labels = node.labels;
  v.key = node.key;
  v.props = element_props(node.props, keys);
  v.weight = node.weight;
  v.created_at = node.created_at;
  v.updated_at = staged_updated_at(entry, read);
  // Without the flag both vector fields keep their defaults, so a caller can't tell vectors that
  // were not asked for from absent ones.
  if (include_vectors) {
    v.dense_vector = node.dense_vector;
    v.sparse_vector = node.sparse_vector;
  }
  return v;
}

query::GraphEdgeValue staged_edge_value(const GqlEdgeCacheEntry& entry, StagedRead read, GqlPropertyKeys keys) {
  const GqlCachedEdge& edge = entry.staged;
  query::GraphEdgeValue v;
  v.id = edge.id;
  v.from = edge.from_id;
  v.to = edge.to_id;
  v.label = edge.label;
  v.props = element_props(edge.props, keys);
  v.weight = edge.weight;
  v.created_at = edge.created_at;
  v.updated_at = staged_updated_at(entry, read);
  v.valid_from = edge.valid_from;
  v.valid_to = edge.valid_to;
  return v;
}

// With a null commit the id stays unset. The created and updated times are left unset in either
// case.
query::GraphNodeValue created_node_value(const GqlCreatedNode& node, const TxnCommitResult* commit,
                                         GqlPropertyKeys keys) {
  query::GraphNodeValue v;
  if (commit != nullptr) v.id = committed_id(commit->node_locals, node.local);
  v.labels = node.labels;
  v.key = node.key;
  v.props = element_props(node.props, keys);
  v.weight = node.weight;
  return v;
}

query::GraphEdgeValue created_edge_value(const GqlCreatedEdge& edge, const TxnCommitResult* commit,
                                         GqlPropertyKeys keys) {
  query::GraphEdgeValue v;
  // An edge without a local reference gets no id even after the commit, as there is nothing to
  // look up in edge_locals.
  if (commit != nullptr && edge.local) v.id = committed_id(commit->edge_locals, *edge.local);
  v.from = endpoint_of(edge.from, commit);
  v.to = endpoint_of(edge.to, commit);
  v.label = edge.label;
  v.props = element_props(edge.props, keys);
  v.weight = edge.weight;
  v.valid_from = edge.valid_from;
  // An edge given no end reads as open-ended, while valid_from is passed on as it is.
  v.valid_to = edge.valid_to.value_or(kValidToOpenEnded);
  return v;
}

}  // namespace velstrand::query
