/*
 * Publishes manifests into real temporary directories and checks which state a later load selects,
 * after clean runs, injected I/O errors and process deaths. A state is told apart by its
 * next_node_id, which numbered() sets and selected_in() and state_in() read back, one through the
 * selection logic and the other straight from a named file. Failed steps are simulated through
 * FaultInjectionEnv, and crashes through a forked child that publishes through CrashEnv. The later
 * tests cover settling a selected candidate, the read-modify-write loaders, segment paths and the
 * directory lock.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "manifest/manifest_publish.h"
#include "manifest_fixtures.h"
#include "testing/forwarding_env.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"

namespace velstrand {
namespace manifest_publish_test {

using testing::encode_or_die;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Use a nonzero n: selected_in() and state_in() return 0 for "nothing loaded", so a state numbered
// 0 could not be told from a missing one.
ManifestState numbered(uint64_t n) {
  ManifestState s = fresh_manifest_state(std::nullopt);
  s.next_node_id = n;
  return s;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// next_node_id of the state a load selects now; 0 when none loads.
uint64_t selected_in(const TempDir& dir) {
  ::testing::internal::CaptureStderr();
  // The result is an optional inside a Result, so a directory without a manifest is a success
  // holding nothing and an error is a separate outcome. Stderr is captured around the call to keep
  // load messages out of the test log.
  auto r = load_manifest(default_env(), dir.path());
  ::testing::internal::GetCapturedStderr();
  // Calling r.error() here is fine on success, because gtest evaluates the streamed message only
  // in the failing branch.
  EXPECT_TRUE(r) << r.error().to_string();
  return r && *r ? (*r)->next_node_id : 0;
}

// Decodes one file without going through selection, so a test can see what lies in prev or current
// whichever of them a load would pick. An undecodable file gives 0.
uint64_t state_in(const std::string& file) {
  auto r = decode_manifest_json(read_file(file));
  return r ? r->next_node_id : 0;
}

// ASSERT_TRUE returns from this helper alone; the calling test records the failure but carries on.
void publish_to(const TempDir& dir, uint64_t n) {
  auto r = write_manifest(default_env(), dir.path(), numbered(n));
  ASSERT_TRUE(r) << r.error().to_string();
}

// gtest builds a new fixture for every test, so each one starts with its own TempDir. Tests that
// loop over cases make a further directory per case, since files left by one case would change
// what the next one selects.
class PublishTest : public ::testing::Test {
 protected:
  std::string path(std::string_view file) const { return dir.file(std::string(file)); }
  uint64_t selected() { return selected_in(dir); }
  uint64_t file_state(std::string_view file) { return state_in(path(file)); }
  void publish(uint64_t n) { publish_to(dir, n); }
  TempDir dir;
};

TEST_F(PublishTest, RotatesCurrentIntoPrev) {
  publish(1);
  // The first publication has no current to rotate, so no prev appears. After the second, 1 has
  // moved to prev; after the third, 2 has replaced it and state 1 is gone.
  EXPECT_EQ(read_file(path(kManifestCurrentFile)), encode_or_die(numbered(1)));
  EXPECT_FALSE(exists(path(kManifestPrevFile)));
  EXPECT_FALSE(exists(path(kManifestTmpFile)));
  publish(2);
  EXPECT_EQ(file_state(kManifestCurrentFile), 2u);
  EXPECT_EQ(file_state(kManifestPrevFile), 1u);
  publish(3);
  EXPECT_EQ(file_state(kManifestCurrentFile), 3u);
  EXPECT_EQ(file_state(kManifestPrevFile), 2u);
  EXPECT_FALSE(exists(path(kManifestTmpFile)));
  // The file ends with the closing brace of the JSON, with no newline after it.
  EXPECT_EQ(read_file(path(kManifestCurrentFile)).back(), '}');
}

TEST_F(PublishTest, EncodingFailureTouchesNothing) {
  publish(1);
  ManifestState bad = numbered(2);
  // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the key cannot be serialized.
  // Encoding has to finish before the tmp file is opened, or the checks below would find a tmp
  // left behind.
  bad.prune_policies["p\xc3"] = PrunePolicy{1, std::nullopt, std::nullopt};
  auto r = write_manifest(default_env(), dir.path(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "manifest error: serialize: string is not valid UTF-8");
  EXPECT_FALSE(exists(path(kManifestTmpFile)));
  EXPECT_EQ(selected(), 1u);
}

// A publication of state 3 over current 2 and prev 1 fails at one step;
// the next load selects the state the crash table promises.
TEST_F(PublishTest, FailedStepsLeaveASelectableState) {
  // `skip` is how many calls of `op` succeed before one fails: Rename with skip 0 hits the
  // rotation of current, with skip 1 the move of tmp into place. `torn` is how much of a failing
  // append still reaches the file, and `current_left` tells whether manifest.current exists
  // afterwards.
  struct Case {
    const char* name;
    FsOp op;
    uint64_t skip;
    size_t torn;
    uint64_t selected;
    bool current_left;
  } cases[] = {
      {"create tmp", FsOp::OpenWritable, 0, 0, 2, true},
      {"torn write", FsOp::Append, 0, 17, 2, true},
      {"sync tmp", FsOp::Sync, 0, 0, 2, true},
      {"look for a pending tmp", FsOp::Stat, 0, 0, 2, true},
      {"look at current", FsOp::Stat, 1, 0, 2, true},
      {"look at prev", FsOp::Stat, 2, 0, 2, true},
      {"remove prev", FsOp::Remove, 0, 0, 2, true},
      {"rotate current", FsOp::Rename, 0, 0, 2, true},
      {"rename tmp", FsOp::Rename, 1, 0, 3, false},
      {"sync directory", FsOp::SyncDir, 0, 0, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    publish_to(run, 1);
    publish_to(run, 2);
    FaultInjectionEnv env;
    // The env is new in each round, so a case has exactly one armed fault. When the rotation
    // fails, a complete tmp with state 3 lies beside current 2 and the load still selects 2: a tmp
    // does not win over an existing current.
    env.fail_at(c.op, c.skip, EIO, false, c.torn);
    auto r = write_manifest(env, run.path(), numbered(3));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EngineErrorKind::IoError));
    EXPECT_EQ(exists(run.file("manifest.current")), c.current_left);
    EXPECT_EQ(selected_in(run), c.selected);
    // The next publication succeeds and nothing newer than it is lost.
    publish_to(run, 4);
    EXPECT_EQ(state_in(run.file("manifest.current")), 4u);
    // The state that was selected after the failure must become prev. In the "rename tmp" case, 3
    // exists only in manifest.tmp, so publishing 4 has to move it to current first and then rotate
    // it; otherwise prev would not be 3.
    EXPECT_EQ(state_in(run.file("manifest.prev")), c.selected);
  }
}

// After a failed final rename, manifest.tmp holds the newest state and no
// manifest.current exists. A later publication that fails after truncating
// manifest.tmp must not fall back to the older prev.
TEST_F(PublishTest, PendingTmpIsRecoveredBeforeItIsTruncated) {
  publish(1);
  publish(2);
  FaultInjectionEnv env;
  // Lets the rotation of current through and fails the second rename, leaving prev at 2, tmp at 3
  // and no current.
  env.fail_at(FsOp::Rename, 1);
  ASSERT_FALSE(write_manifest(env, dir.path(), numbered(3)));
  ASSERT_FALSE(exists(path(kManifestCurrentFile)));
  env.clear_all();
  env.fail_at(FsOp::Append, 0, EIO, false, 5);  // tmp truncated, then torn
  ASSERT_FALSE(write_manifest(env, dir.path(), numbered(4)));
  // Publishing 4 failed, yet current now holds 3: the pending tmp was renamed into place before
  // the new tmp was opened. Opening first would have truncated the sole copy of 3 and left prev 2
  // as the best choice.
  EXPECT_EQ(file_state(kManifestCurrentFile), 3u);
  EXPECT_EQ(selected(), 3u);

  // A torn leftover tmp beside no current is not recovered: it would not be
  // selected either.
  TempDir other;
  write_file(other.file("manifest.prev"), encode_or_die(numbered(7)));
  write_file(other.file("manifest.tmp"), "{\"vers");
  ASSERT_TRUE(write_manifest(default_env(), other.path(), numbered(8)));
  EXPECT_EQ(decode_manifest_json(read_file(other.file("manifest.current")))->next_node_id, 8u);
  EXPECT_EQ(decode_manifest_json(read_file(other.file("manifest.prev")))->next_node_id, 7u);
}

// Forwards to the POSIX env and ends the process just before the
// `crash_at`-th call that changes the file system (1-based).
class CrashEnv final : public testing::ForwardingEnv {
 public:
  explicit CrashEnv(int crash_at) : ForwardingEnv(default_env()), crash_at_(crash_at) {}
  void step() {
    // _exit skips destructors and exit handlers, so nothing tidies up after the "crash". Data
    // already handed to the kernel survives the death of a process, which means this tests the
    // order of the steps and not the loss of unsynced data.
    if (++steps_ == crash_at_) _exit(0);
  }
  Result<std::unique_ptr<WritableFile>> open_writable(const std::string& p, WriteMode m) override {
    step();
    // The opened file is wrapped so that its appends and syncs advance the same counter as the
    // renames and removals of the env.
    auto f = VS_TRY(ForwardingEnv::open_writable(p, m));
    return std::unique_ptr<WritableFile>(new File(*this, std::move(f)));
  }
  Result<void> rename(const std::string& a, const std::string& b) override {
    step();
    return ForwardingEnv::rename(a, b);
  }
  Result<void> remove_file(const std::string& p) override {
    step();
    return ForwardingEnv::remove_file(p);
  }
  Result<void> sync_dir(const std::string& p) override {
    step();
    return ForwardingEnv::sync_dir(p);
  }

 private:
  class File final : public WritableFile {
   public:
    File(CrashEnv& env, std::unique_ptr<WritableFile> f) : env_(env), f_(std::move(f)) {}
    Result<void> append(std::span<const uint8_t> b) override {
      env_.step();
      return f_->append(b);
    }
    Result<void> write_at(uint64_t o, std::span<const uint8_t> b) override { return f_->write_at(o, b); }
    Result<void> sync() override {
      env_.step();
      return f_->sync();
    }
    Result<void> truncate(uint64_t n) override { return f_->truncate(n); }
    Result<uint64_t> size() override { return f_->size(); }
    Result<void> close() override { return f_->close(); }

   private:
    // Not owned: the env must outlive the files it opened, since they count their steps in it.
    CrashEnv& env_;
    std::unique_ptr<WritableFile> f_;
  };
  int crash_at_;
  int steps_ = 0;
};

// A child process publishes state 3 over current 2 and prev 1 and dies
// before the Nth file-system change; the parent then loads.
TEST_F(PublishTest, CrashAtEachStepResolves) {
  // Before step 6, current has already become prev and tmp is complete, so the load takes 3 from
  // Tmp. The value 8 lies past the last of the seven steps, so that child finishes its publication
  // normally.
  struct Case {
    int crash_before;  // 1 create tmp, 2 write, 3 fsync, 4 remove prev,
                       // 5 rotate current, 6 rename tmp, 7 directory fsync
    uint64_t selected;
    ManifestCandidate from;
  } cases[] = {
      {1, 2, ManifestCandidate::Current}, {2, 2, ManifestCandidate::Current},
      {3, 2, ManifestCandidate::Current}, {4, 2, ManifestCandidate::Current},
      {5, 2, ManifestCandidate::Current}, {6, 3, ManifestCandidate::Tmp},
      {7, 3, ManifestCandidate::Current}, {8, 3, ManifestCandidate::Current},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crash_before);
    TempDir run;
    ASSERT_TRUE(write_manifest(default_env(), run.path(), numbered(1)));
    ASSERT_TRUE(write_manifest(default_env(), run.path(), numbered(2)));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CrashEnv env(c.crash_before);
      auto r = write_manifest(env, run.path(), numbered(3));
      // Status 0 covers both a simulated crash and a completed write; 1 means write_manifest
      // returned an error, which the parent treats as a test failure. Leaving through _exit also
      // keeps the child from running the remaining tests.
      _exit(r ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto sel = select_manifest(default_env(), run.path());
    ASSERT_TRUE(sel && *sel);
    EXPECT_EQ((*sel)->state.next_node_id, c.selected);
    EXPECT_EQ((*sel)->candidate, c.from);
    // Settling the selection leaves it as the published current.
    ASSERT_TRUE(settle_selected_manifest(default_env(), run.path(), **sel));
    EXPECT_EQ(decode_manifest_json(read_file(run.file("manifest.current")))->next_node_id, c.selected);
  }
}

TEST_F(PublishTest, SettlingEachCandidate) {
  // An unchanged tmp is moved into place as it is.
  write_file(path(kManifestPrevFile), encode_or_die(numbered(1)));
  write_file(path(kManifestTmpFile), encode_or_die(numbered(2)));
  auto sel = select_manifest(default_env(), dir.path());
  ASSERT_TRUE(sel && *sel);
  ASSERT_TRUE(settle_selected_manifest(default_env(), dir.path(), **sel));
  EXPECT_FALSE(exists(path(kManifestTmpFile)));
  EXPECT_EQ(read_file(path(kManifestCurrentFile)), encode_or_die(numbered(2)));
  EXPECT_EQ(file_state(kManifestPrevFile), 1u);

  // A tmp that normalisation changed is published again; the older state
  // stays selectable as prev.
  TempDir d2;
  ManifestState old_catalog = numbered(5);
  // A state without schema entries may carry catalog version 0. Loading raises it to the version
  // of a fresh state, which sets `changed` and makes the settled file equal to numbered(5).
  old_catalog.schema_catalog_version = 0;
  write_file(d2.file("manifest.tmp"), encode_or_die(old_catalog));
  sel = select_manifest(default_env(), d2.path());
  ASSERT_TRUE(sel && *sel && (*sel)->changed);
  ASSERT_TRUE(settle_selected_manifest(default_env(), d2.path(), **sel));
  EXPECT_EQ(read_file(d2.file("manifest.current")), encode_or_die(numbered(5)));
  EXPECT_FALSE(exists(d2.file("manifest.tmp")));

  // A prev is always published again; with no current to rotate, prev stays.
  TempDir d3;
  write_file(d3.file("manifest.prev"), encode_or_die(numbered(9)));
  sel = select_manifest(default_env(), d3.path());
  ASSERT_TRUE(sel && *sel);
  ASSERT_TRUE(settle_selected_manifest(default_env(), d3.path(), **sel));
  EXPECT_EQ(read_file(d3.file("manifest.current")), encode_or_die(numbered(9)));
  EXPECT_EQ(read_file(d3.file("manifest.prev")), encode_or_die(numbered(9)));
}

TEST_F(PublishTest, ReadModifyWriteLoaders) {
  ManifestEngineCounters counters{20, 7, 300, 700, 5};
  // 999 matches neither limit expected below, so a merge callback that did not run cannot pass
  // unnoticed.
  std::optional<uint64_t> limit_seen = 999;
  LabelTokenMerge merge = [&](ManifestState& s, std::optional<uint64_t> limit) {
    limit_seen = limit;
    s.node_label_tokens["merged"] = 1;
    s.next_node_label_id = 2;
  };
  auto missing = load_manifest_for_update(default_env(), dir.path(), counters, merge);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "manifest error: manifest missing");

  ManifestState on_disk = numbered(500);
  on_disk.next_edge_id = 600;
  on_disk.next_wal_generation_id = 30;
  on_disk.active_wal_generation_id = 3;
  write_file(path(kManifestPrevFile), encode_or_die(on_disk));
  auto loaded = load_manifest_for_update(default_env(), dir.path(), counters, merge);
  ASSERT_TRUE(loaded);
  // The file says 30 and the engine 20, and the larger one stays. The active generation is taken
  // from the engine instead, 7 over the stored 3.
  EXPECT_EQ(loaded->next_wal_generation_id, 30u);  // never lowered
  EXPECT_EQ(loaded->active_wal_generation_id, 7u);
  // The merge limit is the generation before the active one: 7 - 1 = 6.
  EXPECT_EQ(limit_seen, std::optional<uint64_t>(6));
  EXPECT_EQ(loaded->node_label_tokens.at("merged"), 1u);
  refresh_manifest_from_engine(*loaded, counters, merge);
  // Counters merge by maximum: nodes keep 500 from the file over 300 from the engine, while edges
  // take 700 from the engine over 600.
  EXPECT_EQ(loaded->next_node_id, 500u);
  EXPECT_EQ(loaded->next_edge_id, 700u);
  EXPECT_EQ(loaded->next_engine_seq, 5u);
  ASSERT_TRUE(write_manifest(default_env(), dir.path(), *loaded));
  EXPECT_EQ(read_file(path(kManifestPrevFile)), encode_or_die(on_disk));  // nothing to rotate
  EXPECT_EQ(file_state(kManifestCurrentFile), 500u);

  // With active generation 0 there is no earlier generation, so the callback gets no limit instead
  // of an unsigned 0 - 1.
  counters.active_wal_generation_id = 0;
  ASSERT_TRUE(load_manifest_for_update(default_env(), dir.path(), counters, merge));
  EXPECT_EQ(limit_seen, std::nullopt);

  bool synced = false;
  auto frozen = load_manifest_for_freeze(default_env(), dir.path(), counters,
                                         [&](ManifestState&) { synced = true; });
  ASSERT_TRUE(frozen);
  EXPECT_TRUE(synced);
}

TEST(SegmentDirPath, PadsToFourDigits) {
  // Four digits is a minimum width, so 123456 is kept whole, and a trailing slash on the directory
  // is not doubled.
  EXPECT_EQ(segment_dir_path("/db", 7), "/db/segments/seg_0007");
  EXPECT_EQ(segment_dir_path("/db/", 123456), "/db/segments/seg_123456");
}

TEST(DatabaseLock, SecondOpenIsRefused) {
  TempDir dir;
  auto first = lock_database_dir(default_env(), dir.path());
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = lock_database_dir(default_env(), dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "invalid operation: database directory " + dir.path() + " is already open");
  // Another process is refused as well.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child exits with 0 when the lock is refused and with 1 when it is granted, so the parent
  // expects 0.
  if (pid == 0) _exit(lock_database_dir(default_env(), dir.path()) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Giving up the first handle releases the lock, and the same process can then take it again.
  first->reset();
  EXPECT_TRUE(lock_database_dir(default_env(), dir.path()));
}

}  // namespace manifest_publish_test
}  // namespace velstrand
