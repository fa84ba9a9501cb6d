// The adjacency section of a segment's statistics: fan-out counts of both
// directions, over all edge labels and per label, and their summaries.
#include "stats/planner_stats_adjacency.h"

#include "util/saturating.h"

namespace velstrand::stats_detail {
namespace {

using u128 = unsigned __int128;

uint64_t ceil_div(u128 a, u128 b) { return static_cast<uint64_t>((a + b - 1) / b); }

// The dense table may hold this many slots per edge (plus a little), so it
// never takes more memory than the hash tables it stands in for.
constexpr u128 kDenseSlotsPerEdge = 4;
constexpr u128 kDenseSlack = 4096;

// The fan-outs of one entry by value: a count per value below kSmall, the
// rarer larger ones kept apart and sorted, so that any rank is found
// without sorting the fan-outs themselves.
class FanOutRanks {
 public:
  static constexpr uint32_t kSmall = 1u << 16;

  void add(uint32_t c) {
    if (c < kSmall) {
      if (small_.size() <= c) small_.resize(c + 1, 0);
      ++small_[c];
      ++small_total_;
    } else {
      large_.push_back(c);
    }
  }
  void seal() { std::sort(large_.begin(), large_.end()); }

  // The value at 0-based rank r of the ascending fan-outs.
  uint32_t at(uint64_t r) const {
    if (r >= small_total_) return large_[r - small_total_];
    uint64_t seen = 0;
    for (uint32_t v = 0; v < small_.size(); ++v) {
      seen += small_[v];
      if (seen > r) return v;
    }
    return 0;  // not reached: r < small_total_
  }
  // How many fan-outs are at most v.
  uint64_t at_most(uint32_t v) const {
    if (v >= kSmall) {
      return small_total_ + static_cast<uint64_t>(std::upper_bound(large_.begin(), large_.end(), v) - large_.begin());
    }
    uint64_t seen = 0;
    for (uint32_t x = 0; x <= v && x < small_.size(); ++x) seen += small_[x];
    return seen;
  }

 private:
  std::vector<uint64_t> small_;
  uint64_t small_total_ = 0;
  std::vector<uint32_t> large_;
};

// `each(fn)` calls fn(node, fan-out) for every node with a fan-out, by
// ascending node id when `ascending`.
template <typename Each>
AdjacencyPlannerStats summarize(PlannerStatsDirection dir, std::optional<LabelId> label, Each&& each,
                                bool ascending) {
  AdjacencyPlannerStats a;
  a.direction = dir;
  a.edge_label_id = label;
  FanOutRanks ranks;
  uint64_t n = 0;
  each([&](NodeId, uint32_t c) {
    ++n;
    a.total_edges = saturating_add(a.total_edges, c);
    ranks.add(c);
  });
  a.source_node_count = n;
  if (n == 0) return a;
  ranks.seal();
  auto pct = [&](uint64_t p) { return std::min(n - 1, std::max<uint64_t>(ceil_div(u128{n} * p, 100), 1) - 1); };
  a.min_fanout = ranks.at(0);
  a.max_fanout = ranks.at(n - 1);
  a.p50_fanout = ranks.at(pct(50));
  a.p90_fanout = ranks.at(pct(90));
  a.p99_fanout = ranks.at(pct(99));

  // The hubs: every node above the 32nd largest fan-out, and of the nodes
  // at it the smallest ids that fill the 32.
  const uint64_t keep = std::min<uint64_t>(n, 32);
  const uint32_t floor = ranks.at(n - keep);
  uint64_t at_floor = keep - (n - ranks.at_most(floor));
  std::vector<NodeFanoutFrequency> hubs;
  each([&](NodeId id, uint32_t c) {
    if (c > floor) {
      hubs.push_back({id, c});
    } else if (c == floor && (!ascending || at_floor > 0)) {
      hubs.push_back({id, c});
      if (at_floor > 0) --at_floor;
    }
  });
  std::sort(hubs.begin(), hubs.end(), [](const NodeFanoutFrequency& x, const NodeFanoutFrequency& y) {
    return x.count != y.count ? x.count > y.count : x.node_id < y.node_id;
  });
  if (hubs.size() > keep) hubs.resize(keep);
  a.top_hubs = std::move(hubs);
  return a;
}

uint32_t saturated(uint64_t c) { return c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c); }

}  // namespace

std::vector<AdjacencyPlannerStats> direction_stats_of_groups(
    PlannerStatsDirection direction, size_t count, absl::FunctionRef<FanOutGroup(size_t)> group_at) {
  if (count == 0) return {};
  // The groups of each label, ascending by node; one label needs no list.
  absl::flat_hash_map<LabelId, std::vector<size_t>> by_label;
  const LabelId first_label = group_at(0).label;
  bool one_label = true;
  for (size_t g = 0; g < count && one_label; ++g) one_label = group_at(g).label == first_label;
  if (!one_label) {
    for (size_t g = 0; g < count; ++g) by_label[group_at(g).label].push_back(g);
  }
  std::vector<LabelId> labels;
  if (one_label) {
    labels.push_back(first_label);
  } else {
    for (const auto& [label, groups] : by_label) labels.push_back(label);
    std::sort(labels.begin(), labels.end());
  }
  std::vector<AdjacencyPlannerStats> out(1 + labels.size());
  par::for_each_index(size_t{0}, out.size(), [&](size_t i) {
    if (i == 0) {
      // A node's groups follow each other: their counts summed.
      out[0] = summarize(
          direction, std::nullopt,
          [&](auto&& fn) {
            size_t g = 0;
            while (g < count) {
              const FanOutGroup first = group_at(g);
              uint64_t c = first.count;
              for (++g; g < count; ++g) {
                const FanOutGroup next = group_at(g);
                if (next.node != first.node) break;
                c = saturating_add(c, next.count);
              }
              fn(first.node, saturated(c));
            }
          },
          true);
      return;
    }
    const LabelId label = labels[i - 1];
    if (one_label) {
      out[i] = summarize(
          direction, label,
          [&](auto&& fn) {
            for (size_t g = 0; g < count; ++g) {
              const FanOutGroup group = group_at(g);
              fn(group.node, saturated(group.count));
            }
          },
          true);
      return;
    }
    const std::vector<size_t>& groups = by_label.at(label);
    out[i] = summarize(
        direction, label,
        [&](auto&& fn) {
          for (size_t g : groups) {
            const FanOutGroup group = group_at(g);
            fn(group.node, saturated(group.count));
          }
        },
        true);
  });
  return out;
}

void EdgeBounds::add_label(LabelId label) {
  if (many_labels) return;
  auto it = std::lower_bound(labels.begin(), labels.end(), label);
  if (it != labels.end() && *it == label) return;
  if (labels.size() == kDenseLabels) {
    many_labels = true;
    labels.clear();
    return;
  }
  labels.insert(it, label);
}

void EdgeBounds::merge(const EdgeBounds& o) {
  if (o.edges == 0) return;
  edges += o.edges;
  min_from = std::min(min_from, o.min_from);
  max_from = std::max(max_from, o.max_from);
  min_to = std::min(min_to, o.min_to);
  max_to = std::max(max_to, o.max_to);
  if (o.many_labels) {
    many_labels = true;
    labels.clear();
  }
  for (LabelId l : o.labels) add_label(l);
}

DirectionCounts::DirectionCounts(PlannerStatsDirection direction, NodeId min_node, NodeId max_node,
                                 const EdgeBounds& bounds)
    : direction_(direction) {
  if (bounds.edges == 0 || min_node > max_node) return;
  const u128 span = u128{max_node - min_node} + 1;
  const u128 budget = kDenseSlotsPerEdge * bounds.edges + kDenseSlack;
  if (span > budget) {
    all_.reserve(std::min<uint64_t>(bounds.edges, static_cast<uint64_t>(span)));
    return;
  }
  base_ = min_node;
  if (!bounds.many_labels && span * (1 + bounds.labels.size()) <= budget) {
    labels_ = bounds.labels;
    stride_ = 1 + labels_.size();
  }
  dense_.assign(static_cast<size_t>(span) * stride_, 0);
}

std::vector<AdjacencyPlannerStats> DirectionCounts::finish() const {
  // Entry 0 is over all labels; entry 1 + i is label i of the labels kept
  // (dense rows) or of by_label_.
  const bool dense_labels = stride_ > 1;
  std::vector<std::optional<LabelId>> labels = {std::nullopt};
  std::vector<const FanOut*> hashed = {dense_.empty() ? &all_ : nullptr};
  if (dense_labels) {
    for (LabelId l : labels_) {
      labels.push_back(l);
      hashed.push_back(nullptr);
    }
  } else {
    for (const auto& [l, m] : by_label_) {
      labels.push_back(l);
      hashed.push_back(&m);
    }
  }
  std::vector<AdjacencyPlannerStats> out(labels.size());
  par::for_each_index(size_t{0}, labels.size(), [&](size_t i) {
    if (hashed[i] != nullptr) {
      const FanOut& m = *hashed[i];
      out[i] = summarize(
          direction_, labels[i], [&](auto&& fn) { for (const auto& [id, c] : m) fn(id, c); }, false);
      return;
    }
    const size_t column = i;  // all labels are column 0, dense label i - 1 is column i
    const size_t rows = dense_.size() / stride_;
    out[i] = summarize(
        direction_, labels[i],
        [&](auto&& fn) {
          const uint32_t* p = dense_.data() + column;
          for (size_t r = 0; r < rows; ++r, p += stride_) {
            if (*p != 0) fn(base_ + r, *p);
          }
        },
        true);
  });
  // No edges in this direction: no entry at all.
  std::erase_if(out, [](const AdjacencyPlannerStats& a) { return a.source_node_count == 0; });
  return out;
}

}  // namespace velstrand::stats_detail
