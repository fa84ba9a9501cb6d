// The processors a cgroup CPU quota allows, from /proc/self/cgroup,
// /proc/self/mountinfo and the quota files of each hierarchy's groups.
#include "util/cpu_quota.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <new>
#include <string_view>
#include <vector>

namespace velstrand {

namespace {

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A whole decimal number, or nothing.
std::optional<int64_t> parse_int(std::string_view s) {
  s = trim(s);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool has_token(std::string_view list, std::string_view token) {
  for (std::string_view t : split(list, ',')) {
    if (t == token) return true;
  }
  return false;
}

// quota / period rounded up; nothing for a limit that is not one.
std::optional<size_t> processors(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const uint64_t q = static_cast<uint64_t>(*quota), p = static_cast<uint64_t>(*period);
  return static_cast<size_t>(q / p + (q % p != 0 ? 1 : 0));
}

// v2: "max 100000" (no limit) or "<quota> <period>".
std::optional<size_t> v2_limit(const std::string& dir) {
  const std::optional<std::string> text = read_whole(dir + "/cpu.max");
  if (!text) return std::nullopt;
  const std::vector<std::string_view> f = split(trim(*text), ' ');
  if (f.size() != 2 || f[0] == "max") return std::nullopt;
  return processors(parse_int(f[0]), parse_int(f[1]));
}

// v1: cpu.cfs_quota_us is -1 where no limit is set.
std::optional<size_t> v1_limit(const std::string& dir) {
  const std::optional<std::string> quota = read_whole(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = read_whole(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return processors(parse_int(*quota), parse_int(*period));
}

void keep_smaller(std::optional<size_t>& best, std::optional<size_t> found) {
  if (found && (!best || *found < *best)) best = found;
}

// One hierarchy's mount: where it is, and which group of the hierarchy
// appears there (a container sees its own group as the root).
struct CgroupMount {
  std::string_view mount_root;
  std::string_view mount_point;
  bool v2 = false;
  std::string_view super_options;
};

std::vector<CgroupMount> cgroup_mounts(std::string_view mountinfo) {
  std::vector<CgroupMount> mounts;
  for (std::string_view line : split(mountinfo, '\n')) {
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    const std::vector<std::string_view> f = split(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    if (type != "cgroup" && type != "cgroup2") continue;
    mounts.push_back(CgroupMount{f[3], f[4], type == "cgroup2", dash[3]});
  }
  return mounts;
}

// The smallest limit from the group at `group_path` (as /proc/self/cgroup
// names it) up to the hierarchy's root as `mount` shows it.
template <typename Limit>
std::optional<size_t> limit_along(const std::string& root, const CgroupMount& mount, std::string_view group_path,
                                  Limit limit) {
  std::string_view below = group_path;
  if (mount.mount_root != "/") {
    // The part of the path below the mount's own root; a group outside it
    // (another namespace's view) leaves the mount point alone to read.
    if (below.substr(0, mount.mount_root.size()) == mount.mount_root &&
        (below.size() == mount.mount_root.size() || below[mount.mount_root.size()] == '/')) {
      below.remove_prefix(mount.mount_root.size());
    } else {
      below = {};
    }
  }
  std::optional<size_t> best;
  std::string dir = root + std::string(mount.mount_point);
  const size_t top = dir.size();
  dir += below;
  while (!dir.empty() && dir.back() == '/' && dir.size() > top) dir.pop_back();
  for (;;) {
    keep_smaller(best, limit(dir));
    if (dir.size() <= top) return best;
    dir.resize(std::max(top, dir.rfind('/')));
  }
}

}  // namespace

std::optional<size_t> cgroup_cpu_limit(const std::string& root) noexcept {
  try {
    const std::optional<std::string> groups = read_whole(root + "/proc/self/cgroup");
    const std::optional<std::string> mountinfo = read_whole(root + "/proc/self/mountinfo");
    if (!groups || !mountinfo) return std::nullopt;
    const std::vector<CgroupMount> mounts = cgroup_mounts(*mountinfo);
    std::optional<size_t> best;
    for (std::string_view line : split(*groups, '\n')) {
      // "hierarchy-id:controllers:path"; v2's is "0::path".
      const size_t first = line.find(':');
      const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
      if (second == std::string_view::npos) continue;
      const std::string_view controllers = line.substr(first + 1, second - first - 1);
      const std::string_view path = line.substr(second + 1);
      const bool v2 = line.substr(0, first) == "0" && controllers.empty();
      if (!v2 && !has_token(controllers, "cpu")) continue;
      for (const CgroupMount& m : mounts) {
        if (m.v2 != v2) continue;
        if (v2) {
          keep_smaller(best, limit_along(root, m, path, v2_limit));
        } else if (has_token(m.super_options, "cpu")) {
          keep_smaller(best, limit_along(root, m, path, v1_limit));
        }
      }
    }
    return best;
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // the quota goes unseen: the affinity still counts
  }
}

}  // namespace velstrand
