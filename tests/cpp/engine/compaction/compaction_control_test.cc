// Compaction control through the engine: fewer than two segments, the
// automatic trigger's counting and the merge the segments an open finds
// make due, ingest mode, progress callbacks that cancel or call back into
// their database, a closed database, and a background compaction that
// gives way to a waiting flush.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/compaction/bg_compaction.h"
#include "engine/compaction/foreground_compaction.h"
#include "engine/engine.h"
#include "engine/engine_stats.h"
#include "engine/engine_test_seam.h"
#include "engine/flush/bg_flush.h"
#include "engine_test_helpers.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace compaction_control_test {

using testing::node_input;
using testing::compaction_test_options;
using testing::segment_dirs;
using testing::TempDir;

DbOptions options(uint32_t compact_after = 0) { return compaction_test_options(compact_after); }

test_seam::CompactionState state(DatabaseEngine& db) {
  auto s = test_seam::compaction_state(db);
  EXPECT_TRUE(s) << s.error().to_string();
  return s.value_or(test_seam::CompactionState{});
}

class CompactionControl : public ::testing::Test {
 protected:
  void open(uint32_t compact_after = 0) {
    auto h = open_engine(dir_.path(), options(compact_after));
    ASSERT_TRUE(h) << h.error().to_string();
    handle_ = std::move(*h);
  }
  void TearDown() override {
    set_compaction_test_hook({});
    if (handle_) (void)close_database(*handle_, false);
  }
  // One flushed segment holding `n` new nodes.
  std::vector<NodeId> flushed_segment(int n) {
    std::vector<NodeId> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(upsert_node(*handle_, node_input("A", std::to_string(next_key_++))).value());
    }
    EXPECT_TRUE(flush_database(*handle_).value());
    return ids;
  }
  DatabaseEngine& db() { return *handle_; }

  TempDir dir_;
  EngineHandle handle_;
  int next_key_ = 0;
};

TEST_F(CompactionControl, UnderTwoSegmentsNothingIsCompactedAndNoReportIsMade) {
  open();
  int calls = 0;
  CompactionProgressCallback count = [&](const CompactionProgress&) { return ++calls > 0; };
  for (int segments = 0; segments < 2; ++segments) {
    SCOPED_TRACE(segments);
    if (segments == 1) {
      ASSERT_TRUE(upsert_node(db(), node_input("A", "a")));
      ASSERT_TRUE(flush_database(db()));
    }
    ASSERT_TRUE(test_seam::set_flushes_since_compaction(db(), 7));
    EXPECT_EQ(compact_database(db()).value(), std::nullopt);
    EXPECT_EQ(end_ingest(db()).value(), std::nullopt);
    EXPECT_EQ(compact_with_progress(db(), count).value(), std::nullopt);
    EXPECT_EQ(calls, 0);
    const test_seam::CompactionState s = state(db());
    EXPECT_EQ(s.segments, static_cast<size_t>(segments));
    EXPECT_EQ(s.flushes_since_compaction, 7u);
    EXPECT_FALSE(s.last_compaction_ms);
  }
}

TEST_F(CompactionControl, IngestModeKeepsTheFirstSavedValueUntilEndIngest) {
  open(5);
  ASSERT_TRUE(ingest_mode(db()));
  ASSERT_TRUE(ingest_mode(db()));
  EXPECT_EQ(state(db()).compact_after_n_flushes, 0u);
  ASSERT_TRUE(end_ingest(db()));
  EXPECT_EQ(state(db()).compact_after_n_flushes, 5u);
  // Without ingest mode, end_ingest changes nothing.
  ASSERT_TRUE(end_ingest(db()));
  EXPECT_EQ(state(db()).compact_after_n_flushes, 5u);
}

TEST_F(CompactionControl, TheTriggerCountsFlushesAndNeedsTwoSegments) {
  open(2);
  std::atomic<int> merges{0};
  set_compaction_test_hook([&](const char* step) {
    if (std::string_view(step) == "merge") ++merges;
  });
  flushed_segment(3);
  EXPECT_EQ(state(db()).flushes_since_compaction, 1u);
  EXPECT_FALSE(state(db()).background_running);
  flushed_segment(3);
  // The second flush reaches the count with two segments: a compaction
  // started and the counter begins again.
  {
    const test_seam::CompactionState s = state(db());
    EXPECT_EQ(s.flushes_since_compaction, 0u);
    EXPECT_TRUE(s.background_running || s.last_compaction_ms || s.segments == 2);
  }
  // The coordinator installs the finished run (or prints its failure).
  for (int i = 0; i < 5000 && state(db()).background_running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(state(db()).background_running);
}

TEST_F(CompactionControl, ZeroNeverStartsACompaction) {
  open(0);
  for (int i = 0; i < 4; ++i) flushed_segment(2);
  const test_seam::CompactionState s = state(db());
  EXPECT_FALSE(s.background_running);
  EXPECT_EQ(s.segments, 4u);
  EXPECT_FALSE(s.last_compaction_ms);
}

// Writes three nodes, each frozen on its own, with the flushes of the
// second and the third held in their build until released: the second's
// publish makes the trigger due while the third still waits. The
// compaction and flush hooks are cleared again on destruction.
class HeldFlushes {
 public:
  HeldFlushes() {
    set_bg_flush_test_hook([this](const char* step) {
      if (std::string_view(step) != "build") return;
      const int build = builds_++;
      if (build == 0) return;
      std::atomic<bool>& held = build == 1 ? second_ : third_;
      while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  ~HeldFlushes() {
    release_third();
    second_ = true;
    set_bg_flush_test_hook({});
    set_compaction_test_hook({});
  }
  HeldFlushes(const HeldFlushes&) = delete;
  HeldFlushes& operator=(const HeldFlushes&) = delete;

  void release_second() { second_ = true; }
  void release_third() { third_ = true; }
  bool third_released() const { return third_; }
  int builds() const { return builds_; }

 private:
  std::atomic<int> builds_{0};
  std::atomic<bool> second_{false}, third_{false};
};

template <typename Done>
bool wait_for(Done done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

// The trigger fires at the publish that makes it due, whatever waits
// beside it (the counter starts again, the compaction runs), but the merge
// gives way until the waiting flush is published, and then merges both
// segments it was given, every node still readable.
TEST_F(CompactionControl, ACompactionDueWhileAFlushWaitsStartsAtOnceAndGivesWayToIt) {
  DbOptions o = options(2);
  o.memtable_flush_threshold = 1;  // every write freezes its memtable
  HeldFlushes held;
  std::atomic<int> yields{0}, merged{0};
  std::atomic<bool> merged_before_release{false};
  set_compaction_test_hook([&](const char* step) {
    const std::string_view s(step);
    if (s == "yield") ++yields;
    if (s == "merged") {
      ++merged;
      if (!held.third_released()) merged_before_release = true;
    }
  });
  auto h = open_engine(dir_.path(), o);
  ASSERT_TRUE(h) << h.error().to_string();
  handle_ = std::move(*h);
  std::vector<NodeId> ids;
  for (const char* key : {"first", "second", "third"}) {
    auto id = upsert_node(db(), node_input("A", key));
    ASSERT_TRUE(id) << id.error().to_string();
    ids.push_back(*id);
    if (ids.size() == 1) {
      ASSERT_TRUE(wait_for([&] { return state(db()).segments == 1; }));
    }
  }
  ASSERT_TRUE(wait_for([&] { return held.builds() == 2; }));
  held.release_second();
  ASSERT_TRUE(wait_for([&] { return yields.load() > 0; }));
  {
    const test_seam::CompactionState s = state(db());
    EXPECT_TRUE(s.background_running);
    EXPECT_EQ(s.flushes_since_compaction, 0u);
    EXPECT_EQ(s.segments, 2u);
    EXPECT_FALSE(s.last_compaction_ms);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(merged.load(), 0);
  held.release_third();
  ASSERT_TRUE(wait_for([&] {
    const test_seam::CompactionState s = state(db());
    return s.last_compaction_ms && !s.background_running;
  }));
  EXPECT_FALSE(merged_before_release);
  EXPECT_EQ(merged.load(), 1);
  const test_seam::CompactionState s = state(db());
  // The merged pair and the third flush, which came after the start.
  EXPECT_EQ(s.segments, 2u);
  EXPECT_EQ(s.flushes_since_compaction, 1u);
  for (NodeId id : ids) EXPECT_TRUE(testing::read_node(db(), id)) << id;
}

// A close while the compaction gives way stops its waiting at once: the
// held flush is released only once the compaction went on again, so a close
// that waited for the flush's publish first would not return. The
// compaction thread is gone when it returns, and the next open reads
// every node.
TEST_F(CompactionControl, ACloseDuringAGivingWayCompactionReturnsAndLeavesNoThread) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "orderly");
    TempDir dir;
    DbOptions o = options(2);
    o.memtable_flush_threshold = 1;
    HeldFlushes held;
    std::atomic<int> yields{0};
    std::atomic<pid_t> compaction_tid{0};
    std::atomic<bool> resumed_while_held{false};
    set_compaction_test_hook([&](const char* step) {
      const std::string_view s(step);
      if (s == "yield") {
        compaction_tid = static_cast<pid_t>(syscall(SYS_gettid));
        ++yields;
      }
      if (s == "resume" && !held.third_released()) {
        resumed_while_held = true;
        held.release_third();
      }
    });
    std::vector<NodeId> ids;
    {
      auto h = open_engine(dir.path(), o);
      ASSERT_TRUE(h) << h.error().to_string();
      EngineHandle db = std::move(*h);
      for (const char* key : {"first", "second", "third"}) {
        auto id = upsert_node(*db, node_input("A", key));
        ASSERT_TRUE(id) << id.error().to_string();
        ids.push_back(*id);
        if (ids.size() == 1) {
          ASSERT_TRUE(wait_for([&] { return state(*db).segments == 1; }));
        }
      }
      ASSERT_TRUE(wait_for([&] { return held.builds() == 2; }));
      held.release_second();
      ASSERT_TRUE(wait_for([&] { return yields.load() > 0; }));
      const auto start = std::chrono::steady_clock::now();
      Result<void> closed = close_database(*db, force);
      EXPECT_TRUE(closed) << closed.error().to_string();
      // Before the stall after which it would go on by itself.
      EXPECT_LT(std::chrono::steady_clock::now() - start, kCompactionYieldStall);
      EXPECT_TRUE(resumed_while_held);
      EXPECT_FALSE(std::filesystem::exists(fmt::format("/proc/self/task/{}", compaction_tid.load())));
    }
    set_compaction_test_hook({});
    auto h = open_engine(dir.path(), o);
    ASSERT_TRUE(h) << h.error().to_string();
    for (NodeId id : ids) EXPECT_TRUE(testing::read_node(**h, id)) << id;
    ASSERT_TRUE(close_database(**h, false));
  }
}

// The segments that opens of a flush each left make a merge due at the
// next open, which returns while the merge is held; reads and a write go on
// beside it. An orderly close waits for the merge and installs it, a forced
// one abandons it: either way the next open reads every node, and every
// segment directory is a listed one.
TEST_F(CompactionControl, AnOpenStartsTheMergeItsSegmentsMakeDueWithoutWaitingForIt) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "orderly");
    TempDir dir;
    std::vector<NodeId> ids;
    for (int session = 0; session < 3; ++session) {
      auto h = open_engine(dir.path(), options(2));
      ASSERT_TRUE(h) << h.error().to_string();
      ids.push_back(upsert_node(**h, node_input("A", std::to_string(session))).value());
      ASSERT_TRUE(close_database(**h, false));
    }
    std::atomic<bool> merging{false}, released{false};
    set_compaction_test_hook([&](const char* step) {
      if (std::string_view(step) != "merge") return;
      merging = true;
      for (int i = 0; i < 20000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    {
      auto h = open_engine(dir.path(), options(2));
      ASSERT_TRUE(h) << h.error().to_string();
      EngineHandle db = std::move(*h);
      ASSERT_TRUE(wait_for([&] { return merging.load(); }));
      EXPECT_FALSE(released) << "the open returned while its merge was held";
      const test_seam::CompactionState s = state(*db);
      EXPECT_TRUE(s.background_running);
      EXPECT_EQ(s.segments, 3u);
      for (NodeId id : ids) EXPECT_TRUE(testing::read_node(*db, id)) << id;
      ids.push_back(upsert_node(*db, node_input("A", "during")).value());
      // Released while the close waits for the merge, or has cancelled it.
      std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = true;
      });
      Result<void> closed = close_database(*db, force);
      release.join();
      EXPECT_TRUE(closed) << closed.error().to_string();
    }
    set_compaction_test_hook({});
    auto h = open_engine(dir.path(), options(0));
    ASSERT_TRUE(h) << h.error().to_string();
    for (NodeId id : ids) EXPECT_TRUE(testing::read_node(**h, id)) << id;
    const std::vector<uint64_t> listed = test_seam::segment_ids(**h).value();
    // Orderly: the merged three and the close's flush; forced: the three,
    // and the write in the log.
    EXPECT_EQ(listed.size(), force ? 3u : 2u);
    std::set<std::string> dirs;
    for (uint64_t id : listed) dirs.insert(fmt::format("seg_{:04}", id));
    EXPECT_EQ(segment_dirs(dir.path()), dirs);
    ASSERT_TRUE(close_database(**h, false));
  }
}

TEST_F(CompactionControl, ACancellingCallbackLeavesEverythingAsItWas) {
  open();
  flushed_segment(2);
  flushed_segment(2);
  const std::set<std::string> before = segment_dirs(dir_.path());
  const uint64_t next_id = state(db()).next_segment_id;
  std::vector<CompactionProgress> seen;
  auto r = compact_with_progress(db(), [&](const CompactionProgress& p) {
    seen.push_back(p);
    return false;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(EngineErrorKind::CompactionCancelled));
  EXPECT_EQ(r.error().to_string(), "compaction cancelled by callback");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].phase, CompactionPhase::CollectingTombstones);
  EXPECT_EQ(segment_dirs(dir_.path()), before);
  const test_seam::CompactionState s = state(db());
  EXPECT_EQ(s.next_segment_id, next_id) << "the output id is given back";
  EXPECT_EQ(s.segments, 2u);
  EXPECT_FALSE(s.manual_compaction);
  // The queue is free again.
  EXPECT_TRUE(upsert_node(db(), node_input("A", "after")));
}

// A callback that calls into the database it compacts gets an error at
// once instead of waiting for the mutex or the queue its caller holds.
TEST_F(CompactionControl, ACallbackCallingIntoItsDatabaseGetsAnError) {
  open();
  flushed_segment(2);
  flushed_segment(2);
  std::vector<std::string> errors;
  auto expect_refused = [&](const auto& result) {
    EXPECT_FALSE(result);
    if (!result) errors.push_back(result.error().to_string());
  };
  auto r = compact_with_progress(db(), [&](const CompactionProgress&) {
    expect_refused(upsert_node(db(), node_input("A", "inside")));
    expect_refused(flush_database(db()));
    expect_refused(compact_database(db()));
    expect_refused(compact_with_progress(db(), [](const CompactionProgress&) { return true; }));
    expect_refused(read_engine_stats(db()));
    expect_refused(close_database(db(), false));
    EXPECT_TRUE(begin_read(db())) << "reads of the published view go on";
    return false;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(EngineErrorKind::CompactionCancelled));
  ASSERT_EQ(errors.size(), 6u);
  for (const std::string& e : errors) {
    EXPECT_EQ(e, "invalid operation: a compaction progress callback cannot call into the "
                 "database it is compacting");
  }
  // Another database is no re-entry.
  EXPECT_TRUE(read_engine_stats(db()));
}

TEST_F(CompactionControl, AClosedDatabaseRefusesEveryCompaction) {
  open();
  ASSERT_TRUE(close_database(db(), false));
  auto any = [](const CompactionProgress&) { return true; };
  EXPECT_TRUE(compact_database(db()).error().is(EngineErrorKind::DatabaseClosed));
  EXPECT_TRUE(end_ingest(db()).error().is(EngineErrorKind::DatabaseClosed));
  EXPECT_TRUE(compact_with_progress(db(), any).error().is(EngineErrorKind::DatabaseClosed));
  handle_ = EngineHandle();
}

}  // namespace compaction_control_test
}  // namespace velstrand
