// Which edges leave or enter a node in one memtable at a snapshot.
#include "memtable/memtable_adjacency.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "memtable/memtable_tables.h"

namespace velstrand {
namespace {

// An absent filter passes every label, while a present but empty one finds no match and rejects
// every label. The list is scanned linearly for each entry, so it need not be sorted.
bool label_passes(const MemtableLabelFilter& labels, LabelId label) {
  if (!labels) return true;
  return std::find(labels->begin(), labels->end(), label) != labels->end();
}

// One pass over a node's entries in one direction.
void collect_adjacency_entries(const MemtableTables& t, const AdjacencyMap& map, bool out_lists,
                               NodeId node, const MemtableLabelFilter& labels,
                               EngineSeq snapshot, bool second_pass_of_both,
                               absl::flat_hash_set<EdgeId, IdHash>& self_loops,
                               std::vector<AdjacencyEntry>& out) {
  map.for_each(node, [&](const AdjacencyRef& ref) {
    std::optional<AdjacencyEntry> v = resolve_adjacency(ref, node, out_lists, t.edges, snapshot);
    // No value means the edge has no visible entry for this node at the snapshot, so the remaining
    // checks have nothing to look at.
    if (!v) return;
    const AdjacencyEntry& e = *v;
    if (!label_passes(labels, e.label_id)) return;
    // Only the far end is tested here, entry by entry; the caller has already checked the node's
    // own tombstone.
    if (tombstoned_at(t.node_tombstones, e.other_id, snapshot)) return;
    if (e.other_id == node) {
      // A self-loop has an outgoing and an incoming entry; Both lists it once.
      bool fresh = self_loops.insert(e.edge_id).second;
      // Both passes insert, but only the incoming pass of Both drops a repeat. With edge 7 looping
      // on node 3, the outgoing pass records and lists 7, then the incoming pass finds it in the
      // set and returns. Under Incoming alone the flag is false, so the loop is kept.
      if (second_pass_of_both && !fresh) return;
    }
    out.push_back(e);
  });
}

// Adds up recorded list lengths without resolving any entry, which keeps it cheap but makes the
// sum an upper bound. `exact` is only ever cleared, so both directions can share one flag: lengths
// 0 and 3 give 3 and clear it. A node listed twice in `nodes` is counted twice.
uint64_t count_one_way(const AdjacencyMap& map, const MemtableTables& t,
                       std::span<const NodeId> nodes, EngineSeq snapshot, bool& exact) {
  uint64_t count = 0;
  for (NodeId node : nodes) {
    if (tombstoned_at(t.node_tombstones, node, snapshot)) continue;
    const uint64_t n = map.count(node);
    count = saturating_add(count, n);
    if (n != 0) exact = false;
  }
  return count;
}

}  // namespace

std::vector<AdjacencyEntry> memtable_neighbor_entries(const Memtable& m, NodeId node,
                                                    EdgeDirection direction,
                                                    const MemtableLabelFilter& labels,
                                                    EngineSeq snapshot) {
  MemtableReadLock t(m);
  std::vector<AdjacencyEntry> out;
  // Deleting a node does not withdraw its edges' adjacency entries, so this check is what hides
  // them.
  if (tombstoned_at(t->node_tombstones, node, snapshot)) return out;
  absl::flat_hash_set<EdgeId, IdHash> self_loops;
  // Outgoing must run first: the incoming pass drops self-loops by looking at the set this pass
  // fills.
  if (direction != EdgeDirection::Incoming) {
    collect_adjacency_entries(*t, t->out_adjacency, true, node, labels, snapshot, false,
                              self_loops, out);
  }
  if (direction != EdgeDirection::Outgoing) {
    collect_adjacency_entries(*t, t->in_adjacency, false, node, labels, snapshot,
                              direction == EdgeDirection::Both, self_loops, out);
  }
  return out;
}

bool memtable_neighbor_entries_after(const Memtable& m, NodeId node, EdgeDirection direction,
                                     const MemtableLabelFilter& labels, EngineSeq snapshot,
                                     std::optional<EdgeId> after, size_t max,
                                     std::vector<AdjacencyEntry>& out) {
  // Without this return `++taken == max` would not stop the walk at zero entries. The answer true
  // here says nothing about whether the node has edges.
  if (max == 0) return true;
  MemtableReadLock t(m);
  if (tombstoned_at(t->node_tombstones, node, snapshot)) return false;
  // Up to `max` entries of one list; true when it stopped there.
  auto one_way = [&](bool outgoing, std::vector<AdjacencyEntry>& into) {
    const AdjacencyMap& map = outgoing ? t->out_adjacency : t->in_adjacency;
    size_t taken = 0;
    // The walk ends at the first callback that returns true and yields that entry's id, so a value
    // means `max` was reached. A list with exactly `max` passing entries also reports true, and
    // the next call may then add nothing.
    return map.walk(node, after, [&](const AdjacencyRef& ref) {
      std::optional<AdjacencyEntry> v = resolve_adjacency(ref, node, outgoing, t->edges, snapshot);
      if (!v || !label_passes(labels, v->label_id)) return false;
      if (tombstoned_at(t->node_tombstones, v->other_id, snapshot)) return false;
      into.push_back(*v);
      return ++taken == max;
    }).has_value();
  };
  if (direction != EdgeDirection::Both) return one_way(direction == EdgeDirection::Outgoing, out);
  // The first `max` ids of the two lists merged are among the first `max`
  // of each; a self-loop sits in both and is kept once (the outgoing entry).
  std::vector<AdjacencyEntry> outgoing;
  std::vector<AdjacencyEntry> incoming;
  bool more = one_way(true, outgoing);
  // `|=` evaluates the call even when `more` is already true; a short-circuiting `||` would skip
  // the incoming list and lose its edges from the merge.
  more |= one_way(false, incoming);
  // `out` may already hold the caller's entries, so the limit counts from here.
  const size_t begin = out.size();
  size_t i = 0;
  size_t j = 0;
  // With `max` 2, outgoing ids 1, 4 and incoming ids 2, 4 append 1 and 2 and report true. Resuming
  // after 2 finds 4 in both lists, appends it once and reports false.
  while ((i < outgoing.size() || j < incoming.size()) && out.size() - begin < max) {
    if (j == incoming.size() || (i < outgoing.size() && outgoing[i].edge_id <= incoming[j].edge_id)) {
      // The twin is skipped before `i` moves on, while both indexes still point at the same edge
      // id.
      if (j < incoming.size() && incoming[j].edge_id == outgoing[i].edge_id) ++j;
      out.push_back(outgoing[i++]);
    } else {
      out.push_back(incoming[j++]);
    }
  }
  // Entries left over: the two lists held more than `max` together.
  return more || i < outgoing.size() || j < incoming.size();
}

// For passing ids 3, 8 and 12, no `after` gives 3, `after` 3 gives 8 and `after` 12 gives nothing.
// Each call takes the lock anew, so a caller must repeat the same snapshot to stay on one state
// while writes land in between.
std::optional<EdgeId> memtable_neighbors_for_direction(const Memtable& m, NodeId node,
                                                       bool outgoing,
                                                       const MemtableLabelFilter& labels,
                                                       EngineSeq snapshot,
                                                       std::optional<EdgeId> after) {
  MemtableReadLock t(m);
  if (tombstoned_at(t->node_tombstones, node, snapshot)) return std::nullopt;
  const AdjacencyMap& map = outgoing ? t->out_adjacency : t->in_adjacency;
  return map.walk(node, after, [&](const AdjacencyRef& ref) {
    std::optional<AdjacencyEntry> v = resolve_adjacency(ref, node, outgoing, t->edges, snapshot);
    if (!v || !label_passes(labels, v->label_id)) return false;
    return !tombstoned_at(t->node_tombstones, v->other_id, snapshot);
  });
}

std::optional<EdgeId> memtable_out_neighbors(const Memtable& m, NodeId node,
                                             const MemtableLabelFilter& labels, EngineSeq snapshot,
                                             std::optional<EdgeId> after) {
  return memtable_neighbors_for_direction(m, node, true, labels, snapshot, after);
}

std::optional<EdgeId> memtable_in_neighbors(const Memtable& m, NodeId node,
                                            const MemtableLabelFilter& labels, EngineSeq snapshot,
                                            std::optional<EdgeId> after) {
  return memtable_neighbors_for_direction(m, node, false, labels, snapshot, after);
}

// Scans the source's whole out-list rather than asking the triple index, which names a single
// holder although several edges may share a triple.
std::vector<EdgeId> memtable_edge_ids_by_triple(const Memtable& m, NodeId from_id, NodeId to_id,
                                                LabelId label, EngineSeq snapshot) {
  MemtableReadLock t(m);
  std::vector<EdgeId> ids;
  t->out_adjacency.for_each(from_id, [&](const AdjacencyRef& ref) {
    std::optional<AdjacencyEntry> v = resolve_adjacency(ref, from_id, true, t->edges, snapshot);
    if (v && v->other_id == to_id && v->label_id == label) ids.push_back(ref.edge_id);
  });
  // The lists are ordered by edge id already.
  return ids;
}

AdjacencyEstimate memtable_adjacency_estimate(const Memtable& m, std::span<const NodeId> nodes,
                                              EdgeDirection direction,
                                              const MemtableLabelFilter& labels, EngineSeq snapshot) {
  // Nothing can match, so zero is exact and no lock is needed. Beyond this test the labels do not
  // narrow the estimate.
  if (nodes.empty() || (labels && labels->empty())) return {0, true};
  MemtableReadLock t(m);
  AdjacencyEstimate est;
  if (direction != EdgeDirection::Incoming) {
    est.count = saturating_add(est.count, count_one_way(t->out_adjacency, *t, nodes, snapshot, est.exact));
  }
  // Under Both, a self-loop or an edge between two listed nodes is counted in each direction, so
  // it adds 2.
  if (direction != EdgeDirection::Outgoing) {
    est.count = saturating_add(est.count, count_one_way(t->in_adjacency, *t, nodes, snapshot, est.exact));
  }
  return est;
}

}  // namespace velstrand
