#include "engine/engine_util.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/temp_dir.h"
#include "util/fault_env.h"

namespace velstrand {
namespace {

TEST(MergeSourceIdLists, MergesPagesAndExcludes) {
  std::vector<uint64_t> a{1, 2}, b{3, 9};
  std::vector<std::span<const uint64_t>> others{a, b};
  struct Case {
    std::optional<uint64_t> after, limit;
    absl::flat_hash_set<uint64_t> excluded;
    std::vector<uint64_t> ids;
    std::optional<uint64_t> continuation;
  };
  std::vector<Case> cases{
      {std::nullopt, std::nullopt, {}, {1, 2, 3, 5, 9}, std::nullopt},
      {2, 2, {}, {3, 5}, 5},
      {5, 2, {}, {9}, std::nullopt},
      {std::nullopt, std::nullopt, {3}, {1, 2, 5, 9}, std::nullopt},
      {std::nullopt, 0, {}, {1, 2, 3, 5, 9}, std::nullopt},  // 0: no limit
      {9, 3, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    MergedIds m = merge_source_id_lists({5, 1, 3}, others, c.excluded, IdPaging{c.after, c.limit});
    EXPECT_EQ(m.ids, c.ids);
    EXPECT_EQ(m.continuation, c.continuation);
  }
  // A long unsorted first list takes the other sort path.
  std::vector<uint64_t> big;
  for (uint64_t i = 40; i > 0; --i) big.push_back(i);
  MergedIds m = merge_source_id_lists(big, {}, {}, IdPaging{});
  ASSERT_EQ(m.ids.size(), 40u);
  EXPECT_TRUE(std::is_sorted(m.ids.begin(), m.ids.end()));
}

TEST(EngineUtil, PendingRemovals) {
  testing::TempDir dir;
  std::string present = dir.file("seg_0001");
  ASSERT_TRUE(create_dir_all(default_env(), present + "/inner"));
  testing::write_file(present + "/inner/f", "x");
  std::vector<std::string> pending{dir.file("gone"), present};
  FaultInjectionEnv env;
  env.fail_at(FsOp::RemoveDirAll, 0);
  retry_pending_dir_removals(env, pending);
  EXPECT_EQ(pending, std::vector<std::string>{present});  // failed: kept for next time
  retry_pending_dir_removals(env, pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(path_exists(default_env(), present).value());
}

TEST(EngineUtil, NowMillisIsWallClock) {
  auto expect = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  uint64_t now = now_millis();
  EXPECT_LE(static_cast<uint64_t>(expect), now);
  EXPECT_LT(now - static_cast<uint64_t>(expect), 60'000u);
}

}  // namespace
}  // namespace velstrand
