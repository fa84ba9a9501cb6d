// The reads a mutation makes of its transaction's snapshot: existing
// elements by id into the statement's caches, nodes by label and key,
// edges by triple, and the edges attached to deleted nodes. Each is one
// batched read over the snapshot's sources.
#include <fmt/format.h>

#include "engine/access/source_list_adjacency.h"
#include "engine/access/source_list_batch.h"
#include "engine/access/source_list_keys.h"
#include "engine/access/read_entries.h"
#include "engine/access/source_list_triples.h"
#include "query/exec/mutate/mutation_apply.h"

namespace velstrand::query {

// Each requested id gets one cache entry holding two equal copies of the node, the snapshot's and
// the staged one; staged_copy_changed takes such an entry to tell whether the statement altered
// the element. One id the snapshot lacks fails the whole load, so a returned cache covers every id
// asked for. An empty set returns before the view is touched.
Result<GqlNodeCache> load_snapshot_nodes(const std::set<NodeId>& ids, const ReadView& view) {
  GqlNodeCache out;
  if (ids.empty()) return out;
  std::vector<NodeId> list(ids.begin(), ids.end());
  std::vector<std::optional<NodeView>> nodes = VS_TRY(get_nodes(view, list));
  for (size_t i = 0; i < list.size(); ++i) {
    if (!nodes[i]) {
      return Err(EngineError::invalid_operation(
          fmt::format("GQL mutation target node {} was not found in the transaction snapshot", list[i])));
    }
    NodeView& n = *nodes[i];
    GqlCachedNode cached{list[i],   std::move(n.labels), std::move(n.key),           std::move(n.props),
                         n.weight,  n.created_at,        std::move(n.dense_vector), std::move(n.sparse_vector)};
    // The copy has to come before the emplace below, which moves `cached` away.
    GqlCachedNode staged = cached;
    // The list keeps the set's ascending order, so each entry belongs at the end. updated_at goes
    // beside the two copies, not into either.
    out.emplace_hint(out.end(), list[i], GqlNodeCacheEntry{std::move(cached), std::move(staged), n.updated_at});
  }
  return out;
}

// Works as load_snapshot_nodes does, with one more way to fail: the record carries only a label
// id, which must resolve to a name for the cached edge.
Result<GqlEdgeCache> load_snapshot_edges(const std::set<EdgeId>& ids, const ReadView& view) {
  GqlEdgeCache out;
  if (ids.empty()) return out;
  std::vector<EdgeId> list(ids.begin(), ids.end());
  std::vector<std::optional<EdgeRecord>> records = VS_TRY(get_edges_batch(*view.sources, list));
  for (size_t i = 0; i < list.size(); ++i) {
    if (!records[i]) {
      return Err(EngineError::invalid_operation(
          fmt::format("GQL mutation target edge {} was not found in the transaction snapshot", list[i])));
    }
    EdgeRecord& r = *records[i];
    const std::string* label = view.labels->edge_label_name(r.label_id);
    if (label == nullptr) {
      return Err(EngineError::invalid_operation(
          fmt::format("edge record {} references missing edge-label label_id {}", list[i], r.label_id)));
    }
    GqlCachedEdge cached{list[i],   *label,       r.from_id,    r.to_id,    std::move(r.props),
                         r.weight,  r.created_at, r.valid_from, r.valid_to};
    GqlCachedEdge staged = cached;
    out.emplace_hint(out.end(), list[i], GqlEdgeCacheEntry{std::move(cached), std::move(staged), r.updated_at});
  }
  return out;
}

// The result is parallel to `keys`: slot i answers keys[i], and is empty when the label or the
// node is not found. Only keys with a known label are sent, so `positions` maps each request back.
// With three keys where the label of key 1 is unknown, positions is {0, 2} and found[1] lands in
// out[2].
Result<std::vector<std::optional<NodeId>>> lookup_snapshot_node_keys(std::span<const TxnNodeKey> keys,
                                                                     const ReadView& view) {
  std::vector<std::optional<NodeId>> out(keys.size());
  std::vector<NodeKeyRequest> requests;
  std::vector<size_t> positions;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::optional<LabelId> label = VS_TRY(lookup_node_label_id(*view.labels, keys[i].label));
    if (!label) continue;  // a label without a token has no nodes yet
    requests.push_back(NodeKeyRequest{*label, keys[i].key});
    positions.push_back(i);
  }
  if (requests.empty()) return out;
  std::vector<std::optional<NodeRecord>> found = VS_TRY(lookup_nodes_by_keys(*view.sources, requests));
  for (size_t j = 0; j < found.size(); ++j) {
    if (found[j]) out[positions[j]] = found[j]->id;
  }
  return out;
}

Result<std::vector<std::optional<EdgeId>>> lookup_snapshot_edge_triples(std::span<const GqlEdgeTriple> triples,
                                                                        const ReadView& view) {
  // Checked before anything else, so even an empty list of triples fails when edge_uniqueness is
  // off. The result has room for just one edge per triple.
  if (!view.edge_uniqueness) {
    return Err(EngineError::invalid_operation("edge triple lookups require edge_uniqueness"));
  }
  std::vector<std::optional<EdgeId>> out(triples.size());
  std::vector<EdgeTripleKey> requests;
  std::vector<size_t> positions;
  for (size_t i = 0; i < triples.size(); ++i) {
    std::optional<LabelId> label = VS_TRY(lookup_edge_label_id(*view.labels, triples[i].label));
    // The slot stays empty, exactly as for a known label with no matching edge; callers cannot
    // tell the two apart.
    if (!label) continue;
    requests.push_back(EdgeTripleKey{triples[i].from, triples[i].to, *label});
    positions.push_back(i);
  }
  if (requests.empty()) return out;
  std::vector<std::optional<EdgeRecord>> found = VS_TRY(find_edges_by_triples(*view.sources, requests));
  for (size_t j = 0; j < found.size(); ++j) {
    if (found[j]) out[positions[j]] = found[j]->id;
  }
  return out;
}

Result<std::vector<EdgeId>> snapshot_incident_edges(const std::set<NodeId>& nodes, uint64_t limit,
                                                    const ReadView& view) {
  // A limit of 0 gives an empty list and no error, just as an empty node set does, so an empty
  // result alone does not prove that the nodes have no edges.
  if (nodes.empty() || limit == 0) return std::vector<EdgeId>{};
  std::vector<NodeId> list(nodes.begin(), nodes.end());
  return gather_adjacent_edges(*view.sources, list, EdgeDirection::Both, std::nullopt, limit);
}

}  // namespace velstrand::query
