// An Env for tests: forwards to a base Env and fails chosen calls on demand.
// A fault is armed per operation kind: "fail the Nth next call of kind K with
// errno E" (optionally for every later call too). For appends a torn write can
// be simulated: the first `torn_bytes` of the failing append still reach the
// file. Injected errors name the operation and the path like real ones.
// Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "util/env.h"

namespace velstrand {

enum class FsOp : uint8_t {
  OpenWritable,
  OpenReadable,
  Map,
  Append,
  WriteAt,
  Sync,
  Truncate,
  Rename,
  Remove,
  CreateDir,
  RemoveDirAll,
  ListDir,
  SyncDir,
  Stat,
  Lock,
  Read,
  kCount,
};

class FaultInjectionEnv final : public Env {
 public:
  explicit FaultInjectionEnv(Env& base = default_env()) : base_(base) {}

  // Fails the call that comes `skip` calls from now (0: the very next one).
  // With `sticky`, every call of the kind after it fails too.
  void fail_at(FsOp op, uint64_t skip, int os_errno = EIO, bool sticky = false,
               size_t torn_bytes = 0);
  // Fails every call of `op` whose path contains `fragment` (for a rename,
  // the source path); calls on other paths go through. Replaces what was
  // armed for `op`.
  void fail_paths_containing(FsOp op, std::string fragment, int os_errno = EIO);
  void clear(FsOp op);
  void clear_all();
  // Calls seen of `op` since construction (failed ones included).
  uint64_t calls(FsOp op) const;

  Result<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                      WriteMode mode) override;
  Result<std::unique_ptr<ReadableFile>> open_readable(const std::string& path) override;
  // Counted and failed as OpenReadable.
  Result<std::unique_ptr<ReadableFile>> open_regular_readable(const std::string& path) override;
  Result<std::shared_ptr<MappedRegion>> map_readonly(const std::string& path) override;
  Result<void> rename(const std::string& from, const std::string& to) override;
  Result<void> remove_file(const std::string& path) override;
  Result<void> create_dir(const std::string& path) override;
  Result<void> remove_dir_all(const std::string& path) override;
  Result<std::vector<DirEntry>> list_dir(const std::string& path) override;
  Result<void> sync_dir(const std::string& path) override;
  Result<FileStat> stat(const std::string& path) override;
  Result<void> truncate_file(const std::string& path, uint64_t size) override;
  Result<std::unique_ptr<DirLock>> lock_dir(const std::string& path) override;
  // No, unless a test asks for it: call counts then depend on thread timing.
  bool allows_io_ahead() const override { return io_ahead_.load(); }
  void set_allows_io_ahead(bool allowed) { io_ahead_.store(allowed); }

  // Counts one call of `op` on `path` and returns its armed failure, or
  // nothing. The error reads as the POSIX Env's would for that call. `torn`
  // gets the number of bytes a failing append still writes. Used by the file
  // wrappers too.
  std::optional<EngineError> check(FsOp op, const std::string& path, size_t* torn = nullptr);

 private:
  // The OS error number of the armed failure of this call of `op`, if any.
  std::optional<int> take_fault(FsOp op, const std::string& path, size_t* torn);

  struct Fault {
    bool armed = false;
    bool sticky = false;
    uint64_t countdown = 0;
    int os_errno = 0;
    size_t torn_bytes = 0;
    std::string path_fragment;  // empty: every path
  };
  Env& base_;
  // Guards faults_ and calls_. Lock order: ARCHITECTURE.md (a leaf).
  mutable std::mutex mu_;
  std::array<Fault, static_cast<size_t>(FsOp::kCount)> faults_{};
  std::array<uint64_t, static_cast<size_t>(FsOp::kCount)> calls_{};
  std::atomic<bool> io_ahead_ = false;
};

}  // namespace velstrand
