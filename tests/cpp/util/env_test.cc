/*
 * Runs the default Env against real files in a temporary directory, and FaultInjectionEnv where
 * chosen calls have to fail. The tests check results twice where they can: through the returned
 * Result, and through what is then on disk, in /proc/self/fd or in /proc/self/maps. Files, locks
 * and mappings are owned by handles, and several tests depend on when a handle is reset or
 * dropped. Expected error texts and numbers are those of Linux. A short test of the hash functions
 * against known vectors sits here as well.
 */
#include "util/env.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/failing_new.h"
#include "testing/temp_dir.h"
#include "util/bytes.h"
#include "util/fault_env.h"
#include "util/hash.h"

namespace velstrand {
namespace env_test {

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
    // Overwrites one byte in place without moving the end: 6 + 5 appended bytes still give a size
    // of 11, and the text becomes "Hello world".
    ASSERT_TRUE((*f)->write_at(0, as_bytes("H")));
    ASSERT_TRUE((*f)->sync());
    EXPECT_EQ(*(*f)->size(), 11u);
  }
  // CreateNew refuses a name that is already taken, so the contents written above must survive
  // this attempt.
  EXPECT_FALSE(env.open_writable(path, WriteMode::CreateNew));
  auto bytes = read_whole_file(env, path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(as_text(*bytes), "Hello world");

  ASSERT_TRUE(env.rename(path, dir.file("b.dat")));
  ASSERT_TRUE(create_dir_all(env, dir.file("x/y/z")));
  auto entries = env.list_dir(dir.path());
  ASSERT_TRUE(entries);
  // The listing is one level deep: b.dat and x count, while y and z below x do not, nor do the "."
  // and ".." entries.
  EXPECT_EQ(entries->size(), 2u);
  ASSERT_TRUE(env.sync_dir(dir.path()));
  EXPECT_TRUE(is_not_found(env.stat(path).error()));
  ASSERT_TRUE(env.remove_dir_all(dir.file("x")));
  // A missing path is a successful answer of false, not an error, hence the dereference before the
  // test.
  EXPECT_FALSE(*path_exists(env, dir.file("x")));
}

TEST(Env, AppendModeKeepsContentsAndTruncateMovesEnd) {
  TempDir dir;
  Env& env = default_env();
  auto path = dir.file("w");
  testing::write_file(path, "abcdef");
  auto f = env.open_writable(path, WriteMode::Append);
  ASSERT_TRUE(f);
  // The next append must land at the new end, 3, and not at the old one, 6, which would leave a
  // gap of zero bytes.
  ASSERT_TRUE((*f)->truncate(3));
  ASSERT_TRUE((*f)->append(as_bytes("XY")));
  (*f)->close();
  EXPECT_EQ(testing::read_file(path), "abcXY");
}

// Pacing only starts and waits for writeback: the bytes are those of the
// plain appends, whether the steps fall inside one append or across many,
// when the pacing begins behind existing contents or goes on after a cut
// below the steps already started, whatever the window (below one step, not
// a whole number of steps, wider than the file), and through the fault
// Env's wrapper.
TEST(Env, PacedWritebackKeepsTheBytes) {
  TempDir dir;
  FaultInjectionEnv fault_env;
  constexpr uint64_t kStep = 64 << 10;
  // Together 729206 bytes, or 729211 with the head, a little over 11 steps. The window of 64 steps
  // is therefore never filled.
  const std::vector<size_t> sizes = {1, 8192, 3 * kStep + 17, kStep - 1, 1, 5 * kStep, 100, 2 * kStep};
  const std::vector<uint64_t> windows = {0, 3 * kStep, 5 * kStep / 2, 64 * kStep};
  for (Env* env : {&default_env(), static_cast<Env*>(&fault_env)}) {
    for (uint64_t window : windows) {
      // Each Env and window gets a file of its own, so no run starts from another's contents.
      const std::string path =
          dir.file((env == &fault_env ? "fault-" : "posix-") + std::to_string(window));
      testing::write_file(path, "head:");
      std::string expected = "head:";
      auto f = env->open_writable(path, WriteMode::Append);
      ASSERT_TRUE(f);
      (*f)->pace_writeback(kStep, window);
      // Runs on across the pieces and wraps after 255, so lost or swapped bytes show up in the
      // comparison at the end.
      uint8_t next = 0;
      for (size_t n : sizes) {
        std::vector<uint8_t> piece(n);
        for (auto& b : piece) b = next++;
        ASSERT_TRUE((*f)->append(piece));
        expected.append(piece.begin(), piece.end());
      }
      // Cut back below the steps already started; the appends go on from there.
      ASSERT_TRUE((*f)->truncate(kStep + 3));
      // Mirrors the cut to 65539 bytes, 3 past the first step. The three further steps then end
      // the file at 262147 bytes.
      expected.resize(kStep + 3);
      ASSERT_TRUE((*f)->append(std::vector<uint8_t>(3 * kStep, 9)));
      expected.append(3 * kStep, '\x09');
      ASSERT_TRUE((*f)->write_at(0, as_bytes("H")));
      expected[0] = 'H';
      ASSERT_TRUE((*f)->sync());
      ASSERT_TRUE((*f)->close());
      // Read back only after close, from the file itself, so the comparison does not pass through
      // the paced handle.
      EXPECT_EQ(testing::read_file(path), expected) << "window " << window;
    }
  }
}

// A file the kernel cannot start writeback on (a character device answers
// ESPIPE) is written as if unpaced.
TEST(Env, PacedWritebackThatCannotStartDoesNotFailTheWrite) {
  auto f = default_env().open_writable("/dev/null", WriteMode::Existing);
  ASSERT_TRUE(f);
  (*f)->pace_writeback(4096, 3 * 4096);
  // One byte more than three steps, so every append crosses step boundaries and gives the pacing a
  // reason to start writeback; the four come to 49156 bytes.
  const std::vector<uint8_t> piece(3 * 4096 + 1, 7);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*f)->append(piece));
}

// A paced file's append started while a foreground sync is under way goes
// ahead only when the sync ends (or the bound passes); a plain file's does not
// wait for it.
TEST(Env, PacedAppendsWaitForAForegroundSync) {
  TempDir dir;
  auto paced = default_env().open_writable(dir.file("paced"), WriteMode::Truncate);
  auto plain = default_env().open_writable(dir.file("plain"), WriteMode::Truncate);
  ASSERT_TRUE(paced && plain);
  (*paced)->pace_writeback(64 << 10, 3 * (64 << 10));
  const std::vector<uint8_t> piece(100, 1);

  // Written by this thread and read by the writer, hence atomic.
  std::atomic<bool> ended = false;
  // Held in an optional so that the scope can be ended by reset in the middle of the test, while
  // the writer is still running.
  std::optional<ForegroundSyncScope> scope(std::in_place);
  ASSERT_TRUE((*plain)->append(piece));
  std::thread writer([&] {
    // Taken before the append, so the measured time includes the whole wait.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE((*paced)->append(piece));
    EXPECT_TRUE(ended.load() || std::chrono::steady_clock::now() - start >=
                                    std::chrono::milliseconds(kForegroundSyncMaxWaitMs));
  });
  // Gives the writer time to reach its append. If it starts later than that, it finds ended
  // already true and the check still holds, so slow scheduling cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Must come before the reset. The reset lets the writer go on, and with the two swapped it could
  // return from append and still read false.
  ended = true;
  scope.reset();
  // The writer uses paced and piece by reference, so it has to finish before this thread touches
  // the file again.
  writer.join();
  ASSERT_TRUE((*paced)->sync());
  EXPECT_EQ(testing::read_file(dir.file("paced")).size(), piece.size());
}

TEST(Env, DirectoryLockIsExclusive) {
  TempDir dir;
  Env& env = default_env();
  auto first = env.lock_dir(dir.path());
  ASSERT_TRUE(first);
  // The second attempt comes from the same process, so the lock has to exclude other holders
  // within one process as well as between processes.
  EXPECT_FALSE(env.lock_dir(dir.path()));
  // Destroying the handle is what releases the lock; the directory can be locked again right
  // after.
  first->reset();
  EXPECT_TRUE(env.lock_dir(dir.path()));
}

// The count includes the descriptor that is open for the listing itself. That one is there in
// every call, so two counts can be compared, but a single count is one too high.
size_t open_fds() { return default_env().list_dir("/proc/self/fd").value().size(); }

// Memory that runs out while a lock or a file is being made leaves no
// descriptor open: a leaked one would keep the directory locked (every later
// open "already open") for the life of the process.
TEST(Env, AFailedAllocationLeavesNoDescriptorBehind) {
  TempDir dir;
  testing::write_file(dir.file("f"), "x");
  Env& env = default_env();
  const size_t fds_before = open_fds();
  // The body is run again and again, with a later allocation failing each time, until a run meets
  // no failure. Each call has its own try block, so a bad_alloc in one does not keep the others
  // from running.
  const uint64_t failed = testing::for_each_failed_allocation([&](uint64_t) {
    try {
      (void)env.lock_dir(dir.path());
    } catch (const std::bad_alloc&) {
    }
    try {
      (void)env.open_readable(dir.file("f"));
    } catch (const std::bad_alloc&) {
    }
    try {
      (void)env.open_writable(dir.file("f"), WriteMode::Existing);
    } catch (const std::bad_alloc&) {
    }
  });
  // Without this the test would also pass if no allocation had ever failed.
  EXPECT_GT(failed, 0u);
  // Shows that no lock was left behind. The new lock is a temporary released at the end of this
  // statement, so it does not disturb the count that follows.
  EXPECT_TRUE(env.lock_dir(dir.path()));
  EXPECT_EQ(open_fds(), fds_before);
}

TEST(Env, MapReadonly) {
  TempDir dir;
  testing::write_file(dir.file("m"), "mapped");
  auto region = default_env().map_readonly(dir.file("m"));
  ASSERT_TRUE(region);
  EXPECT_EQ(as_text((*region)->bytes()), "mapped");

  // An open file maps as long as it is at the call; one the fault Env
  // hands out offers no mapping, so its reads stay where faults reach them.
  testing::write_file(dir.file("empty"), "");
  // An empty file must give a region of no bytes and not a null one, since null means that no
  // mapping is offered. mmap itself refuses a length of zero, so this case cannot simply be passed
  // on to it.
  for (const auto& [name, text] : {std::pair{"m", "mapped"}, std::pair{"empty", ""}}) {
    auto file = default_env().open_regular_readable(dir.file(name));
    ASSERT_TRUE(file);
    auto whole = (*file)->map_whole();
    ASSERT_TRUE(whole && *whole) << name;
    EXPECT_EQ(as_text((*whole)->bytes()), text);
  }
  FaultInjectionEnv faults;
  auto file = faults.open_regular_readable(dir.file("m"));
  ASSERT_TRUE(file);
  auto none = (*file)->map_whole();
  ASSERT_TRUE(none);
  // A null region inside a successful Result says that the file cannot be mapped but nothing went
  // wrong. Callers have to check both layers before they use the bytes.
  EXPECT_EQ(*none, nullptr);
}

// Nor a mapping: one leaked would hold the file's pages, and a deleted
// file's disk space, for the life of the process.
TEST(Env, AFailedAllocationLeavesNoMappingBehind) {
  TempDir dir;
  testing::write_file(dir.file("m"), "mapped");
  Env& env = default_env();
  // Counts how often the path occurs in the process's own list of mappings. The search resumes one
  // character after each hit, so every occurrence is found.
  auto mappings_of_m = [&] {
    const std::string maps = testing::read_file("/proc/self/maps");
    size_t n = 0;
    for (size_t at = maps.find(dir.file("m")); at != std::string::npos; at = maps.find(dir.file("m"), at + 1)) ++n;
    return n;
  };
  // Counted before the file is opened, so the file has to be reset before the final comparison.
  const size_t fds_before = open_fds();
  // Opened outside the failing runs, so map_whole always has a valid file to work on.
  auto file = env.open_regular_readable(dir.file("m"));
  ASSERT_TRUE(file);
  const uint64_t failed = testing::for_each_failed_allocation([&](uint64_t) {
    // Turn 0 maps by path and turn 1 through the open file. The try block is inside the loop, so a
    // failure on the first road still lets the second one run.
    for (int road = 0; road < 2; ++road) {
      try {
        auto region = road == 0 ? env.map_readonly(dir.file("m")) : (*file)->map_whole();
        // A failure may also come back as an error instead of an exception. Both are accepted, but
        // a region that is returned must hold the right bytes.
        if (region) {
          EXPECT_EQ(as_text((**region).bytes()), "mapped");
        }
      } catch (const std::bad_alloc&) {
      }
    }
  });
  EXPECT_GT(failed, 0u);
  // Each region ended with its try block, so any mapping still listed was left behind by a failed
  // call.
  EXPECT_EQ(mappings_of_m(), 0u);
  file->reset();
  EXPECT_EQ(open_fds(), fds_before);
}

TEST(FaultInjectionEnv, FailsChosenCallAndTearsAppend) {
  TempDir dir;
  FaultInjectionEnv env;
  auto f = env.open_writable(dir.file("t"), WriteMode::Truncate);
  ASSERT_TRUE(f);
  // The index counts from 0, so 1 picks the second append; the last argument is how many bytes
  // still reach the file. "ok" is written whole, "torn" leaves "to" and reports EIO, and "!"
  // succeeds again, which gives "okto!".
  env.fail_at(FsOp::Append, 1, EIO, false, 2);
  EXPECT_TRUE((*f)->append(as_bytes("ok")));
  auto failed = (*f)->append(as_bytes("torn"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_errno(), EIO);
  EXPECT_TRUE((*f)->append(as_bytes("!")));
  EXPECT_EQ(testing::read_file(dir.file("t")), "okto!");
  // The failed append is counted like the others.
  EXPECT_EQ(env.calls(FsOp::Append), 3u);

  // With true the failure repeats on later calls as well, until clear removes it; the append above
  // failed only once.
  env.fail_at(FsOp::Sync, 0, ENOSPC, true);
  EXPECT_FALSE((*f)->sync());
  EXPECT_FALSE((*f)->sync());
  env.clear(FsOp::Sync);
  EXPECT_TRUE((*f)->sync());
}

TEST(Env, ErrorsNameTheCallAndThePath) {
  TempDir dir;
  Env& env = default_env();
  const std::string missing = dir.file("missing");
  const std::string file = dir.file("file");
  testing::write_file(file, "x");
  const std::string enoent = ": No such file or directory (os error 2)";
  // An unexpected success becomes a text that matches no row, so error() is never asked of a
  // Result that holds a value. message() is the text without the "I/O error: " prefix.
  auto text = [](const auto& r) { return r ? std::string("<no error>") : r.error().message(); };
  // Has to stay alive until the table is built, because the lock row expects the directory to be
  // taken.
  auto held = env.lock_dir(dir.path());
  ASSERT_TRUE(held);
  // The handle outlives its descriptor: after close the object is still there, and sync and append
  // on it must answer with EBADF.
  auto closed = env.open_writable(dir.file("closed"), WriteMode::Truncate);
  ASSERT_TRUE(closed);
  ASSERT_TRUE((*closed)->close());

  struct Case {
    std::string got;
    std::string expected;
  };
  // The text names the step that failed, which is not always the method called: map_readonly and
  // sync_dir report open, and remove_dir_all reports the directory read. For a path that is a
  // plain file, create_dir passes on EEXIST, while create_dir_all answers ENOTDIR, since an
  // existing directory would have been fine.
  const Case cases[] = {
      {text(env.open_readable(missing)), "open " + missing + enoent},
      {text(env.open_writable(missing, WriteMode::Existing)), "open " + missing + enoent},
      {text(env.map_readonly(missing)), "open " + missing + enoent},
      {text(env.stat(missing)), "stat " + missing + enoent},
      {text(env.rename(missing, file)), "rename " + missing + " to " + file + enoent},
      {text(env.remove_file(missing)), "unlink " + missing + enoent},
      {text(env.create_dir(file)), "mkdir " + file + ": File exists (os error 17)"},
      {text(create_dir_all(env, file)), "mkdir " + file + ": Not a directory (os error 20)"},
      {text(create_dir_all(env, file + "/sub")), "stat " + file + "/sub: Not a directory (os error 20)"},
      {text(env.list_dir(missing)), "read directory " + missing + enoent},
      {text(env.remove_dir_all(missing)), "read directory " + missing + enoent},
      {text(env.sync_dir(missing)), "open " + missing + enoent},
      {text(env.truncate_file(missing, 0)), "truncate " + missing + enoent},
      {text(env.lock_dir(dir.path())),
       "lock " + dir.path() + ": Resource temporarily unavailable (os error 11)"},
      {text((*closed)->sync()), "fsync " + dir.file("closed") + ": Bad file descriptor (os error 9)"},
      {text((*closed)->append(as_bytes("x"))),
       "write " + dir.file("closed") + ": Bad file descriptor (os error 9)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Env, PathWithNulIsRefusedBeforeTheFileSystem) {
  // A C string would end at the NUL and name another file, here "stray".
  TempDir dir;
  Env& env = default_env();
  // The length is given because a string built from the bare literal would end at the NUL;
  // "stray", the NUL and "tail" make 10 characters.
  const std::string bad = dir.file(std::string("stray\0tail", 10));
  const std::string stray = dir.file("stray");
  const std::string good = dir.file("good");
  testing::write_file(good, "x");
  testing::write_file(dir.file("victim"), "keep");
  const std::string victim_nul = dir.file(std::string("victim\0", 7));

  struct Case {
    const char* op;
    Result<void> result;
  };
  // Reduces any Result to Result<void> so that all calls fit one table. An opened handle would be
  // destroyed on return.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return Err(r.error());
    return {};
  };
  // All calls run while the table is being built, before the first check. sync_dir is refused as
  // fsync here, although a missing directory is reported as a failed open.
  const Case cases[] = {
      {"open", drop(env.open_writable(bad, WriteMode::Truncate))},
      {"open", drop(env.open_readable(bad))},
      {"open", drop(env.map_readonly(bad))},
      {"rename", env.rename(good, bad)},
      {"rename", env.rename(bad, good)},
      {"unlink", env.remove_file(victim_nul)},
      {"mkdir", env.create_dir(bad)},
      {"stat", create_dir_all(env, bad)},
      {"read directory", env.remove_dir_all(bad)},
      {"read directory", drop(env.list_dir(bad))},
      {"fsync", env.sync_dir(bad)},
      {"stat", drop(env.stat(bad))},
      {"truncate", env.truncate_file(victim_nul, 0)},
      {"lock", drop(env.lock_dir(bad))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().kind(), EngineErrorKind::IoError);
    // No system number: the refusal comes from a check of the path and not from the kernel.
    EXPECT_EQ(c.result.error().os_errno(), 0);
    EXPECT_TRUE(c.result.error().message().starts_with(std::string(c.op) + " "));
    EXPECT_TRUE(c.result.error().message().ends_with(": path contains a NUL byte"));
  }
  // The truncated names must not have been acted on: stray was not created, good was not renamed,
  // and victim was neither removed nor emptied.
  EXPECT_FALSE(*path_exists(env, stray));
  EXPECT_EQ(testing::read_file(good), "x");
  EXPECT_EQ(testing::read_file(dir.file("victim")), "keep");
}

TEST(FaultInjectionEnv, InjectedErrorsReadLikeRealOnes) {
  TempDir dir;
  FaultInjectionEnv env;
  const std::string path = dir.file("wal_3.wal");
  auto f = env.open_writable(path, WriteMode::Truncate);
  ASSERT_TRUE(f);
  // Without an error number the injected failure is EIO, as the expected text shows.
  env.fail_at(FsOp::Sync, 0);
  EXPECT_EQ((*f)->sync().error().to_string(),
            "I/O error: fsync " + path + ": Input/output error (os error 5)");
  env.fail_at(FsOp::Rename, 0, ENOSPC);
  EXPECT_EQ(env.rename(path, dir.file("b")).error().message(),
            "rename " + path + " to " + dir.file("b") + ": No space left on device (os error 28)");
  // The file does exist. The injected ENOENT alone must make is_not_found true, so code that
  // branches on a missing file can be tested without removing one.
  env.fail_at(FsOp::Stat, 0, ENOENT);
  auto st = env.stat(path);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is_not_found(st.error()));
  EXPECT_EQ(st.error().message(), "stat " + path + ": No such file or directory (os error 2)");
}

TEST(Hash, KnownVectors) {
  EXPECT_EQ(crc32_ieee(as_bytes("123456789")), 0xCBF43926u);
  auto d = sha256(as_bytes("abc"));
  // Only the first and the last of the 32 digest bytes are compared.
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
  EXPECT_EQ(fnv1a64(std::string_view("a")), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64(std::string_view("")), kFnv64Offset);
}

}  // namespace env_test
}  // namespace velstrand

namespace velstrand {
namespace env_test {

TEST(Env, RemoveDirAllLeavesSymlinkTargets) {
  testing::TempDir dir;
  Env& env = default_env();
  ASSERT_TRUE(create_dir_all(env, dir.file("keep")));
  testing::write_file(dir.file("keep/data"), "precious");
  ASSERT_TRUE(create_dir_all(env, dir.file("doomed")));
  // The link points to a directory, so a removal that followed it would delete keep/data.
  ASSERT_EQ(::symlink(dir.file("keep").c_str(), dir.file("doomed/link").c_str()), 0);
  auto entries = env.list_dir(dir.file("doomed"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_TRUE((*entries)[0].is_symlink);
  // The entry describes the link itself and not what it points to. A recursive removal can
  // therefore unlink it like a file instead of descending into it.
  EXPECT_FALSE((*entries)[0].is_dir);
  ASSERT_TRUE(env.remove_dir_all(dir.file("doomed")));
  EXPECT_EQ(testing::read_file(dir.file("keep/data")), "precious");
}

}  // namespace env_test
}  // namespace velstrand
