#include "wal/wal_sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/failing_new.h"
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

// The sync thread's sync fails while no thread can allocate. The failure
// stays a value on that thread: a single failed fsync is cut back and a
// later round syncs the frames; an fsync that keeps failing, the cut's
// included, latches the writer and at the fifth failure the state. Either
// way the file holds every acknowledged frame whole, once.
TEST(GroupCommitMemory, ASyncThreadOutOfMemoryReportsItsFailureAndLatches) {
  using testing::FailAllocations;
  const Bytes durable = concat({header_bytes(), frame(1, node(1))});
  const Bytes all = concat({durable, frame(2, node(2))});
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "fsync keeps failing" : "fsync fails once");
    uint64_t failing_runs = 0;
    for (uint64_t nth = 1;; ++nth) {
      TempDir dir;
      FaultInjectionEnv env;
      auto w = open_wal_generation(env, dir.path(), 1);
      ASSERT_TRUE(w) << w.error().to_string();
      auto state = std::make_shared<GroupCommitState>(std::move(*w));
      SequencedWalOp first{1, node(1)}, second{2, node(2)};
      ASSERT_TRUE(group_commit_append(*state, 1 << 20, 2 << 20, {&first, 1}));
      ASSERT_TRUE(group_commit_sync(*state));
      ASSERT_TRUE(group_commit_append(*state, 1 << 20, 2 << 20, {&second, 1}));
      std::optional<std::thread> thread = spawn_wal_sync_thread(state, 600000);
      std::this_thread::sleep_for(5ms);  // let it reach its first wait
      env.fail_at(FsOp::Sync, 0, EIO, sticky);
      ::testing::internal::CaptureStderr();
      // One round per broadcast (see FifthConsecutiveFailureLatches), with
      // no allocation on this thread while memory is out.
      auto settled = [&] {
        return state->pending_bytes == 0 || state->last_error || state->thread_failed;
      };
      bool done = false;
      bool failed_one = false;
      {
        FailAllocations fail(nth, FailAllocations::kForever, FailAllocations::Threads::All);
        for (uint32_t round = 1; round <= kWalSyncFailureLimit + 1 && !done; ++round) {
          std::unique_lock lock(state->mu);
          // The flag drives the round even where the thread is not in its
          // wait yet, which the broadcast alone would miss.
          state->sync_requested = true;
          state->wake.notify_all();
          for (int i = 0; i < 10000; ++i) {
            if (settled() || state->consecutive_failures == round) break;
            lock.unlock();
            std::this_thread::sleep_for(1ms);
            lock.lock();
          }
          done = settled();
        }
        failed_one = fail.failed() > 0;
      }
      const std::string err = ::testing::internal::GetCapturedStderr();
      // A thread left running would end the program as the test returns.
      if (!done) (void)stop_wal_sync_thread(*state, thread);
      ASSERT_TRUE(done) << "allocation " << nth;
      if (!failed_one) {
        (void)stop_wal_sync_thread(*state, thread);
        break;
      }
      ++failing_runs;
      EXPECT_FALSE(state->thread_failed) << "allocation " << nth;
      EXPECT_FALSE(state->sync_in_flight) << "allocation " << nth;
      EXPECT_NE(err.find("WAL sync error (1/5): "), std::string::npos) << err;
      env.clear_all();
      if (state->sync_in_flight) {
        thread->join();  // a close would wait for that sync for good
        continue;
      }
      EXPECT_EQ(bool(state->last_error), sticky) << "allocation " << nth;
      EXPECT_EQ(bool(state->writer.latched_error()), sticky) << "allocation " << nth;
      EXPECT_EQ(bool(stop_wal_sync_thread(*state, thread)), !sticky);
      EXPECT_EQ(testing::read_file(dir.file("wal_1.wal")), text(sticky ? durable : all)) << "allocation " << nth;
    }
    EXPECT_GT(failing_runs, 1u);
  }
}

}  // namespace wal_sync_test
}  // namespace velstrand
