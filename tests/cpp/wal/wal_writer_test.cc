#include "wal/wal_writer.h"

#include <functional>

#include <gtest/gtest.h>

#include "testing/failing_new.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"
#include "wal/wal_reader.h"
#include "wal/wal_sync.h"
#include "wal_test_util.h"

namespace velstrand {
namespace wal_writer_test {

using namespace wal_testing;
using testing::TempDir;

std::string wal_file(const TempDir& dir, uint64_t gen) { return dir.file(wal_generation_file_name(gen)); }

TEST(WalWriter, FreshGenerationHoldsOnlyTheHeader) {
  TempDir dir;
  {
    auto w = open_wal_generation(default_env(), dir.path(), 4);
    ASSERT_TRUE(w) << w.error().to_string();
    EXPECT_EQ(w->durable_length(), 8u);
  }
  EXPECT_EQ(testing::read_file(wal_file(dir, 4)), std::string("VLSD\x03\x00\x00\x00", 8));

  // Reopening accepts the header and appends behind it.
  auto w = open_wal_generation(default_env(), dir.path(), 4);
  ASSERT_TRUE(w) << w.error().to_string();
  SequencedWalOp op{5, WalDeleteNode{1, 2}};
  ASSERT_TRUE(immediate_append(*w, {&op, 1}));
  EXPECT_EQ(testing::read_file(wal_file(dir, 4)), text(concat({header_bytes(), frame(5, op.op)})));
}

TEST(WalWriter, OpenRefusesBadHeaders) {
  TempDir dir;
  struct Case {
    std::string bytes;
    EngineErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"VLSD\x03", EngineErrorKind::CorruptWal, "WAL file too small for header"},
      {std::string(8, '\0'), EngineErrorKind::CorruptWal,
       "invalid WAL magic: expected [86, 76, 83, 68], got [0, 0, 0, 0]"},
      {std::string("VLSD\x02\x00\x00\x00", 8), EngineErrorKind::CorruptWal,
       "unsupported WAL version: expected 3, got 2"},
  };
  for (const auto& c : cases) {
    testing::write_file(wal_file(dir, 1), c.bytes);
    auto w = open_wal_generation(default_env(), dir.path(), 1);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), c.kind);
    EXPECT_EQ(w.error().message(), c.message);
    EXPECT_EQ(testing::read_file(wal_file(dir, 1)), c.bytes);  // left as found
  }
}

TEST(WalWriter, AtomicBatchFraming) {
  TempDir dir;
  auto w = open_wal_generation(default_env(), dir.path(), 1);
  ASSERT_TRUE(w);

  std::vector<SequencedWalOp> one = {{3, WalDeleteNode{1, 0}}};
  EXPECT_EQ(*append_atomic_wal_batch(*w, one), frame(3, one[0].op).size());

  std::vector<SequencedWalOp> three = {
      {10, node(1)}, {11, edge(2, 1, 1)}, {12, WalDeleteEdge{2, 0}}};
  Bytes expected = concat({frame(10, WalBeginAtomicBatch{10, 3}), frame(10, three[0].op),
                           frame(11, three[1].op), frame(12, three[2].op),
                           frame(10, WalCommitAtomicBatch{10, 3})});
  auto n = append_atomic_wal_batch(*w, three);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, expected.size());
  EXPECT_EQ(*append_atomic_wal_batch(*w, {}), 0u);
  ASSERT_TRUE(w->sync());
  EXPECT_EQ(testing::read_file(wal_file(dir, 1)),
            text(concat({header_bytes(), frame(3, one[0].op), expected})));
}

TEST(WalWriter, BadBatchesAppendNothing) {
  TempDir dir;
  auto w = open_wal_generation(default_env(), dir.path(), 1);
  ASSERT_TRUE(w);
  NodeRecord long_key = node(1);
  long_key.key.assign(70000, 'k');
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::vector<SequencedWalOp> ops;
    EngineErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{7, node(1)}, {9, node(2)}}, EngineErrorKind::InvalidOperation,
       "atomic WAL batch sequences must be contiguous"},
      {{{0, node(1)}, {1, node(2)}}, EngineErrorKind::InvalidOperation,
       "atomic WAL batch first sequence must be nonzero"},
      {{{kMax - 1, node(1)}, {kMax, node(2)}, {0, node(3)}}, EngineErrorKind::InvalidOperation,
       "atomic WAL batch sequence range overflows u64"},
      {{{4, node(1)}, {5, long_key}}, EngineErrorKind::SerializationError,
       "string too long: 70000 bytes (max 65535)"},
  };
  for (const auto& c : cases) {
    auto r = append_atomic_wal_batch(*w, c.ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(w->unsynced_bytes(), 0u);
  }
  ASSERT_TRUE(w->sync());
  EXPECT_EQ(testing::read_file(wal_file(dir, 1)), text(header_bytes()));
}

TEST(WalWriter, RemoveGeneration) {
  TempDir dir;
  EXPECT_TRUE(remove_wal_generation_file(default_env(), dir.path(), 3));
  ASSERT_TRUE(open_wal_generation(default_env(), dir.path(), 3));
  ASSERT_TRUE(remove_wal_generation_file(default_env(), dir.path(), 3));
  EXPECT_FALSE(*path_exists(default_env(), wal_file(dir, 3)));
}

// ---- injected failures: nothing of a failed write stays behind

class WalWriterFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = open_wal_generation(env_, dir_.path(), 1);
    ASSERT_TRUE(w) << w.error().to_string();
    writer_.emplace(std::move(*w));
  }
  Result<void> write(EngineSeq seq, WalOp op) {
    SequencedWalOp o{seq, std::move(op)};
    return immediate_append(*writer_, {&o, 1});
  }
  std::string file() const { return testing::read_file(wal_file(dir_, 1)); }

  TempDir dir_;
  FaultInjectionEnv env_;
  std::optional<WalWriter> writer_;
};

TEST_F(WalWriterFaults, FailedWriteOrFsyncIsCutBack) {
  ASSERT_TRUE(write(1, node(1)));
  const std::string before = file();

  // A torn write: part of the frame reached the file before the error.
  env_.fail_at(FsOp::Append, 0, EIO, false, 10);
  auto torn = write(2, node(2));
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().kind(), EngineErrorKind::IoError);
  EXPECT_EQ(file(), before);

  // The whole frame reached the file but the fsync failed: the write was
  // reported as failed, so it must not come back at replay.
  env_.fail_at(FsOp::Sync, 0);
  ASSERT_FALSE(write(2, node(2)));
  EXPECT_EQ(file(), before);

  // The same sequence is used again by the next write, which lands right
  // behind the last acknowledged frame.
  ASSERT_TRUE(write(2, node(3)));
  EXPECT_EQ(file(), before + text(frame(2, node(3))));
}

TEST_F(WalWriterFaults, FailedCutLatchesTheWriter) {
  ASSERT_TRUE(write(1, node(1)));
  env_.fail_at(FsOp::Append, 0, EIO, false, 5);
  env_.fail_at(FsOp::Truncate, 0);
  ASSERT_FALSE(write(2, node(2)));
  env_.clear_all();
  auto later = write(2, node(2));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), EngineErrorKind::IoError);
  EXPECT_NE(later.error().message().find("WAL writer disabled"), std::string::npos);
  ASSERT_TRUE(writer_->latched_error());
  EXPECT_FALSE(writer_->sync());
}

TEST_F(WalWriterFaults, FailedUndoReportsAnUnknownOutcome) {
  // The fsync fails and the cut that should take the frames back fails too,
  // at the truncate (the frames stay in the file whole and come back at the
  // next open) or at the fsync of the cut (whether the cut reached the disk
  // is unknown). Either way the error must not read as a plain "not
  // written". The writer is latched afterwards.
  const std::string eio = "Input/output error (os error 5)";
  struct Case {
    const char* name;
    std::function<void(FaultInjectionEnv&)> arm;
    const char* undo_op;  // the failed step of the cut
    bool frames_stay;     // whether the file still shows the frames
  };
  const Case cases[] = {
      {"truncate fails",
       [](FaultInjectionEnv& env) {
         env.fail_at(FsOp::Sync, 0);
         env.fail_at(FsOp::Truncate, 0);
       },
       "truncate", true},
      {"fsync of the cut fails",
       [](FaultInjectionEnv& env) { env.fail_at(FsOp::Sync, 0, EIO, /*sticky=*/true); },
       "fsync", false},
  };
  uint64_t gen = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto unknown = [&](const std::string& path) {
      return "fsync " + path + ": " + eio +
             "; outcome unknown, the write may have been applied: could not undo it: " +
             c.undo_op + " " + path + ": " + eio;
    };

    // Immediate mode: the failing write itself.
    const std::string immediate_path = wal_file(dir_, ++gen);
    auto w = open_wal_generation(env_, dir_.path(), gen);
    ASSERT_TRUE(w);
    SequencedWalOp first{1, node(1)}, second{2, node(2)}, third{3, node(3)};
    ASSERT_TRUE(immediate_append(*w, {&first, 1}));
    c.arm(env_);
    auto failed = immediate_append(*w, {&second, 1});
    env_.clear_all();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), EngineErrorKind::IoError);
    EXPECT_EQ(failed.error().os_errno(), EIO);
    EXPECT_EQ(failed.error().message(), unknown(immediate_path));
    const std::string left = text(c.frames_stay
                                      ? concat({header_bytes(), frame(1, first.op), frame(2, second.op)})
                                      : concat({header_bytes(), frame(1, first.op)}));
    EXPECT_EQ(testing::read_file(immediate_path), left);
    // Later calls write nothing and say why.
    auto later = immediate_append(*w, {&third, 1});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), std::string(c.undo_op) + " " + immediate_path + ": " + eio +
                                           "; WAL writer disabled: a failed write could not be undone");
    EXPECT_EQ(testing::read_file(immediate_path), left);

    // Group commit: the explicit sync of acknowledged, buffered writes.
    const std::string group_path = wal_file(dir_, ++gen);
    auto g = open_wal_generation(env_, dir_.path(), gen);
    ASSERT_TRUE(g);
    GroupCommitState state(std::move(*g));
    ASSERT_TRUE(group_commit_append(state, 1 << 20, 2 << 20, {&first, 1}));
    c.arm(env_);
    auto sync = group_commit_sync(state);
    env_.clear_all();
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error().kind(), EngineErrorKind::IoError);
    EXPECT_EQ(sync.error().message(), unknown(group_path));
    EXPECT_EQ(testing::read_file(group_path),
              text(c.frames_stay ? concat({header_bytes(), frame(1, first.op)}) : header_bytes()));
    EXPECT_FALSE(group_commit_sync(state));
  }
}

TEST_F(WalWriterFaults, BufferedFramesSurviveAFailedSpill) {
  // Earlier frames wait in the buffer; a later append spills into the file
  // and fails. Only the failing frame is dropped.
  ASSERT_TRUE(writer_->append_record(1, node(1)));
  const uint64_t pending = writer_->unsynced_bytes();

  NodeRecord big = node(2);
  big.key.assign(9000, 'k');
  env_.fail_at(FsOp::Append, 0, EIO, false, 100);
  ASSERT_FALSE(writer_->append_record(2, big));
  EXPECT_EQ(writer_->unsynced_bytes(), pending);
  EXPECT_EQ(file(), text(header_bytes()));

  ASSERT_TRUE(writer_->sync());
  EXPECT_EQ(file(), text(concat({header_bytes(), frame(1, node(1))})));
}

TEST_F(WalWriterFaults, GroupCommitAppendsLeaveTheFileToTheSync) {
  // However large, a group-commit append only buffers: the file is written
  // by the sync, and a failed sync keeps the pending frames for the next.
  GroupCommitState state(std::move(*writer_));
  SequencedWalOp small{1, node(1)};
  NodeRecord big = node(2);
  big.key.assign(9000, 'k');
  SequencedWalOp large{2, big};
  const uint64_t appends = env_.calls(FsOp::Append);
  ASSERT_TRUE(group_commit_append(state, 1 << 20, 2 << 20, {&small, 1}));
  ASSERT_TRUE(group_commit_append(state, 1 << 20, 2 << 20, {&large, 1}));
  EXPECT_EQ(env_.calls(FsOp::Append), appends);
  EXPECT_EQ(state.pending_bytes, frame(1, small.op).size() + frame(2, big).size());
  EXPECT_EQ(file(), text(header_bytes()));

  env_.fail_at(FsOp::Sync, 0);
  ASSERT_FALSE(group_commit_sync(state));
  EXPECT_EQ(state.pending_bytes, frame(1, small.op).size() + frame(2, big).size());
  EXPECT_EQ(file(), text(header_bytes()));
  ASSERT_TRUE(group_commit_sync(state));
  EXPECT_EQ(state.pending_bytes, 0u);
  EXPECT_EQ(file(), text(concat({header_bytes(), frame(1, small.op), frame(2, big)})));
}

TEST_F(WalWriterFaults, AppendsDuringASyncStayBehindItsBytes) {
  // Frame 1 is in flight; frames 2 and 3 are appended meanwhile, 3 large
  // enough that an append would otherwise spill it into the file ahead of
  // frame 1. The in-flight sync fails first, then succeeds.
  ASSERT_TRUE(writer_->append_record(1, node(1)));
  ASSERT_TRUE(writer_->begin_sync());
  NodeRecord big = node(3);
  big.key.assign(9000, 'k');
  const uint64_t appends = env_.calls(FsOp::Append);
  ASSERT_TRUE(writer_->append_record(2, node(2)));
  ASSERT_TRUE(writer_->append_record(3, big));
  EXPECT_EQ(env_.calls(FsOp::Append), appends);  // nothing spilled

  env_.fail_at(FsOp::Sync, 0);
  auto failed = writer_->end_sync(writer_->write_in_flight());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineErrorKind::IoError);
  EXPECT_EQ(file(), text(header_bytes()));  // cut back
  const Bytes all = concat({frame(1, node(1)), frame(2, node(2)), frame(3, big)});
  EXPECT_EQ(writer_->unsynced_bytes(), all.size());

  // The next sync writes the frames in their order; one appended during it
  // waits for the one after.
  ASSERT_TRUE(writer_->begin_sync());
  ASSERT_TRUE(writer_->append_record(4, node(4)));
  ASSERT_TRUE(writer_->end_sync(writer_->write_in_flight()));
  EXPECT_EQ(file(), text(concat({header_bytes(), all})));
  EXPECT_EQ(writer_->durable_length(), header_bytes().size() + all.size());
  EXPECT_EQ(writer_->unsynced_bytes(), frame(4, node(4)).size());
  ASSERT_TRUE(writer_->sync());
  EXPECT_EQ(file(), text(concat({header_bytes(), all, frame(4, node(4))})));
}

// A write that runs out of memory while its frames are framed into the
// writer's buffer leaves none of its bytes there: the frames appended after
// it, in either mode, are all read back from the file.
TEST(WalWriterMemory, AnAppendThatRunsOutOfMemoryHidesNoLaterFrame) {
  NodeRecord big = node(2);
  big.props["pad"] = PropValue::string(std::string(100000, 'x'));
  big.dense_vector = DenseVector(2000, 0.5f);
  const std::vector<SequencedWalOp> single = {{2, big}};
  const std::vector<SequencedWalOp> batch = {{2, big}, {3, edge(1, 1, 2)}};
  for (const WalSpill spill : {WalSpill::kWhenFull, WalSpill::kAtSync}) {
    for (const auto* ops : {&single, &batch}) {
      SCOPED_TRACE(::testing::Message() << ops->size() << " ops, spill " << static_cast<int>(spill));
      uint64_t failing_runs = 0;
      for (uint64_t nth = 1;; ++nth) {
        TempDir dir;
        auto w = open_wal_generation(default_env(), dir.path(), 1);
        ASSERT_TRUE(w) << w.error().to_string();
        ASSERT_TRUE(w->append_record(1, node(1), spill));
        bool appended = false;
        {
          testing::FailAllocations fail(nth);
          try {
            appended = bool(w->append_batch(*ops, spill));
          } catch (const std::bad_alloc&) {
          }
          if (fail.failed() == 0) break;
        }
        ++failing_runs;
        for (EngineSeq seq = 10; seq < 20; ++seq) ASSERT_TRUE(w->append_record(seq, node(seq), spill));
        ASSERT_TRUE(w->sync());
        std::vector<EngineSeq> read;
        auto file = default_env().open_readable(wal_file(dir, 1));
        ASSERT_TRUE(file);
        auto scan = scan_wal_file(**file, wal_file(dir, 1), [&](SequencedWalOp&& r) -> Result<void> {
          if (!std::holds_alternative<WalBeginAtomicBatch>(r.op) &&
              !std::holds_alternative<WalCommitAtomicBatch>(r.op)) {
            read.push_back(r.seq);
          }
          return {};
        });
        ASSERT_TRUE(scan) << scan.error().to_string();
        EXPECT_EQ(scan->stop, WalScanStop::EndOfFile) << "allocation " << nth;
        std::vector<EngineSeq> expected = {1};
        if (appended) {
          for (const SequencedWalOp& o : *ops) expected.push_back(o.seq);
        }
        for (EngineSeq seq = 10; seq < 20; ++seq) expected.push_back(seq);
        EXPECT_EQ(read, expected) << "allocation " << nth;
      }
      EXPECT_GT(failing_runs, 1u);
    }
  }
}

// A group-commit sync fails (a torn write or a failed fsync) while memory is
// out, with a frame appended during it. The file is cut back to its durable
// length, no exception leaves the writer, and once memory is back the next
// sync writes every frame once, in order.
TEST(WalWriterMemory, AGroupCommitSyncThatFailsOutOfMemoryLosesAndDoublesNothing) {
  using testing::FailAllocations;
  NodeRecord big = node(3);
  big.key.assign(9000, 'k');
  const Bytes durable = concat({header_bytes(), frame(1, node(1))});
  const Bytes all = concat({durable, frame(2, node(2)), frame(3, big)});
  struct Case {
    const char* name;
    FsOp op;
    size_t torn;
  };
  for (const Case& c : {Case{"torn write", FsOp::Append, 10}, Case{"failed fsync", FsOp::Sync, 0}}) {
    SCOPED_TRACE(c.name);
    uint64_t failing_runs = 0;
    for (uint64_t nth = 1;; ++nth) {
      TempDir dir;
      FaultInjectionEnv env;
      auto w = open_wal_generation(env, dir.path(), 1);
      ASSERT_TRUE(w) << w.error().to_string();
      ASSERT_TRUE(w->append_record(1, node(1), WalSpill::kAtSync));
      ASSERT_TRUE(w->sync());
      ASSERT_TRUE(w->append_record(2, node(2), WalSpill::kAtSync));
      ASSERT_TRUE(w->begin_sync());
      ASSERT_TRUE(w->append_record(3, big, WalSpill::kAtSync));
      env.fail_at(c.op, 0, EIO, false, c.torn);
      bool threw = false;
      bool ended = true;
      bool retried = false;
      {
        FailAllocations fail(nth, FailAllocations::kForever);
        try {
          ended = bool(w->end_sync(w->write_in_flight()));
          retried = bool(w->sync());
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        if (fail.failed() == 0) break;
      }
      ++failing_runs;
      EXPECT_FALSE(threw) << "allocation " << nth;
      EXPECT_FALSE(ended) << "allocation " << nth;
      EXPECT_FALSE(w->latched_error()) << "allocation " << nth;
      const std::string left = testing::read_file(wal_file(dir, 1));
      EXPECT_EQ(left, text(retried ? all : durable)) << "allocation " << nth;
      ASSERT_TRUE(w->sync()) << "allocation " << nth;
      EXPECT_EQ(testing::read_file(wal_file(dir, 1)), text(all)) << "allocation " << nth;
      EXPECT_EQ(w->unsynced_bytes(), 0u);
    }
    EXPECT_GT(failing_runs, 1u);
  }
}

TEST(WalWriterOpen, FailedHeaderSyncLeavesAnEmptyFile) {
  TempDir dir;
  FaultInjectionEnv env;
  env.fail_at(FsOp::Sync, 0);
  auto w = open_wal_generation(env, dir.path(), 2);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), EngineErrorKind::IoError);
  EXPECT_EQ(testing::read_file(wal_file(dir, 2)), "");
  ASSERT_TRUE(open_wal_generation(env, dir.path(), 2));
  EXPECT_EQ(testing::read_file(wal_file(dir, 2)), text(header_bytes()));
}

TEST(WalWriterOpen, ANewFileIsListedDurablyOrNotAtAll) {
  TempDir dir;
  FaultInjectionEnv env;
  env.fail_at(FsOp::SyncDir, 0);
  auto w = open_wal_generation(env, dir.path(), 2);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find(dir.path()), std::string::npos) << w.error().to_string();
  EXPECT_FALSE(*path_exists(default_env(), wal_file(dir, 2)));
  const uint64_t syncs = env.calls(FsOp::SyncDir);
  ASSERT_TRUE(open_wal_generation(env, dir.path(), 2));
  EXPECT_EQ(env.calls(FsOp::SyncDir), syncs + 1);
  // An existing file's entry is already durable.
  ASSERT_TRUE(open_wal_generation(env, dir.path(), 2));
  EXPECT_EQ(env.calls(FsOp::SyncDir), syncs + 1);
}

}  // namespace wal_writer_test
}  // namespace velstrand
