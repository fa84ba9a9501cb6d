/*
 * Turns live records and the memtable's maps into the sorted lists that the index components are
 * written from. Node keys are length-checked first, then sorted, so that two nodes sharing a label
 * and key become neighbours and one linear scan finds them. The edge side fills its lists in one
 * sequential pass, then sorts them in parallel beside the tasks that group adjacency. Each of
 * those tasks writes a different member of the result, which is why they share no lock.
 */
#include "segment/flush_index_inputs.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/format.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include "core/msgpack.h"
#include "memtable/memtable_flush_reads.h"
#include "segment/segment_layout.h"

namespace velstrand {
namespace {

EngineError duplicate_key_error(LabelId label, std::string_view key) {
  return EngineError::invalid_operation(
      fmt::format("duplicate live node key membership for label {} and key '{}'", label,
                  is_valid_utf8(key) ? key : std::string_view("<invalid utf8>")));
}

// Splits each node's entries (ascending by edge id) into one group per edge
// label, orders the groups by (node, label) and lays their postings out back
// to back, each group's offset the encoded size of everything before it.
AdjacencyDirection group_adjacency_by_label(std::vector<NodeAdjacencyList> lists) {
  AdjacencyDirection dir;
  size_t total = 0;
  for (const auto& l : lists) total += l.entries.size();
  dir.postings.reserve(total);
  // Holds pointers into `lists`, which this function owns and leaves unchanged until it returns.
  // Cleared per node so its capacity is reused.
  std::vector<std::pair<LabelId, const AdjacencyEntry*>> scratch;
  for (const NodeAdjacencyList& list : lists) {
    scratch.clear();
    for (const AdjacencyEntry& e : list.entries) scratch.emplace_back(e.label_id, &e);
    // Stable: postings of one label keep their ascending edge id order.
    std::stable_sort(scratch.begin(), scratch.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // A group opens at each label change. Edges 10, 11, 12 with labels 7, 3, 7 sort to 11 | 10,
    // 12, giving label 3 the range [0, 1) and label 7 the range [1, 3).
    for (size_t i = 0; i < scratch.size(); ++i) {
      if (i == 0 || scratch[i].first != scratch[i - 1].first) {
        dir.groups.push_back({list.node, scratch[i].first, 0, dir.postings.size(), 0});
      }
      const AdjacencyEntry& e = *scratch[i].second;
      dir.postings.push_back({e.edge_id, e.other_id, e.valid_from, e.weight, e.valid_to});
      // Moved after every posting, so the last group needs no closing step after the loop.
      dir.groups.back().end = dir.postings.size();
    }
  }
  uint64_t offset = 0;
  for (AdjacencyGroup& g : dir.groups) {
    g.offset = offset;
    // Restarts per group, so a group's first posting is measured with its full edge id and does
    // not depend on the group before it. Edges 10 and 12 count as deltas 10 and 2. The subtraction
    // is unsigned and relies on ascending edge ids.
    uint64_t previous = 0;
    for (uint64_t i = g.begin; i < g.end; ++i) {
      const AdjacencyPosting& p = dir.postings[i];
      offset += adjacency_posting_len(p.edge - previous, p.neighbour, p.valid_from, p.valid_to);
      previous = p.edge;
    }
  }
  return dir;
}

// Label comes first, so each label's edges form one run ordered by time; the edge id settles equal
// times.
void sort_time_entries(std::vector<EdgeTimeEntry>& v) {
  tbb::parallel_sort(v.begin(), v.end(), [](const EdgeTimeEntry& a, const EdgeTimeEntry& b) {
    return std::tie(a.label, a.time, a.edge) < std::tie(b.label, b.time, b.edge);
  });
}

}  // namespace

EngineError node_key_too_long_error() {
  return EngineError::serialization(
      fmt::format("node key exceeds maximum length of {} bytes", kMaxNodeKeyBytes));
}

Result<NodeIndexInputs> collect_node_index_inputs(std::span<const NodeRecord> live_nodes,
                                                  const Memtable& memtable) {
  NodeIndexInputs in;
  size_t memberships = 0;
  for (const NodeRecord& n : live_nodes) {
    // Checked per node rather than per membership, so an overlong key fails even on a node without
    // labels.
    if (n.key.size() > kMaxNodeKeyBytes) return Err(node_key_too_long_error());
    memberships += n.labels.size();
  }
  in.keys.reserve(memberships);
  for (const NodeRecord& n : live_nodes) {
    for (LabelId label : n.labels) {
      in.keys.push_back({label, n.key, n.id, kKeyIndexEntryFixedLen + n.key.size()});
    }
  }
  if (in.keys.size() >= 2) {
    tbb::parallel_sort(in.keys.begin(), in.keys.end(),
              [](const NodeKeyMembership& a, const NodeKeyMembership& b) {
                return std::tie(a.label, a.key, a.node) < std::tie(b.label, b.key, b.node);
              });
    for (size_t i = 0; i + 1 < in.keys.size(); ++i) {
      const NodeKeyMembership& a = in.keys[i];
      const NodeKeyMembership& b = in.keys[i + 1];
      // Equal label and key pairs are adjacent after the sort, so comparing neighbours is enough.
      // The node test lets a node that lists one label twice pass, since both rows then name the
      // same node.
      if (a.label == b.label && a.key == b.key && a.node != b.node) {
        return Err(duplicate_key_error(a.label, a.key));
      }
    }
  }
  in.label_groups = memtable_node_label_groups(memtable);
  in.timestamps = memtable_node_timestamp_entries(memtable);
  return in;
}

EdgeIndexInputs collect_edge_index_inputs(std::span<const EdgeRecord> live_edges,
                                          const Memtable& memtable) {
  EdgeIndexInputs in;
  in.triples.reserve(live_edges.size());
  in.weights.reserve(live_edges.size());
  in.updated_at.reserve(live_edges.size());
  in.valid_from.reserve(live_edges.size());
  in.valid_to.reserve(live_edges.size());
  for (const EdgeRecord& e : live_edges) {
    in.triples.push_back({e.from_id, e.to_id, e.label_id, e.id});
    // An edge with a NaN weight gets no weight entry, so this list can be shorter than the other
    // four.
    if (!std::isnan(e.weight)) in.weights.push_back({e.label_id, weight_order_key(e.weight), e.id});
    in.updated_at.push_back({e.updated_at, e.label_id, e.id});
    in.valid_from.push_back({e.valid_from, e.label_id, e.id});
    in.valid_to.push_back({e.valid_to, e.label_id, e.id});
  }
  // Every key ends in the unique edge id, so an unstable sort gives the one
  // stable order.
  tbb::parallel_invoke(
      [&] {
        in.out = group_adjacency_by_label(memtable_live_adjacency(memtable, EdgeDirection::Outgoing));
      },
      [&] {
        in.in = group_adjacency_by_label(memtable_live_adjacency(memtable, EdgeDirection::Incoming));
      },
      [&] { in.label_groups = memtable_edge_label_groups(memtable); },
      [&] {
        tbb::parallel_sort(in.triples.begin(), in.triples.end(),
                           [](const EdgeTripleEntry& a, const EdgeTripleEntry& b) {
                             return std::tie(a.from, a.to, a.label, a.edge) <
                                    std::tie(b.from, b.to, b.label, b.edge);
                           });
      },
      [&] {
        tbb::parallel_sort(in.weights.begin(), in.weights.end(),
                           [](const EdgeWeightEntry& a, const EdgeWeightEntry& b) {
                             return std::tie(a.label, a.key, a.edge) < std::tie(b.label, b.key, b.edge);
                           });
      },
      [&] { sort_time_entries(in.updated_at); }, [&] { sort_time_entries(in.valid_from); },
      [&] { sort_time_entries(in.valid_to); });
  return in;
}

}  // namespace velstrand
