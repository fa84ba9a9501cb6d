/*
 * Checks how the statistics of several segments are merged into one snapshot. A View collects load
 * results under segment ids, and its merge passes them on with the index declarations and the
 * runtime coverage map. The tests then compare the summed figures and, above all, the three lists
 * of each coverage: segments whose statistics were used, segments whose statistics say nothing on
 * the subject, and segments that loaded but cannot be used for it.
 */
#include "stats/planner_stats_snapshot.h"

#include <gtest/gtest.h>

namespace velstrand {
namespace planner_stats_snapshot_test {

using Cov = DeclaredIndexRuntimeCoverageState;

SecondaryIndexManifestEntry eq_index(uint64_t id, LabelId label, std::string key,
                                     SecondaryIndexState state = SecondaryIndexState::Ready) {
  SecondaryIndexManifestEntry d;
  d.index_id = id;
  d.target = SecondaryIndexTarget::node_property(label, std::move(key));
  d.kind = SecondaryIndexKind::Equality;
  d.state = state;
  return d;
}

SegmentPlannerStatsV1 record(uint64_t nodes, uint64_t edges) {
  SegmentPlannerStatsV1 r;
  r.node_count = nodes;
  r.edge_count = edges;
  return r;
}

// ids and loads run in parallel, so entries go in through add.
struct View {
  std::vector<PlannerStatsLoad> loads;
  std::vector<uint64_t> ids;
  void add(uint64_t id, PlannerStatsLoad load) {
    ids.push_back(id);
    loads.push_back(std::move(load));
  }
  PlannerStatsSnapshot merge(std::span<const SecondaryIndexManifestEntry> decls = {},
                             const IndexCoverageMap& cov = {}) const {
    std::vector<PlannerStatsSegmentInput> in;
    // The inputs point into loads. They are built anew for each merge because a later add may
    // reallocate the vector and leave old pointers dangling.
    for (size_t i = 0; i < ids.size(); ++i) in.push_back({ids[i], &loads[i]});
    return merge_planner_stats(7, in, decls, cov);
  }
};

TEST(PlannerStatsSnapshot, EmptyViewSeedsReadyIndexes) {
  std::vector<SecondaryIndexManifestEntry> decls = {eq_index(1, 1, "a"),
                                                    eq_index(2, 1, "b", SecondaryIndexState::Building)};
  auto s = View{}.merge(decls);
  EXPECT_EQ(s.runtime_generation, 7u);
  EXPECT_EQ(s.segment_count, 0u);
  EXPECT_EQ(s.total_node_count, 0u);
  // Only the Ready index gets an entry, even with no segment to fill it; the Building one is left
  // out.
  ASSERT_EQ(s.equality_index_stats.size(), 1u);
  EXPECT_EQ(s.equality_index_stats.at(1).coverage, SegmentCoverage{});
  EXPECT_TRUE(s.adjacency_stats.empty());
  EXPECT_EQ(s.worst_segment_grade, 3);
}

TEST(PlannerStatsSnapshot, CoverageTotalsAndLabels) {
  View v;
  // Adding the five nodes of the other segment would wrap this count, so the merged total has to
  // stop at UINT64_MAX.
  SegmentPlannerStatsV1 a = record(UINT64_MAX - 1, 2);
  a.node_label_stats.push_back({1, 3, 10, 12, std::nullopt, std::nullopt});
  a.node_label_stats.push_back({2, 1, 5, 5, 1, 1});
  a.timestamp_stats.push_back({2, 0, -5, 9, {}});
  a.general_property_stats_complete = true;
  a.property_stats.push_back({});
  a.property_stats[0].label_id = 1;
  a.property_stats[0].prop_key = "p";
  a.property_stats[0].present_count = 2;
  a.property_stats[0].top_values = {{11, 2}};
  // Hub 4 also appears in the second segment with count 5. The merged hub must stay at UINT32_MAX,
  // not wrap to 4.
  a.adjacency_stats.push_back({PlannerStatsDirection::Outgoing, std::nullopt, 1, 2, 2, 2, 2, 2, 2, {{4, UINT32_MAX}}});
  SegmentPlannerStatsV1 b = record(5, 0);
  b.node_label_stats.push_back({1, 5, 1, 20, 3, 4});
  b.adjacency_stats.push_back({PlannerStatsDirection::Outgoing, std::nullopt, 1, 1, 1, 1, 1, 1, 1, {{4, 5}}});
  v.add(30, PlannerStatsLoaded{a});
  v.add(20, PlannerStatsMissing{});
  v.add(10, PlannerStatsLoaded{b});
  v.add(5, PlannerStatsCorrupt{"bad"});
  auto s = v.merge();
  EXPECT_EQ(s.segments_with_stats, 2u);
  EXPECT_EQ(s.segments_missing_stats, 1u);
  EXPECT_EQ(s.segments_with_corrupt_stats, 1u);
  EXPECT_EQ(s.total_node_count, UINT64_MAX);
  // Segments 30 and 10 loaded. Segment 20 has no statistics and segment 5 has corrupt ones, and
  // both land in the second list, although the counters above tell them apart.
  const SegmentCoverage expected{{10, 30}, {20, 5}, {}};
  EXPECT_EQ(s.totals_coverage, expected);
  EXPECT_EQ(s.node_label_coverage, expected);
  EXPECT_EQ(s.stats_coverage, expected);
  const auto& one = s.node_label_stats.at(1);
  // Counts add, 3 + 5 = 8, while bounds widen: the lower id is the smaller of 10 and 1, the upper
  // the larger of 12 and 20.
  EXPECT_EQ(one.node_count, 8u);
  EXPECT_EQ(one.min_node_id, 1u);
  EXPECT_EQ(one.max_node_id, 20u);
  // Only one segment has an update time for label 1. The absent bound is skipped, not treated as
  // zero.
  EXPECT_EQ(one.min_updated_at_ms, 3);
  // Label 1 has nodes in both segments but timestamps in none: uncovered.
  EXPECT_EQ(s.timestamp_stats.at(1).coverage, (SegmentCoverage{{}, {20, 5}, {10, 30}}));
  EXPECT_EQ(s.timestamp_stats.at(1).count, 0u);
  // Label 2 lives only in segment 30, which has its timestamps (count 0 still sets the bounds).
  EXPECT_EQ(s.timestamp_stats.at(2).coverage, (SegmentCoverage{{10, 30}, {20, 5}, {}}));
  EXPECT_EQ(s.timestamp_stats.at(2).min_ms, -5);
  // Segment 30 is complete, so it covers every property entry; 10 is unknown.
  EXPECT_EQ(s.property_stats.at({1, "p"}).coverage, (SegmentCoverage{{30}, {20, 10, 5}, {}}));
  const auto& adj = s.adjacency_stats.at(AdjacencyKey{PlannerStatsDirection::Outgoing, std::nullopt});
  // 2 + 1 edges. Both segments name hub 4, so the lists join into one entry.
  EXPECT_EQ(adj.total_edges, 3u);
  ASSERT_EQ(adj.top_hubs.size(), 1u);
  EXPECT_EQ(adj.top_hubs[0].count, UINT32_MAX);
}

TEST(PlannerStatsSnapshot, EqualityCoverageFollowsEveryCheck) {
  std::vector<SecondaryIndexManifestEntry> decls = {eq_index(1, 1, "a")};
  DeclaredIndexStatsFingerprint fp{1, PlannerStatsDeclaredIndexTarget::NodeProperty,
                                   PlannerStatsDeclaredIndexKind::Equality, 1, "a", 0, 0};
  // Each argument breaks one condition: whether the sidecar was present at build time, whether the
  // entry's key matches the declaration, and whether the segment recorded that declaration.
  auto seg = [&](bool present, std::string key, bool declared) {
    SegmentPlannerStatsV1 r = record(10, 0);
    if (declared) r.declared_indexes.push_back(fp);
    r.equality_index_stats.push_back({1, 1, std::move(key), 4, 2, 3, {{9, 3}}, present});
    // Its counts of 100 would show up at once in the totals if this duplicate were merged.
    r.equality_index_stats.push_back({1, 1, "a", 100, 100, 100, {}, true});  // second entry ignored
    return r;
  };
  View v;
  v.add(1, PlannerStatsLoaded{seg(true, "a", true)});
  v.add(2, PlannerStatsLoaded{seg(false, "a", true)});
  v.add(3, PlannerStatsLoaded{seg(true, "b", true)});
  v.add(4, PlannerStatsLoaded{seg(true, "a", false)});
  v.add(5, PlannerStatsLoaded{seg(true, "a", true)});  // sidecar not available
  v.add(6, PlannerStatsLoaded{record(0, 0)});          // does not mention the index
  v.add(7, PlannerStatsLoaded{seg(true, "a", true)});
  IndexCoverageMap cov;
  // Segment 5 is left out of this loop and marked Missing below, so its otherwise good statistics
  // fail on runtime coverage alone.
  for (uint64_t s : {1, 2, 3, 4, 6, 7}) cov[{s, 1, 0, 0}] = Cov::Available;
  cov[{5, 1, 0, 0}] = Cov::Missing;
  auto snap = v.merge(decls, cov);
  const auto& e = snap.equality_index_stats.at(1);
  // Segments 1 and 7 pass every check. Segment 6 has no entry for the index, so it is unknown, not
  // unusable. Segments 2, 3, 4 and 5 each fail one check: present flag, key, declaration and
  // runtime coverage.
  EXPECT_EQ(e.coverage, (SegmentCoverage{{1, 7}, {6}, {2, 3, 4, 5}}));
  // Only segments 1 and 7 contribute: 4 + 4 postings, and 3 + 3 for value hash 9.
  EXPECT_EQ(e.total_postings, 8u);
  EXPECT_EQ(e.top_value_hashes.at(9), 6u);
  EXPECT_EQ(e.segments.size(), 2u);
}

}  // namespace planner_stats_snapshot_test
}  // namespace velstrand
