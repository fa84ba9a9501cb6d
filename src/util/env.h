// The engine's only way to the file system. Every file-system call of the
// engine goes through an Env so that tests can inject a failure at any call
// (see FaultInjectionEnv). Paths are plain strings; one holding a NUL byte is
// refused, as no system call could be given it whole. Errors are IoError
// values naming the call and the path ("fsync db/wal_3.wal: ..."), carrying
// the OS error number (ENOENT stays distinguishable: is_not_found).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace velstrand {

// A file opened for writing. Not thread-safe; one owner at a time.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Appends at the current end of the file (no buffering: the bytes are
  // handed to the OS before the call returns).
  virtual Result<void> append(std::span<const uint8_t> bytes) = 0;
  // Writes at an absolute offset without moving the append position.
  virtual Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // fsync: file data and metadata reach stable storage.
  virtual Result<void> sync() = 0;
  // Cuts (or extends with zeros) the file to `size`; the append position
  // becomes the new end.
  virtual Result<void> truncate(uint64_t size) = 0;
  virtual Result<uint64_t> size() = 0;
  // Releases the descriptor; later calls fail. Also done by the destructor.
  virtual Result<void> close() = 0;
  // Asks that the writeback of the bytes appended from now on start as soon
  // as each `step` of them is written, and that an append not return while
  // more than `window` bytes (whole steps, at least one) of started
  // writeback may not be on disk yet. A long write then keeps at most
  // `window` bytes in the disk's queue ahead of another file's fsync (its
  // own page cache would otherwise go to the disk in one burst at its
  // fsync, and every small fsync of the process would queue behind it), and
  // its own final fsync has little left to do. A hint: a file that cannot
  // do it is written as before; the bytes, the results of the calls and the
  // errors they report do not change. A `step` of 0 turns it off.
  virtual void pace_writeback(uint64_t step, uint64_t window) {
    (void)step;
    (void)window;
  }
};

// While a ForegroundSyncScope lives anywhere in the process, the appends and
// fsyncs of paced files (the bulk output of flushes and compactions) wait
// before they start, for at most kForegroundSyncMaxWaitMs each: a memtable
// freeze makes the WAL and then the manifest durable in a row of fsyncs that
// the commit coordinator waits for, and on a disk with a volatile write cache
// each of them is a cache flush that waits for whatever writeback was queued
// ahead of it. The bulk files lose a few milliseconds; nothing else changes.
// Scopes nest and may live on several threads at once; a child made by
// fork() starts with none.
inline constexpr int64_t kForegroundSyncMaxWaitMs = 250;

class ForegroundSyncScope {
 public:
  ForegroundSyncScope();
  ~ForegroundSyncScope();
  ForegroundSyncScope(const ForegroundSyncScope&) = delete;
  ForegroundSyncScope& operator=(const ForegroundSyncScope&) = delete;
};

// The background side: returns at once when no scope lives, else when the
// last one ends or the bound has passed.
void wait_for_foreground_syncs();

class MappedRegion;

// A file opened for positional reads. Safe for concurrent read_at calls.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to out.size() bytes at `offset`; returns the count read, which
  // is short only at end of file.
  virtual Result<size_t> read_at(uint64_t offset, std::span<uint8_t> out) const = 0;
  virtual Result<uint64_t> size() const = 0;
  // A read-only mapping of the whole file as long as it is now, or null
  // where this file offers none; read_at is then the only way to its bytes.
  virtual Result<std::shared_ptr<MappedRegion>> map_whole() const { return std::shared_ptr<MappedRegion>(); }
};

// A read-only memory mapping of a whole file; unmapped on destruction.
class MappedRegion {
 public:
  virtual ~MappedRegion() = default;
  virtual std::span<const uint8_t> bytes() const = 0;
  // Lets the whole pages inside `range` (a part of bytes()) leave the
  // process's resident memory; a later read maps them in again from the
  // file, with the same bytes, since nothing writes a mapped file. Nothing
  // happens where the region is not such a file mapping.
  virtual void release_resident(std::span<const uint8_t> range) const { (void)range; }
};

// An exclusive lock held on a directory for the life of the object.
class DirLock {
 public:
  virtual ~DirLock() = default;
};

enum class WriteMode : uint8_t {
  Truncate,   // create if missing, cut to 0
  Append,     // create if missing, keep contents, append at end
  CreateNew,  // fail with EEXIST if the file exists
  Existing,   // open an existing file for writing, keep contents
};

// One entry of a directory listing. Symbolic links are reported as links
// (never as what they point at) and are not directories.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
};

struct FileStat {
  uint64_t size = 0;
  bool is_dir = false;
  bool is_file = false;
};

class Env {
 public:
  virtual ~Env() = default;

  virtual Result<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                              WriteMode mode) = 0;
  virtual Result<std::unique_ptr<ReadableFile>> open_readable(const std::string& path) = 0;
  // An existing regular file for reading, for audits that must neither be
  // led elsewhere nor stall: a final symbolic link is not followed and the
  // open never waits (a FIFO, socket or device is refused, not read).
  virtual Result<std::unique_ptr<ReadableFile>> open_regular_readable(const std::string& path) {
    return open_readable(path);
  }
  virtual Result<std::shared_ptr<MappedRegion>> map_readonly(const std::string& path) = 0;

  // rename(2): atomically replaces `to` when it exists.
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  virtual Result<void> remove_file(const std::string& path) = 0;
  // Creates one directory; fails with EEXIST when it exists.
  virtual Result<void> create_dir(const std::string& path) = 0;
  // Removes a directory and everything below it; symbolic links inside are
  // removed themselves, their targets are left alone.
  virtual Result<void> remove_dir_all(const std::string& path) = 0;
  virtual Result<std::vector<DirEntry>> list_dir(const std::string& path) = 0;
  // fsync of a directory, making renames and creations in it durable.
  virtual Result<void> sync_dir(const std::string& path) = 0;
  virtual Result<FileStat> stat(const std::string& path) = 0;
  virtual Result<void> truncate_file(const std::string& path, uint64_t size) = 0;
  // Exclusive, non-blocking lock of a directory (flock on the directory
  // itself; no file is created). Fails when another holder has it.
  virtual Result<std::unique_ptr<DirLock>> lock_dir(const std::string& path) = 0;

  // Whether the engine may make file calls ahead of the step that needs them,
  // on a thread of its own, and let syncs of different files overlap (a WAL
  // generation's file prepared while the one before is written). An Env that
  // counts or fails calls by their order says no, and then every call comes at
  // its step on the thread that needs it.
  virtual bool allows_io_ahead() const { return false; }
};

// The POSIX implementation, shared by the whole process.
Env& default_env();

// --- helpers over any Env ---

bool is_not_found(const EngineError& e);  // IoError with ENOENT
Result<bool> path_exists(Env& env, const std::string& path);
// Creates `path` and any missing parents.
Result<void> create_dir_all(Env& env, const std::string& path);
Result<std::vector<uint8_t>> read_whole_file(Env& env, const std::string& path);
// Joins two path pieces with one '/'.
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace velstrand
