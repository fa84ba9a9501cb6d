/*
 * Checks the engine's helper functions one by one: merging and paging sorted ids, retrying
 * directory removals, editing segment lists and reading the clock. The removal tests run on real
 * temporary directories and call the retry repeatedly on one pending list, since what stays in
 * that list between calls is the behaviour under test.
 */
#include "engine/engine_util.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/temp_dir.h"
#include "util/fault_env.h"

namespace velstrand {
namespace {

TEST(MergeSourceIdLists, MergesPagesAndExcludes) {
  // These must outlive the spans below, which only point into them.
  std::vector<uint64_t> a{1, 2}, b{3, 9};
  std::vector<std::span<const uint64_t>> others{a, b};
  struct Case {
    std::optional<uint64_t> after, limit;
    absl::flat_hash_set<uint64_t> excluded;
    std::vector<uint64_t> ids;
    std::optional<uint64_t> continuation;
  };
  // The three lists merge to 1, 2, 3, 5, 9 with duplicates dropped. With after 2 and limit 2 the
  // page is 3, 5, and the continuation is 5 because 9 is still to come; resuming after 5 yields 9
  // and no continuation.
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

std::vector<std::string> paths(const std::vector<PendingDirRemoval>& pending) {
  std::vector<std::string> out;
  for (const PendingDirRemoval& p : pending) out.push_back(p.path);
  return out;
}

TEST(EngineUtil, PendingRemovals) {
  testing::TempDir dir;
  std::string present = dir.file("seg_0001");
  ASSERT_TRUE(create_dir_all(default_env(), present + "/inner"));
  testing::write_file(present + "/inner/f", "x");
  std::vector<PendingDirRemoval> pending{{dir.file("gone"), {}}, {present, {}}};
  FaultInjectionEnv env;
  // Only the first RemoveDirAll call fails, and it falls on the existing directory. The path that
  // was never there leaves the list anyway, and the second retry succeeds.
  env.fail_at(FsOp::RemoveDirAll, 0);
  retry_pending_dir_removals(env, pending);
  EXPECT_EQ(paths(pending), std::vector<std::string>{present});  // failed: kept for next time
  retry_pending_dir_removals(env, pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(path_exists(default_env(), present).value());
}

// A retired segment's directory outlives every view that still holds its
// reader, whatever publications happen meanwhile.
TEST(EngineUtil, PendingRemovalWaitsForTheLastHolder) {
  testing::TempDir dir;
  std::string seg = dir.file("seg_0002");
  ASSERT_TRUE(create_dir_all(default_env(), seg));
  auto reader = std::make_shared<int>(0);  // stands for the segment reader
  std::vector<PendingDirRemoval> pending{{seg, reader}};
  std::shared_ptr<int> held_by_old_view = reader;
  // Dropping this handle is not enough, because the old view still owns the object; both retries
  // must leave the directory and its entry alone.
  reader.reset();
  retry_pending_dir_removals(default_env(), pending);
  retry_pending_dir_removals(default_env(), pending);
  EXPECT_EQ(paths(pending), std::vector<std::string>{seg});
  EXPECT_TRUE(path_exists(default_env(), seg).value());
  held_by_old_view.reset();
  retry_pending_dir_removals(default_env(), pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(path_exists(default_env(), seg).value());
}

TEST(EngineUtil, SegmentSetOperations) {
  std::vector<SegmentInfo> infos(4);
  for (uint64_t i = 0; i < infos.size(); ++i) infos[i].id = 10 + i;  // 10, 11, 12, 13
  // 99 matches nothing and is ignored, and the survivors 10 and 12 keep their order.
  remove_segment_infos_in_set(infos, {11, 13, 99});
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].id, 10u);
  EXPECT_EQ(infos[1].id, 12u);
  // Ids are padded to four digits, and a longer one is written in full.
  EXPECT_EQ(segment_dir_paths_for_ids("/db", {7, 12345}),
            (std::vector<std::string>{"/db/segments/seg_0007", "/db/segments/seg_12345"}));
}

TEST(EngineUtil, NowMillisIsWallClock) {
  auto expect = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Taken after the expected value, so it should not be smaller. If it were, the unsigned
  // difference below would wrap to a huge number and fail that check too.
  uint64_t now = now_millis();
  EXPECT_LE(static_cast<uint64_t>(expect), now);
  EXPECT_LT(now - static_cast<uint64_t>(expect), 60'000u);
}

}  // namespace
}  // namespace velstrand
