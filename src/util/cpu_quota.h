// The CPU time a process's control groups allow it, as a count of
// processors: a container given two CPUs of a 64-processor host has two to
// use, whatever its affinity mask says.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velstrand {

// The processors the CPU quotas of the calling process's control groups
// allow: the smallest quota over period (cgroup v2 `cpu.max`, v1
// `cpu.cfs_quota_us` and `cpu.cfs_period_us` under the cpu controller's
// mount) along the path from the process's group up to its hierarchy's
// mount, rounded up to a whole processor. Nothing where no quota is set, or
// where what the files hold cannot be read as one (such a file is
// ignored). Every path read is `root` followed by its absolute path: "" for
// the running system, a directory of fixtures in a test. Throws nothing.
std::optional<size_t> cgroup_cpu_limit(const std::string& root) noexcept;

}  // namespace velstrand
