// Installed compactions through the engine: transaction conflicts across a
// compaction, a segment flushed while a background compaction runs, close
// during one (orderly and forced), and a throwing compaction thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "engine/compaction/bg_compaction.h"
#include "engine/compaction/foreground_compaction.h"
#include "engine/engine.h"
#include "engine/txn/txn.h"
#include "engine_test_helpers.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace compaction_install_test {

using testing::node_input;
using testing::compaction_test_options;
using testing::segment_dirs;
using testing::TempDir;

// With 2, the second flush starts a background compaction by itself; tests that keep 0 compact by
// an explicit call instead.
DbOptions options(uint32_t compact_after = 0) { return compaction_test_options(compact_after); }

// A failed query records a test failure and gives an empty list, so the caller's own size check
// fails too. The list runs from newest to oldest, and tests compare it by position.
std::vector<uint64_t> segment_ids(DatabaseEngine& db) {
  auto ids = test_seam::segment_ids(db);
  EXPECT_TRUE(ids) << ids.error().to_string();
  return ids.value_or(std::vector<uint64_t>{});
}

// Polls about once per millisecond, up to 20000 times, so a stuck compaction costs at least 20
// seconds before false comes back. False also means the state could not be read; callers must
// assert on the result.
bool wait_for(DatabaseEngine& db, const std::function<bool(const test_seam::CompactionState&)>& done) {
  for (int i = 0; i < 20000; ++i) {
    {
      auto s = test_seam::compaction_state(db);
      if (!s) return false;
      if (done(*s)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Holds the background thread at its merge until released.
class MergeGate {
 public:
  MergeGate() {
    // The hook captures this gate, so the destructor has to take it out again. Steps other than
    // the merge pass straight through.
    set_compaction_test_hook([this](const char* step) {
      if (std::string_view(step) != "merge") return;
      std::unique_lock lock(mu_);
      reached_ = true;
      cv_.notify_all();
      // The predicate covers a release that came first: the wait then returns at once instead of
      // missing the notification.
      cv_.wait(lock, [&] { return open_; });
    });
  }
  // Releasing here matters when a failed ASSERT leaves the test early: the compaction thread would
  // otherwise stay blocked in the hook.
  ~MergeGate() {
    release();
    set_compaction_test_hook({});
  }
  void wait_reached() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags only go from false to true, so a gate works once: after the release, later merges
  // run through it unheld.
  bool reached_ = false;
  bool open_ = false;
};

class CompactionInstall : public ::testing::Test {
 protected:
  void open(uint32_t compact_after = 0) {
    auto h = open_engine(dir_.path(), options(compact_after));
    ASSERT_TRUE(h) << h.error().to_string();
    handle_ = std::move(*h);
  }
  void TearDown() override {
    // Cleared before the close, because a hook may refer to locals of a test body that has already
    // returned.
    set_compaction_test_hook({});
    if (handle_) (void)close_database(*handle_, false);
  }
  // Writing an existing key updates that node and returns the same id, which is how the tests make
  // a newer version of a record.
  NodeId node(const std::string& key, int64_t v) {
    NodeInput n = node_input("A", key);
    n.props["v"] = PropValue::int64(v);
    return upsert_node(db(), std::move(n)).value();
  }
  // -1 stands for a missing node; the tests store only values of 0 and above.
  int64_t value_of(NodeId id) {
    auto n = testing::read_node(db(), id);
    return n ? n->props.at("v").as_int() : -1;
  }
  DatabaseEngine& db() { return *handle_; }

  // Declared before the handle, so it is destroyed after it and the directory outlives the engine.
  TempDir dir_;
  EngineHandle handle_;
};

// Conflicts compare write sequences, which the merge keeps: a record
// changed after the transaction began still conflicts once compacted, an
// untouched one does not.
TEST_F(CompactionInstall, TransactionConflictsSurviveACompaction) {
  open();
  const NodeId changed = node("changed", 1);
  const NodeId untouched = node("untouched", 1);
  ASSERT_TRUE(flush_database(db()));
  for (bool change : {true, false}) {
    SCOPED_TRACE(change);
    auto txn = begin_write_txn(handle_);
    ASSERT_TRUE(txn) << txn.error().to_string();
    TxnUpsertNode op;
    op.labels = {"A"};
    op.key = change ? "changed" : "untouched";
    ASSERT_TRUE(stage_txn_ops(*txn, {op}));
    if (change) node("changed", 2);
    // Gives the compaction its second segment: in the first round it holds the updated node, in
    // the second the pad node written at the end of the first.
    ASSERT_TRUE(flush_database(db()));
    ASSERT_TRUE(compact_database(db()).value());
    ASSERT_EQ(segment_ids(db()).size(), 1u);
    auto committed = commit_write_txn(*txn);
    if (change) {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().to_string(),
                fmt::format("transaction conflict: node {} changed after transaction begin", changed));
    } else {
      EXPECT_TRUE(committed) << committed.error().to_string();
      (void)untouched;
    }
    node(fmt::format("pad{}", change), 0);  // the next round has two segments
  }
}

TEST_F(CompactionInstall, ASegmentFlushedDuringTheRunStaysNewer) {
  open(2);
  const NodeId a = node("a", 1);
  ASSERT_TRUE(flush_database(db()));
  const NodeId b = node("b", 1);
  // In place before the flush below, or the merge could run past its step unheld.
  MergeGate gate;
  ASSERT_TRUE(flush_database(db()));  // the second flush starts the compaction
  gate.wait_reached();
  node("a", 2);  // newer than the inputs
  ASSERT_TRUE(flush_database(db()));
  gate.release();
  // The run having ended is not enough, since a failed one ends too; the recorded duration is
  // required as well.
  ASSERT_TRUE(wait_for(db(), [](const test_seam::CompactionState& s) {
    return !s.background_running && s.last_compaction_ms;
  }));
  std::vector<uint64_t> ids = segment_ids(db());
  ASSERT_EQ(ids.size(), 2u);
  // The first two flushes made segments 1 and 2, the output took 3 before its merge was held, and
  // the flush during the merge got 4.
  EXPECT_EQ(ids[0], 4u) << "the flushed segment, read first";
  EXPECT_EQ(ids[1], 3u) << "the output, the oldest position";
  EXPECT_EQ(value_of(a), 2);
  EXPECT_EQ(value_of(b), 1);
  ASSERT_TRUE(close_database(db(), false));
  handle_ = EngineHandle();
  open();
  EXPECT_EQ(value_of(a), 2);
  EXPECT_EQ(segment_ids(db()), ids);
  EXPECT_EQ(segment_dirs(dir_.path()), (std::set<std::string>{"seg_0003", "seg_0004"}));
}

TEST_F(CompactionInstall, CloseDuringABackgroundCompactionLeavesNoThread) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    open(2);
    node(fmt::format("x{}", force), 1);
    ASSERT_TRUE(flush_database(db()));
    node(fmt::format("y{}", force), 1);
    // A weak pointer, so that watching the thread's state does not keep it alive.
    std::weak_ptr<BgCompactionShared> thread_state;
    {
      MergeGate gate;
      ASSERT_TRUE(flush_database(db()));
      gate.wait_reached();
      {
        // This strong reference must go out of scope before the close, or the expiry check below
        // could not pass.
        auto state = test_seam::background_compaction_thread_state(db());
        ASSERT_TRUE(state) << state.error().to_string();
        thread_state = *state;
        ASSERT_FALSE(thread_state.expired());
      }
      // Closed from another thread because the close has to wait for a merge that only this thread
      // can release.
      std::thread closer([&] { EXPECT_TRUE(close_database(db(), force)); });
      // A head start for the close while the merge is still held, not a guarantee.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gate.release();
      closer.join();
    }
    EXPECT_TRUE(thread_state.expired()) << "the handle was joined and dropped";
    handle_ = EngineHandle();
    open();
    // Orderly: installed at close. Forced: cancelled, its output gone.
    const std::vector<uint64_t> ids = segment_ids(db());
    std::set<std::string> listed;
    for (uint64_t id : ids) listed.insert(fmt::format("seg_{:04}", id));
    EXPECT_EQ(segment_dirs(dir_.path()), listed);
    EXPECT_TRUE(testing::read_node(db(), 1));
    ASSERT_TRUE(compact_database(db()));
    ASSERT_TRUE(close_database(db(), false));
    // An empty handle keeps TearDown from closing the same database again.
    handle_ = EngineHandle();
  }
}

TEST_F(CompactionInstall, AThrowingThreadIsReportedAndChangesNothing) {
  open(2);
  const NodeId a = node("a", 1);
  ASSERT_TRUE(flush_database(db()));
  node("b", 1);
  set_compaction_test_hook([](const char* step) {
    // Thrown at "merged", a later step than "merge", so an output may already be on disk; the
    // directory check below shows that it is removed.
    if (std::string_view(step) == "merged") throw std::runtime_error("boom");
  });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(flush_database(db()));
  const bool done = wait_for(db(), [](const test_seam::CompactionState& s) { return !s.background_running; });
  // Fetched before the assertion on the wait, so the capture ends even when the wait timed out.
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_EQ(printed, "Background compaction thread panicked\n");
  EXPECT_EQ(segment_ids(db()).size(), 2u);
  EXPECT_EQ(segment_dirs(dir_.path()), (std::set<std::string>{"seg_0001", "seg_0002"}));
  EXPECT_EQ(value_of(a), 1);
  // Foreground compactions call the hook too, so the next one would throw as well.
  set_compaction_test_hook({});
  ASSERT_TRUE(compact_database(db()).value());
  EXPECT_EQ(value_of(a), 1);
}

// A compaction asked for runs on the commit coordinator: memory that runs
// out there is that call's error, and the database goes on.
TEST_F(CompactionInstall, AForegroundCompactionOutOfMemoryIsItsErrorAndTheDatabaseGoesOn) {
  // With no automatic compaction, the explicit call below is the one that meets the hook's single
  // throw.
  open(0);
  const NodeId a = node("a", 1);
  ASSERT_TRUE(flush_database(db()));
  node("b", 1);
  ASSERT_TRUE(flush_database(db()));
  std::atomic<int> thrown{0};
  set_compaction_test_hook([&](const char* step) {
    // The counter rises only at merge steps, and only the first throws, so the second compaction
    // succeeds with the hook still set.
    if (std::string_view(step) == "merge" && thrown++ == 0) throw std::bad_alloc();
  });
  auto failed = compact_database(db());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineErrorKind::OutOfMemory) << failed.error().to_string();
  EXPECT_EQ(segment_ids(db()).size(), 2u);
  // Shows that writes are still accepted after the failed call.
  const NodeId c = node("c", 3);
  ASSERT_TRUE(compact_database(db()).value());
  set_compaction_test_hook({});
  EXPECT_EQ(segment_ids(db()).size(), 1u);
  EXPECT_EQ(value_of(a), 1);
  EXPECT_EQ(value_of(c), 3);
}

}  // namespace compaction_install_test
}  // namespace velstrand
