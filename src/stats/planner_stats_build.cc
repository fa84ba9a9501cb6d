// The segment statistics builds. Accumulators are filled record by record
// and finished into their sections; ordered containers (or a final sort)
// make every list independent of the order in which records arrive.
#include "stats/planner_stats_build.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "core/prop_codec.h"
#include "core/value_keys.h"
#include "stats/planner_stats_adjacency.h"
#include "util/hash.h"
#include "util/parallel.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

using u128 = unsigned __int128;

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

// By label id, ascending; a hashed index in front of the ordered map keeps
// the lookup of each node's labels cheap.
class LabelAccumulators {
 public:
  void observe(NodeId id, LabelId label, int64_t updated_at) {
    LabelAccumulator& a = at(label);
    ++a.node_count;
    a.min_id = std::min(a.min_id, id);
    a.max_id = std::max(a.max_id, id);
    a.min_at = std::min(a.min_at, updated_at);
    a.max_at = std::max(a.max_at, updated_at);
    a.updated_at.push_back(updated_at);
  }

  std::map<LabelId, LabelAccumulator>& by_label() { return by_label_; }
  const std::map<LabelId, LabelAccumulator>& by_label() const { return by_label_; }

 private:
  LabelAccumulator& at(LabelId label) {
    auto [it, fresh] = index_.try_emplace(label, nullptr);
    if (fresh) it->second = &by_label_[label];
    return *it->second;
  }

  std::map<LabelId, LabelAccumulator> by_label_;
  absl::flat_hash_map<LabelId, LabelAccumulator*> index_;
};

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

// Puts at each of the ascending `positions` (0-based, absolute) of
// [first, last) the value a full sort would put there; `offset` is the
// absolute position of `first`.
void select_positions(int64_t* first, int64_t* last, const uint64_t* pos_first, const uint64_t* pos_last,
                      uint64_t offset) {
  while (pos_first != pos_last) {
    if (last - first <= 32) {
      std::sort(first, last);
      return;
    }
    const uint64_t* mid = pos_first + (pos_last - pos_first) / 2;
    int64_t* nth = first + (*mid - offset);
    std::nth_element(first, nth, last);
    select_positions(first, nth, pos_first, mid, offset);
    offset += static_cast<uint64_t>(nth + 1 - first);
    first = nth + 1;
    pos_first = mid + 1;
  }
}

// The update times at the equi-depth boundaries, the first and the last,
// without sorting them all (they are often ascending already).
void order_bucket_positions(std::vector<int64_t>& values) {
  if (std::is_sorted(values.begin(), values.end())) return;
  const uint64_t n = values.size();
  const uint64_t k = std::min<uint64_t>(n, 64);
  std::vector<uint64_t> positions = {0};
  for (uint64_t i = 1; i <= k; ++i) {
    const uint64_t b = ceil_div(u128{i} * n, k) - 1;
    if (b != positions.back()) positions.push_back(b);
  }
  select_positions(values.data(), values.data() + n, positions.data(), positions.data() + positions.size(), 0);
}

std::vector<TimestampPlannerStats> finish_timestamp_stats(LabelAccumulators& acc) {
  std::vector<TimestampPlannerStats> out;
  for (auto& [label, a] : acc.by_label()) {
    if (a.updated_at.empty()) continue;
    order_bucket_positions(a.updated_at);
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
  out.reserve(acc.by_label().size());
  for (const auto& [label, a] : acc.by_label()) {
    out.push_back({label, a.node_count, a.min_id, a.max_id, a.min_at, a.max_at});
  }
  return out;
}

std::vector<NodeId> node_id_sample(std::vector<NodeId> ids) {
  // The builds' rows come ascending by id already.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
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

// Space-Saving sketch of one label's frequent property keys. The keys are
// also held ordered by (count, key descending), so the key to evict (the
// smallest count, and among equal counts the key that sorts last) is the
// first one, found without a scan.
class KeySketch {
 public:
  static constexpr size_t kSketchKeys = 1024;

  // A key not yet held, while fewer than kSketchKeys are.
  void insert(std::string key, uint64_t count) {
    auto pos = by_count_.emplace(count, std::move(key)).first;
    index_.emplace(std::string_view(pos->second), pos);
  }

  void observe(std::string_view key) {
    if (auto it = index_.find(key); it != index_.end()) {
      auto node = by_count_.extract(it->second);  // the key's bytes stay where they are
      node.value().first = saturating_add(node.value().first, 1);
      it->second = by_count_.insert(std::move(node)).position;
      return;
    }
    if (index_.size() < kSketchKeys) {
      insert(std::string(key), 1);
      return;
    }
    auto victim = by_count_.begin();
    const uint64_t c = saturating_add(victim->first, 1);
    index_.erase(std::string_view(victim->second));
    by_count_.erase(victim);
    insert(std::string(key), c);
  }

  template <typename F>
  void for_each_key(F&& fn) const {
    for (const auto& [count, key] : by_count_) fn(key);
  }
  void clear() {
    index_.clear();
    by_count_.clear();
  }

 private:
  struct Order {
    bool operator()(const std::pair<uint64_t, std::string>& a, const std::pair<uint64_t, std::string>& b) const {
      return a.first != b.first ? a.first < b.first : a.second > b.second;
    }
  };
  using ByCount = std::set<std::pair<uint64_t, std::string>, Order>;
  ByCount by_count_;
  absl::flat_hash_map<std::string_view, ByCount::iterator> index_;
};

struct PropertyAccumulator {
  PropertyStatsTrackedReason reason = PropertyStatsTrackedReason::GeneralTopProperty;
  uint64_t present = 0;
  uint64_t nulls = 0;
  std::array<uint64_t, 9> kinds{};
  absl::flat_hash_map<uint64_t, uint64_t> hashes;
  bool distinct_overflowed = false;
  std::vector<RangeKey> numeric;

  bool declared() const { return reason != PropertyStatsTrackedReason::GeneralTopProperty; }
};

// The property statistics, in one pass over the examined nodes where it
// can: the key sketch only picks which general keys are tracked, and until
// a label has seen more distinct general keys than the sketch holds, the
// sketch would track every key seen, so the exact counts are kept from the
// first node on. A label that outgrows its sketch drops the counts of its
// general keys, goes on with the sketch, and has them counted again in a
// second pass (collect_general) over the nodes, for the keys its sketch
// ends with. Values reach each accumulator in node order either way, so
// the bounded hash and numeric lists hold what a two-pass build holds.
class PropertyStats {
 public:
  explicit PropertyStats(std::span<const SecondaryIndexManifestEntry> decls) {
    for (const auto& [k, reason] : collect_declared_property_targets(decls)) {
      declared_[k.first].emplace_back(k.second, reason);
    }
  }

  // One examined node's properties under one of its labels.
  void observe(LabelId label, const PropMap& props) {
    LabelProps& lp = state(label);
    for (const auto& [key, value] : props) {
      if (auto it = lp.keys.find(key); it != lp.keys.end()) {
        count(it->second, value);
        continue;
      }
      if (!lp.sketched) {
        if (lp.general < KeySketch::kSketchKeys) {
          ++lp.general;
          count(lp.keys[key], value);
          continue;
        }
        start_sketch(lp);
      }
      lp.sketch.observe(key);
    }
  }

  // True when a label outgrew its sketch: collect_general must then see
  // every examined node again, in the same order.
  bool needs_second_pass() {
    bool any = false;
    for (auto& [label, lp] : labels_) {
      if (!lp.sketched || lp.recounted) continue;
      lp.sketch.for_each_key([&](const std::string& key) { lp.keys.try_emplace(key); });
      lp.sketch.clear();
      lp.recounted = true;
      any = true;
    }
    return any;
  }

  void collect_general(LabelId label, const PropMap& props) {
    auto lit = index_.find(label);
    if (lit == index_.end() || !lit->second->sketched) return;
    LabelProps& lp = *lit->second;
    for (const auto& [key, value] : props) {
      auto it = lp.keys.find(key);
      if (it != lp.keys.end() && !it->second.declared()) count(it->second, value);
    }
  }

  // `labels`: every label with a node in the segment, examined or not (its
  // declared keys have entries all the same).
  std::vector<PropertyPlannerStats> finish(const LabelAccumulators& labels) {
    for (const auto& [label, acc] : labels.by_label()) state(label);
    std::vector<PropertyPlannerStats> out;
    for (auto& [label, lp] : labels_) {
      if (!labels.by_label().contains(label)) continue;
      std::vector<std::pair<const std::string*, PropertyAccumulator*>> declared, general;
      for (auto& [key, a] : lp.keys) (a.declared() ? declared : general).emplace_back(&key, &a);
      std::sort(declared.begin(), declared.end(), [](const auto& x, const auto& y) {
        return x.second->reason != y.second->reason ? x.second->reason < y.second->reason : *x.first < *y.first;
      });
      std::sort(general.begin(), general.end(), [](const auto& x, const auto& y) {
        return x.second->present != y.second->present ? x.second->present > y.second->present : *x.first < *y.first;
      });
      if (general.size() > 256) general.resize(256);
      for (const auto& [key, a] : declared) out.push_back(finish_one(label, *key, *a));
      for (const auto& [key, a] : general) out.push_back(finish_one(label, *key, *a));
    }
    labels_.clear();
    index_.clear();
    return out;
  }

 private:
  struct LabelProps {
    // Declared keys, and general keys while they are counted.
    absl::flat_hash_map<std::string, PropertyAccumulator> keys;
    size_t general = 0;
    bool sketched = false;
    bool recounted = false;
    KeySketch sketch;
  };

  LabelProps& state(LabelId label) {
    auto [it, fresh] = index_.try_emplace(label, nullptr);
    if (!fresh) return *it->second;
    LabelProps& lp = labels_[label];
    it->second = &lp;
    if (auto d = declared_.find(label); d != declared_.end()) {
      for (const auto& [key, reason] : d->second) lp.keys[key].reason = reason;
    }
    return lp;
  }

  // The sketch as it stands when its 1025th key arrives: each general key
  // with the number of times it was seen, which is what it has counted.
  static void start_sketch(LabelProps& lp) {
    lp.sketched = true;
    for (auto it = lp.keys.begin(); it != lp.keys.end();) {
      if (it->second.declared()) {
        ++it;
        continue;
      }
      lp.sketch.insert(it->first, it->second.present);
      lp.keys.erase(it++);
    }
    lp.general = 0;
  }

  void count(PropertyAccumulator& a, const PropValue& value) {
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

  static PropertyPlannerStats finish_one(LabelId label, const std::string& key, PropertyAccumulator& a) {
    PropertyPlannerStats p;
    p.label_id = label;
    p.prop_key = key;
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
    return p;
  }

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

  std::map<LabelId, std::vector<std::pair<std::string, PropertyStatsTrackedReason>>> declared_;
  std::map<LabelId, LabelProps> labels_;
  absl::flat_hash_map<LabelId, LabelProps*> index_;
  Bytes scratch_;
};

// Edge rows by position, as the adjacency statistics read them.
struct EdgeRowsView {
  uint64_t n;
  absl::FunctionRef<StatsEdgeRow(uint64_t)> at;
  size_t size() const { return n; }
  StatsEdgeRow operator[](size_t i) const { return at(i); }
};

// The sections every build computes from metadata alone: labels,
// timestamps and the sample beside the adjacency.
void finish_structure(PlannerStatsParts& parts, LabelAccumulators& labels, const EdgeRowsView& edges,
                      std::vector<NodeId> ids) {
  par::invoke(
      [&] {
        parts.timestamp_stats = finish_timestamp_stats(labels);
        parts.node_label_stats = finish_node_label_stats(labels);
        parts.node_id_sample = node_id_sample(std::move(ids));
      },
      [&] {
        parts.adjacency_stats = stats_detail::adjacency_stats_of(edges, [](const StatsEdgeRow& e) {
          return stats_detail::EdgeEnds{e.from, e.to, e.label};
        });
      });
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

namespace {

// The flush build's sections; the adjacency one from `edges` when given.
PlannerStatsParts flush_planner_stats(std::span<const NodeRecord> nodes,
                                      std::optional<std::span<const EdgeRecord>> edges,
                                      uint64_t edge_count,
                                      std::span<const SecondaryIndexManifestEntry> declarations) {
  PlannerStatsParts parts;
  LabelAccumulators labels;
  std::vector<NodeId> ids;
  PropertyStats props(declarations);
  // The label and timestamp sections, the property sections and the
  // adjacency read the same records and fill disjoint state.
  par::invoke(
      [&] {
        ids.reserve(nodes.size());
        for (const NodeRecord& n : nodes) {
          ids.push_back(n.id);
          for (LabelId l : n.labels) labels.observe(n.id, l, n.updated_at);
        }
        parts.timestamp_stats = finish_timestamp_stats(labels);
        parts.node_id_sample = node_id_sample(std::move(ids));
      },
      [&] {
        for (const NodeRecord& n : nodes) {
          for (LabelId l : n.labels) props.observe(l, n.props);
        }
        if (props.needs_second_pass()) {
          for (const NodeRecord& n : nodes) {
            for (LabelId l : n.labels) props.collect_general(l, n.props);
          }
        }
      },
      [&] {
        if (!edges) return;
        parts.adjacency_stats = stats_detail::adjacency_stats_of(*edges, [](const EdgeRecord& e) {
          return stats_detail::EdgeEnds{e.from_id, e.to_id, e.label_id};
        });
      });
  parts.node_label_stats = finish_node_label_stats(labels);
  parts.property_stats = props.finish(labels);
  parts.node_count = nodes.size();
  parts.edge_count = edge_count;
  parts.general_property_stats_complete = true;
  parts.general_property_sampled_node_count = nodes.size();
  return parts;
}

}  // namespace

PlannerStatsParts build_flush_planner_stats(std::span<const NodeRecord> nodes,
                                            std::span<const EdgeRecord> edges,
                                            std::span<const SecondaryIndexManifestEntry> declarations) {
  return flush_planner_stats(nodes, edges, edges.size(), declarations);
}

PlannerStatsParts build_flush_node_planner_stats(
    std::span<const NodeRecord> nodes, uint64_t edge_count,
    std::span<const SecondaryIndexManifestEntry> declarations) {
  return flush_planner_stats(nodes, std::nullopt, edge_count, declarations);
}

Result<PlannerStatsParts> build_compaction_planner_stats(
    std::span<const std::span<const uint8_t>> sources, std::span<const CompactionStatsNodeRow> nodes,
    std::span<const StatsEdgeRow> edges, std::span<const SecondaryIndexManifestEntry> declarations) {
  return build_compaction_planner_stats(
      sources, nodes.size(), [&](uint64_t i) { return nodes[i]; }, edges.size(),
      [&](uint64_t i) { return edges[i]; }, declarations);
}

Result<PlannerStatsParts> build_compaction_planner_stats(
    std::span<const std::span<const uint8_t>> sources, uint64_t node_count,
    absl::FunctionRef<CompactionStatsNodeRow(uint64_t)> node_at, uint64_t edge_count,
    absl::FunctionRef<StatsEdgeRow(uint64_t)> edge_at,
    std::span<const SecondaryIndexManifestEntry> declarations) {
  constexpr uint64_t kNodeBudget = 1024;
  constexpr uint64_t kByteBudget = 0x400000;
  PlannerStatsParts parts;
  PropertyStats props(declarations);
  LabelAccumulators labels;
  std::vector<NodeId> ids;
  ids.reserve(node_count);
  for (uint64_t i = 0; i < node_count; ++i) {
    const CompactionStatsNodeRow n = node_at(i);
    ids.push_back(n.id);
    for (LabelId l : n.labels) labels.observe(n.id, l, n.updated_at);
  }
  std::vector<PropMap> sampled;
  uint64_t raw = 0;
  bool exhausted = false;
  for (uint64_t i = 0; i < node_count; ++i) {
    const CompactionStatsNodeRow n = node_at(i);
    if (sampled.size() == kNodeBudget) {
      exhausted = true;
      break;
    }
    if (saturating_add(raw, n.length) > kByteBudget) {
      exhausted = true;
      break;
    }
    const std::span<const uint8_t> data = n.source < sources.size() ? sources[n.source] : std::span<const uint8_t>();
    PropMap map = VS_TRY(read_stored_props(data, n));
    raw += n.length;
    for (LabelId l : n.labels) props.observe(l, map);
    sampled.push_back(std::move(map));
  }
  if (props.needs_second_pass()) {
    for (size_t i = 0; i < sampled.size(); ++i) {
      const CompactionStatsNodeRow n = node_at(i);
      for (LabelId l : n.labels) props.collect_general(l, sampled[i]);
    }
  }
  const uint64_t examined = sampled.size();
  sampled.clear();
  parts.property_stats = props.finish(labels);
  finish_structure(parts, labels, EdgeRowsView{edge_count, edge_at}, std::move(ids));
  parts.node_count = node_count;
  parts.edge_count = edge_count;
  parts.general_property_sampled_node_count = examined;
  parts.general_property_sampled_raw_bytes = raw;
  parts.general_property_budget_exhausted = exhausted;
  parts.general_property_stats_complete = examined == node_count && !exhausted;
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
    for (LabelId l : n.labels) labels.observe(n.id, l, n.updated_at);
  }
  finish_structure(parts, labels, EdgeRowsView{edges.size(), [&](uint64_t i) { return edges[i]; }},
                   std::move(ids));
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
  SegmentPlannerStatsV1 r = std::move(parts);
  r.segment_id = segment_id;
  r.build_kind = kind;
  r.declaration_fingerprint = hash_index_declarations(collect_ready_index_declarations(declarations));
  r.declared_indexes = declared_index_fingerprints(declarations);
  auto by_id = [](const auto& a, const auto& b) { return a.index_id < b.index_id; };
  std::stable_sort(indexes.equality.begin(), indexes.equality.end(), by_id);
  std::stable_sort(indexes.range.begin(), indexes.range.end(), by_id);
  std::stable_sort(indexes.compound.begin(), indexes.compound.end(), by_id);
  r.equality_index_stats = std::move(indexes.equality);
  r.range_index_stats = std::move(indexes.range);
  r.compound_index_stats = std::move(indexes.compound);
  return r;
}

}  // namespace velstrand
