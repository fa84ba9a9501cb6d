#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/engine_stats.h"
#include "engine/engine_test_seam.h"
#include "engine/read/read_point.h"
#include "manifest/manifest_load.h"
#include "engine_test_helpers.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace engine_write_test {

using testing::TempDir;
using testing::node_input;

DbOptions immediate() {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  return o;
}

class EngineWrite : public ::testing::Test {
 protected:
  EngineHandle open(DbOptions o = {}) {
    auto h = open_engine(dir_.path(), o);
    EXPECT_TRUE(h) << h.error().to_string();
    return std::move(*h);
  }

  TempDir dir_;
};

TEST_F(EngineWrite, ConcurrentWritersLoseNothingAndSeeTheirOwnWrites) {
  for (bool group : {false, true}) {
    TempDir dir;
    DbOptions o;
    if (!group) o.wal_sync_mode = WalImmediate{};
    auto h = open_engine(dir.path(), o);
    ASSERT_TRUE(h);
    constexpr int kThreads = 8, kPerThread = 200;
    std::vector<std::vector<NodeId>> ids(kThreads);
    std::atomic<int> not_visible{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          std::string key = fmt::format("k{}_{}", t, i);
          auto id = upsert_node(**h, node_input(fmt::format("L{}", t % 3), key));
          ASSERT_TRUE(id) << id.error().to_string();
          ids[t].push_back(*id);
          // The view published before the reply holds the write.
          auto got = testing::read_node(**h, *id);
          if (!got || got->key != key) ++not_visible;
        }
      });
    }
    for (auto& w : writers) w.join();
    std::set<NodeId> all;
    for (auto& v : ids) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
    EXPECT_EQ(not_visible.load(), 0);
    // Each thread's ids increase: requests run in arrival order.
    for (auto& v : ids) EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    auto guard = begin_read(**h);
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->view().sources->snapshot_seq, uint64_t{kThreads * kPerThread + 3});
    EXPECT_TRUE(guard->view().labels->node_label_id("L2").has_value());
    guard->end();
    ASSERT_TRUE(close_database(**h, false));
  }
}

TEST_F(EngineWrite, IngestModeKeepsTheFirstSavedValue) {
  DbOptions o;
  o.compact_after_n_flushes = 7;
  EngineHandle h = open(o);
  ASSERT_TRUE(ingest_mode(*h));
  ASSERT_TRUE(ingest_mode(*h));
  auto during = test_seam::ingest_settings(*h);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->compact_after_n_flushes, 0u);
  EXPECT_EQ(during->saved_compact_after_n_flushes, 7u);
  (void)submit_core_write(*h, req::EndIngest{});
  auto after = test_seam::ingest_settings(*h);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->compact_after_n_flushes, 7u);
  EXPECT_FALSE(after->ingest_mode);
  ASSERT_TRUE(close_database(*h, false));
}

// Back-pressure with nothing frozen freezes the active memtable and hands
// it to the flush worker; the held write goes ahead once the segment is
// published, and both writes survive a reopen.
TEST_F(EngineWrite, BackPressureWaitsForTheFlushItStarts) {
  DbOptions o;
  o.memtable_hard_cap_bytes = 1;
  EngineHandle h = open(o);
  NodeId first = upsert_node(*h, node_input("A", "first")).value();  // the memtable was empty
  auto second = upsert_node(*h, node_input("A", "second"));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(ensure_node_label(*h, "B"));
  auto stats = read_engine_stats(*h);
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->segment_count, 1u);
  EXPECT_EQ(stats->immutable_memtable_count, 0u);
  ASSERT_TRUE(close_database(*h, true));

  EngineHandle again = open(immediate());
  auto guard = begin_read(*again);
  for (auto [id, key] : {std::pair{first, "first"}, std::pair{*second, "second"}}) {
    auto node = get_node(guard->view(), id).value();
    ASSERT_TRUE(node) << key;
    EXPECT_EQ(node->key, key);
    EXPECT_EQ(node->labels, std::vector<std::string>{"A"});
  }
  guard->end();
  ASSERT_TRUE(close_database(*again, true));
}

// A write parked behind a flush that no running worker will ever publish
// must fail rather than wait forever (and hold up close with it).
TEST_F(EngineWrite, ParkedWriteFailsWhenNoFlushWorkerRuns) {
  DbOptions o = immediate();
  o.max_immutable_memtables = 1;
  EngineHandle h = open(o);
  // A frozen memtable whose flush was handed to a worker that is gone.
  ASSERT_TRUE(test_seam::add_orphaned_in_flight_frozen(*h, 7));
  auto held = upsert_node(*h, node_input("A", "x"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "bg flush worker died");
  EXPECT_TRUE(ensure_node_label(*h, "B"));  // the queue moves on
  ASSERT_TRUE(close_database(*h, true));
}

TEST_F(EngineWrite, LatchedFlushFailureFailsExactlyOneDataWrite) {
  EngineHandle h = open();
  ASSERT_TRUE(test_seam::latch_bg_flush_failure(*h, BgFlushFailure{"build", 3, 4, "disk full", false}));
  EXPECT_TRUE(ensure_node_label(*h, "A"));  // not a checked data write
  auto first = upsert_node(*h, node_input("A", "x"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "bg flush build failed for epoch 3 wal 4: disk full");
  EXPECT_TRUE(upsert_node(*h, node_input("A", "y")));
  // Close still reports it.
  auto closed = close_database(*h, true);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "bg flush build failed for epoch 3 wal 4: disk full");
}

TEST_F(EngineWrite, IndexHealthReportsAreFireAndForget) {
  EngineHandle h = open();
  IndexHealthReport report{0, 9, std::nullopt};
  for (int i = 0; i < 10; ++i) report_index_health(*h, report);
  // A sync queued behind them returns only after they were handled. The
  // coordinator replies to the sync before it lets go of it, so the queue
  // reads as drained a moment later.
  ASSERT_TRUE(sync_database(*h));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!test_seam::write_queue_drained(*h) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(test_seam::write_queue_drained(*h));
  ASSERT_TRUE(close_database(*h, false));
}

TEST_F(EngineWrite, LabelsAreResolvableRightAfterTheReply) {
  EngineHandle h = open();
  auto id = ensure_node_label(*h, "Person");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  EXPECT_EQ(ensure_node_label(*h, "Person").value(), 1u);
  auto guard = begin_read(*h);
  EXPECT_EQ(guard->view().labels->node_label_id("Person"), std::optional<LabelId>(1));
  guard->end();
  auto bad = ensure_node_label(*h, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "label token name must not be empty");
  ASSERT_TRUE(close_database(*h, false));
}

}  // namespace engine_write_test
}  // namespace velstrand
