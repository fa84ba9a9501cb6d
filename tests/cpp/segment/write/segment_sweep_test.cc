/*
 * Pins down which leftovers inside a segment directory are swept away and which files must
 * survive. One test puts names straight to the staleness rule; the others build a real segment on
 * disk, drop extra files into it and run the database clean-up with the sweep plugged in. A
 * recording environment passed to that clean-up shows which directories were synced afterwards.
 * The segment's manifest takes part in the decision: a file it refers to stays whatever its name,
 * and a manifest that cannot be read stops the sweep for that segment.
 */
#include "segment/write/segment_sweep.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "flush_fixture.h"
#include "manifest/dir_cleanup.h"
#include "segment/format/component_paths.h"
#include "segment/format/segment_manifest.h"

namespace velstrand {
namespace segment_sweep_test {

using namespace velstrand::testing;

TEST(SegmentSweep, StaleNameRules) {
  struct Case { const char* name; bool stale; };
  // The table below keeps only a pointer into this string, so it has to outlive the loop.
  const std::string refresh = refresh_temp_file_name("planner_stats.dat", 2);
  const std::vector<Case> cases = {
      {refresh.c_str(), true},
      {"x.refresh_tmp.y", true},
      {"degree_delta.g0000000000000002.dat", true},
      {"planner_stats.g0000000000000010", true},
      {"node_prop_eq_3.g000000000000001.dat", false},    // 15 digits
      {"node_prop_eq_3.g00000000000000001.dat", false},  // 17 digits
      {"a.gx.g0000000000000001.dat", false},             // only the first ".g" counts
      {"node_compound_eq_12.dat", true},
      {"edge_compound_range_7.dat", true},
      {"node_compound_eq_.dat", false},
      {"node_compound_eq_12.dat.bak", false},
      {"node_compound_eq_1x.dat", false},
      {"node_prop_eq_12.dat", false},
      {"degree_delta.dat", false},
      {"planner_stats.dat", false},
      {"segment_manifest.dat", false},
      {"segment_manifest.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_stale_segment_file_name(c.name), c.stale) << c.name;
}

class SegmentSweepAtOpen : public ::testing::Test {
 protected:
  // The segment is built and completed under its build path and only then renamed to its final
  // one. The index directory is created by hand so that put() can write into it.
  void SetUp() override {
    MemtableHandle m = memtable_of({flush_node(1, {1}, "a")});
    const std::string build = segment_build_dir_path(tmp_.path(), 1);
    auto built = build_flush(default_env(), *m, build);
    ASSERT_TRUE(built);
    auto info = complete_flush_segment(default_env(), build, 1, std::move(built->output));
    ASSERT_TRUE(info);
    info_ = *info;
    dir_ = segment_dir_path(tmp_.path(), 1);
    ASSERT_TRUE(default_env().rename(build, dir_));
    ASSERT_TRUE(create_dir_all(default_env(), dir_ + "/secondary_indexes"));
  }

  void put(const std::string& relative) { write_file(dir_ + "/" + relative, "x"); }
  bool exists(const std::string& relative) {
    return ::access((dir_ + "/" + relative).c_str(), F_OK) == 0;
  }

  // The clean-up of an open with the engine's sweep.
  void clean_up(Env& env) {
    // The state lists the fixture's segment, so the clean-up meets it as a live one. The lock
    // comes from the default environment and is held until the clean-up returns.
    ManifestState state = fresh_manifest_state(std::nullopt);
    state.segments.push_back(info_);
    auto lock = default_env().lock_dir(tmp_.path());
    ASSERT_TRUE(lock);
    clean_up_database_dir(env, tmp_.path(), state, **lock, CleanupScope::All,
                          segment_file_sweep(env));
  }

  TempDir tmp_;
  SegmentInfo info_;
  std::string dir_;
};

TEST_F(SegmentSweepAtOpen, RemovesUnreferencedLeftoversAndSyncsTheirDirectories) {
  const std::string refresh = refresh_temp_file_name("planner_stats.dat", 2);
  const std::vector<std::string> gone = {refresh, "degree_delta.g0000000000000002.dat",
                                         "secondary_indexes/node_compound_eq_12.dat"};
  // Near misses of the rules: no digits after the prefix, a suffix after ".dat", 15 digits instead
  // of 16. The last name holds the refresh marker but starts with a byte that is not valid UTF-8,
  // and it must stay too.
  const std::vector<std::string> kept = {
      "planner_stats.dat", "secondary_indexes/node_prop_eq_12.dat",
      "secondary_indexes/node_compound_eq_.dat", "secondary_indexes/node_compound_eq_12.dat.bak",
      "x.g000000000000001.dat", "segment_manifest.tmp", "\xff.refresh_tmp.x"};
  for (const auto& f : gone) put(f);
  for (const auto& f : kept) put(f);
  // A symlink with a stale name is left alone. It points at a file that exists because access()
  // follows links and would report a dangling one as missing.
  ASSERT_EQ(::symlink("segment.core", (dir_ + "/node_compound_eq_5.dat").c_str()), 0);

  SyncRecordingEnv env;
  clean_up(env);
  for (const auto& f : gone) EXPECT_FALSE(exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(exists(f)) << f;
  for (const char* f : {"segment.core", "segment_manifest.dat", "degree_delta.dat",
                        "node_compound_eq_5.dat"}) {
    EXPECT_TRUE(exists(f)) << f;
  }
  // Order does not matter, but the exact comparison does: each of the two directories is synced
  // once, and no other directory is.
  std::vector<std::string> synced = env.synced;
  std::sort(synced.begin(), synced.end());
  EXPECT_EQ(synced, (std::vector<std::string>{dir_, dir_ + "/secondary_indexes"}));
}

TEST_F(SegmentSweepAtOpen, ReferencedCompoundSidecarStaysAndNothingIsSynced) {
  auto manifest = read_segment_manifest(default_env(), dir_);
  ASSERT_TRUE(manifest);
  ComponentRecord sidecar;
  sidecar.kind = ComponentKind(ComponentKindCode::NodeCompoundEqualityIndex, 12);
  sidecar.requirement = ComponentRequirement::optional(4);
  sidecar.trust_class = TrustClass::SecondaryIndex;
  // The doubled slash is deliberate: the reference must still match the file on disk, so comparing
  // raw strings would wrongly delete it. The length of 1 matches the single byte that put()
  // writes.
  sidecar.handle = ExternalHandle{"secondary_indexes//node_compound_eq_12.dat", 192, 1};
  sidecar.payload_len = 1;
  sidecar.dependency_digest = compute_dependency_digest({});
  manifest->components.push_back(sidecar);
  auto written = write_segment_manifest(default_env(), dir_, *manifest);
  ASSERT_TRUE(written) << written.error().to_string();
  put("secondary_indexes/node_compound_eq_12.dat");

  SyncRecordingEnv env;
  clean_up(env);
  EXPECT_TRUE(exists("secondary_indexes/node_compound_eq_12.dat"));
  // Nothing was removed, so neither the segment directory nor one below it may be synced; syncs
  // elsewhere are allowed.
  for (const auto& d : env.synced) EXPECT_EQ(d.find(dir_), std::string::npos) << d;
}

TEST_F(SegmentSweepAtOpen, UnreadableManifestLeavesTheSegmentUntouched) {
  put("secondary_indexes/node_compound_eq_12.dat");
  put("degree_delta.g0000000000000002.dat");
  std::string bytes = read_file(dir_ + "/segment_manifest.dat");
  // XOR with a nonzero value is sure to change the byte, so the manifest no longer reads back.
  bytes[bytes.size() - 1] ^= 0x5a;
  write_file(dir_ + "/segment_manifest.dat", bytes);
  SyncRecordingEnv env;
  clean_up(env);
  EXPECT_TRUE(exists("secondary_indexes/node_compound_eq_12.dat"));
  EXPECT_TRUE(exists("degree_delta.g0000000000000002.dat"));

  // With the manifest gone altogether, a direct call to sync_segment_files must not remove the
  // stale file either.
  ASSERT_EQ(::unlink((dir_ + "/segment_manifest.dat").c_str()), 0);
  sync_segment_files(env, dir_);
  EXPECT_TRUE(exists("degree_delta.g0000000000000002.dat"));
}

}  // namespace segment_sweep_test
}  // namespace velstrand
