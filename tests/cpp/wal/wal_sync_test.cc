#include "wal/wal_sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "util/fault_env.h"
#include "wal_test_util.h"

namespace velstrand {
namespace wal_sync_test {

using namespace std::chrono_literals;
using namespace wal_testing;
using testing::TempDir;

// Polls `done` (under the state's mutex) for up to ten seconds.
bool eventually(GroupCommitState& s, const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard lock(s.mu);
      if (done()) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = open_wal_generation(env_, dir_.path(), 1);
    ASSERT_TRUE(w) << w.error().to_string();
    state_ = std::make_shared<GroupCommitState>(std::move(*w));
  }
  void TearDown() override {
    env_.clear_all();
    (void)stop_wal_sync_thread(*state_, thread_);
  }
  Result<void> append(EngineSeq seq, uint64_t soft = kSoft, uint64_t hard = kHard) {
    SequencedWalOp op{seq, node(seq)};
    return group_commit_append(*state_, soft, hard, {&op, 1});
  }
  void start(uint64_t interval_ms) {
    thread_ = spawn_wal_sync_thread(state_, interval_ms);
    // Let the thread reach its first wait, so that no wake-up is lost.
    std::this_thread::sleep_for(50ms);
  }
  std::string file() const { return testing::read_file(dir_.file("wal_1.wal")); }

  static constexpr uint64_t kSoft = 1 << 20;
  static constexpr uint64_t kHard = 2 << 20;
  TempDir dir_;
  FaultInjectionEnv env_;
  std::shared_ptr<GroupCommitState> state_;
  std::optional<std::thread> thread_;
};

TEST_F(GroupCommit, SoftTriggerWakesTheSyncThreadEarly) {
  const uint64_t frame_size = frame(1, node(1)).size();
  start(600000);
  ASSERT_TRUE(append(1, frame_size * 2 - 1, frame_size * 10));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pending_wal_bytes(*state_), frame_size);  // below the trigger: still waiting

  ASSERT_TRUE(append(2, frame_size * 2 - 1, frame_size * 10));
  EXPECT_TRUE(eventually(*state_, [&] { return state_->pending_bytes == 0; }));
  EXPECT_EQ(file(), text(concat({header_bytes(), frame(1, node(1)), frame(2, node(2))})));
}

TEST_F(GroupCommit, HardCapHoldsWritersUntilASync) {
  // No sync thread: only the explicit sync empties the pending bytes. The
  // first append passes although it alone exceeds the cap.
  ASSERT_TRUE(append(1, 10, 20));
  std::atomic<bool> done = false;
  std::thread writer([&] {
    EXPECT_TRUE(append(2, 10, 20));
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  ASSERT_TRUE(group_commit_sync(*state_));
  writer.join();
  EXPECT_EQ(pending_wal_bytes(*state_), frame(2, node(2)).size());

  // A latched error also releases waiting writers, with the latched error.
  std::thread failing([&] {
    auto r = append(3, 10, 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "WAL sync failed: boom");
  });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(state_->mu);
    state_->last_error = "boom";
    state_->wake.notify_all();
  }
  failing.join();
}

// A file whose fsyncs wait until the test opens the gate.
class GatedFile : public WritableFile {
 public:
  explicit GatedFile(std::unique_ptr<WritableFile> base) : base_(std::move(base)) {}
  Result<void> append(std::span<const uint8_t> b) override { return base_->append(b); }
  Result<void> write_at(uint64_t o, std::span<const uint8_t> b) override { return base_->write_at(o, b); }
  Result<void> sync() override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return base_->sync();
  }
  Result<void> truncate(uint64_t size) override { return base_->truncate(size); }
  Result<uint64_t> size() override { return base_->size(); }
  Result<void> close() override { return base_->close(); }

  bool wait_for_sync() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::unique_ptr<WritableFile> base_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST_F(GroupCommit, AppendsGoOnWhileTheSyncThreadFsyncs) {
  state_.reset();
  ASSERT_TRUE(open_wal_generation(env_, dir_.path(), 2));  // the header, synced
  const std::string path = dir_.file("wal_2.wal");
  auto base = env_.open_writable(path, WriteMode::Append);
  ASSERT_TRUE(base);
  auto gated = std::make_unique<GatedFile>(std::move(*base));
  GatedFile* gate = gated.get();
  state_ = std::make_shared<GroupCommitState>(WalWriter(std::move(gated), header_bytes().size()));
  start(600000);

  ASSERT_TRUE(append(1, /*soft=*/1));  // reaches the trigger: the thread syncs
  ASSERT_TRUE(gate->wait_for_sync());
  // The thread is inside the fsync, and an append neither waits for it nor
  // writes into the file ahead of it.
  std::atomic<bool> done = false;
  std::thread writer([&] {
    EXPECT_TRUE(append(2, /*soft=*/1));
    done = true;
  });
  for (int i = 0; i < 10000 && !done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(testing::read_file(path), text(concat({header_bytes(), frame(1, node(1))})));
  gate->open();
  writer.join();
  // The second append asked for a sync while the first ran; it follows
  // without waiting for the interval.
  EXPECT_TRUE(eventually(*state_, [&] { return state_->pending_bytes == 0; }));
  EXPECT_EQ(testing::read_file(path),
            text(concat({header_bytes(), frame(1, node(1)), frame(2, node(2))})));
}

TEST_F(GroupCommit, FifthConsecutiveFailureLatches) {
  // The thread waits "forever"; each broadcast drives one round of it. It
  // holds the mutex except while waiting and while it writes; a round ends
  // with the count raised under the mutex and goes straight into the wait,
  // so a broadcast sent under the mutex once the count is seen finds it
  // waiting.
  auto round = [&](std::function<bool()> until) {
    {
      std::lock_guard lock(state_->mu);
      state_->wake.notify_all();
    }
    return eventually(*state_, until);
  };
  ASSERT_TRUE(append(1));
  env_.fail_at(FsOp::Append, 0, EIO, /*sticky=*/true);
  ::testing::internal::CaptureStderr();
  start(600000);

  // Four failures, then a success resets the count.
  for (uint32_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(round([&] { return state_->consecutive_failures == i; })) << i;
  }
  env_.clear_all();
  ASSERT_TRUE(round([&] { return state_->pending_bytes == 0; }));
  EXPECT_EQ(state_->consecutive_failures, 0u);
  EXPECT_FALSE(state_->last_error);

  ASSERT_TRUE(append(2));  // writes still work
  env_.fail_at(FsOp::Append, 0, EIO, true);
  for (uint32_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(round([&] { return state_->consecutive_failures == i; })) << i;
  }
  thread_->join();  // the fifth failure ended the thread
  thread_.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string io =
      fmt::format("I/O error: write {}: Input/output error (os error 5)", dir_.file("wal_1.wal"));
  std::string expected;
  for (int i = 1; i <= 4; ++i) expected += fmt::format("WAL sync error ({}/5): {}\n", i, io);
  for (int i = 1; i <= 5; ++i) expected += fmt::format("WAL sync error ({}/5): {}\n", i, io);
  EXPECT_EQ(err, expected);

  const std::string latched = "WAL sync failed 5 consecutive times, last error: " + io;
  auto w = append(3);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), EngineErrorKind::WalSyncFailed);
  EXPECT_EQ(w.error().to_string(), "WAL sync failed: " + latched);
  EXPECT_FALSE(group_commit_sync(*state_));

  // Close still makes the pending (acknowledged) bytes durable once.
  env_.clear_all();
  ASSERT_TRUE(stop_wal_sync_thread(*state_, thread_));
  EXPECT_EQ(state_->pending_bytes, 0u);
  EXPECT_EQ(file(), text(concat({header_bytes(), frame(1, node(1)), frame(2, node(2))})));
}

TEST_F(GroupCommit, StopSyncsWhatIsPending) {
  start(600000);
  ASSERT_TRUE(append(1));
  ASSERT_TRUE(stop_wal_sync_thread(*state_, thread_));
  EXPECT_FALSE(thread_);
  EXPECT_EQ(state_->pending_bytes, 0u);
  EXPECT_EQ(file(), text(concat({header_bytes(), frame(1, node(1))})));
  ASSERT_TRUE(stop_wal_sync_thread(*state_, thread_));  // a second stop finds nothing to do

  // Without a thread, a failing final sync reports IoError.
  ASSERT_TRUE(append(2));
  env_.fail_at(FsOp::Sync, 0);
  auto r = stop_wal_sync_thread(*state_, thread_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::IoError);
}

TEST_F(GroupCommit, StopBeforeTheFirstWaitIsNotMissed) {
  // The stop is requested while the new thread cannot yet take the mutex,
  // so its broadcast reaches no waiter; with a ten-minute interval a missed
  // stop would hold the join far beyond the test's limit.
  ASSERT_TRUE(append(1));
  {
    std::lock_guard lock(state_->mu);
    thread_ = spawn_wal_sync_thread(state_, 600000);
    state_->shutdown = true;
    state_->wake.notify_all();
  }
  ASSERT_TRUE(stop_wal_sync_thread(*state_, thread_));
  EXPECT_EQ(state_->pending_bytes, 0u);
  EXPECT_EQ(file(), text(concat({header_bytes(), frame(1, node(1))})));
}

TEST_F(GroupCommit, ExplicitSyncWithNothingPendingTouchesNoFile) {
  const uint64_t syncs = env_.calls(FsOp::Sync);
  ASSERT_TRUE(group_commit_sync(*state_));
  EXPECT_EQ(env_.calls(FsOp::Sync), syncs);
}

// The sync thread makes the prepared file only when the Env allows work
// ahead; a preparation that fails is nobody's error (no count towards the
// latch, appends and syncs go on) and leaves no file; one asked for again
// is made.
TEST_F(GroupCommit, PreparationIsAskedForAndAFailedOneIsNobodysError) {
  const std::string prepared = dir_.file(std::string(kPreparedWalFileName));
  start(600000);
  request_wal_preparation(*state_, env_, dir_.path());
  EXPECT_FALSE(state_->prepare_requested);  // not allowed: nothing asked for

  env_.set_allows_io_ahead(true);
  env_.fail_paths_containing(FsOp::Sync, "wal_next");
  request_wal_preparation(*state_, env_, dir_.path());
  ASSERT_TRUE(eventually(*state_, [&] { return !state_->prepare_requested && !state_->prepare_in_flight; }));
  env_.clear_all();
  EXPECT_FALSE(state_->prepared);
  EXPECT_FALSE(*path_exists(env_, prepared));
  EXPECT_EQ(state_->consecutive_failures, 0u);
  ASSERT_TRUE(append(1));
  ASSERT_TRUE(group_commit_sync(*state_));

  request_wal_preparation(*state_, env_, dir_.path());
  ASSERT_TRUE(eventually(*state_, [&] { return state_->prepared; }));
  EXPECT_EQ(testing::read_file(prepared), text(header_bytes()));
  ASSERT_TRUE(take_prepared_wal_file(*state_));
  EXPECT_FALSE(take_prepared_wal_file(*state_));  // taken once
  give_back_prepared_wal_file(*state_);
  ASSERT_TRUE(stop_wal_sync_thread(*state_, thread_));
  EXPECT_FALSE(*path_exists(env_, prepared));
  EXPECT_EQ(file(), text(concat({header_bytes(), frame(1, node(1))})));
}

}  // namespace wal_sync_test
}  // namespace velstrand
