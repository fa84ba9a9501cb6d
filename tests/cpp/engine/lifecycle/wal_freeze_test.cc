#include "engine/lifecycle/wal_freeze.h"

#include <gtest/gtest.h>

#include "manifest/manifest_load.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"
#include "wal/wal_test_util.h"

namespace velstrand {
namespace wal_freeze_test {

using namespace wal_testing;
using testing::TempDir;

enum class Mode { Immediate, GroupCommit };

class Freeze : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ManifestState m = fresh_manifest_state(std::nullopt);
    m.active_wal_generation_id = 4;
    m.next_wal_generation_id = 9;
    m.next_node_id = 500;
    ASSERT_TRUE(write_manifest(env_, dir_.path(), m));
    cached_ = m;
    auto w = open_wal_generation(env_, dir_.path(), 4);
    ASSERT_TRUE(w) << w.error().to_string();
    if (GetParam() == Mode::GroupCommit) {
      group_ = std::make_shared<GroupCommitState>(std::move(*w));
    } else {
      immediate_.emplace(std::move(*w));
    }
    memtable_ = empty_memtable();
  }

  WalFreezeState state() {
    return WalFreezeState{env_,
                          dir_.path(),
                          immediate_,
                          group_.get(),
                          active_gen_,
                          memtable_,
                          degrees_,
                          last_seq_,
                          published_,
                          next_node_id_,
                          next_edge_id_,
                          manifest_mu_,
                          cached_,
                          [](ManifestState& m) {
                            m.node_label_tokens["Person"] = 1;
                            m.next_node_label_id = 2;
                          },
                          [this](Memtable& fresh) { registered_.push_back(&fresh); }};
  }

  // Logs and applies one node upsert in the mode in force.
  void write(NodeId id) {
    SequencedWalOp op{++last_seq_, node(id)};
    if (group_) {
      ASSERT_TRUE(group_commit_append(*group_, 1 << 20, 2 << 20, {&op, 1}));
    } else {
      ASSERT_TRUE(immediate_append(*immediate_, {&op, 1}));
    }
    apply_op_to_memtable(*memtable_, op.op, op.seq);
    logged_.push_back(frame(op.seq, op.op));
  }

  ManifestState on_disk() {
    auto m = load_manifest(env_, dir_.path());
    if (!m) ADD_FAILURE() << m.error().to_string();
    return m.value().value();
  }
  std::string wal(uint64_t gen) const {
    return testing::read_file(dir_.file(wal_generation_file_name(gen)));
  }
  bool wal_exists(uint64_t gen) { return *path_exists(env_, dir_.file(wal_generation_file_name(gen))); }

  TempDir dir_;
  FaultInjectionEnv env_;
  std::optional<WalWriter> immediate_;
  std::shared_ptr<GroupCommitState> group_;
  uint64_t active_gen_ = 4;
  MemtableHandle memtable_;
  DegreeCache degrees_;
  EngineSeq last_seq_ = 0;
  std::atomic<uint64_t> published_ = 0;
  NodeId next_node_id_ = 100;
  EdgeId next_edge_id_ = 50;
  std::mutex manifest_mu_;
  ManifestState cached_;
  std::vector<Memtable*> registered_;
  std::vector<Bytes> logged_;
};

TEST_P(Freeze, EmptyMemtableChangesNothing) {
  const uint64_t syncs = env_.calls(FsOp::Sync);
  const ManifestState before = on_disk();
  auto s = state();
  auto r = freeze_active_memtable(s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(*r);
  EXPECT_EQ(env_.calls(FsOp::Sync), syncs);
  EXPECT_EQ(on_disk(), before);
  EXPECT_FALSE(wal_exists(9));
  EXPECT_EQ(active_gen_, 4u);
}

TEST_P(Freeze, ListsTheEpochAndRotatesTheGeneration) {
  write(1);
  write(2);
  published_ = 1;  // the last write is not yet published
  MemtableHandle old = memtable_;
  auto s = state();
  auto r = freeze_active_memtable(s);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(*r);

  // The old file holds every appended frame, synced before the manifest.
  EXPECT_EQ(wal(4), text(concat({header_bytes(), logged_[0], logged_[1]})));
  if (group_) {
    EXPECT_EQ(group_->pending_bytes, 0u);
  }

  ManifestState m = on_disk();
  ASSERT_EQ(m.pending_flush_epochs.size(), 1u);
  EXPECT_EQ(m.pending_flush_epochs[0],
            (FlushEpochMeta{4, 4, FlushEpochState::FrozenPendingFlush, std::nullopt}));
  EXPECT_EQ(m.active_wal_generation_id, 9u);
  EXPECT_EQ(m.next_wal_generation_id, 10u);
  EXPECT_EQ(m.next_engine_seq, 2u);
  EXPECT_EQ(m.next_node_id, 500u);  // never lowered
  EXPECT_EQ(m.next_edge_id, 50u);   // raised to the runtime's
  EXPECT_EQ(m.node_label_tokens.at("Person"), 1u);
  EXPECT_EQ(cached_, m);
  EXPECT_EQ(published_, 2u);
  EXPECT_EQ(wal(9), text(header_bytes()));

  EXPECT_EQ(r->value().epoch_id, 4u);
  EXPECT_EQ(r->value().wal_generation_id, 4u);
  EXPECT_EQ(r->value().memtable, old);
  EXPECT_FALSE(r->value().in_flight);
  EXPECT_EQ(active_gen_, 9u);
  EXPECT_NE(memtable_, old);
  EXPECT_TRUE(memtable_is_empty(*memtable_));
  ASSERT_EQ(registered_.size(), 1u);
  EXPECT_EQ(registered_[0], memtable_.get());

  // New writes go to generation 9; a second freeze makes it epoch 9.
  write(3);
  auto s2 = state();
  auto r2 = freeze_active_memtable(s2);
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ(r2->value().epoch_id, 9u);
  EXPECT_EQ(wal(9), text(concat({header_bytes(), logged_[2]})));
  ManifestState m2 = on_disk();
  EXPECT_EQ(m2.pending_flush_epochs.size(), 2u);
  EXPECT_EQ(m2.active_wal_generation_id, 10u);
  EXPECT_EQ(m2.next_engine_seq, 3u);
}

TEST_P(Freeze, NewGenerationIsAboveTheOldOneWhateverTheCounterSays) {
  ManifestState trailing = on_disk();
  trailing.next_wal_generation_id = 2;  // below the active generation 4
  ASSERT_TRUE(write_manifest(env_, dir_.path(), trailing));
  write(1);
  auto s = state();
  auto r = freeze_active_memtable(s);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(*r);
  EXPECT_EQ(active_gen_, 5u);
  ManifestState m = on_disk();
  EXPECT_EQ(m.active_wal_generation_id, 5u);
  EXPECT_EQ(m.next_wal_generation_id, 6u);
  EXPECT_EQ(wal(4), text(concat({header_bytes(), logged_[0]})));
}

TEST_P(Freeze, FailedRotationListsTheEpochOnce) {
  write(1);
  const MemtableHandle old = memtable_;
  env_.fail_at(FsOp::OpenWritable, 1);  // the manifest's tmp file opens, the new WAL file does not
  auto s = state();
  auto r = freeze_active_memtable(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::IoError);
  EXPECT_EQ(on_disk().active_wal_generation_id, 9u);
  EXPECT_EQ(active_gen_, 4u);
  EXPECT_EQ(memtable_, old);

  // Writing goes on in generation 4, which a reopen would replay as epoch 4.
  write(2);
  if (group_) {
    ASSERT_TRUE(group_commit_sync(*group_));
  }
  EXPECT_EQ(wal(4), text(concat({header_bytes(), logged_[0], logged_[1]})));

  auto s2 = state();
  auto r2 = freeze_active_memtable(s2);
  ASSERT_TRUE(r2 && *r2) << (r2 ? "" : r2.error().to_string());
  ManifestState m = on_disk();
  ASSERT_EQ(m.pending_flush_epochs.size(), 1u);
  EXPECT_EQ(m.pending_flush_epochs[0].epoch_id, 4u);
  EXPECT_EQ(m.active_wal_generation_id, 10u);
  EXPECT_EQ(active_gen_, 10u);
}

TEST_P(Freeze, FailedManifestWriteChangesNothing) {
  write(1);
  const MemtableHandle old = memtable_;
  const ManifestState before = on_disk();
  env_.fail_at(FsOp::Rename, 0);
  auto s = state();
  ASSERT_FALSE(freeze_active_memtable(s));
  EXPECT_EQ(on_disk(), before);
  EXPECT_EQ(cached_, before);
  EXPECT_EQ(active_gen_, 4u);
  EXPECT_EQ(memtable_, old);
  EXPECT_FALSE(wal_exists(9));
}

INSTANTIATE_TEST_SUITE_P(Modes, Freeze, ::testing::Values(Mode::Immediate, Mode::GroupCommit));

class FreezeGroupCommit : public Freeze {};

TEST_P(FreezeGroupCommit, LatchedErrorFailsBeforeAnyChange) {
  write(1);
  group_->last_error = "WAL sync failed 5 consecutive times, last error: x";
  const ManifestState before = on_disk();
  auto s = state();
  auto r = freeze_active_memtable(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::WalSyncFailed);
  EXPECT_EQ(on_disk(), before);
  EXPECT_FALSE(wal_exists(9));
  EXPECT_GT(group_->pending_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(GroupCommitOnly, FreezeGroupCommit, ::testing::Values(Mode::GroupCommit));

}  // namespace wal_freeze_test
}  // namespace velstrand
