// Crash tests: a child process writes and reports what was acknowledged (or
// synced) through a pipe, then dies abruptly; the parent replays the file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "memtable/memtable_point_reads.h"
#include "testing/temp_dir.h"
#include "engine/lifecycle/wal_replay.h"
#include "wal/wal_sync.h"
#include "test_label_tokens.h"
#include "wal/wal_test_util.h"

namespace velstrand {
namespace wal_crash_test {

using namespace wal_testing;
using testing::TempDir;

enum class Mode { Immediate, GroupCommit };

// Child body: appends node upserts 1, 2, ... forever and writes to `fd` every
// sequence number that is durable once reported.
[[noreturn]] void child_writer(const std::string& dir, Mode mode, int fd) {
  auto opened = open_wal_generation(default_env(), dir, 1);
  if (!opened) _exit(2);
  auto report = [fd](EngineSeq s) {
    if (::write(fd, &s, sizeof s) != sizeof s) _exit(4);
  };
  if (mode == Mode::Immediate) {
    WalWriter w = std::move(*opened);
    for (EngineSeq s = 1;; ++s) {
      SequencedWalOp op{s, node(s)};
      if (!immediate_append(w, {&op, 1})) _exit(3);
      report(s);
    }
  }
  auto state = std::make_shared<GroupCommitState>(std::move(*opened));
  std::thread syncer = spawn_wal_sync_thread(state, 2);
  syncer.detach();
  for (EngineSeq s = 1;; ++s) {
    SequencedWalOp op{s, node(s)};
    if (!group_commit_append(*state, 4096, 1 << 20, {&op, 1})) _exit(3);
    if (s % 97 == 0) {
      if (!group_commit_sync(*state)) _exit(3);
      report(s);
    } else if (pending_wal_bytes(*state) == 0) {
      report(s);  // the sync thread made everything up to s durable
    }
  }
}

// Runs the child until it has reported `wanted` durable writes, kills it and
// returns the last durable sequence it reported.
EngineSeq run_and_kill(const std::string& dir, Mode mode, size_t wanted) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child_writer(dir, mode, fds[1]);
  }
  ::close(fds[1]);
  EngineSeq last = 0;
  size_t seen = 0;
  EngineSeq s;
  while (::read(fds[0], &s, sizeof s) == sizeof s) {
    last = s;
    if (++seen == wanted) ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status)) << "child ended with status " << status;
  return last;
}

void expect_durable_prefix(const std::string& dir, EngineSeq durable) {
  TestLabelTokens tokens;
  ASSERT_TRUE(tokens.register_node_label("Person", 1, 0));
  EngineSeq max_seq = 0;
  auto r = replay_wal_generation(default_env(), dir, 1, std::nullopt, tokens, max_seq, {});
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_GE(max_seq, durable);
  // Every write up to the highest replayed one is present: no gaps.
  for (NodeId id = 1; id <= max_seq; ++id) {
    ASSERT_TRUE(memtable_get_node_at(*r->memtable, id, max_seq)) << "node " << id;
  }
  ASSERT_TRUE(truncate_active_wal(default_env(), dir, 1, r->valid_len));
}

TEST(WalCrash, ImmediateModeLosesNothingAcknowledged) {
  TempDir dir;
  EngineSeq acked = run_and_kill(dir.path(), Mode::Immediate, 200);
  ASSERT_GE(acked, 200u);
  expect_durable_prefix(dir.path(), acked);
}

TEST(WalCrash, GroupCommitLosesNothingSynced) {
  TempDir dir;
  EngineSeq synced = run_and_kill(dir.path(), Mode::GroupCommit, 50);
  ASSERT_GT(synced, 0u);
  expect_durable_prefix(dir.path(), synced);
}

TEST(WalCrash, ExitWithoutCloseKeepsAcknowledgedWrites) {
  // Write, then _exit without closing or dropping the writer.
  TempDir dir;
  pid_t pid = ::fork();
  if (pid == 0) {
    auto w = open_wal_generation(default_env(), dir.path(), 1);
    if (!w) _exit(2);
    std::vector<SequencedWalOp> batch = {{2, node(2)}, {3, node(3)}};
    SequencedWalOp one{1, node(1)};
    if (!immediate_append(*w, {&one, 1}) || !immediate_append(*w, batch)) _exit(3);
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  expect_durable_prefix(dir.path(), 3);
}

}  // namespace wal_crash_test
}  // namespace velstrand
