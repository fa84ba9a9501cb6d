/*
 * Runs cgroup_cpu_limit against small fake file trees instead of the machine's real cgroups. Each
 * table row gives the text of the two /proc files and of the quota files; the test writes them
 * under a fresh temporary directory and passes that directory as the root. The expected limit is
 * quota divided by period, rounded up, the smallest over a group, its parents and the hierarchies,
 * or nullopt where no usable quota is found.
 */
#include "util/cpu_quota.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace velstrand {
namespace {

// Mount lines as the kernel writes them: a v2 hierarchy at /sys/fs/cgroup,
// or v1 hierarchies with the cpu controller beside another one.
const std::string kV2Mount = "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// The memory hierarchy comes first, so a lookup that took the first cgroup mount, whatever its
// controllers, would read the wrong directory.
const std::string kV1Mounts =
    "25 24 0:22 / /sys/fs/cgroup/memory rw,nosuid shared:9 - cgroup cgroup rw,memory\n"
    "26 24 0:23 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:10 - cgroup cgroup rw,cpu,cpuacct\n";
// A container's view: its own group appears as the hierarchy's root.
const std::string kV1ContainerMount =
    "26 24 0:23 /docker/abc /sys/fs/cgroup/cpu rw,nosuid - cgroup cgroup rw,cpuacct,cpu\n";

// One row of the table: what the fake system contains and the limit that must come out of it.
struct Case {
  const char* name;
  std::string cgroup;     // /proc/self/cgroup
  // The fourth field of a mount line is the hierarchy's root, which is taken off the group's path:
  // root /docker/abc and group /docker/abc leave the mount point itself, so that row's quota lies
  // directly in /sys/fs/cgroup/cpu.
  std::string mountinfo;  // /proc/self/mountinfo
  // Absolute path, as on a real system, to file text; the test puts the temporary directory in
  // front.
  std::map<std::string, std::string> files;
  // nullopt means no limit, which differs from a limit of 1.
  std::optional<size_t> expected;
};

TEST(CgroupCpuLimit, ReadsTheSmallestQuotaOfEveryHierarchy) {
  // Worked values: 150000 / 100000 is 1.5 and gives 2, 5000 / 100000 is 0.05 and gives 1, 250000 /
  // 100000 is 2.5 and gives 3. A malformed file counts as no limit for its own group only: with
  // "2x 1" in the child and 200000 / 100000 in the parent the answer is still 2.
  const Case cases[] = {
      {"v2 without a limit", "0::/user.slice/app\n", kV2Mount,
       {{"/sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 with two processors", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}}, 2},
      {"v2 fraction rounds up", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}}, 2},
      {"v2 below one processor", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "5000 100000\n"}}, 1},
      {"v2 limit of a parent group", "0::/slice/app\n", kV2Mount,
       {{"/sys/fs/cgroup/slice/app/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/slice/cpu.max", "300000 100000\n"}},
       3},
      {"v2 own group tighter than its parent", "0::/slice/app\n", kV2Mount,
       {{"/sys/fs/cgroup/slice/app/cpu.max", "100000 100000\n"}, {"/sys/fs/cgroup/slice/cpu.max", "800000 100000\n"}},
       1},
      {"v2 container at its root", "0::/\n", kV2Mount, {{"/sys/fs/cgroup/cpu.max", "400000 100000\n"}}, 4},
      {"v1 with four processors", "12:memory:/app\n4:cpu,cpuacct:/app\n", kV1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 without a limit", "4:cpu,cpuacct:/app\n", kV1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 container sees its group at the mount", "4:cpuacct,cpu:/docker/abc\n", kV1ContainerMount,
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "250000\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 and v2 together, the smaller", "4:cpu,cpuacct:/app\n0::/app\n", kV1Mounts + kV2Mount,
       {{"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "600000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
       2},
      {"v1 memory controller only", "12:memory:/app\n", kV1Mounts,
       {{"/sys/fs/cgroup/memory/app/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/memory/app/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"garbage quota", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "lots 100000\n"}}, std::nullopt},
      {"zero period", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "200000 0\n"}}, std::nullopt},
      {"negative quota", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "-5 100000\n"}}, std::nullopt},
      {"one field", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "200000\n"}}, std::nullopt},
      {"garbage beside a sound parent", "0::/slice/app\n", kV2Mount,
       {{"/sys/fs/cgroup/slice/app/cpu.max", "2x 1\n"}, {"/sys/fs/cgroup/slice/cpu.max", "200000 100000\n"}}, 2},
      {"v1 period unreadable", "4:cpu,cpuacct:/app\n", kV1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "often\n"}},
       std::nullopt},
      {"no cgroup mounted", "0::/app\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n",
       {{"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}}, std::nullopt},
      {"garbage in the process files", "nonsense\n::\n", "- - -\n\n", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new directory for each row, so that no quota file of an earlier row can be found by a
    // later one.
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() + "/proc/self");
    testing::write_file(dir.path() + "/proc/self/cgroup", c.cgroup);
    testing::write_file(dir.path() + "/proc/self/mountinfo", c.mountinfo);
    for (const auto& [path, text] : c.files) {
      // The paths are joined as strings because they start with a slash: the path operator / would
      // drop the temporary directory and name the real /sys.
      std::filesystem::create_directories(std::filesystem::path(dir.path() + path).parent_path());
      testing::write_file(dir.path() + path, text);
    }
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the name
    // tells which one failed.
    EXPECT_EQ(cgroup_cpu_limit(dir.path()), c.expected) << c.name;
  }
  testing::TempDir empty;
  // Missing process files give no limit, not a failure.
  EXPECT_EQ(cgroup_cpu_limit(empty.path()), std::nullopt) << "no /proc files";
}

}  // namespace
}  // namespace velstrand
