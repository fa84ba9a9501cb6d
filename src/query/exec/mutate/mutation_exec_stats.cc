// The statistics of a mutation statement, derived once from its staged
// state after the last clause.
#include <algorithm>
#include <bit>
#include <cmath>

#include "core/value_keys.h"
#include "query/exec/mutate/mutation_exec.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

// Comparing bits makes 0.0 and -0.0 different, which == would not. The NaN tests are needed
// because two NaNs can share a bit pattern and would otherwise compare equal.
bool same_float(float a, float b) {
  return !std::isnan(a) && !std::isnan(b) && std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// An absent vector equals only another absent one, so a present but empty vector differs from it.
// The four-iterator std::equal also returns false on different lengths instead of reading past the
// shorter one.
bool same_dense(const std::optional<DenseVector>& a, const std::optional<DenseVector>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return std::equal(a->begin(), a->end(), b->begin(), b->end(), same_float);
}

// Entries are compared pairwise in stored order, index first and then the weight's bits, so the
// same entries in another order count as different.
bool same_sparse(const std::optional<SparseVector>& a, const std::optional<SparseVector>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return std::equal(a->begin(), a->end(), b->begin(), b->end(), [](const auto& x, const auto& y) {
    return x.first == y.first && same_float(x.second, y.second);
  });
}

bool has_label(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Walks both maps in step, so a key found on one side only shows up as a key mismatch or a length
// difference.
bool same_props(const PropMap& a, const PropMap& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && prop_values_structurally_equal(x.second, y.second);
  });
}

// Adds the property changes from `before` to `after`.
void count_props(const PropMap& before, const PropMap& after, GqlMutationCounts& counts) {
  for (const auto& [key, value] : after) {
    auto old = before.find(key);
    // A new key and a changed value both count as one property set; an overwritten value is not
    // also counted as removed. Going from {a: 1, b: 2} to {b: 3, c: 4} gives two set (b and c) and
    // one removed (a).
    if (old == before.end() || !prop_values_structurally_equal(old->second, value)) {
      counts.properties_set = saturating_add(counts.properties_set, 1);
    }
  }
  for (const auto& [key, value] : before) {
    if (!after.contains(key)) {
      counts.properties_removed = saturating_add(counts.properties_removed, 1);
    }
  }
}

}  // namespace

bool same_node_content(const GqlCachedNode& a, const GqlCachedNode& b) {
  if (!same_props(a.props, b.props) || !same_float(a.weight, b.weight) ||
      !same_dense(a.dense_vector, b.dense_vector) || !same_sparse(a.sparse_vector, b.sparse_vector) ||
      a.labels.size() != b.labels.size()) {
    return false;
  }
  return std::all_of(b.labels.begin(), b.labels.end(), [&](const std::string& l) { return has_label(a.labels, l); });
}

// Only these four fields decide whether an edge changed. Endpoints and label are not compared, so
// a difference there would neither count as an update nor cause a replacement.
bool same_edge_content(const GqlCachedEdge& a, const GqlCachedEdge& b) {
  return same_props(a.props, b.props) && same_float(a.weight, b.weight) && a.valid_from == b.valid_from &&
         a.valid_to == b.valid_to;
}

// Compares each cached element's first version with its final staged copy instead of counting
// edits as they happen, so it must run once all clauses are done and the delete sets are final.
GqlMutationCounts tally_mutation_stats(const std::vector<GqlCreatedNode>& created_nodes,
                                       const std::vector<GqlCreatedEdge>& created_edges,
                                       const GqlStatementDeletes& deletes, const GqlNodeCache& node_cache,
                                       const GqlEdgeCache& edge_cache,
                                       const std::map<MutationTarget, uint64_t>& target_touch_counts,
                                       uint64_t skipped_null_targets) {
  GqlMutationCounts c;
  for (size_t i = 0; i < created_nodes.size(); ++i) {
    // Created elements are identified by their position in the list. One that was deleted again
    // adds nothing, neither itself nor its labels and properties.
    if (deletes.created_node_deletes.contains(i)) continue;
    ++c.nodes_created;
    c.labels_added = saturating_add(c.labels_added, created_nodes[i].labels.size());
    c.properties_set = saturating_add(c.properties_set, created_nodes[i].props.size());
  }
  for (size_t i = 0; i < created_edges.size(); ++i) {
    if (deletes.created_edge_deletes.contains(i)) continue;
    ++c.edges_created;
    c.properties_set = saturating_add(c.properties_set, created_edges[i].props.size());
  }
  // These two sets hold ids of existing elements only; deleted created elements sit in the
  // position sets and so never reach the deleted counts.
  c.nodes_deleted = deletes.node_deletes.size();
  c.edges_deleted = deletes.edge_deletes.size();

  for (const auto& [id, entry] : node_cache) {
    // Edits made to a node before its deletion are not reported; it counts only as deleted.
    if (deletes.node_deletes.contains(id)) continue;
    const GqlCachedNode& then = entry.snapshot;
    const GqlCachedNode& now = entry.staged;
    count_props(then.props, now.props, c);
    for (const std::string& label : now.labels) {
      if (!has_label(then.labels, label)) c.labels_added = saturating_add(c.labels_added, 1);
    }
    for (const std::string& label : then.labels) {
      if (!has_label(now.labels, label)) c.labels_removed = saturating_add(c.labels_removed, 1);
    }
    // Tested separately from the property and label counts, because a change of weight or vector
    // alone makes the node updated while those counts stay as they are. An entry that was cached
    // but left unchanged adds nothing.
    if (!same_node_content(then, now)) ++c.nodes_updated;
  }
  for (const auto& [id, entry] : edge_cache) {
    if (deletes.edge_deletes.contains(id)) continue;
    const GqlCachedEdge& then = entry.snapshot;
    const GqlCachedEdge& now = entry.staged;
    count_props(then.props, now.props, c);
    if (!same_edge_content(then, now)) ++c.edges_updated;
  }
  c.skipped_null_targets = skipped_null_targets;
  for (const auto& [target, count] : target_touch_counts) {
    // The first touch of a target is not a duplicate: a target touched 3 times adds 2, one touched
    // once adds nothing.
    if (count > 1) c.duplicate_targets = saturating_add(c.duplicate_targets, count - 1);
  }
  return c;
}

}  // namespace velstrand::query
