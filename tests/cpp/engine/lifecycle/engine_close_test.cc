/*
 * Checks what closing a database promises, both through close_database and through the release of
 * the last EngineHandle. The tests open an engine on a temporary directory, use it, end it, and
 * then judge the result by the errors of later calls, by the manifest and WAL on disk, or by what
 * a new open of the directory finds. The flag passed to close_database selects a forced close,
 * which leaves the WAL for the next open to replay.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "manifest/manifest_load.h"
#include "engine_test_helpers.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace engine_close_test {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::node_input;

class EngineClose : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(EngineClose, ClosedEngineRefusesEverything) {
  auto h = open_engine(dir_.path(), DbOptions{});
  ASSERT_TRUE(h);
  ASSERT_TRUE(close_database(**h, false));
  auto again = close_database(**h, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "database is closed");
  EXPECT_EQ(upsert_node(**h, node_input("A", "a")).error().to_string(), "database is closed");
  EXPECT_EQ(begin_read(**h).error().kind(), EngineErrorKind::DatabaseClosed);
}

TEST_F(EngineClose, CloseWaitsForARunningRead) {
  auto h = open_engine(dir_.path(), DbOptions{});
  ASSERT_TRUE(h);
  auto guard = begin_read(**h);
  ASSERT_TRUE(guard);
  std::atomic<bool> closed{false};
  // The close needs its own thread because it blocks until the guard ends; called from the test
  // thread, it would never return.
  std::thread closer([&] {
    EXPECT_TRUE(close_database(**h, false));
    closed = true;
  });
  // Gives the closer time to enter close_database. A slow start cannot fail the check below, since
  // closed turns true only after the close returns.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed);
  EXPECT_NE(guard->view().sources, nullptr);  // the read goes on with its view
  // Must precede the join, which would otherwise wait for a close that is itself waiting for this
  // read.
  guard->end();
  closer.join();
  EXPECT_TRUE(closed);
}

// Writers and readers run while another thread closes: close neither hangs
// nor loses an acknowledged write, and every call either completes or fails
// with "database is closed".
TEST_F(EngineClose, CloseUnderLoad) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    auto h = open_engine(dir.path(), DbOptions{});
    ASSERT_TRUE(h);
    std::atomic<int> acknowledged{0}, refused{0}, other{0};
    std::mutex acked_mu;
    std::vector<std::pair<NodeId, std::string>> acked;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          if (t % 2 == 0) {
            // Thread and index make each key unique ("4:17"), so no write updates an earlier node
            // and every acknowledged write takes an id of its own.
            std::string key = std::to_string(t) + ":" + std::to_string(i);
            auto r = upsert_node(**h, node_input("L", key));
            if (r) {
              ++acknowledged;
              // Three writer threads share the vector. The loop after the reopen reads it without
              // the lock because all threads are joined by then.
              std::lock_guard lock(acked_mu);
              acked.emplace_back(*r, key);
            }
            else if (r.error().kind() == EngineErrorKind::DatabaseClosed) ++refused;
            else ++other;
          } else {
            auto g = begin_read(**h);
            if (!g) ++refused;
          }
        }
      });
    }
    // Moves the close through the load: round 0 does not wait, round 19 waits 3800 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    // Even rounds force the close, odd rounds do not.
    ASSERT_TRUE(close_database(**h, round % 2 == 0));
    for (auto& t : threads) t.join();
    EXPECT_EQ(other.load(), 0);
    // Every acknowledged write got an id below the recorded counter.
    auto m = load_manifest(default_env(), dir.path()).value();
    ASSERT_TRUE(m);
    // Ids start at 1, so 37 acknowledged writes need a next id of at least 38.
    EXPECT_GE(m->next_node_id, static_cast<uint64_t>(acknowledged.load()) + 1);
    EXPECT_GE(m->next_engine_seq, static_cast<uint64_t>(acknowledged.load()));
    // After either close, the next open finds every acknowledged write.
    auto reopened = open_engine(dir.path(), DbOptions{});
    // The handle h still exists here, so the directory must have been given up by close_database
    // itself, not by the handle's release.
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    for (const auto& [id, key] : acked) {
      auto node = testing::read_node(**reopened, id);
      ASSERT_TRUE(node) << "lost node " << id;
      EXPECT_EQ(node->key, key);
    }
    ASSERT_TRUE(close_database(**reopened, false));
  }
}

TEST_F(EngineClose, ForcedCloseLeavesTheWalForReplay) {
  auto h = open_engine(dir_.path(), DbOptions{});
  ASSERT_TRUE(h);
  ASSERT_TRUE(upsert_node(**h, node_input("A", "kept")));
  ASSERT_TRUE(close_database(**h, true));
  auto st = default_env().stat(dir_.file("wal_0.wal"));
  ASSERT_TRUE(st);
  EXPECT_GT(st->size, 8u);  // header plus the write's frames
  auto m = load_manifest(default_env(), dir_.path()).value();
  // Nothing was frozen or flushed: generation 0 stays active and no segment exists, so the write's
  // data is only in the WAL, while the manifest already records the advanced id counter and the
  // label token.
  EXPECT_EQ(m->active_wal_generation_id, 0u);
  EXPECT_TRUE(m->pending_flush_epochs.empty());
  EXPECT_TRUE(m->segments.empty());
  EXPECT_EQ(m->next_node_id, 2u);
  EXPECT_EQ(m->node_label_tokens.at("A"), 1u);

  // The next open replays the WAL: the write is back, and new ids and
  // sequences continue after the replayed ones.
  auto reopened = open_engine(dir_.path(), DbOptions{});
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  auto node = testing::read_node(**reopened, 1);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->key, "kept");
  EXPECT_EQ(upsert_node(**reopened, node_input("A", "next")).value(), 2u);
  auto guard = begin_read(**reopened);
  EXPECT_EQ(guard->view().labels->node_label_id("A"), std::optional<LabelId>(1));
  guard->end();
  ASSERT_TRUE(close_database(**reopened, true));
}

TEST_F(EngineClose, LastHandleReleasedClosesOnceAndFreesTheDirectory) {
  for (int round = 0; round < 50; ++round) {
    TempDir dir;
    auto h = open_engine(dir.path(), DbOptions{});
    ASSERT_TRUE(h);
    ASSERT_TRUE(upsert_node(**h, node_input("A", "x")));
    EngineHandle a = *h, b = *h;
    // Leaves a and b as the only handles, so whichever thread resets second releases the last one
    // and triggers the close.
    h->reset();
    std::thread ta([&] { a.reset(); });
    std::thread tb([&] { b.reset(); });
    ta.join();
    tb.join();
    auto reopened = open_engine(dir.path(), DbOptions{});
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    ASSERT_TRUE(close_database(**reopened, false));
  }
}

TEST_F(EngineClose, PerCallHandleNeverClosesWhileTheObjectHoldsOne) {
  auto h = open_engine(dir_.path(), DbOptions{});
  ASSERT_TRUE(h);
  {
    EngineHandle per_call = *h;
    ASSERT_TRUE(upsert_node(*per_call, node_input("A", "x")));
  }
  // The inner copy is gone but h still holds the engine, so this write must be accepted.
  EXPECT_TRUE(upsert_node(**h, node_input("A", "y")));
  EXPECT_TRUE(close_database(**h, false));
}

}  // namespace engine_close_test
}  // namespace velstrand
