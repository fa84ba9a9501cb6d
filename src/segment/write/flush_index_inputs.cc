// The flush's collectors of the packed index entry lists.
#include "segment/write/flush_index_inputs.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "absl/container/flat_hash_map.h"

#include "core/msgpack.h"
#include "absl/functional/function_ref.h"
#include "memtable/memtable_flush_reads.h"
#include "segment/format/segment_layout.h"
#include "stats/planner_stats_adjacency.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

EngineError duplicate_key_error(LabelId label, std::string_view key) {
  return EngineError::invalid_operation(
      fmt::format("duplicate live node key membership for label {} and key '{}'", label,
                  is_valid_utf8(key) ? key : std::string_view("<invalid utf8>")));
}

// Each group's offset: the encoded size of every posting before it.
void assign_adjacency_offsets(AdjacencyDirection& dir) {
  uint64_t offset = 0;
  for (AdjacencyGroup& g : dir.groups) {
    g.offset = offset;
    uint64_t previous = 0;
    for (uint64_t i = g.begin; i < g.end; ++i) {
      const AdjacencyPostingEntry& p = dir.postings[i];
      offset += adjacency_posting_len(p.edge - previous, p.neighbour, p.valid_from, p.valid_to);
      previous = p.edge;
    }
  }
}

// The number of edge labels among `entries`.
size_t label_count(std::span<const AdjacencyEntry> entries, std::vector<LabelId>& scratch) {
  const LabelId first = entries.front().label_id;
  if (std::all_of(entries.begin(), entries.end(),
                  [&](const AdjacencyEntry& e) { return e.label_id == first; })) {
    return 1;
  }
  scratch.clear();
  for (const AdjacencyEntry& e : entries) scratch.push_back(e.label_id);
  std::sort(scratch.begin(), scratch.end());
  return static_cast<size_t>(std::unique(scratch.begin(), scratch.end()) - scratch.begin());
}

// Splits each node's entries (ascending by edge id) into one group per edge
// label, orders the groups by (node, label) and lays their postings out back
// to back, each group's offset the encoded size of everything before it.
// The parts are counted first, so that each then fills its own stretch of
// the direction in a task of its own.
AdjacencyDirection group_adjacency_by_label(const std::vector<LiveAdjacency>& parts) {
  const size_t n = parts.size();
  std::vector<uint64_t> group_at(n + 1, 0);
  std::vector<uint64_t> posting_at(n + 1, 0);
  par::for_each_index(size_t{0}, n, [&](size_t p) {
    std::vector<LabelId> scratch;
    uint64_t groups = 0;
    for (size_t i = 0; i < parts[p].nodes.size(); ++i) groups += label_count(parts[p].of(i), scratch);
    group_at[p + 1] = groups;
    posting_at[p + 1] = parts[p].entries.size();
  });
  for (size_t p = 0; p < n; ++p) {
    group_at[p + 1] += group_at[p];
    posting_at[p + 1] += posting_at[p];
  }
  AdjacencyDirection dir;
  dir.groups.resize(group_at[n]);
  dir.postings.resize(posting_at[n]);
  // Each part's encoded size; its groups' offsets start from 0 until the
  // sizes of the parts before it are known.
  std::vector<uint64_t> bytes_at(n + 1, 0);
  par::for_each_index(size_t{0}, n, [&](size_t p) {
    const LiveAdjacency& part = parts[p];
    uint64_t g = group_at[p];
    uint64_t at = posting_at[p];
    uint64_t offset = 0;
    auto start_group = [&](NodeId node, LabelId label) {
      dir.groups[g] = {node, label, offset, at, at};
    };
    auto put = [&](const AdjacencyEntry& e, EdgeId previous) {
      dir.postings[at++] = {e.edge_id, e.other_id, e.valid_from, e.weight, e.valid_to};
      offset += adjacency_posting_len(e.edge_id - previous, e.other_id, e.valid_from, e.valid_to);
    };
    std::vector<LabelId> labels;
    std::vector<const AdjacencyEntry*> sorted;
    for (size_t i = 0; i < part.nodes.size(); ++i) {
      const std::span<const AdjacencyEntry> entries = part.of(i);
      if (label_count(entries, labels) == 1) {
        start_group(part.nodes[i], entries.front().label_id);
        EdgeId previous = 0;
        for (const AdjacencyEntry& e : entries) {
          put(e, previous);
          previous = e.edge_id;
        }
        dir.groups[g++].end = at;
        continue;
      }
      sorted.clear();
      for (const AdjacencyEntry& e : entries) sorted.push_back(&e);
      // Stable: postings of one label keep their ascending edge id order.
      std::stable_sort(sorted.begin(), sorted.end(), [](const AdjacencyEntry* a, const AdjacencyEntry* b) {
        return a->label_id < b->label_id;
      });
      EdgeId previous = 0;
      for (size_t k = 0; k < sorted.size(); ++k) {
        if (k == 0 || sorted[k]->label_id != sorted[k - 1]->label_id) {
          if (k > 0) dir.groups[g++].end = at;
          start_group(part.nodes[i], sorted[k]->label_id);
          previous = 0;
        }
        put(*sorted[k], previous);
        previous = sorted[k]->edge_id;
      }
      dir.groups[g++].end = at;
    }
    bytes_at[p + 1] = offset;
  });
  for (size_t p = 0; p < n; ++p) bytes_at[p + 1] += bytes_at[p];
  par::for_each_index(size_t{1}, n, [&](size_t p) {
    for (uint64_t g = group_at[p]; g < group_at[p + 1]; ++g) dir.groups[g].offset += bytes_at[p];
  });
  return dir;
}

// Sorts `v` by `less`, whose first key is the label: a stable split by
// label, then each label's run sorted only where it is out of order. Every
// entry is its own whole sort key, so the result is the one a full sort
// gives. Entries pushed in ascending id order, with the rest of the key
// ascending along (times that grow with the ids, constant fields), need no
// comparison sort at all.
template <typename T, typename LabelOf, typename Less>
void sort_label_major(std::vector<T>& v, LabelOf&& label_of, Less&& less) {
  if (v.size() < 2 || std::is_sorted(v.begin(), v.end(), less)) return;
  absl::flat_hash_map<LabelId, size_t> start;
  for (const T& e : v) ++start[label_of(e)];
  std::vector<std::pair<LabelId, size_t>> runs(start.begin(), start.end());
  std::sort(runs.begin(), runs.end());
  size_t at = 0;
  for (auto& [label, n] : runs) {
    const size_t count = n;
    start[label] = at;
    n = at;
    at += count;
  }
  std::vector<T> split(v.size());
  LabelId last_label = label_of(v.front());
  size_t* last_at = &start[last_label];
  for (const T& e : v) {
    const LabelId label = label_of(e);
    if (label != last_label) {
      last_label = label;
      last_at = &start[label];
    }
    split[(*last_at)++] = e;
  }
  v = std::move(split);
  par::for_each_index(size_t{0}, runs.size(), [&](size_t r) {
    const auto first = v.begin() + static_cast<ptrdiff_t>(runs[r].second);
    const auto last = r + 1 < runs.size() ? v.begin() + static_cast<ptrdiff_t>(runs[r + 1].second)
                                          : v.end();
    if (!std::is_sorted(first, last, less)) par::sort(first, last, less);
  });
}

void sort_time_entries(std::vector<EdgeTimeEntry>& v) {
  sort_label_major(v, [](const EdgeTimeEntry& e) { return e.label; },
                   [](const EdgeTimeEntry& a, const EdgeTimeEntry& b) {
                     return std::tie(a.label, a.time, a.edge) < std::tie(b.label, b.time, b.edge);
                   });
}

// (label, id) pairs, all distinct, as label groups with ascending ids.
template <typename Id>
std::vector<LabelMembers> label_groups_of(std::vector<std::pair<LabelId, Id>> pairs) {
  sort_label_major(pairs, [](const auto& p) { return p.first; },
                   [](const auto& a, const auto& b) { return a < b; });
  std::vector<LabelMembers> groups;
  for (const auto& [label, id] : pairs) {
    if (groups.empty() || groups.back().label != label) groups.push_back({label, {}});
    groups.back().ids.push_back(id);
  }
  return groups;
}

}  // namespace

Result<void> sort_key_memberships(std::vector<NodeKeyMembership>& keys) {
  if (keys.size() < 2) return {};
  par::sort(keys.begin(), keys.end(),
                     [](const NodeKeyMembership& a, const NodeKeyMembership& b) {
                       return std::tie(a.label, a.key, a.node) < std::tie(b.label, b.key, b.node);
                     });
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    const NodeKeyMembership& a = keys[i];
    const NodeKeyMembership& b = keys[i + 1];
    if (a.label == b.label && a.key == b.key && a.node != b.node) {
      return Err(duplicate_key_error(a.label, a.key));
    }
  }
  return {};
}

EngineError node_key_too_long_error() {
  return EngineError::serialization(
      fmt::format("node key exceeds maximum length of {} bytes", kMaxNodeKeyBytes));
}

Result<NodeIndexInputs> collect_node_index_inputs(std::span<const NodeRecord> live_nodes,
                                                  const Memtable& memtable) {
  NodeIndexInputs in;
  size_t memberships = 0;
  for (const NodeRecord& n : live_nodes) {
    if (n.key.size() > kMaxNodeKeyBytes) return Err(node_key_too_long_error());
    memberships += n.labels.size();
  }
  in.keys.reserve(memberships);
  for (const NodeRecord& n : live_nodes) {
    for (LabelId label : n.labels) {
      in.keys.push_back({label, n.key, n.id, kKeyIndexEntryFixedLen + n.key.size()});
    }
  }
  VS_TRY(sort_key_memberships(in.keys));
  in.label_groups = memtable_node_label_groups(memtable);
  in.timestamps = memtable_node_timestamp_entries(memtable);
  return in;
}

namespace {

// Triples and the four field-entry lists of the live edges, unsorted.
template <typename EdgeAt>
void push_edge_entries(EdgeIndexInputs& in, uint64_t n, EdgeAt&& edge_at) {
  in.triples.reserve(n);
  in.weights.reserve(n);
  in.updated_at.reserve(n);
  in.valid_from.reserve(n);
  in.valid_to.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const auto [id, from, to, label, updated_at, weight, valid_from, valid_to] = edge_at(i);
    in.triples.push_back({from, to, label, id});
    if (!std::isnan(weight)) in.weights.push_back({label, weight_order_key(weight), id});
    in.updated_at.push_back({updated_at, label, id});
    in.valid_from.push_back({valid_from, label, id});
    in.valid_to.push_back({valid_to, label, id});
  }
}

struct EdgeFields {
  EdgeId id;
  NodeId from;
  NodeId to;
  LabelId label;
  int64_t updated_at;
  float weight;
  int64_t valid_from;
  int64_t valid_to;
};

// Every key ends in the unique edge id, so an unstable sort gives the one
// stable order.
template <typename Adjacency, typename LabelGroups>
void finish_edge_entries(EdgeIndexInputs& in, Adjacency&& adjacency, LabelGroups&& label_groups) {
  par::invoke(
      [&] { in.out = adjacency(EdgeDirection::Outgoing); },
      [&] { in.in = adjacency(EdgeDirection::Incoming); },
      [&] { in.label_groups = label_groups(); },
      [&] {
        par::sort(in.triples.begin(), in.triples.end(),
                           [](const EdgeTripleEntry& a, const EdgeTripleEntry& b) {
                             return std::tie(a.from, a.to, a.label, a.edge) <
                                    std::tie(b.from, b.to, b.label, b.edge);
                           });
      },
      [&] {
        sort_label_major(in.weights, [](const EdgeWeightEntry& e) { return e.label; },
                         [](const EdgeWeightEntry& a, const EdgeWeightEntry& b) {
                           return std::tie(a.label, a.key, a.edge) < std::tie(b.label, b.key, b.edge);
                         });
      },
      [&] { sort_time_entries(in.updated_at); }, [&] { sort_time_entries(in.valid_from); },
      [&] { sort_time_entries(in.valid_to); });
}

template <typename Edge>
EdgeIndexInputs collect_live_edge_index_inputs(std::span<const Edge> live_edges,
                                               const Memtable& memtable) {
  EdgeIndexInputs in;
  push_edge_entries(in, live_edges.size(), [&](uint64_t i) {
    const Edge& e = live_edges[i];
    return EdgeFields{e.id,         e.from_id,    e.to_id,     e.label_id, e.updated_at,
                      e.weight,     e.valid_from, e.valid_to};
  });
  finish_edge_entries(
      in,
      [&](EdgeDirection d) { return group_adjacency_by_label(memtable_live_adjacency(memtable, d)); },
      [&] { return memtable_edge_label_groups(memtable); });
  return in;
}

}  // namespace

EdgeIndexInputs collect_edge_index_inputs(std::span<const EdgeRecord> live_edges,
                                          const Memtable& memtable) {
  return collect_live_edge_index_inputs(live_edges, memtable);
}

EdgeIndexInputs collect_edge_index_inputs(std::span<const StoredEdge> live_edges,
                                          const Memtable& memtable) {
  return collect_live_edge_index_inputs(live_edges, memtable);
}

std::vector<AdjacencyPlannerStats> adjacency_planner_stats(const EdgeIndexInputs& inputs) {
  auto of = [](PlannerStatsDirection direction, const AdjacencyDirection& dir) {
    return stats_detail::direction_stats_of_groups(direction, dir.groups.size(), [&](size_t g) {
      const AdjacencyGroup& group = dir.groups[g];
      return stats_detail::FanOutGroup{group.node, group.label, group.end - group.begin};
    });
  };
  std::vector<AdjacencyPlannerStats> out;
  std::vector<AdjacencyPlannerStats> in;
  par::invoke([&] { out = of(PlannerStatsDirection::Outgoing, inputs.out); },
              [&] { in = of(PlannerStatsDirection::Incoming, inputs.in); });
  out.insert(out.end(), std::make_move_iterator(in.begin()), std::make_move_iterator(in.end()));
  return out;
}

EdgeIndexInputs collect_edge_index_inputs_from_rows(
    uint64_t n, absl::FunctionRef<const EdgeMetadataRow&(uint64_t)> row_at) {
  EdgeIndexInputs in;
  push_edge_entries(in, n, [&](uint64_t i) {
    const EdgeMetadataRow& e = row_at(i);
    return EdgeFields{e.edge_id, e.from,   e.to,         e.label_id,
                      e.updated_at, e.weight, e.valid_from, e.valid_to};
  });
  // One sort of the row numbers by (node, label, edge id) gives both the
  // groups and their postings in order. When the rows ascend by edge id (as
  // both merges hand them on) the row number stands in for the edge id, and
  // node, label and row pack into one 128-bit key: half the bytes to move and
  // one comparison each.
  bool rows_ascend = n < (uint64_t{1} << 32);
  for (uint64_t i = 1; i < n && rows_ascend; ++i) {
    rows_ascend = row_at(i - 1).edge_id < row_at(i).edge_id;
  }
  auto adjacency = [&](EdgeDirection d) {
    const bool out = d == EdgeDirection::Outgoing;
    std::vector<uint64_t> order(n);
    if (rows_ascend) {
      using Packed = unsigned __int128;
      std::vector<Packed> keys(n);
      for (uint64_t i = 0; i < n; ++i) {
        const EdgeMetadataRow& e = row_at(i);
        keys[i] = (Packed{out ? e.from : e.to} << 64) | (Packed{e.label_id} << 32) | Packed{i};
      }
      par::sort(keys.begin(), keys.end());
      for (uint64_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(keys[i]);
    } else {
      struct Key {
        NodeId node;
        LabelId label;
        EdgeId edge;
        uint64_t row;
      };
      std::vector<Key> keys(n);
      for (uint64_t i = 0; i < n; ++i) {
        const EdgeMetadataRow& e = row_at(i);
        keys[i] = {out ? e.from : e.to, e.label_id, e.edge_id, i};
      }
      par::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return std::tie(a.node, a.label, a.edge) < std::tie(b.node, b.label, b.edge);
      });
      for (uint64_t i = 0; i < n; ++i) order[i] = keys[i].row;
    }
    AdjacencyDirection dir;
    dir.postings.reserve(n);
    for (const uint64_t row : order) {
      const EdgeMetadataRow& e = row_at(row);
      const NodeId node = out ? e.from : e.to;
      if (dir.groups.empty() || dir.groups.back().node != node ||
          dir.groups.back().label != e.label_id) {
        dir.groups.push_back({node, e.label_id, 0, dir.postings.size(), 0});
      }
      dir.postings.push_back({e.edge_id, out ? e.to : e.from, e.valid_from, e.weight, e.valid_to});
      dir.groups.back().end = dir.postings.size();
    }
    assign_adjacency_offsets(dir);
    return dir;
  };
  auto label_groups = [&] {
    std::vector<std::pair<LabelId, EdgeId>> pairs(n);
    for (uint64_t i = 0; i < n; ++i) pairs[i] = {row_at(i).label_id, row_at(i).edge_id};
    return label_groups_of(std::move(pairs));
  };
  finish_edge_entries(in, adjacency, label_groups);
  return in;
}

Result<NodeIndexInputs> collect_node_index_inputs_from_rows(
    std::vector<NodeKeyMembership> keys, uint64_t n,
    absl::FunctionRef<const NodeMetadataRow&(uint64_t)> row_at) {
  NodeIndexInputs in;
  in.keys = std::move(keys);
  VS_TRY(sort_key_memberships(in.keys));
  // Label groups: (label, id) pairs are unique, so one sort orders both.
  std::vector<std::pair<LabelId, NodeId>> pairs;
  for (uint64_t i = 0; i < n; ++i) {
    const NodeMetadataRow& r = row_at(i);
    for (LabelId label : r.labels) {
      pairs.emplace_back(label, r.node_id);
      in.timestamps.push_back({label, r.updated_at, r.node_id});
    }
  }
  in.label_groups = label_groups_of(std::move(pairs));
  sort_label_major(in.timestamps, [](const NodeTimestampEntry& e) { return e.label; },
                   [](const NodeTimestampEntry& a, const NodeTimestampEntry& b) {
                     return std::tie(a.label, a.updated_at, a.id) <
                            std::tie(b.label, b.updated_at, b.id);
                   });
  return in;
}

}  // namespace velstrand
