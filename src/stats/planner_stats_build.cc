// The segment statistics builds. Accumulators are filled record by record
// and finished into their sections; ordered containers (or a final sort)
// make every list independent of the order in which records arrive.
#include "stats/planner_stats_build.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/prop_codec.h"
#include "core/value_keys.h"
#include "util/hash.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

using u128 = unsigned __int128;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t ceil_div(u128 a, u128 b) { return static_cast<uint64_t>((a + b - 1) / b); }

// --- node labels and timestamps ---

struct LabelAccumulator {
  uint64_t node_count = 0;
  NodeId min_id = UINT64_MAX;
  NodeId max_id = 0;
  int64_t min_at = INT64_MAX;
  int64_t max_at = INT64_MIN;
  std::vector<int64_t> updated_at;
};

using LabelAccumulators = std::map<LabelId, LabelAccumulator>;

void observe_node_label(LabelAccumulators& acc, NodeId id, LabelId label, int64_t updated_at) {
  LabelAccumulator& a = acc[label];
  ++a.node_count;
  a.min_id = std::min(a.min_id, id);
  a.max_id = std::max(a.max_id, id);
  a.min_at = std::min(a.min_at, updated_at);
  a.max_at = std::max(a.max_at, updated_at);
  a.updated_at.push_back(updated_at);
}

template <typename T, typename Make>
auto equi_depth(std::span<const T> sorted, Make&& make) {
  using Bucket = decltype(make(sorted[0], uint64_t{0}));
  std::vector<Bucket> out;
  const uint64_t n = sorted.size();
  if (n == 0) return out;
  const uint64_t k = std::min<uint64_t>(n, 64);
  out.reserve(k);
  uint64_t prev = 0;
  for (uint64_t i = 1; i <= k; ++i) {
    const uint64_t b = ceil_div(u128{i} * n, k);
    out.push_back(make(sorted[b - 1], b - prev));
    prev = b;
  }
  return out;
}

std::vector<TimestampPlannerStats> finish_timestamp_stats(LabelAccumulators& acc) {
  std::vector<TimestampPlannerStats> out;
  for (auto& [label, a] : acc) {
    if (a.updated_at.empty()) continue;
    std::sort(a.updated_at.begin(), a.updated_at.end());
    TimestampPlannerStats t;
    t.label_id = label;
    t.count = a.updated_at.size();
    t.min_ms = a.updated_at.front();
    t.max_ms = a.updated_at.back();
    t.buckets = equi_depth(std::span<const int64_t>(a.updated_at),
                           [](int64_t v, uint64_t c) { return TimestampBucket{v, c}; });
    out.push_back(std::move(t));
    a.updated_at = {};
  }
  return out;
}

std::vector<NodeLabelPlannerStats> finish_node_label_stats(const LabelAccumulators& acc) {
  std::vector<NodeLabelPlannerStats> out;
  out.reserve(acc.size());
  for (const auto& [label, a] : acc) {
    out.push_back({label, a.node_count, a.min_id, a.max_id, a.min_at, a.max_at});
  }
  return out;
}

// --- adjacency ---

// Fan-outs of one direction: over all edge labels and per label. Each
// direction is accumulated on its own, so the two run in parallel.
class AdjacencyAccumulator {
 public:
  AdjacencyAccumulator(PlannerStatsDirection direction, size_t expected_nodes) : direction_(direction) {
    all_.reserve(expected_nodes);
  }

  void observe(NodeId node, LabelId label) {
    bump(all_, node);
    if (label != last_label_ || last_ == nullptr) {
      last_label_ = label;
      last_ = &by_label_[label];
    }
    bump(*last_, node);
  }

  // The entries of this direction: all labels first, then by label id.
  std::vector<AdjacencyPlannerStats> finish() const {
    std::vector<const FanOut*> maps;
    std::vector<std::optional<LabelId>> labels;
    if (!all_.empty()) {
      maps.push_back(&all_);
      labels.push_back(std::nullopt);
    }
    for (const auto& [label, m] : by_label_) {
      maps.push_back(&m);
      labels.push_back(label);
    }
    std::vector<AdjacencyPlannerStats> out(maps.size());
    par::for_each_index(size_t{0}, maps.size(), [&](size_t i) { out[i] = summarize(direction_, labels[i], *maps[i]); });
    return out;
  }

 private:
  using FanOut = absl::flat_hash_map<NodeId, uint32_t>;

  static void bump(FanOut& m, NodeId id) {
    uint32_t& c = m[id];
    if (c != UINT32_MAX) ++c;
  }

  static AdjacencyPlannerStats summarize(PlannerStatsDirection dir, std::optional<LabelId> label,
                                         const FanOut& m) {
    AdjacencyPlannerStats a;
    a.direction = dir;
    a.edge_label_id = label;
    const uint64_t n = m.size();
    a.source_node_count = n;
    std::vector<uint32_t> fan;
    fan.reserve(n);
    // Only nodes that can still enter the 32 hubs are kept for the ranking.
    std::vector<NodeFanoutFrequency> hubs;
    for (const auto& [id, c] : m) {
      fan.push_back(c);
      a.total_edges = sat_add(a.total_edges, c);
    }
    auto order = [](const NodeFanoutFrequency& x, const NodeFanoutFrequency& y) {
      return x.count != y.count ? x.count > y.count : x.node_id < y.node_id;
    };
    const size_t keep = std::min<size_t>(n, 32);
    auto pct = [&](uint64_t p) {
      return std::max<uint64_t>(ceil_div(u128{n} * p, 100), 1) - 1;
    };
    // Order statistics without a full sort.
    std::vector<uint64_t> ranks = {0, std::min(n - 1, pct(50)), std::min(n - 1, pct(90)), std::min(n - 1, pct(99)), n - 1};
    std::vector<uint32_t> values(ranks.size());
    for (size_t i = 0; i < ranks.size(); ++i) {
      std::nth_element(fan.begin(), fan.begin() + static_cast<std::ptrdiff_t>(ranks[i]), fan.end());
      values[i] = fan[ranks[i]];
    }
    a.min_fanout = values[0];
    a.p50_fanout = values[1];
    a.p90_fanout = values[2];
    a.p99_fanout = values[3];
    a.max_fanout = values[4];
    // The 32nd largest fan-out bounds the hubs.
    const uint32_t floor = keep == 0 ? 0 : [&] {
      std::nth_element(fan.begin(), fan.begin() + static_cast<std::ptrdiff_t>(n - keep), fan.end());
      return fan[n - keep];
    }();
    for (const auto& [id, c] : m) {
      if (c >= floor) hubs.push_back({id, c});
    }
    std::partial_sort(hubs.begin(), hubs.begin() + static_cast<std::ptrdiff_t>(std::min(keep, hubs.size())),
                      hubs.end(), order);
    hubs.resize(std::min(keep, hubs.size()));
    a.top_hubs = std::move(hubs);
    return a;
  }

  PlannerStatsDirection direction_;
  FanOut all_;
  std::map<LabelId, FanOut> by_label_;
  LabelId last_label_ = 0;
  FanOut* last_ = nullptr;
};

// Both directions of a list of edges, in parallel.
template <typename Edges, typename From, typename To, typename Label>
std::vector<AdjacencyPlannerStats> adjacency_stats_of(const Edges& edges, size_t nodes, From&& from, To&& to,
                                                      Label&& label) {
  AdjacencyAccumulator out(PlannerStatsDirection::Outgoing, nodes), in(PlannerStatsDirection::Incoming, nodes);
  std::vector<AdjacencyPlannerStats> out_stats, in_stats;
  par::invoke(
      [&] {
        for (const auto& e : edges) out.observe(from(e), label(e));
        out_stats = out.finish();
      },
      [&] {
        for (const auto& e : edges) in.observe(to(e), label(e));
        in_stats = in.finish();
      });
  out_stats.insert(out_stats.end(), std::make_move_iterator(in_stats.begin()), std::make_move_iterator(in_stats.end()));
  return out_stats;
}

std::vector<NodeId> node_id_sample(std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  const uint64_t n = ids.size();
  if (n <= 1024) return ids;
  std::vector<NodeId> out(1024);
  for (uint64_t i = 0; i < 1024; ++i) out[i] = ids[static_cast<uint64_t>(u128{i} * (n - 1) / 1023)];
  return out;
}

// --- properties ---

using PropertyKey = std::pair<LabelId, std::string>;
using DeclaredProperties = std::map<PropertyKey, PropertyStatsTrackedReason, std::less<>>;

DeclaredProperties collect_declared_property_targets(std::span<const SecondaryIndexManifestEntry> decls) {
  using R = PropertyStatsTrackedReason;
  DeclaredProperties out;
  for (const auto& d : decls) {
    if (d.target.tag != SecondaryIndexTargetTag::NodeProperty) continue;
    const R mine = d.kind == SecondaryIndexKind::Equality ? R::DeclaredEquality : R::DeclaredRange;
    auto [it, fresh] = out.emplace(PropertyKey{d.target.label_id, d.target.prop_key}, mine);
    if (!fresh && ((it->second == R::DeclaredEquality && mine == R::DeclaredRange) ||
                   (it->second == R::DeclaredRange && mine == R::DeclaredEquality))) {
      it->second = R::DeclaredEqualityAndRange;
    }
  }
  return out;
}

// Space-Saving sketch of one label's frequent property keys.
struct KeySketch {
  absl::flat_hash_map<std::string, uint64_t> counts;

  void observe(std::string_view key) {
    if (auto it = counts.find(absl::string_view(key.data(), key.size())); it != counts.end()) {
      it->second = sat_add(it->second, 1);
      return;
    }
    if (counts.size() < 1024) {
      counts.emplace(std::string(key), 1);
      return;
    }
    auto victim = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      // The smallest count; among equal counts the key that sorts last.
      if (it->second < victim->second || (it->second == victim->second && it->first > victim->first)) victim = it;
    }
    const uint64_t c = sat_add(victim->second, 1);
    counts.erase(victim);
    counts.emplace(std::string(key), c);
  }
};

struct PropertyAccumulator {
  PropertyStatsTrackedReason reason = PropertyStatsTrackedReason::GeneralTopProperty;
  uint64_t present = 0;
  uint64_t nulls = 0;
  std::array<uint64_t, 9> kinds{};
  absl::flat_hash_map<uint64_t, uint64_t> hashes;
  bool distinct_overflowed = false;
  std::vector<RangeKey> numeric;
};

class PropertyStats {
 public:
  explicit PropertyStats(std::span<const SecondaryIndexManifestEntry> decls)
      : declared_(collect_declared_property_targets(decls)) {
    for (const auto& [k, reason] : declared_) declared_by_label_[k.first].insert(k.second);
  }

  void observe_keys(LabelId label, const PropMap& props) {
    KeySketch* sketch = nullptr;
    auto declared = declared_by_label_.find(label);
    for (const auto& [key, value] : props) {
      if (declared != declared_by_label_.end() && declared->second.contains(key)) continue;
      if (!sketch) sketch = &sketches_[label];
      sketch->observe(key);
    }
  }

  void select(const LabelAccumulators& labels) {
    for (const auto& [k, reason] : declared_) {
      if (labels.contains(k.first)) tracked_[k].reason = reason;
    }
    for (auto& [label, sketch] : sketches_) {
      for (auto& [key, count] : sketch.counts) {
        tracked_.try_emplace(PropertyKey{label, key});
      }
    }
    sketches_.clear();
    by_label_.clear();
    for (auto& [k, acc] : tracked_) by_label_[k.first].emplace(k.second, &acc);
  }

  void collect(LabelId label, const PropMap& props) {
    auto lit = by_label_.find(label);
    if (lit == by_label_.end()) return;
    const auto& keys = lit->second;
    for (const auto& [key, value] : props) {
      auto it = keys.find(key);
      if (it == keys.end()) continue;
      PropertyAccumulator& a = *it->second;
      ++a.present;
      const size_t kind = value.v.index();
      ++a.kinds[kind];
      if (kind == 0) ++a.nulls;
      const uint64_t h = value_hash(value);
      if (auto hit = a.hashes.find(h); hit != a.hashes.end()) {
        ++hit->second;
      } else if (a.hashes.size() < 4096) {
        a.hashes.emplace(h, 1);
      } else {
        a.distinct_overflowed = true;
      }
      if (a.numeric.size() < 4096) {
        if (auto nk = numeric_range_sort_key(value)) a.numeric.push_back(*nk);
      }
    }
  }

  std::vector<PropertyPlannerStats> finish() {
    std::vector<PropertyPlannerStats> out;
    std::map<LabelId, std::pair<std::vector<PropertyPlannerStats>, std::vector<PropertyPlannerStats>>> grouped;
    for (auto& [k, a] : tracked_) {
      PropertyPlannerStats p;
      p.label_id = k.first;
      p.prop_key = k.second;
      p.tracked_reason = a.reason;
      p.present_count = a.present;
      p.null_count = a.nulls;
      auto& c = p.value_kind_counts;
      uint64_t* slots[] = {&c.null_count,  &c.bool_count,   &c.int_count,   &c.uint_count, &c.float_count,
                           &c.string_count, &c.bytes_count, &c.array_count, &c.map_count};
      for (size_t i = 0; i < 9; ++i) *slots[i] = a.kinds[i];
      if (a.distinct_overflowed) p.distinct_lower_bound = a.hashes.size();
      else p.exact_distinct_count = a.hashes.size();
      p.top_values = top_value_frequencies(a.hashes);
      if (!a.numeric.empty()) {
        std::sort(a.numeric.begin(), a.numeric.end());
        RangeValueSummary s;
        s.count = a.numeric.size();
        s.min_key = a.numeric.front();
        s.max_key = a.numeric.back();
        s.buckets = equi_depth_range_buckets(a.numeric);
        p.numeric_summaries.push_back(std::move(s));
      }
      auto& [declared, general] = grouped[k.first];
      (a.reason == PropertyStatsTrackedReason::GeneralTopProperty ? general : declared).push_back(std::move(p));
    }
    for (auto& [label, lists] : grouped) {
      auto& [declared, general] = lists;
      std::stable_sort(declared.begin(), declared.end(), [](const auto& x, const auto& y) {
        return x.tracked_reason < y.tracked_reason;  // key order already holds within a reason
      });
      std::stable_sort(general.begin(), general.end(), [](const auto& x, const auto& y) {
        return x.present_count > y.present_count;
      });
      if (general.size() > 256) general.resize(256);
      for (auto& p : declared) out.push_back(std::move(p));
      for (auto& p : general) out.push_back(std::move(p));
    }
    tracked_.clear();
    return out;
  }

 private:
  // prop_value_hash without an allocation per value.
  uint64_t value_hash(const PropValue& value) {
    if (value.tag() != PropTag::String && value.tag() != PropTag::Bytes && value.tag() != PropTag::Array &&
        value.tag() != PropTag::Map) {
      return prop_value_hash(value);
    }
    scratch_.clear();
    append_canonical_value_key(scratch_, value);
    return fnv1a64(scratch_);
  }

  DeclaredProperties declared_;
  std::map<LabelId, absl::flat_hash_set<std::string>> declared_by_label_;
  std::map<LabelId, KeySketch> sketches_;
  std::map<PropertyKey, PropertyAccumulator, std::less<>> tracked_;
  std::map<LabelId, absl::flat_hash_map<std::string, PropertyAccumulator*>> by_label_;
  Bytes scratch_;
};

void finish_structure(PlannerStatsParts& parts, LabelAccumulators& labels,
                      std::vector<AdjacencyPlannerStats> adjacency, std::vector<NodeId> ids) {
  parts.timestamp_stats = finish_timestamp_stats(labels);
  parts.node_label_stats = finish_node_label_stats(labels);
  parts.adjacency_stats = std::move(adjacency);
  parts.node_id_sample = node_id_sample(std::move(ids));
}

// Bounds of one stored node record inside its source's NodeRecords payload.
Result<PropMap> read_stored_props(std::span<const uint8_t> data, const CompactionStatsNodeRow& row) {
  auto corrupt = [&](std::string_view what) {
    return Err(EngineError::corrupt_record(fmt::format("node {} {}", row.id, what)));
  };
  const uint64_t size = data.size();
  uint64_t at = row.offset;
  if (at >= size) return corrupt("record too short for label count");
  const uint8_t label_count = data[at];
  if (label_count == 0 || label_count > 10) {
    return Err(EngineError::corrupt_record(fmt::format("node {} record has invalid label count {}", row.id, label_count)));
  }
  at += 1 + uint64_t{4} * label_count;
  if (at > size || size - at < 2) return corrupt("record too short for key length");
  const uint64_t key_len = uint64_t{data[at]} | (uint64_t{data[at + 1]} << 8);
  at += 2 + key_len;
  if (at > size || size - at < 24) return corrupt("record too short for props length");
  const uint8_t* p = data.data() + at + 20;
  const uint64_t props_len = uint64_t{p[0]} | (uint64_t{p[1]} << 8) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 24);
  at += 24;
  if (size - at < props_len) return corrupt("props range exceeds record data");
  auto props = decode_props_msgpack(data.subspan(at, props_len));
  if (!props) {
    return Err(EngineError::serialization(fmt::format("decode node {} props: {}", row.id, props.error().message)));
  }
  return std::move(*props);
}

}  // namespace

std::vector<RangeBucket> equi_depth_range_buckets(std::span<const RangeKey> sorted) {
  return equi_depth(sorted, [](const RangeKey& k, uint64_t c) { return RangeBucket{k, c}; });
}

PlannerStatsParts build_flush_planner_stats(std::span<const NodeRecord> nodes,
                                            std::span<const EdgeRecord> edges,
                                            std::span<const SecondaryIndexManifestEntry> declarations) {
  PlannerStatsParts parts;
  LabelAccumulators labels;
  std::vector<NodeId> ids;
  std::vector<AdjacencyPlannerStats> adjacency;
  // The node sections and the two adjacency directions read disjoint
  // inputs and fill disjoint state.
  par::invoke(
      [&] {
        PropertyStats props(declarations);
        ids.reserve(nodes.size());
        for (const NodeRecord& n : nodes) {
          ids.push_back(n.id);
          for (LabelId l : n.labels) {
            observe_node_label(labels, n.id, l, n.updated_at);
            props.observe_keys(l, n.props);
          }
        }
        props.select(labels);
        for (const NodeRecord& n : nodes) {
          for (LabelId l : n.labels) props.collect(l, n.props);
        }
        parts.property_stats = props.finish();
      },
      [&] {
        adjacency = adjacency_stats_of(
            edges, nodes.size(), [](const EdgeRecord& e) { return e.from_id; },
            [](const EdgeRecord& e) { return e.to_id; }, [](const EdgeRecord& e) { return e.label_id; });
      });
  finish_structure(parts, labels, std::move(adjacency), std::move(ids));
  parts.node_count = nodes.size();
  parts.edge_count = edges.size();
  parts.general_property_stats_complete = true;
  parts.general_property_sampled_node_count = nodes.size();
  return parts;
}

Result<PlannerStatsParts> build_compaction_planner_stats(
    std::span<const std::span<const uint8_t>> sources, std::span<const CompactionStatsNodeRow> nodes,
    std::span<const StatsEdgeRow> edges, std::span<const SecondaryIndexManifestEntry> declarations) {
  constexpr uint64_t kNodeBudget = 1024;
  constexpr uint64_t kByteBudget = 0x400000;
  PlannerStatsParts parts;
  PropertyStats props(declarations);
  LabelAccumulators labels;
  std::vector<NodeId> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) {
    ids.push_back(n.id);
    for (LabelId l : n.labels) observe_node_label(labels, n.id, l, n.updated_at);
  }
  std::vector<PropMap> sampled;
  uint64_t raw = 0;
  bool exhausted = false;
  for (const auto& n : nodes) {
    if (sampled.size() == kNodeBudget) {
      exhausted = true;
      break;
    }
    if (sat_add(raw, n.length) > kByteBudget) {
      exhausted = true;
      break;
    }
    const std::span<const uint8_t> data = n.source < sources.size() ? sources[n.source] : std::span<const uint8_t>();
    PropMap map = VS_TRY(read_stored_props(data, n));
    raw += n.length;
    for (LabelId l : n.labels) props.observe_keys(l, map);
    sampled.push_back(std::move(map));
  }
  props.select(labels);
  for (size_t i = 0; i < sampled.size(); ++i) {
    for (LabelId l : nodes[i].labels) props.collect(l, sampled[i]);
  }
  const uint64_t examined = sampled.size();
  sampled.clear();
  parts.property_stats = props.finish();
  finish_structure(parts, labels, adjacency_stats_of(
      edges, nodes.size(), [](const StatsEdgeRow& e) { return e.from; }, [](const StatsEdgeRow& e) { return e.to; },
      [](const StatsEdgeRow& e) { return e.label; }), std::move(ids));
  parts.node_count = nodes.size();
  parts.edge_count = edges.size();
  parts.general_property_sampled_node_count = examined;
  parts.general_property_sampled_raw_bytes = raw;
  parts.general_property_budget_exhausted = exhausted;
  parts.general_property_stats_complete = examined == nodes.size() && !exhausted;
  parts.truncated = !parts.general_property_stats_complete;
  return parts;
}

PlannerStatsParts build_structure_planner_stats(std::span<const StatsNodeRow> nodes,
                                                std::span<const StatsEdgeRow> edges) {
  PlannerStatsParts parts;
  LabelAccumulators labels;
  std::vector<NodeId> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) {
    ids.push_back(n.id);
    for (LabelId l : n.labels) observe_node_label(labels, n.id, l, n.updated_at);
  }
  finish_structure(parts, labels, adjacency_stats_of(
      edges, nodes.size(), [](const StatsEdgeRow& e) { return e.from; }, [](const StatsEdgeRow& e) { return e.to; },
      [](const StatsEdgeRow& e) { return e.label; }), std::move(ids));
  parts.node_count = nodes.size();
  parts.edge_count = edges.size();
  parts.general_property_budget_exhausted = !nodes.empty();
  return parts;
}

std::vector<DeclaredIndexStatsFingerprint> declared_index_fingerprints(
    std::span<const SecondaryIndexManifestEntry> declarations) {
  std::vector<DeclaredIndexStatsFingerprint> out;
  for (const IndexDeclarationSummary& s : collect_ready_index_declarations(declarations)) {
    out.push_back({s.index_id, static_cast<PlannerStatsDeclaredIndexTarget>(s.target),
                   static_cast<PlannerStatsDeclaredIndexKind>(s.kind), s.target_label_id, s.prop_key,
                   s.field_fingerprint, s.field_count});
  }
  return out;
}

SegmentPlannerStatsV1 assemble_planner_stats(PlannerStatsParts parts, DeclaredIndexSections indexes,
                                             uint64_t segment_id, PlannerStatsBuildKind kind,
                                             std::span<const SecondaryIndexManifestEntry> declarations) {
  SegmentPlannerStatsV1 r;
  r.segment_id = segment_id;
  r.build_kind = kind;
  r.declaration_fingerprint = hash_index_declarations(collect_ready_index_declarations(declarations));
  r.declared_indexes = declared_index_fingerprints(declarations);
  r.node_count = parts.node_count;
  r.edge_count = parts.edge_count;
  r.truncated = parts.truncated;
  r.general_property_stats_complete = parts.general_property_stats_complete;
  r.general_property_sampled_node_count = parts.general_property_sampled_node_count;
  r.general_property_sampled_raw_bytes = parts.general_property_sampled_raw_bytes;
  r.general_property_budget_exhausted = parts.general_property_budget_exhausted;
  r.node_label_stats = std::move(parts.node_label_stats);
  r.timestamp_stats = std::move(parts.timestamp_stats);
  r.property_stats = std::move(parts.property_stats);
  auto by_id = [](const auto& a, const auto& b) { return a.index_id < b.index_id; };
  std::stable_sort(indexes.equality.begin(), indexes.equality.end(), by_id);
  std::stable_sort(indexes.range.begin(), indexes.range.end(), by_id);
  std::stable_sort(indexes.compound.begin(), indexes.compound.end(), by_id);
  r.equality_index_stats = std::move(indexes.equality);
  r.range_index_stats = std::move(indexes.range);
  r.adjacency_stats = std::move(parts.adjacency_stats);
  r.node_id_sample = std::move(parts.node_id_sample);
  r.compound_index_stats = std::move(indexes.compound);
  return r;
}

}  // namespace velstrand
