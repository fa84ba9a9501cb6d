/*
 * Runs the database directory clean-up against small hand-made directories and checks what
 * survives, which paths reach the sweep callback, and the returned next segment id. The fixture
 * takes the directory lock first, because the clean-up call needs it. Each test then creates
 * files, describes the live state with a listing, and calls clean. Several tests clean the same
 * directory twice, so their later checks depend on what the first pass removed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/decimal_text.h"
#include "manifest/dir_cleanup.h"
#include "manifest/manifest_publish.h"
#include "manifest_fixtures.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace dir_cleanup_test {

namespace fs = std::filesystem;
using testing::encode_or_die;
using testing::TempDir;
using testing::write_file;

// Makes a state that lists the given segment ids on top of a fresh manifest. Tests that need
// particular log generations set them on the result.
ManifestState listing(std::initializer_list<uint64_t> ids) {
  ManifestState s = fresh_manifest_state(std::nullopt);
  for (uint64_t id : ids) {
    SegmentInfo seg{id, 0, 0, kSegmentFormatVersion, {}};
    seg.segment_data_id[0] = 1;
    s.segments.push_back(seg);
  }
  return s;
}

class CleanupTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so clean never dereferences
  // a null lock.
  void SetUp() override {
    auto l = lock_database_dir(default_env(), dir.path());
    ASSERT_TRUE(l);
    lock = std::move(*l);
  }
  std::string seg(const std::string& name) const { return dir.path() + "/segments/" + name; }
  void make_seg_dir(const std::string& name) {
    fs::create_directories(seg(name) + "/secondary_indexes");
    write_file(seg(name) + "/segment.core", "x");
  }
  // Looks at the link itself. A plain exists() follows links and would report a dangling one as
  // gone even if the clean-up had left it.
  bool has(const std::string& path) const { return fs::exists(fs::symlink_status(path)); }
  uint64_t clean(const ManifestState& s, CleanupScope scope = CleanupScope::All) {
    // Cleared on each call, so swept holds the paths from the latest clean only.
    swept.clear();
    return clean_up_database_dir(default_env(), dir.path(), s, *lock, scope,
                                 [&](const std::string& d) { swept.push_back(d); });
  }
  // Declared before lock, so it is destroyed after it: the lock is released while the directory
  // object still exists.
  TempDir dir;
  std::unique_ptr<DirLock> lock;
  std::vector<std::string> swept;
};

TEST(DecimalId, Forms) {
  EXPECT_EQ(parse_u64_decimal_text("7"), 7u);
  EXPECT_EQ(parse_u64_decimal_text("+7"), 7u);
  EXPECT_EQ(parse_u64_decimal_text("0007"), 7u);
  EXPECT_EQ(parse_u64_decimal_text("18446744073709551615"), UINT64_MAX);
  // The last text is UINT64_MAX + 1, which must be refused rather than wrap to 0.
  for (const char* bad : {"", "+", "-3", "3a", "abc", "++1", " 1", "18446744073709551616"}) {
    EXPECT_FALSE(parse_u64_decimal_text(bad)) << bad;
  }
}

TEST_F(CleanupTest, NoSegmentsDirectory) {
  write_file(dir.file("wal_0.wal"), "");
  EXPECT_EQ(clean(listing({})), 1u);
  EXPECT_TRUE(has(dir.file("wal_0.wal")));
  EXPECT_TRUE(swept.empty());
}

TEST_F(CleanupTest, SegmentDirectories) {
  for (const char* name : {"seg_0001", "seg_0002", "seg_0003", "seg_0004.tmp", "seg_0009", "seg_7",
                           "seg_0007", "seg_", "seg_-3", "seg_3a", "seg_abc",
                           "seg_18446744073709551616", "seg_x.tmp", "other"}) {
    make_seg_dir(name);
  }
  write_file(seg("seg_0042"), "a regular file");
  // The result is one above the highest id found. Here that is 42, from a regular file that is
  // neither a segment nor removed, but whose name must not be reused.
  EXPECT_EQ(clean(listing({1, 2, 3, 7})), 43u);
  // Names without a usable number are left alone, while a .tmp name goes even when its middle part
  // isn't a number. seg_7 stays because it parses to listed id 7.
  for (const char* kept : {"seg_0001", "seg_0002", "seg_0003", "seg_7", "seg_0007", "seg_", "seg_-3",
                           "seg_3a", "seg_abc", "seg_18446744073709551616", "other", "seg_0042"}) {
    EXPECT_TRUE(has(seg(kept))) << kept;
  }
  for (const char* gone : {"seg_0004.tmp", "seg_0009", "seg_x.tmp"}) EXPECT_FALSE(has(seg(gone))) << gone;
  // Swept in list order, by the canonical name only.
  EXPECT_EQ(swept, (std::vector<std::string>{seg("seg_0001"), seg("seg_0002"), seg("seg_0003"),
                                             seg("seg_0007")}));

  // Unlisted, both spellings of segment 7 go.
  EXPECT_EQ(clean(listing({1})), 43u);
  EXPECT_FALSE(has(seg("seg_7")));
  EXPECT_FALSE(has(seg("seg_0007")));
  EXPECT_TRUE(has(seg("seg_0042")));
}

TEST_F(CleanupTest, NextIdCountsRemovedDirectoriesButNotBuilds) {
  make_seg_dir("seg_0009");
  make_seg_dir("seg_0012.tmp");
  // seg_0009 is removed in this pass but still counts, giving 10; the unfinished seg_0012.tmp
  // doesn't. In the next pass seg_0009 is gone, so the highest id is the listed 3 and the result
  // is 4.
  EXPECT_EQ(clean(listing({5})), 10u);
  EXPECT_FALSE(has(seg("seg_0009")));
  EXPECT_EQ(clean(listing({1, 2, 3})), 4u);

  make_seg_dir("seg_18446744073709551615");
  // One above this id would wrap to 0, so the result stays at the maximum.
  EXPECT_EQ(clean(listing({})), UINT64_MAX);
}

TEST_F(CleanupTest, SymbolicLinksAreUnlinkedNotFollowed) {
  TempDir elsewhere;
  write_file(elsewhere.file("keep"), "data");
  fs::create_directories(dir.path() + "/segments");
  fs::create_directory_symlink(elsewhere.path(), seg("seg_0042"));
  fs::create_symlink(dir.path() + "/nowhere", seg("seg_0043.tmp"));
  EXPECT_EQ(clean(listing({})), 43u);
  EXPECT_FALSE(has(seg("seg_0042")));
  EXPECT_FALSE(has(seg("seg_0043.tmp")));
  // The link went but the file behind it must remain: removing through the link would delete data
  // outside the database directory.
  EXPECT_TRUE(fs::exists(elsewhere.file("keep")));
}

TEST_F(CleanupTest, WalGenerations) {
  ManifestState s = listing({});
  // Generations 11 and 12 are in use, the first by a pending flush and the second as the active
  // log. Files are matched by parsed number, so wal_012.wal counts as 12 and stays, while
  // wal_+13.wal counts as 13 and goes.
  s.active_wal_generation_id = 12;
  s.pending_flush_epochs.push_back({1, 11, FlushEpochState::FrozenPendingFlush, std::nullopt});
  for (const char* name : {"wal_10.wal", "wal_11.wal", "wal_12.wal", "wal_13.wal", "wal_012.wal",
                           "wal_+13.wal", "data.wal", "wal_.wal", "wal_x.wal", "wal_5.wal.bak",
                           "manifest.current"}) {
    write_file(dir.file(name), "");
  }
  // Generation 14 is not in use, but this entry is a directory and must survive.
  fs::create_directory(dir.file("wal_14.wal"));
  clean(s);
  for (const char* kept : {"wal_11.wal", "wal_12.wal", "wal_012.wal", "data.wal", "wal_.wal",
                           "wal_x.wal", "wal_5.wal.bak", "manifest.current", "wal_14.wal"}) {
    EXPECT_TRUE(has(dir.file(kept))) << kept;
  }
  for (const char* gone : {"wal_10.wal", "wal_13.wal", "wal_+13.wal"}) {
    EXPECT_FALSE(has(dir.file(gone))) << gone;
  }
}

// current no longer decodes; prev is older and lists less than the lost
// current did. Only build leftovers may go: the rest may be the newer state's.
TEST_F(CleanupTest, AfterAFallbackOnlyBuildLeftoversGo) {
  ManifestState older = listing({1});
  older.active_wal_generation_id = 1;
  write_file(dir.file("manifest.prev"), encode_or_die(older));
  write_file(dir.file("manifest.current"), "{\"version\": 1, \"segm");
  make_seg_dir("seg_0001");
  make_seg_dir("seg_0002");
  make_seg_dir("seg_0003.tmp");
  write_file(dir.file("wal_1.wal"), "");
  write_file(dir.file("wal_2.wal"), "");

  ::testing::internal::CaptureStderr();
  auto sel = select_manifest(default_env(), dir.path());
  std::string warning = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sel && *sel);
  EXPECT_NE(warning.find("warning: corrupt manifest at "), std::string::npos);
  EXPECT_EQ(cleanup_scope_for(**sel), CleanupScope::BuildLeftoversOnly);
  // The unlisted seg_0002 is kept and counts towards the next id, giving 3, while seg_0003.tmp
  // doesn't count.
  EXPECT_EQ(clean((*sel)->state, cleanup_scope_for(**sel)), 3u);
  EXPECT_TRUE(has(seg("seg_0002")));
  EXPECT_TRUE(has(dir.file("wal_2.wal")));
  EXPECT_FALSE(has(seg("seg_0003.tmp")));

  // A regular selection allows the whole clean-up.
  write_file(dir.file("manifest.current"), encode_or_die(older));
  // The scope comes from the selection, so the manifest must be selected again once current is
  // readable. The same state then allows seg_0002 and wal_2.wal to be removed.
  sel = select_manifest(default_env(), dir.path());
  ASSERT_TRUE(sel && *sel);
  EXPECT_EQ(cleanup_scope_for(**sel), CleanupScope::All);
  EXPECT_EQ(clean((*sel)->state, cleanup_scope_for(**sel)), 3u);
  EXPECT_FALSE(has(seg("seg_0002")));
  EXPECT_FALSE(has(dir.file("wal_2.wal")));
}

}  // namespace dir_cleanup_test
}  // namespace velstrand
