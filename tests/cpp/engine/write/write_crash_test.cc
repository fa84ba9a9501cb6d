// Crashes in child processes: the child writes and leaves with _exit, as if
// the process had died; the parent opens the directory again.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/access/source_list.h"
#include "engine/access/source_list_keys.h"
#include "engine/engine_test_seam.h"
#include "testing/child_process.h"
#include "util/fault_env.h"
#include "write_fixture.h"

namespace velstrand {
namespace write_crash_test {

using testing::node_in;
using testing::TempDir;

std::vector<NodeInput> batch(const std::string& prefix, int n) {
  std::vector<NodeInput> out;
  for (int i = 0; i < n; ++i) {
    NodeInput in = node_in({"L"}, prefix + std::to_string(i));
    in.props["payload"] = PropValue::string(std::string(100, 'p'));
    out.push_back(std::move(in));
  }
  return out;
}

using testing::run_child;

// How many of the batch's keys the reopened database holds.
size_t keys_present(const std::string& dir, const std::string& prefix, int n) {
  auto rt = recover_runtime(dir, testing::immediate_options(), default_env());
  EXPECT_TRUE(rt) << rt.error().to_string();
  if (!rt) return 0;
  SourceList s = current_write_sources(planning_runtime(**rt));
  const std::optional<LabelId> label = test_seam::node_label_id(**rt, "L");
  if (!label) return 0;
  std::vector<NodeKeyRequest> keys;
  for (int i = 0; i < n; ++i) keys.push_back(NodeKeyRequest{*label, prefix + std::to_string(i)});
  auto found = lookup_nodes_by_keys(s, keys);
  EXPECT_TRUE(found);
  size_t present = 0;
  for (const auto& f : *found) present += f.has_value();
  return present;
}

TEST(WriteCrash, BatchIsAllOrNothingAcrossACrash) {
  TempDir dir;
  constexpr int kNodes = 300;
  // The first batch is acknowledged before the crash; the second is cut
  // in the middle of its single write, and the cut cannot be undone.
  int status = run_child([&] {
    FaultInjectionEnv env;
    auto h = open_engine(dir.path(), testing::immediate_options(), env);
    if (!h) return 1;
    if (!batch_upsert_nodes(**h, batch("kept", kNodes))) return 2;
    env.fail_at(FsOp::Append, 0, EIO, false, 5000);
    env.fail_at(FsOp::Truncate, 0, EIO, true);
    if (batch_upsert_nodes(**h, batch("torn", kNodes))) return 3;
    return 0;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(keys_present(dir.path(), "kept", kNodes), size_t{kNodes});
  EXPECT_EQ(keys_present(dir.path(), "torn", kNodes), 0u);

  // The reopened database takes new writes, which survive the next crash.
  status = run_child([&] {
    auto h = open_engine(dir.path(), testing::immediate_options());
    if (!h) return 1;
    return batch_upsert_nodes(**h, batch("again", kNodes)) ? 0 : 2;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(keys_present(dir.path(), "again", kNodes), size_t{kNodes});
  EXPECT_EQ(keys_present(dir.path(), "kept", kNodes), size_t{kNodes});
}

TEST(WriteCrash, GroupCommitKeepsWhatWasSynced) {
  TempDir dir;
  constexpr int kNodes = 200;
  int status = run_child([&] {
    DbOptions o;
    o.wal_sync_mode = WalGroupCommit{60000};
    auto h = open_engine(dir.path(), o);
    if (!h) return 1;
    if (!batch_upsert_nodes(**h, batch("synced", kNodes))) return 2;
    if (!sync_database(**h)) return 3;
    if (!batch_upsert_nodes(**h, batch("buffered", kNodes))) return 4;
    return 0;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(keys_present(dir.path(), "synced", kNodes), size_t{kNodes});
  // Never synced: lost as a whole, or (had the buffer spilled into the
  // file) kept as a whole, never in part.
  size_t buffered = keys_present(dir.path(), "buffered", kNodes);
  EXPECT_TRUE(buffered == 0 || buffered == size_t{kNodes}) << buffered;
}

// Several writers commit at once, so that some writes run on their
// caller's thread in the coordinator's place and others queue behind them.
// Each writer's batches and its own counter node (whose last upsert must
// win) are acknowledged before the child dies; in group-commit mode after a
// sync.
TEST(WriteCrash, ConcurrentWritersKeepEveryAcknowledgedWriteInOrder) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  constexpr int kNodes = 10;
  struct Mode {
    const char* name;
    DbOptions options;
  };
  DbOptions group = testing::immediate_options();
  group.wal_sync_mode = WalGroupCommit{60000};
  for (const Mode& mode : {Mode{"immediate", testing::immediate_options()}, Mode{"group", group}}) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    const int status = run_child([&] {
      auto h = open_engine(dir.path(), mode.options);
      if (!h) return 1;
      std::atomic<int> failures{0};
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          for (int r = 0; r < kRounds; ++r) {
            const std::string prefix = fmt::format("w{}r{}k", w, r);
            if (!batch_upsert_nodes(**h, batch(prefix, kNodes))) ++failures;
            NodeInput counter = node_in({"L"}, fmt::format("counter{}", w));
            counter.props["round"] = PropValue::int64(r);
            if (!upsert_node(**h, std::move(counter))) ++failures;
          }
        });
      }
      for (std::thread& t : writers) t.join();
      if (failures != 0) return 2;
      if (!sync_database(**h)) return 3;
      return 0;
    });
    ASSERT_EQ(status, 0);
    for (int w = 0; w < kWriters; ++w) {
      for (int r = 0; r < kRounds; ++r) {
        EXPECT_EQ(keys_present(dir.path(), fmt::format("w{}r{}k", w, r), kNodes), size_t{kNodes});
      }
    }
    auto rt = recover_runtime(dir.path(), testing::immediate_options(), default_env());
    ASSERT_TRUE(rt) << rt.error().to_string();
    SourceList sources = current_write_sources(planning_runtime(**rt));
    const std::optional<LabelId> label = test_seam::node_label_id(**rt, "L");
    ASSERT_TRUE(label);
    for (int w = 0; w < kWriters; ++w) {
      auto counter = lookup_node_by_key(sources, *label, fmt::format("counter{}", w));
      ASSERT_TRUE(counter && *counter) << w;
      auto round = (*counter)->props.find("round");
      ASSERT_NE(round, (*counter)->props.end()) << w;
      EXPECT_TRUE(prop_values_identical(round->second, PropValue::int64(kRounds - 1))) << w;
    }
  }
}

}  // namespace write_crash_test
}  // namespace velstrand
