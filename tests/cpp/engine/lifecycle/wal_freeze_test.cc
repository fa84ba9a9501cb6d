#include "engine/lifecycle/wal_freeze.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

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
    manifest_.install(m);
    auto w = open_wal_generation(env_, dir_.path(), 4);
    ASSERT_TRUE(w) << w.error().to_string();
    wal_.emplace();
    wal_->start_at(4, 9);
    if (GetParam() == Mode::GroupCommit) {
      wal_->start_writer(WalGroupCommit{.soft_trigger_bytes = 1 << 20, .hard_cap_bytes = 2 << 20}, std::move(*w));
    } else {
      wal_->start_writer(WalImmediate{}, std::move(*w));
    }
    group_ = wal_->group_state();
    memtables_.start_active(empty_memtable(), new_degree_cache());
  }

  WalFreezeState state() {
    return WalFreezeState{env_,
                          dir_.path(),
                          *wal_,
                          memtables_,
                          last_seq_,
                          published_,
                          next_node_id_,
                          next_edge_id_,
                          manifest_,
                          [](ManifestState& m) {
                            m.node_label_tokens["Person"] = 1;
                            m.next_node_label_id = 2;
                          },
                          [this](Memtable& fresh) { registered_.push_back(&fresh); }};
  }

  // Logs and applies one node upsert in the mode in force.
  void write(NodeId id) {
    SequencedWalOp op{++last_seq_, node(id)};
    ASSERT_TRUE(wal_->append({&op, 1}));
    apply_op_to_memtable(*memtables_.active(), op.op, op.seq);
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
  std::optional<WalRuntime> wal_;
  GroupCommitState* group_ = nullptr;  // GroupCommit mode: wal_'s
  MemtableSet memtables_;
  EngineSeq last_seq_ = 0;
  std::atomic<uint64_t> published_ = 0;
  NodeId next_node_id_ = 100;
  EdgeId next_edge_id_ = 50;
  ManifestRuntime manifest_;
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
  EXPECT_EQ(wal_->active_generation(), 4u);
}

TEST_P(Freeze, ListsTheEpochAndRotatesTheGeneration) {
  write(1);
  write(2);
  published_ = 1;  // the last write is not yet published
  MemtableHandle old = memtables_.active();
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
  EXPECT_EQ(manifest_.current(), m);
  EXPECT_EQ(published_, 2u);
  EXPECT_EQ(wal(9), text(header_bytes()));

  EXPECT_EQ(r->value().epoch_id, 4u);
  EXPECT_EQ(r->value().wal_generation_id, 4u);
  EXPECT_EQ(r->value().memtable, old);
  EXPECT_FALSE(r->value().in_flight);
  EXPECT_EQ(wal_->active_generation(), 9u);
  EXPECT_NE(memtables_.active(), old);
  EXPECT_TRUE(memtable_is_empty(*memtables_.active()));
  ASSERT_EQ(registered_.size(), 1u);
  EXPECT_EQ(registered_[0], memtables_.active().get());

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
  EXPECT_EQ(wal_->active_generation(), 5u);
  ManifestState m = on_disk();
  EXPECT_EQ(m.active_wal_generation_id, 5u);
  EXPECT_EQ(m.next_wal_generation_id, 6u);
  EXPECT_EQ(wal(4), text(concat({header_bytes(), logged_[0]})));
}

TEST_P(Freeze, FailedRotationListsTheEpochOnce) {
  write(1);
  const MemtableHandle old = memtables_.active();
  env_.fail_at(FsOp::OpenWritable, 1);  // the manifest's tmp file opens, the new WAL file does not
  auto s = state();
  auto r = freeze_active_memtable(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::IoError);
  EXPECT_EQ(on_disk().active_wal_generation_id, 9u);
  EXPECT_EQ(wal_->active_generation(), 4u);
  EXPECT_EQ(memtables_.active(), old);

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
  EXPECT_EQ(wal_->active_generation(), 10u);
}

TEST_P(Freeze, FailedManifestWriteChangesNothing) {
  write(1);
  const MemtableHandle old = memtables_.active();
  const ManifestState before = on_disk();
  env_.fail_at(FsOp::Rename, 0);
  auto s = state();
  ASSERT_FALSE(freeze_active_memtable(s));
  EXPECT_EQ(on_disk(), before);
  EXPECT_EQ(manifest_.current(), before);
  EXPECT_EQ(wal_->active_generation(), 4u);
  EXPECT_EQ(memtables_.active(), old);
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

// Group commit with an Env that lets file work move ahead: the manifest's
// tmp file is written beside the WAL's final sync, and a prepared file
// becomes the new generation.
class FreezeAhead : public Freeze {
 protected:
  void SetUp() override {
    Freeze::SetUp();
    env_.set_allows_io_ahead(true);
  }
  // A fresh directory and runtime state, as SetUp leaves them.
  void reset() {
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e);
    last_seq_ = 0;
    published_ = 0;
    registered_.clear();
    logged_.clear();
    SetUp();
  }
  void prepare_by_hand() {
    ASSERT_TRUE(prepare_wal_file(env_, dir_.path()));
    group_->prepared = true;
  }
  bool exists(const std::string& name) { return *path_exists(env_, dir_.file(name)); }
};

TEST_P(FreezeAhead, ThePreparedFileBecomesTheNewGenerationAndIsMadeAgain) {
  // A sync thread of the test's own, on the runtime's state (which outlives
  // it), so that nothing syncs unless asked.
  std::optional<std::thread> syncer =
      spawn_wal_sync_thread(std::shared_ptr<GroupCommitState>(std::shared_ptr<void>(), group_), 3'600'000);
  auto prepared_soon = [&] {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(group_->mu);
        if (group_->prepared) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  request_wal_preparation(*group_, env_, dir_.path());
  ASSERT_TRUE(prepared_soon());
  write(1);
  write(2);
  const uint64_t dir_syncs = env_.calls(FsOp::SyncDir);
  auto s = state();
  auto r = freeze_active_memtable(s);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().to_string());
  // One directory fsync covers the manifest's renames and the new file's.
  EXPECT_EQ(env_.calls(FsOp::SyncDir), dir_syncs + 1);
  EXPECT_EQ(wal(4), text(concat({header_bytes(), logged_[0], logged_[1]})));
  EXPECT_EQ(wal(9), text(header_bytes()));
  ManifestState m = on_disk();
  EXPECT_EQ(m.active_wal_generation_id, 9u);
  EXPECT_EQ(m.next_wal_generation_id, 10u);
  EXPECT_EQ(m.pending_flush_epochs.size(), 1u);
  EXPECT_EQ(manifest_.current(), m);
  EXPECT_EQ(published_, 2u);
  EXPECT_FALSE(exists("manifest.tmp"));

  // The freeze asked for the next one, which the second freeze takes.
  ASSERT_TRUE(prepared_soon());
  write(3);
  auto s2 = state();
  auto r2 = freeze_active_memtable(s2);
  ASSERT_TRUE(r2 && *r2) << (r2 ? "" : r2.error().to_string());
  EXPECT_EQ(wal(9), text(concat({header_bytes(), logged_[2]})));
  EXPECT_EQ(wal(10), text(header_bytes()));
  EXPECT_EQ(on_disk().active_wal_generation_id, 10u);

  // The stop takes away the file nobody took.
  ASSERT_TRUE(prepared_soon());
  ASSERT_TRUE(stop_wal_sync_thread(*group_, syncer));
  EXPECT_FALSE(exists(std::string(kPreparedWalFileName)));
}

// Each failure leaves what the freeze's steps promise, the prepared file
// still ready unless the freeze used it, and the next freeze lists the epoch
// once.
TEST_P(FreezeAhead, FailuresKeepTheStepsPromises) {
  struct Case {
    const char* name;
    std::function<void(FaultInjectionEnv&, GroupCommitState&)> arm;
    EngineErrorKind error;
    uint64_t active_on_disk;  // after the failure
    bool prepared_left;
    // The sync failed or never ran: a tmp file written beside it is not left
    // to be selected.
    bool no_tmp_left = false;
  };
  const Case cases[] = {
      // The manifest's tmp file is fsynced first; the cut after the failed
      // sync goes through.
      {"the WAL sync fails",
       [](FaultInjectionEnv& e, GroupCommitState&) { e.fail_at(FsOp::Sync, 1); },
       EngineErrorKind::IoError, 4, true, true},
      {"an error is latched",
       [](FaultInjectionEnv&, GroupCommitState& g) { g.last_error = "WAL sync failed 5 consecutive times"; },
       EngineErrorKind::WalSyncFailed, 4, true, true},
      {"the manifest's first rename fails",
       [](FaultInjectionEnv& e, GroupCommitState&) { e.fail_paths_containing(FsOp::Rename, "manifest.current"); },
       EngineErrorKind::IoError, 4, true},
      {"the manifest's directory fsync fails",
       [](FaultInjectionEnv& e, GroupCommitState&) { e.fail_at(FsOp::SyncDir, 0); },
       EngineErrorKind::IoError, 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    prepare_by_hand();
    write(1);
    const ManifestState before = on_disk();
    c.arm(env_, *group_);
    auto s = state();
    auto r = freeze_active_memtable(s);
    env_.clear_all();
    group_->last_error.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.error) << r.error().to_string();
    EXPECT_EQ(on_disk().active_wal_generation_id, c.active_on_disk);
    if (c.active_on_disk == 4) {
      EXPECT_EQ(on_disk(), before);
      EXPECT_FALSE(wal_exists(9));
    }
    EXPECT_EQ(manifest_.current(), before);
    EXPECT_EQ(wal_->active_generation(), 4u);
    EXPECT_EQ(group_->prepared, c.prepared_left);
    if (c.no_tmp_left) {
      EXPECT_FALSE(exists("manifest.tmp"));
    }
    if (c.prepared_left) {
      EXPECT_EQ(testing::read_file(dir_.file(std::string(kPreparedWalFileName))), text(header_bytes()));
    }

    write(2);
    auto s2 = state();
    auto r2 = freeze_active_memtable(s2);
    ASSERT_TRUE(r2 && *r2) << (r2 ? "" : r2.error().to_string());
    ManifestState m = on_disk();
    ASSERT_EQ(m.pending_flush_epochs.size(), 1u);
    EXPECT_EQ(m.pending_flush_epochs[0].epoch_id, 4u);
    EXPECT_EQ(m.active_wal_generation_id, wal_->active_generation());
    EXPECT_EQ(wal(4), text(concat({header_bytes(), logged_[0], logged_[1]})));
    EXPECT_EQ(wal(wal_->active_generation()), text(header_bytes()));
  }
}

// A prepared file that cannot be renamed leaves the rotation to create the
// new generation's file itself.
TEST_P(FreezeAhead, AFailedRenameOfThePreparedFileIsNobodysError) {
  prepare_by_hand();
  write(1);
  env_.fail_paths_containing(FsOp::Rename, "wal_next");
  auto s = state();
  auto r = freeze_active_memtable(s);
  env_.clear_all();
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().to_string());
  EXPECT_EQ(on_disk().active_wal_generation_id, 9u);
  EXPECT_EQ(wal(9), text(header_bytes()));
  EXPECT_EQ(wal_->active_generation(), 9u);
  // Made again by the sync thread, which this fixture does not run.
  EXPECT_FALSE(group_->prepared);
  EXPECT_TRUE(group_->prepare_requested);
}

// Without manifest.current the selection would take a complete tmp file, so
// none is written before the old generation is durable.
TEST_P(FreezeAhead, NoTmpManifestAheadOfTheSyncWithoutACurrentOne) {
  ASSERT_TRUE(write_manifest(env_, dir_.path(), on_disk()));  // a prev to fall back to
  ASSERT_TRUE(env_.remove_file(dir_.file("manifest.current")));
  write(1);
  env_.fail_at(FsOp::Sync, 0);  // the WAL's: no tmp file is fsynced before it
  auto s = state();
  ASSERT_FALSE(freeze_active_memtable(s));
  env_.clear_all();
  EXPECT_FALSE(exists("manifest.tmp"));
  EXPECT_EQ(on_disk().active_wal_generation_id, 4u);

  auto s2 = state();
  auto r = freeze_active_memtable(s2);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().to_string());
  EXPECT_TRUE(exists("manifest.current"));
  EXPECT_EQ(on_disk().active_wal_generation_id, 9u);
  EXPECT_EQ(wal(4), text(concat({header_bytes(), logged_[0]})));
}

INSTANTIATE_TEST_SUITE_P(GroupCommitOnly, FreezeAhead, ::testing::Values(Mode::GroupCommit));

}  // namespace wal_freeze_test
}  // namespace velstrand
