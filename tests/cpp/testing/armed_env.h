// An Env for open-path fault tests: forwards every call to a
// FaultInjectionEnv and arms one of its faults when a chosen call reaches a
// file of a chosen name, so that a fault hits that file (say the stat of
// manifest.current, or a read of wal_0.wal) however many calls of the kind
// the open makes before it.
#pragma once

#include <optional>
#include <string>

#include "testing/forwarding_env.h"
#include "util/fault_env.h"

namespace velstrand::testing {

class ArmedEnv final : public ForwardingEnv {
 public:
  enum class Trigger : uint8_t { Stat, OpenReadable };

  explicit ArmedEnv(FaultInjectionEnv& faults) : ForwardingEnv(faults), faults_(faults) {}

  // The first `trigger` call on a path whose last component is `file` arms
  // "fail the `skip`-th next call of `op`" before it is forwarded. With
  // `sticky`, every later call of `op` fails too.
  void arm_on(Trigger trigger, std::string file, FsOp op, uint64_t skip, int os_errno = EIO,
              bool sticky = false) {
    armed_ = Armed{trigger, std::move(file), op, skip, os_errno, sticky};
  }

  Result<std::unique_ptr<ReadableFile>> open_readable(const std::string& path) override {
    fire(Trigger::OpenReadable, path);
    return ForwardingEnv::open_readable(path);
  }
  Result<FileStat> stat(const std::string& path) override {
    fire(Trigger::Stat, path);
    return ForwardingEnv::stat(path);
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
