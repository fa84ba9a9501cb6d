#include "engine/lifecycle/pending_dir_removal.h"

#include <gtest/gtest.h>

#include <optional>

#include "testing/failing_new.h"
#include "testing/forwarding_env.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"

namespace velstrand {
namespace pending_dir_removal_test {

std::vector<std::string> paths(const std::vector<PendingDirRemoval>& pending) {
  std::vector<std::string> out;
  for (const PendingDirRemoval& p : pending) out.push_back(p.path);
  return out;
}

TEST(PendingDirRemoval, PendingRemovals) {
  testing::TempDir dir;
  std::string present = dir.file("seg_0001");
  ASSERT_TRUE(create_dir_all(default_env(), present + "/inner"));
  testing::write_file(present + "/inner/f", "x");
  std::vector<PendingDirRemoval> pending{{dir.file("gone"), {}}, {present, {}}};
  FaultInjectionEnv env;
  env.fail_at(FsOp::RemoveDirAll, 0);
  retry_pending_dir_removals(env, pending);
  EXPECT_EQ(paths(pending), std::vector<std::string>{present});  // failed: kept for next time
  retry_pending_dir_removals(env, pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(path_exists(default_env(), present).value());
}

// A retired segment's directory outlives every view that still holds its
// reader, whatever publications happen meanwhile.
TEST(PendingDirRemoval, PendingRemovalWaitsForTheLastHolder) {
  testing::TempDir dir;
  std::string seg = dir.file("seg_0002");
  ASSERT_TRUE(create_dir_all(default_env(), seg));
  auto reader = std::make_shared<int>(0);  // stands for the segment reader
  std::vector<PendingDirRemoval> pending{{seg, reader}};
  std::shared_ptr<int> held_by_old_view = reader;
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

// The thread takes only the directories nobody holds; finish waits for it
// and gives back what it failed to delete, which the next try removes.
TEST(PendingDirRemoval, RemovalThreadTakesTheUnheldAndGivesBackFailures) {
  testing::TempDir dir;
  const std::string free_dir = dir.file("seg_0001");
  const std::string failing = dir.file("seg_0002");
  const std::string held = dir.file("seg_0003");
  for (const std::string& d : {free_dir, failing, held}) {
    ASSERT_TRUE(create_dir_all(default_env(), d + "/inner"));
    testing::write_file(d + "/inner/f", "x");
  }
  auto reader = std::make_shared<int>(0);
  std::vector<PendingDirRemoval> pending{{free_dir, {}}, {failing, {}}, {held, reader}};
  FaultInjectionEnv env;
  env.fail_at(FsOp::RemoveDirAll, 1);  // the second removal the thread tries
  DirRemovalThread thread(env);
  thread.hand_over(pending);
  EXPECT_EQ(paths(pending), std::vector<std::string>{held});
  thread.finish(pending);
  EXPECT_EQ(paths(pending), (std::vector<std::string>{held, failing}));
  EXPECT_FALSE(path_exists(default_env(), free_dir).value());
  EXPECT_TRUE(path_exists(default_env(), failing).value());
  reader.reset();
  finish_and_retry_dir_removals(env, &thread, pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(path_exists(default_env(), failing).value());
  EXPECT_FALSE(path_exists(default_env(), held).value());
}

// Forwards to the fault Env; the first removal that fails leaves memory
// run out for good on the thread that tried it.
class RemovalOutOfMemoryEnv final : public testing::ForwardingEnv {
 public:
  explicit RemovalOutOfMemoryEnv(FaultInjectionEnv& faults) : ForwardingEnv(faults) {}
  std::optional<testing::FailAllocations> failing;

  Result<void> remove_dir_all(const std::string& path) override {
    Result<void> removed = ForwardingEnv::remove_dir_all(path);
    if (!removed && !failing) failing.emplace(1, testing::FailAllocations::kForever);
    return removed;
  }
};

// A removal fails and then the removal thread has no memory at all: the
// batch comes back whole, for a later try, without a pause for memory
// (finish and hand_over wait on the thread's lock) and without trying to
// allocate again.
TEST(PendingDirRemoval, RemovalThreadOutOfMemoryGivesBackTheBatchAtOnce) {
  testing::TempDir dir;
  const std::string first = dir.file("seg_0001");
  const std::string second = dir.file("seg_0002");
  for (const std::string& d : {first, second}) ASSERT_TRUE(create_dir_all(default_env(), d));
  FaultInjectionEnv faults;
  faults.fail_at(FsOp::RemoveDirAll, 0);
  RemovalOutOfMemoryEnv env(faults);
  DirRemovalThread thread(env);
  std::vector<PendingDirRemoval> pending{{first, {}}, {second, {}}};
  thread.hand_over(pending);
  thread.finish(pending);
  ASSERT_TRUE(env.failing.has_value());
  EXPECT_EQ(env.failing->failed(), 1u);
  env.failing.reset();
  EXPECT_EQ(paths(pending), (std::vector<std::string>{first, second}));
  finish_and_retry_dir_removals(env, &thread, pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(path_exists(default_env(), first).value());
}

}  // namespace pending_dir_removal_test
}  // namespace velstrand
