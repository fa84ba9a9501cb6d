// An Env for open-path fault tests: forwards every call to a
// FaultInjectionEnv and arms one of its faults when a chosen call reaches a
// file of a chosen name, so that a fault hits that file (say the stat of
// manifest.current, or a read of wal_0.wal) however many calls of the kind
// the open makes before it.
#pragma once

#include <optional>
#include <string>

#include "util/fault_env.h"

namespace velstrand::testing {

class ArmedEnv final : public Env {
 public:
  enum class Trigger : uint8_t { Stat, OpenReadable };

  explicit ArmedEnv(FaultInjectionEnv& faults) : faults_(faults) {}

  // The first `trigger` call on a path whose last component is `file` arms
  // "fail the `skip`-th next call of `op`" before it is forwarded. With
  // `sticky`, every later call of `op` fails too.
  void arm_on(Trigger trigger, std::string file, FsOp op, uint64_t skip, int os_errno = EIO,
              bool sticky = false) {
    armed_ = Armed{trigger, std::move(file), op, skip, os_errno, sticky};
  }

  Result<std::unique_ptr<WritableFile>> open_writable(const std::string& path,
                                                      WriteMode mode) override {
    return faults_.open_writable(path, mode);
  }
  Result<std::unique_ptr<ReadableFile>> open_readable(const std::string& path) override {
    fire(Trigger::OpenReadable, path);
    return faults_.open_readable(path);
  }
  Result<std::shared_ptr<MappedRegion>> map_readonly(const std::string& path) override {
    return faults_.map_readonly(path);
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    return faults_.rename(from, to);
  }
  Result<void> remove_file(const std::string& path) override { return faults_.remove_file(path); }
  Result<void> create_dir(const std::string& path) override { return faults_.create_dir(path); }
  Result<void> remove_dir_all(const std::string& path) override {
    return faults_.remove_dir_all(path);
  }
  Result<std::vector<DirEntry>> list_dir(const std::string& path) override {
    return faults_.list_dir(path);
  }
  Result<void> sync_dir(const std::string& path) override { return faults_.sync_dir(path); }
  Result<FileStat> stat(const std::string& path) override {
    fire(Trigger::Stat, path);
    return faults_.stat(path);
  }
  Result<void> truncate_file(const std::string& path, uint64_t size) override {
    return faults_.truncate_file(path, size);
  }
  Result<std::unique_ptr<DirLock>> lock_dir(const std::string& path) override {
    return faults_.lock_dir(path);
  }

 private:
  struct Armed {
    Trigger trigger;
    std::string file;
    FsOp op;
    uint64_t skip;
    int os_errno;
    bool sticky;
  };

  void fire(Trigger trigger, const std::string& path) {
    if (!armed_ || armed_->trigger != trigger) return;
    const size_t slash = path.rfind('/');
    if (path.substr(slash == std::string::npos ? 0 : slash + 1) != armed_->file) return;
    faults_.fail_at(armed_->op, armed_->skip, armed_->os_errno, armed_->sticky);
    armed_.reset();
  }

  FaultInjectionEnv& faults_;
  std::optional<Armed> armed_;
};

}  // namespace velstrand::testing
