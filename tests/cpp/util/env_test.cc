#include "util/env.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "util/bytes.h"
#include "util/fault_env.h"
#include "util/hash.h"

namespace velstrand {
namespace {

using testing::TempDir;

TEST(Env, WriteReadRenameList) {
  TempDir dir;
  Env& env = default_env();
  auto path = dir.file("a.dat");
  {
    auto f = env.open_writable(path, WriteMode::CreateNew);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->append(as_bytes("hello ")));
    ASSERT_TRUE((*f)->append(as_bytes("world")));
    ASSERT_TRUE((*f)->write_at(0, as_bytes("H")));
    ASSERT_TRUE((*f)->sync());
    EXPECT_EQ(*(*f)->size(), 11u);
  }
  EXPECT_FALSE(env.open_writable(path, WriteMode::CreateNew));
  auto bytes = read_whole_file(env, path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(as_text(*bytes), "Hello world");

  ASSERT_TRUE(env.rename(path, dir.file("b.dat")));
  ASSERT_TRUE(create_dir_all(env, dir.file("x/y/z")));
  auto entries = env.list_dir(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
  ASSERT_TRUE(env.sync_dir(dir.path()));
  EXPECT_TRUE(is_not_found(env.stat(path).error()));
  ASSERT_TRUE(env.remove_dir_all(dir.file("x")));
  EXPECT_FALSE(*path_exists(env, dir.file("x")));
}

TEST(Env, AppendModeKeepsContentsAndTruncateMovesEnd) {
  TempDir dir;
  Env& env = default_env();
  auto path = dir.file("w");
  testing::write_file(path, "abcdef");
  auto f = env.open_writable(path, WriteMode::Append);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->truncate(3));
  ASSERT_TRUE((*f)->append(as_bytes("XY")));
  (*f)->close();
  EXPECT_EQ(testing::read_file(path), "abcXY");
}

TEST(Env, DirectoryLockIsExclusive) {
  TempDir dir;
  Env& env = default_env();
  auto first = env.lock_dir(dir.path());
  ASSERT_TRUE(first);
  EXPECT_FALSE(env.lock_dir(dir.path()));
  first->reset();
  EXPECT_TRUE(env.lock_dir(dir.path()));
}

TEST(Env, MapReadonly) {
  TempDir dir;
  testing::write_file(dir.file("m"), "mapped");
  auto region = default_env().map_readonly(dir.file("m"));
  ASSERT_TRUE(region);
  EXPECT_EQ(as_text((*region)->bytes()), "mapped");
}

TEST(FaultInjectionEnv, FailsChosenCallAndTearsAppend) {
  TempDir dir;
  FaultInjectionEnv env;
  auto f = env.open_writable(dir.file("t"), WriteMode::Truncate);
  ASSERT_TRUE(f);
  env.fail_at(FsOp::Append, 1, EIO, false, 2);
  EXPECT_TRUE((*f)->append(as_bytes("ok")));
  auto failed = (*f)->append(as_bytes("torn"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_errno(), EIO);
  EXPECT_TRUE((*f)->append(as_bytes("!")));
  EXPECT_EQ(testing::read_file(dir.file("t")), "okto!");
  EXPECT_EQ(env.calls(FsOp::Append), 3u);

  env.fail_at(FsOp::Sync, 0, ENOSPC, true);
  EXPECT_FALSE((*f)->sync());
  EXPECT_FALSE((*f)->sync());
  env.clear(FsOp::Sync);
  EXPECT_TRUE((*f)->sync());
}

TEST(Hash, KnownVectors) {
  EXPECT_EQ(crc32_ieee(as_bytes("123456789")), 0xCBF43926u);
  auto d = sha256(as_bytes("abc"));
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
  EXPECT_EQ(fnv1a64(std::string_view("a")), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64(std::string_view("")), kFnv64Offset);
}

}  // namespace
}  // namespace velstrand

namespace velstrand {
namespace {

TEST(Env, RemoveDirAllLeavesSymlinkTargets) {
  testing::TempDir dir;
  Env& env = default_env();
  ASSERT_TRUE(create_dir_all(env, dir.file("keep")));
  testing::write_file(dir.file("keep/data"), "precious");
  ASSERT_TRUE(create_dir_all(env, dir.file("doomed")));
  ASSERT_EQ(::symlink(dir.file("keep").c_str(), dir.file("doomed/link").c_str()), 0);
  auto entries = env.list_dir(dir.file("doomed"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_TRUE((*entries)[0].is_symlink);
  EXPECT_FALSE((*entries)[0].is_dir);
  ASSERT_TRUE(env.remove_dir_all(dir.file("doomed")));
  EXPECT_EQ(testing::read_file(dir.file("keep/data")), "precious");
}

}  // namespace
}  // namespace velstrand
