// The declared-index sections of the segments' planner statistics: a flush
// and a compaction fill them from the sidecars they write, a reopen loads
// the same records, and the index build worker refreshes the statistics of
// the segments it publishes sidecars for.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/value_keys.h"
#include "engine/compaction/foreground_compaction.h"
#include "engine/coordinator/background.h"
#include "engine/engine.h"
#include "engine/indexes/index_build_worker.h"
#include "engine/indexes/index_statements.h"
#include "engine_test_helpers.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"

namespace velstrand {
namespace index_planner_stats_test {

using testing::node_input;
using testing::settle;
using testing::TempDir;

DbOptions options() {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  o.compact_after_n_flushes = 0;
  return o;
}

PropertyIndexSpec age_spec(SecondaryIndexKind kind) {
  return PropertyIndexSpec{{SecondaryIndexFieldManifest::property("age")}, kind};
}

// 30 nodes per segment, ages 0..4 (six each); nodes of label Q carry no
// index entry.
void fill(DatabaseEngine& db, int segments, int& n) {
  for (int s = 0; s < segments; ++s) {
    for (int i = 0; i < 30; ++i, ++n) {
      NodeInput in = node_input("P", fmt::format("k{}", n));
      in.props.emplace("age", PropValue::int64(n % 5));
      ASSERT_TRUE(upsert_node(db, std::move(in)));
    }
    NodeInput other = node_input("Q", fmt::format("q{}", n));
    other.props.emplace("age", PropValue::int64(99));
    ASSERT_TRUE(upsert_node(db, std::move(other)));
    ASSERT_TRUE(flush_database(db));
  }
}

// Each segment's loaded statistics record, newest segment first; an empty
// optional for a segment without usable statistics.
std::vector<std::optional<SegmentPlannerStatsV1>> segment_records(const DatabaseEngine& db) {
  std::vector<std::optional<SegmentPlannerStatsV1>> out;
  for (const auto& seg : db.load_view()->sources->published->segments) {
    const auto* loaded = std::get_if<PlannerStatsLoaded>(&seg->planner_stats());
    out.push_back(loaded ? std::optional(loaded->record) : std::nullopt);
  }
  return out;
}

const PlannerStatsSnapshot& snapshot(const DatabaseEngine& db) {
  return *db.load_view()->sources->published->planner_stats;
}

struct Ids {
  uint64_t eq = 0;
  uint64_t range = 0;
};

Ids declare(DatabaseEngine& db) {
  Ids ids;
  ids.eq = ensure_node_property_index(db, "P", age_spec(SecondaryIndexKind::Equality)).value().index_id;
  ids.range = ensure_node_property_index(db, "P", age_spec(SecondaryIndexKind::Range)).value().index_id;
  settle(db);
  return ids;
}

// Every segment holds `per_segment` P nodes: both sections are there with
// the sidecar's figures, and the merged snapshot covers every segment.
void expect_sections(const DatabaseEngine& db, const Ids& ids, uint64_t per_segment) {
  const auto records = segment_records(db);
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    ASSERT_TRUE(r);
    ASSERT_EQ(r->equality_index_stats.size(), 1u);
    const EqualityIndexPlannerStats& eq = r->equality_index_stats[0];
    EXPECT_EQ(eq.index_id, ids.eq);
    EXPECT_EQ(eq.prop_key, "age");
    EXPECT_EQ(eq.total_postings, per_segment);
    EXPECT_EQ(eq.value_group_count, 5u);
    EXPECT_EQ(eq.max_group_postings, per_segment / 5);
    EXPECT_EQ(eq.top_value_hashes.size(), 5u);
    EXPECT_TRUE(eq.sidecar_present_at_build);
    ASSERT_EQ(r->range_index_stats.size(), 1u);
    const RangeIndexPlannerStats& range = r->range_index_stats[0];
    EXPECT_EQ(range.index_id, ids.range);
    EXPECT_EQ(range.total_entries, per_segment);
    EXPECT_EQ(range.min_key, numeric_range_sort_key(PropValue::int64(0)));
    EXPECT_EQ(range.max_key, numeric_range_sort_key(PropValue::int64(4)));
    EXPECT_FALSE(range.buckets.empty());
    EXPECT_TRUE(range.sidecar_present_at_build);
  }
  const PlannerStatsSnapshot& s = snapshot(db);
  ASSERT_TRUE(s.equality_index_stats.contains(ids.eq));
  ASSERT_TRUE(s.range_index_stats.contains(ids.range));
  const auto& eq = s.equality_index_stats.at(ids.eq);
  EXPECT_EQ(eq.total_postings, per_segment * records.size());
  EXPECT_EQ(eq.coverage.covered_segments.size(), records.size());
  EXPECT_TRUE(eq.coverage.unknown_segments.empty());
  const auto& range = s.range_index_stats.at(ids.range);
  EXPECT_EQ(range.total_entries, per_segment * records.size());
  EXPECT_EQ(range.coverage.covered_segments.size(), records.size());
}

TEST(IndexPlannerStats, FlushAndCompactionFillTheIndexSectionsAndAReopenLoadsTheSame) {
  TempDir dir;
  Ids ids;
  std::vector<std::optional<SegmentPlannerStatsV1>> before;
  {
    auto h = open_engine(dir.path(), options());
    ASSERT_TRUE(h);
    ids = declare(**h);
    int n = 0;
    fill(**h, 2, n);
    expect_sections(**h, ids, 30);
    for (const auto& r : segment_records(**h)) EXPECT_EQ(r->build_kind, PlannerStatsBuildKind::Flush);
    before = segment_records(**h);
    ASSERT_TRUE(close_database(**h, false));
  }
  auto h = open_engine(dir.path(), options());
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(segment_records(**h), before);
  expect_sections(**h, ids, 30);

  ASSERT_TRUE(compact_database(**h));
  ASSERT_EQ(segment_records(**h).size(), 1u);
  expect_sections(**h, ids, 60);
  EXPECT_EQ(segment_records(**h)[0]->build_kind, PlannerStatsBuildKind::Compaction);
  ASSERT_TRUE(close_database(**h, false));
}

TEST(IndexPlannerStats, AnIndexBuiltOverExistingSegmentsRefreshesTheirStatistics) {
  TempDir dir;
  Ids ids;
  std::vector<std::optional<SegmentPlannerStatsV1>> before;
  {
    auto h = open_engine(dir.path(), options());
    ASSERT_TRUE(h);
    int n = 0;
    fill(**h, 2, n);
    for (const auto& r : segment_records(**h)) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->equality_index_stats.empty());
    }
    ids = declare(**h);
    // The refresh keeps the flush's own sections and names the new index.
    const auto records = segment_records(**h);
    for (const auto& r : records) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->build_kind, PlannerStatsBuildKind::SecondaryIndexRefresh);
      EXPECT_FALSE(r->node_label_stats.empty());
      EXPECT_FALSE(r->property_stats.empty());  // taken over from the flush's record
      EXPECT_EQ(r->declared_indexes.size(), 2u);
    }
    expect_sections(**h, ids, 30);
    // Two refreshes, each a new generation's file; the files they replaced are gone.
    for (const auto& seg : (*h)->load_view()->sources->published->segments) {
      const std::string seg_dir = segment_dir_path(dir.path(), seg->segment_id());
      EXPECT_FALSE(std::filesystem::exists(seg_dir + "/planner_stats.dat"));
      size_t files = 0;
      for (const auto& e : std::filesystem::directory_iterator(seg_dir)) {
        files += e.path().filename().string().starts_with("planner_stats.g") ? 1 : 0;
      }
      EXPECT_EQ(files, 1u);
    }
    before = records;
    ASSERT_TRUE(close_database(**h, false));
  }
  auto h = open_engine(dir.path(), options());
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(segment_records(**h), before);
  expect_sections(**h, ids, 30);
  ASSERT_TRUE(close_database(**h, false));
}

// The process ends (here: the writes fail) between the index becoming Ready
// and the refresh of its segments' statistics: the next open finds the
// segments whose statistics do not describe the index and refreshes them.
TEST(IndexPlannerStats, ARefreshCutShortIsDoneAtTheNextOpen) {
  TempDir dir;
  FaultInjectionEnv faults;
  uint64_t eq = 0;
  {
    auto h = open_engine(dir.path(), options(), faults);
    ASSERT_TRUE(h);
    int n = 0;
    fill(**h, 2, n);
    faults.fail_paths_containing(FsOp::OpenWritable, ".planner_stats.refresh_tmp.");
    eq = ensure_node_property_index(**h, "P", age_spec(SecondaryIndexKind::Equality)).value().index_id;
    settle(**h);
    // The segments' statistics, built before the index was Ready, no longer
    // match the Ready declarations: the view has none for them.
    for (const auto& r : segment_records(**h)) EXPECT_FALSE(r);
    EXPECT_TRUE(snapshot(**h).equality_index_stats.at(eq).coverage.covered_segments.empty());
    ASSERT_TRUE(close_database(**h, false));
  }
  faults.clear_all();
  auto h = open_engine(dir.path(), options(), faults);
  ASSERT_TRUE(h) << h.error().to_string();
  settle(**h);
  const auto records = segment_records(**h);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->build_kind, PlannerStatsBuildKind::SecondaryIndexRefresh);
    EXPECT_FALSE(r->property_stats.empty());  // the flush's record, taken over
    ASSERT_EQ(r->equality_index_stats.size(), 1u);
    EXPECT_EQ(r->equality_index_stats[0].index_id, eq);
    EXPECT_EQ(r->equality_index_stats[0].total_postings, 30u);
  }
  EXPECT_EQ(snapshot(**h).equality_index_stats.at(eq).coverage.covered_segments.size(), 2u);
  // Nothing is left to refresh: a further open asks the worker for nothing.
  EXPECT_EQ(test_seam::ready_indexes_with_stale_statistics(**h).value(), std::vector<uint64_t>{});
  ASSERT_TRUE(close_database(**h, false));
}

}  // namespace index_planner_stats_test
}  // namespace velstrand
