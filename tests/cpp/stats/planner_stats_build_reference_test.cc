// The statistics builds against a plain reference build written straight
// from the rules (ordered maps everywhere, full sorts, two property
// passes), over seeded random segments that reach every path of the fast
// builds: dense and hashed fan-out tables, many edge labels, hubs and ties,
// unsorted update times, sketches that overflow, value lists that fill up.
// The two must give the same planner_stats.dat bytes.
#include <cmath>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/value_keys.h"
#include "stats/planner_stats_adjacency.h"
#include "stats/planner_stats_build.h"
#include "stats/planner_stats_file.h"
#include "util/hash.h"

namespace velstrand {
namespace planner_stats_build_reference_test {

using u128 = unsigned __int128;

// Rounds up. The 128-bit operands let callers pass products such as i * n that would overflow 64
// bits; b must not be zero.
uint64_t ceil_div(u128 a, u128 b) { return static_cast<uint64_t>((a + b - 1) / b); }
// Stops at the maximum instead of wrapping; comparing with UINT64_MAX - b keeps the test itself
// from overflowing.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Splits sorted values into at most 64 buckets of nearly equal size, each given by its last value
// and its count. Bucket i ends at rank ceil(i * n / k): with n = 100 and k = 64 the first ends are
// 2, 4 and 5, so the counts are 2, 2 and 1. The last end is n, so the counts add up to n. An empty
// input gives no buckets, since sorted[0] in the decltype is never evaluated.
template <typename T, typename Make>
auto equi_depth(const std::vector<T>& sorted, Make make) {
  std::vector<decltype(make(sorted[0], uint64_t{0}))> out;
  const uint64_t n = sorted.size();
  const uint64_t k = std::min<uint64_t>(n, 64);
  uint64_t prev = 0;
  for (uint64_t i = 1; i <= k; ++i) {
    const uint64_t b = ceil_div(u128{i} * n, k);
    out.push_back(make(sorted[b - 1], b - prev));
    prev = b;
  }
  return out;
}

// The extremes start inverted, so the first node seen sets both ends.
struct RefLabel {
  uint64_t count = 0;
  NodeId min_id = UINT64_MAX, max_id = 0;
  int64_t min_at = INT64_MAX, max_at = INT64_MIN;
  std::vector<int64_t> times;
};

// Tallies for one label and key. At most 4096 distinct hashes and 4096 numeric values are kept, on
// a first come, first served basis, so node order affects the result once a list is full.
struct RefProperty {
  PropertyStatsTrackedReason reason = PropertyStatsTrackedReason::GeneralTopProperty;
  uint64_t present = 0, nulls = 0;
  std::array<uint64_t, 9> kinds{};
  std::map<uint64_t, uint64_t> hashes;
  bool overflowed = false;
  std::vector<RangeKey> numeric;
};

// Space-Saving over an ordered map: the victim is the smallest count, the
// last key among equal counts.
void sketch_observe(std::map<std::string, uint64_t>& sketch, const std::string& key) {
  if (auto it = sketch.find(key); it != sketch.end()) {
    it->second = sat_add(it->second, 1);
    return;
  }
  if (sketch.size() < 1024) {
    sketch[key] = 1;
    return;
  }
  auto victim = sketch.begin();
  for (auto it = sketch.begin(); it != sketch.end(); ++it) {
    if (it->second <= victim->second) victim = it;  // ascending keys: the last of the smallest
  }
  // The newcomer inherits the evicted count plus one, so sketch counts can be too high. With "u5"
  // and "u9" both at the smallest count 1, "u9" leaves and the new key enters with 2. The count is
  // read before the erase, which invalidates the iterator.
  const uint64_t c = sat_add(victim->second, 1);
  sketch.erase(victim);
  sketch[key] = c;
}

// Summarises one direction and one edge label, or all labels when none is given. The map must not
// be empty: front(), back() and n - 1 all rely on at least one node.
AdjacencyPlannerStats ref_fanout(PlannerStatsDirection dir, std::optional<LabelId> label,
                                 const std::map<NodeId, uint32_t>& m) {
  AdjacencyPlannerStats a;
  a.direction = dir;
  a.edge_label_id = label;
  const uint64_t n = m.size();
  a.source_node_count = n;
  std::vector<uint32_t> fan;
  std::vector<NodeFanoutFrequency> hubs;
  for (const auto& [id, c] : m) {
    fan.push_back(c);
    hubs.push_back({id, c});
    a.total_edges = sat_add(a.total_edges, c);
  }
  std::sort(fan.begin(), fan.end());
  // Nearest-rank percentile over the sorted counts: for n = 5, p = 50 gives rank ceil(2.5) = 3,
  // index 2, and p = 90 gives rank 5, index 4.
  auto at = [&](uint64_t p) { return fan[std::min(n - 1, std::max<uint64_t>(ceil_div(u128{n} * p, 100), 1) - 1)]; };
  a.min_fanout = fan.front();
  a.max_fanout = fan.back();
  a.p50_fanout = at(50);
  a.p90_fanout = at(90);
  a.p99_fanout = at(99);
  // Ties go to the lower node id, so the cut at 32 has only one possible outcome.
  std::sort(hubs.begin(), hubs.end(), [](const auto& x, const auto& y) {
    return x.count != y.count ? x.count > y.count : x.node_id < y.node_id;
  });
  if (hubs.size() > 32) hubs.resize(32);
  a.top_hubs = hubs;
  return a;
}

struct RefInput {
  std::vector<NodeRecord> nodes;
  std::vector<EdgeRecord> edges;
  std::vector<SecondaryIndexManifestEntry> declarations;
};

// Walks the nodes twice. The first pass gathers label figures and lets the sketches choose which
// undeclared keys to track; the second counts values for the chosen keys. The choice depends on
// all nodes, so the passes cannot be merged here.
PlannerStatsParts reference_flush(const RefInput& in) {
  using R = PropertyStatsTrackedReason;
  PlannerStatsParts parts;
  std::map<LabelId, RefLabel> labels;
  std::map<std::pair<LabelId, std::string>, R> declared;
  for (const auto& d : in.declarations) {
    if (d.target.tag != SecondaryIndexTargetTag::NodeProperty) continue;
    const R mine = d.kind == SecondaryIndexKind::Equality ? R::DeclaredEquality : R::DeclaredRange;
    auto [it, fresh] = declared.emplace(std::pair(d.target.label_id, d.target.prop_key), mine);
    // An equality and a range declaration on the same label and key merge into one reason, in
    // whichever order they come. The index state is not looked at, so one still building counts as
    // well.
    if (!fresh && ((it->second == R::DeclaredEquality && mine == R::DeclaredRange) ||
                   (it->second == R::DeclaredRange && mine == R::DeclaredEquality))) {
      it->second = R::DeclaredEqualityAndRange;
    }
  }
  std::map<LabelId, std::map<std::string, uint64_t>> sketches;
  for (const NodeRecord& n : in.nodes) {
    for (LabelId l : n.labels) {
      RefLabel& a = labels[l];
      ++a.count;
      a.min_id = std::min(a.min_id, n.id);
      a.max_id = std::max(a.max_id, n.id);
      a.min_at = std::min(a.min_at, n.updated_at);
      a.max_at = std::max(a.max_at, n.updated_at);
      a.times.push_back(n.updated_at);
      for (const auto& [key, value] : n.props) {
        // Declared keys bypass the sketch: they are tracked anyway and must not push other keys
        // out.
        if (!declared.contains(std::pair(l, key))) sketch_observe(sketches[l], key);
      }
    }
  }
  std::map<std::pair<LabelId, std::string>, RefProperty> tracked;
  // A declaration whose label no node carries is dropped. One whose label occurs but whose key
  // does not is kept, with a present count of zero.
  for (const auto& [k, reason] : declared) {
    if (labels.contains(k.first)) tracked[k].reason = reason;
  }
  for (const auto& [l, sketch] : sketches) {
    // The sketch count is ignored because it may be too high; the second pass counts afresh.
    for (const auto& [key, count] : sketch) tracked.try_emplace(std::pair(l, key));
  }
  for (const NodeRecord& n : in.nodes) {
    for (LabelId l : n.labels) {
      for (const auto& [key, value] : n.props) {
        auto it = tracked.find(std::pair(l, key));
        if (it == tracked.end()) continue;
        RefProperty& p = it->second;
        ++p.present;
        ++p.kinds[value.v.index()];
        if (value.v.index() == 0) ++p.nulls;
        const uint64_t h = fnv1a64(canonical_value_key(value));
        // A hash already in the list is still counted once the list is full; only a new one is
        // turned away, and that makes the distinct count a lower bound.
        if (p.hashes.contains(h)) ++p.hashes[h];
        else if (p.hashes.size() < 4096) p.hashes[h] = 1;
        else p.overflowed = true;
        // Values without a numeric sort key take up no room under this limit.
        if (p.numeric.size() < 4096) {
          if (auto nk = numeric_range_sort_key(value)) p.numeric.push_back(*nk);
        }
      }
    }
  }
  std::map<LabelId, std::pair<std::vector<PropertyPlannerStats>, std::vector<PropertyPlannerStats>>> grouped;
  for (auto& [k, p] : tracked) {
    PropertyPlannerStats s;
    s.label_id = k.first;
    s.prop_key = k.second;
    s.tracked_reason = p.reason;
    s.present_count = p.present;
    s.null_count = p.nulls;
    s.value_kind_counts = {p.kinds[0], p.kinds[1], p.kinds[2], p.kinds[3], p.kinds[4],
                           p.kinds[5], p.kinds[6], p.kinds[7], p.kinds[8]};
    if (p.overflowed) s.distinct_lower_bound = p.hashes.size();
    else s.exact_distinct_count = p.hashes.size();
    std::vector<ValueFrequency> top;
    for (const auto& [h, c] : p.hashes) top.push_back({h, c});
    // The map yields hashes in ascending order and the stable sort keeps it, so equal counts are
    // ordered by hash before the cut at 32.
    std::stable_sort(top.begin(), top.end(), [](const auto& x, const auto& y) { return x.count > y.count; });
    if (top.size() > 32) top.resize(32);
    s.top_values = top;
    if (!p.numeric.empty()) {
      std::sort(p.numeric.begin(), p.numeric.end());
      s.numeric_summaries.push_back({p.numeric.size(), p.numeric.front(), p.numeric.back(),
                                     equi_depth(p.numeric, [](const RangeKey& v, uint64_t c) {
                                       return RangeBucket{v, c};
                                     })});
    }
    // The tracked map is walked by label and then key, so both lists start in key order; the
    // stable sorts below fall back on that order for ties.
    auto& [decl, general] = grouped[k.first];
    (p.reason == R::GeneralTopProperty ? general : decl).push_back(std::move(s));
  }
  for (auto& [l, lists] : grouped) {
    auto& [decl, general] = lists;
    std::stable_sort(decl.begin(), decl.end(), [](const auto& x, const auto& y) { return x.tracked_reason < y.tracked_reason; });
    std::stable_sort(general.begin(), general.end(), [](const auto& x, const auto& y) { return x.present_count > y.present_count; });
    // Only general properties are cut; declared ones are kept in full.
    if (general.size() > 256) general.resize(256);
    for (auto& p : decl) parts.property_stats.push_back(p);
    for (auto& p : general) parts.property_stats.push_back(p);
  }
  for (auto& [l, a] : labels) {
    parts.node_label_stats.push_back({l, a.count, a.min_id, a.max_id, a.min_at, a.max_at});
    // A label entry exists only after a node has added a time, so front() and back() are valid
    // here.
    std::sort(a.times.begin(), a.times.end());
    parts.timestamp_stats.push_back({l, a.times.size(), a.times.front(), a.times.back(),
                                     equi_depth(a.times, [](int64_t v, uint64_t c) { return TimestampBucket{v, c}; })});
  }
  using Key = std::pair<PlannerStatsDirection, std::optional<LabelId>>;
  // An empty optional sorts before any value, so within a direction the entry for all labels comes
  // before those for single labels. The output order follows from this.
  std::map<Key, std::map<NodeId, uint32_t>> fan;
  auto bump = [](uint32_t& c) { if (c != UINT32_MAX) ++c; };
  for (const EdgeRecord& e : in.edges) {
    // Each edge is counted under its source and its target, both for all labels and for its own.
    // Every map created this way holds at least one node, which ref_fanout needs.
    bump(fan[{PlannerStatsDirection::Outgoing, std::nullopt}][e.from_id]);
    bump(fan[{PlannerStatsDirection::Outgoing, e.label_id}][e.from_id]);
    bump(fan[{PlannerStatsDirection::Incoming, std::nullopt}][e.to_id]);
    bump(fan[{PlannerStatsDirection::Incoming, e.label_id}][e.to_id]);
  }
  for (const auto& [k, m] : fan) parts.adjacency_stats.push_back(ref_fanout(k.first, k.second, m));
  std::vector<NodeId> ids;
  for (const NodeRecord& n : in.nodes) ids.push_back(n.id);
  if (ids.size() <= 1024) {
    parts.node_id_sample = ids;
  } else {
    // Evenly spaced picks that include the first and the last id: with 2047 ids the index is i *
    // 2046 / 1023 = 2i, running from 0 to 2046.
    for (uint64_t i = 0; i < 1024; ++i) parts.node_id_sample.push_back(ids[u128{i} * (ids.size() - 1) / 1023]);
  }
  parts.node_count = in.nodes.size();
  parts.edge_count = in.edges.size();
  parts.general_property_stats_complete = true;
  parts.general_property_sampled_node_count = in.nodes.size();
  return parts;
}

// Both builds go through the same assembly and encoding, so a difference in bytes comes from the
// parts. A failed encoding is reported here, so two empty results cannot pass unnoticed.
Bytes image(const PlannerStatsParts& parts, std::span<const SecondaryIndexManifestEntry> decls) {
  auto bytes = encode_planner_stats(assemble_planner_stats(parts, {}, 5, PlannerStatsBuildKind::Flush, decls));
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

// What a random segment looks like.
struct Shape {
  const char* name;
  size_t nodes;
  size_t edges;
  uint64_t id_gap;         // node ids step by 1..id_gap
  bool sparse_ends;        // edge ends anywhere in the u64 range
  uint32_t edge_labels;    // edge labels drawn from 1..edge_labels
  uint32_t key_pool;       // property keys drawn from this many (past 1024: sketches overflow)
  uint32_t value_pool;     // distinct values (past 4096: value lists fill up)
  bool sorted_times;
  uint32_t hub_edges;      // edges of one hub node on top
};

// Repeatable from the seed: the engine's sequence is fixed by the standard, and plain remainders
// avoid library distributions, whose results may differ. Adding or reordering a draw changes
// everything generated after it.
RefInput make_input(const Shape& s, uint32_t seed) {
  std::mt19937_64 rng(seed);
  auto below = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  RefInput in;
  NodeId id = 0;
  for (size_t i = 0; i < s.nodes; ++i) {
    NodeRecord n;
    // The step is at least 1, so node ids are unique and ascending.
    id += 1 + below(s.id_gap);
    n.id = id;
    // The set drops labels drawn twice and puts them in order, leaving one to three per node.
    std::set<LabelId> ls;
    for (uint64_t k = 0, m = 1 + below(3); k < m; ++k) ls.insert(static_cast<LabelId>(1 + below(4)));
    for (LabelId l : ls) n.labels.ids[n.labels.len++] = l;
    // Sorted times come in runs of three equal values; the others range from -500 to 499, so
    // negative times are covered.
    n.updated_at = s.sorted_times ? static_cast<int64_t>(i / 3) : static_cast<int64_t>(below(1000)) - 500;
    for (uint64_t k = 0, m = below(5); k < m; ++k) {
      // A key drawn twice for one node overwrites the earlier value, so a node can end up with
      // fewer properties than draws.
      const std::string key = fmt::format("k{}", below(s.key_pool));
      const uint64_t v = below(s.value_pool);
      switch (below(6)) {
        case 0: n.props[key] = PropValue::null(); break;
        case 1: n.props[key] = PropValue::float64(v % 7 == 0 ? std::nan("") : static_cast<double>(v) / 4); break;
        case 2: n.props[key] = PropValue::string(fmt::format("s{}", v)); break;
        case 3: n.props[key] = PropValue::boolean(v % 2 == 0); break;
        default: n.props[key] = PropValue::int64(static_cast<int64_t>(v)); break;
      }
    }
    in.nodes.push_back(std::move(n));
  }
  // Sparse ends may name nodes that the segment does not hold, and so do the ends drawn when there
  // are no nodes at all.
  auto end_node = [&]() -> NodeId {
    if (s.sparse_ends) return rng();
    if (in.nodes.empty()) return 1 + below(1000);
    return in.nodes[below(in.nodes.size())].id;
  };
  for (size_t i = 0; i < s.edges + s.hub_edges; ++i) {
    EdgeRecord e;
    e.id = i + 1;
    // Hub edges follow the ordinary ones and all leave the first node, so a shape with hub edges
    // needs at least one node.
    e.from_id = i < s.edges ? end_node() : in.nodes.front().id;
    // About one edge in fifty is forced to be a self-loop, which counts in both directions for the
    // same node.
    e.to_id = below(50) == 0 ? e.from_id : end_node();
    e.label_id = static_cast<LabelId>(1 + below(s.edge_labels));
    in.edges.push_back(e);
  }
  auto index = [](uint64_t idx, LabelId label, std::string key, SecondaryIndexKind kind, SecondaryIndexState state) {
    SecondaryIndexManifestEntry d;
    d.index_id = idx;
    d.target = SecondaryIndexTarget::node_property(label, std::move(key));
    d.kind = kind;
    d.state = state;
    return d;
  };
  // The first two share a label and key and must merge. "never" is a key no node gets, and label 9
  // is outside the range drawn for nodes, so its declaration must vanish.
  in.declarations = {index(1, 1, "k1", SecondaryIndexKind::Equality, SecondaryIndexState::Ready),
                     index(2, 1, "k1", SecondaryIndexKind::Range, SecondaryIndexState::Building),
                     index(3, 2, "k3", SecondaryIndexKind::Range, SecondaryIndexState::Ready),
                     index(4, 3, "never", SecondaryIndexKind::Equality, SecondaryIndexState::Ready),
                     index(5, 9, "k2", SecondaryIndexKind::Equality, SecondaryIndexState::Ready)};
  return in;
}

// The adjacency section as a flush computes it from its adjacency groups.
std::vector<AdjacencyPlannerStats> grouped_adjacency(const std::vector<EdgeRecord>& edges) {
  std::vector<AdjacencyPlannerStats> out;
  for (const bool outgoing : {true, false}) {
    std::map<std::pair<NodeId, LabelId>, uint64_t> counts;
    // One group per node and label with its edge count, ordered by node and then label: edges 7 to
    // 8 and 7 to 9, both with label 2, form the outgoing group (7, 2, 2).
    for (const EdgeRecord& e : edges) ++counts[{outgoing ? e.from_id : e.to_id, e.label_id}];
    std::vector<stats_detail::FanOutGroup> groups;
    for (const auto& [key, count] : counts) groups.push_back({key.first, key.second, count});
    for (AdjacencyPlannerStats& a : stats_detail::direction_stats_of_groups(
             outgoing ? PlannerStatsDirection::Outgoing : PlannerStatsDirection::Incoming,
             groups.size(), [&](size_t g) { return groups[g]; })) {
      out.push_back(std::move(a));
    }
  }
  return out;
}

TEST(PlannerStatsBuildReference, FlushBuildMatchesTheReference) {
  // Even the empty shape carries the five declarations; with no nodes, none of them may show up in
  // the output.
  const Shape shapes[] = {
      {"empty", 0, 0, 1, false, 1, 8, 8, true, 0},
      {"edges only", 0, 500, 1, false, 3, 8, 8, true, 0},
      {"small dense", 300, 2000, 1, false, 3, 12, 40, true, 0},
      {"gaps and unsorted times", 2000, 8000, 5, false, 4, 30, 200, false, 0},
      {"sparse edge ends", 500, 3000, 2, true, 3, 12, 40, false, 0},
      {"many edge labels", 800, 6000, 1, false, 40, 12, 40, false, 0},
      {"one hub and ties", 1500, 3000, 1, false, 2, 12, 40, true, 5000},
      {"sketches overflow", 3000, 100, 1, false, 2, 2500, 40, false, 0},
      {"value lists fill up", 20000, 100, 1, false, 2, 2, 40000, false, 0},
  };
  for (const Shape& s : shapes) {
    for (uint32_t seed = 1; seed <= 2; ++seed) {
      const RefInput in = make_input(s, seed);
      const PlannerStatsParts fast = build_flush_planner_stats(in.nodes, in.edges, in.declarations);
      const Bytes want = image(reference_flush(in), in.declarations);
      EXPECT_EQ(image(fast, in.declarations), want) << s.name << ", seed " << seed;
      // The second route builds the node sections alone and takes fan-outs from groups; it must
      // give the same bytes as the build that reads the edges.
      PlannerStatsParts grouped =
          build_flush_node_planner_stats(in.nodes, in.edges.size(), in.declarations);
      grouped.adjacency_stats = grouped_adjacency(in.edges);
      EXPECT_EQ(image(grouped, in.declarations), want) << s.name << ", seed " << seed << ", from groups";
    }
  }
}

// A flood of keys seen once after 300 keys seen three times: the sketch
// evicts by count and then by key, and which keys it keeps decides which
// 256 come out.
TEST(PlannerStatsBuildReference, SketchEvictionsMatchTheReference) {
  // The 300 repeated keys leave 724 free places in the sketch. Floods of 1000 and 2000 force 276
  // and 1276 evictions, which hit only "u" keys, as those still hold counts of 1 or 2. At 4000 the
  // smallest count reaches 3, and the "z" keys, last in order, are evicted as well.
  for (uint32_t flood : {1000u, 2000u, 4000u}) {
    RefInput in;
    NodeId id = 0;
    auto add = [&](std::string key) {
      NodeRecord n;
      n.id = ++id;
      n.labels.ids[n.labels.len++] = 1;
      n.props[std::move(key)] = PropValue::int64(static_cast<int64_t>(id % 3));
      in.nodes.push_back(std::move(n));
    };
    for (int round = 0; round < 3; ++round) {
      for (int k = 0; k < 300; ++k) add(fmt::format("z{:03}", k));
    }
    for (uint32_t k = 0; k < flood; ++k) add(fmt::format("u{}", k));
    const PlannerStatsParts fast = build_flush_planner_stats(in.nodes, in.edges, {});
    EXPECT_EQ(image(fast, {}), image(reference_flush(in), {})) << flood << " keys seen once";
  }
}

// The structure-only build shares the label, timestamp, sample and
// adjacency sections with the flush build.
TEST(PlannerStatsBuildReference, StructureBuildMatchesTheReference) {
  const Shape shapes[] = {
      {"dense", 1000, 5000, 3, false, 5, 4, 4, false, 300},
      {"sparse", 1000, 5000, 3, true, 20, 4, 4, false, 0},
  };
  for (const Shape& s : shapes) {
    RefInput in = make_input(s, 7);
    std::vector<StatsNodeRow> nodes;
    for (const NodeRecord& n : in.nodes) nodes.push_back({n.id, n.labels, n.updated_at});
    std::vector<StatsEdgeRow> edges;
    for (const EdgeRecord& e : in.edges) edges.push_back({e.from_id, e.to_id, e.label_id});
    const PlannerStatsParts fast = build_structure_planner_stats(nodes, edges);
    // Properties and declarations are removed only after the rows were copied, so the reference
    // sees the same structure but has no property to report.
    for (NodeRecord& n : in.nodes) n.props.clear();
    in.declarations.clear();
    PlannerStatsParts ref = reference_flush(in);
    // The reference reports full property coverage, which a build without properties cannot claim.
    // These fields are set to what the structure build must give, with the budget marked exhausted
    // only when there are nodes.
    ref.general_property_stats_complete = false;
    ref.general_property_sampled_node_count = 0;
    ref.general_property_budget_exhausted = !nodes.empty();
    EXPECT_EQ(image(fast, {}), image(ref, {})) << s.name;
  }
}

}  // namespace planner_stats_build_reference_test
}  // namespace velstrand
