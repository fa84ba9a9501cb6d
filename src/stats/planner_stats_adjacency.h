// The adjacency section of a segment's statistics: fan-out counts of both
// directions, over all edge labels and per label, and their summaries.
// Used by the statistics builds only.
//
// The counts live in one dense table indexed by node id when the edges'
// end nodes span an id range not much larger than the edge count (a flush
// or compaction of ids handed out in order): each edge then bumps adjacent
// slots of a table it walks nearly in order, instead of probing hash tables
// that outgrow the caches. Wider ranges, and more edge labels than the dense
// table holds, fall back to hash tables. Either way the summaries come out
// the same.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "core/records.h"
#include "stats/planner_stats_record.h"
#include "util/parallel.h"

namespace velstrand::stats_detail {

// One edge as the adjacency counts see it.
struct EdgeEnds {
  NodeId from = 0;
  NodeId to = 0;
  LabelId label = 0;
};

// Bounds of the edges' end nodes and their distinct labels, ascending (at
// most kDenseLabels; `many_labels` past that).
struct EdgeBounds {
  static constexpr size_t kDenseLabels = 16;
  uint64_t edges = 0;
  NodeId min_from = UINT64_MAX;
  NodeId max_from = 0;
  NodeId min_to = UINT64_MAX;
  NodeId max_to = 0;
  std::vector<LabelId> labels;
  bool many_labels = false;

  void add_label(LabelId label);
  void merge(const EdgeBounds& other);
};

// Fan-outs of one direction.
class DirectionCounts {
 public:
  DirectionCounts(PlannerStatsDirection direction, NodeId min_node, NodeId max_node, const EdgeBounds& bounds);

  void observe(NodeId node, LabelId label) {
    if (!dense_.empty()) {
      uint32_t* row = dense_.data() + (node - base_) * stride_;
      bump(row[0]);
      if (stride_ > 1) {
        bump(row[1 + slot(label)]);
        return;
      }
    } else {
      bump(all_[node]);
    }
    if (label != last_label_ || last_ == nullptr) {
      last_label_ = label;
      last_ = &by_label_[label];
    }
    bump((*last_)[node]);
  }

  // The entries of this direction: all labels first, then by label id.
  std::vector<AdjacencyPlannerStats> finish() const;

 private:
  using FanOut = absl::flat_hash_map<NodeId, uint32_t>;

  static void bump(uint32_t& c) {
    if (c != UINT32_MAX) ++c;
  }
  size_t slot(LabelId label) {
    if (label != last_label_) {
      last_label_ = label;
      last_slot_ = static_cast<size_t>(std::lower_bound(labels_.begin(), labels_.end(), label) - labels_.begin());
    }
    return last_slot_;
  }

  PlannerStatsDirection direction_;
  // Dense: row (node - base_) of `stride_` counts: all labels, then one per
  // entry of `labels_` when stride_ > 1 (else the labels are hashed).
  std::vector<uint32_t> dense_;
  NodeId base_ = 0;
  size_t stride_ = 1;
  std::vector<LabelId> labels_;
  size_t last_slot_ = 0;
  // Hashed.
  FanOut all_;
  std::map<LabelId, FanOut> by_label_;
  LabelId last_label_ = 0;
  FanOut* last_ = nullptr;
};

// One node's edges of one label in one direction.
struct FanOutGroup {
  NodeId node = 0;
  LabelId label = 0;
  uint64_t count = 0;
};

// The entries of one direction (all labels first, then by label id) from
// its fan-outs already grouped: group_at(i) for i in [0, count), ascending
// by (node, label), each count above zero. The same entries adjacency_stats_of
// gives for the edges those groups count.
std::vector<AdjacencyPlannerStats> direction_stats_of_groups(
    PlannerStatsDirection direction, size_t count, absl::FunctionRef<FanOutGroup(size_t)> group_at);

// Both directions of a list of edges (anything with size() and operator[]);
// `ends(edge)` gives an EdgeEnds.
template <typename Edges, typename Ends>
std::vector<AdjacencyPlannerStats> adjacency_stats_of(const Edges& edges, Ends&& ends) {
  const size_t n = edges.size();
  if (n == 0) return {};
  // The bounds, over pieces of the edges in parallel.
  const size_t pieces = std::clamp<size_t>(n / 65536, 1, 64);
  std::vector<EdgeBounds> parts(pieces);
  par::for_each_index(size_t{0}, pieces, [&](size_t p) {
    EdgeBounds& b = parts[p];
    const size_t first = n * p / pieces;
    const size_t last = n * (p + 1) / pieces;
    b.edges = last - first;
    std::optional<LabelId> previous;
    for (size_t i = first; i < last; ++i) {
      const EdgeEnds e = ends(edges[i]);
      b.min_from = std::min(b.min_from, e.from);
      b.max_from = std::max(b.max_from, e.from);
      b.min_to = std::min(b.min_to, e.to);
      b.max_to = std::max(b.max_to, e.to);
      if (previous != e.label) {
        previous = e.label;
        b.add_label(e.label);
      }
    }
  });
  EdgeBounds bounds;
  for (const EdgeBounds& b : parts) bounds.merge(b);

  DirectionCounts out(PlannerStatsDirection::Outgoing, bounds.min_from, bounds.max_from, bounds);
  DirectionCounts in(PlannerStatsDirection::Incoming, bounds.min_to, bounds.max_to, bounds);
  std::vector<AdjacencyPlannerStats> out_stats, in_stats;
  par::invoke(
      [&] {
        for (size_t i = 0; i < n; ++i) {
          const EdgeEnds e = ends(edges[i]);
          out.observe(e.from, e.label);
        }
        out_stats = out.finish();
      },
      [&] {
        for (size_t i = 0; i < n; ++i) {
          const EdgeEnds e = ends(edges[i]);
          in.observe(e.to, e.label);
        }
        in_stats = in.finish();
      });
  out_stats.insert(out_stats.end(), std::make_move_iterator(in_stats.begin()),
                   std::make_move_iterator(in_stats.end()));
  return out_stats;
}

}  // namespace velstrand::stats_detail
