/*
 * Checks how planner statistics are brought up to date when one secondary index is built. The
 * input helper describes a segment of two nodes and one edge whose rows come from callbacks, and
 * decoded turns the resulting image back into a record under the same segment facts. One test
 * starts from unusable stored bytes and expects a rebuild from the rows; the other chains several
 * refreshes, feeding each image into the next, and checks which index entries survive.
 */
#include "stats/planner_stats_refresh.h"

#include <gtest/gtest.h>

#include "stats/planner_stats_reader.h"

namespace velstrand {
namespace planner_stats_refresh_test {

SecondaryIndexManifestEntry eq_index(uint64_t id, std::string key) {
  SecondaryIndexManifestEntry d;
  d.index_id = id;
  d.target = SecondaryIndexTarget::node_property(1, std::move(key));
  d.kind = SecondaryIndexKind::Equality;
  d.state = SecondaryIndexState::Ready;
  return d;
}

NodeLabelSet one_label() {
  NodeLabelSet s;
  s.ids[0] = 1;
  s.len = 1;
  return s;
}

// The segment facts are id 4, two nodes and one edge. They must match the rows returned below and
// the facts used in decoded, or the built image would not load.
PlannerStatsRefreshInput input(std::span<const SecondaryIndexManifestEntry> decls, uint64_t index_id) {
  PlannerStatsRefreshInput in;
  in.segment = {4, 2, 1};
  in.node_rows = [] { return Result<std::vector<StatsNodeRow>>({{1, one_label(), 5}, {2, one_label(), 9}}); };
  in.edge_rows = [] { return Result<std::vector<StatsEdgeRow>>({{1, 2, 3}}); };
  in.declarations = decls;
  in.index_id = index_id;
  return in;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns a record.
SegmentPlannerStatsV1 decoded(const Result<std::optional<Bytes>>& image) {
  EXPECT_TRUE(image && *image);
  auto load = decode_planner_stats_file(**image, {4, 2, 1});
  auto* loaded = std::get_if<PlannerStatsLoaded>(&load);
  EXPECT_NE(loaded, nullptr) << std::get<PlannerStatsCorrupt>(load).message;
  return loaded ? loaded->record : SegmentPlannerStatsV1{};
}

TEST(PlannerStatsRefresh, RebuildsFromMetadataWithoutStoredStatistics) {
  const std::vector<SecondaryIndexManifestEntry> decls = {eq_index(2, "a")};
  PlannerStatsRefreshInput in = input(decls, 2);
  in.equality = EqualityIndexPlannerStats{2, 1, "a", 2, 1, 2, {{7, 2}}, true};
  in.stored = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("junk"), 4);  // unusable: rebuilt
  SegmentPlannerStatsV1 r = decoded(build_refresh_planner_stats(in));
  EXPECT_EQ(r.build_kind, PlannerStatsBuildKind::SecondaryIndexRefresh);
  // The metadata rows carry no property values, so the rebuilt record has to say that its property
  // section is incomplete instead of passing an empty one off as full.
  EXPECT_TRUE(r.truncated);
  EXPECT_FALSE(r.general_property_stats_complete);
  EXPECT_TRUE(r.general_property_budget_exhausted);
  EXPECT_TRUE(r.property_stats.empty());
  ASSERT_EQ(r.node_label_stats.size(), 1u);
  EXPECT_EQ(r.timestamp_stats[0].max_ms, 9);
  // One edge gives four entries: each of the two directions is summarised once over all edge types
  // and once for the edge's own type.
  EXPECT_EQ(r.adjacency_stats.size(), 4u);
  EXPECT_EQ(r.node_id_sample, (std::vector<NodeId>{1, 2}));
  ASSERT_EQ(r.equality_index_stats.size(), 1u);
  EXPECT_EQ(r.declared_indexes.size(), 1u);
}

TEST(PlannerStatsRefresh, ReusesTheStoredRecordAndKeepsUnchangedIndexes) {
  std::vector<SecondaryIndexManifestEntry> decls = {eq_index(1, "a"), eq_index(3, "c"), eq_index(5, "e")};
  PlannerStatsRefreshInput first = input(decls, 5);
  first.equality = EqualityIndexPlannerStats{5, 1, "e", 1, 1, 1, {}, true};
  // No stored image is given, so this first record is built from the rows and holds an entry for
  // index 5 alone.
  Bytes stored = **build_refresh_planner_stats(first);
  first.index_id = 1;
  first.equality = EqualityIndexPlannerStats{1, 1, "a", 1, 1, 1, {}, true};
  first.stored = std::span<const uint8_t>(stored);
  // The input still views the old bytes of stored while the right side runs; the assignment
  // replaces them only afterwards. From here on first.stored must not be used. The new image holds
  // entries for indexes 1 and 5.
  stored = **build_refresh_planner_stats(first);

  // Index 3 is built next; 5 was redefined on another key, so its entry goes.
  decls[2] = eq_index(5, "other");
  PlannerStatsRefreshInput next = input(decls, 3);
  next.equality = EqualityIndexPlannerStats{3, 1, "c", 2, 2, 1, {}, true};
  next.stored = std::span<const uint8_t>(stored);
  // The callback fails if it is called, so a successful refresh proves that the node rows were not
  // read when the stored record could be reused.
  next.node_rows = [] { return Result<std::vector<StatsNodeRow>>(Err(EngineError::corrupt_record("not read"))); };
  SegmentPlannerStatsV1 r = decoded(build_refresh_planner_stats(next));
  // Index 1 is carried over, index 3 is new, and index 5 is gone because its stored key "e" no
  // longer matches the declared key "other".
  ASSERT_EQ(r.equality_index_stats.size(), 2u);
  EXPECT_EQ(r.equality_index_stats[0].index_id, 1u);
  EXPECT_EQ(r.equality_index_stats[1].index_id, 3u);

  // Without a reusable record a metadata error ends the refresh.
  next.stored.reset();
  auto failed = build_refresh_planner_stats(next);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "not read");
}

}  // namespace planner_stats_refresh_test
}  // namespace velstrand
