// The sweep of one published segment directory.
#include "segment/segment_sweep.h"

#include <array>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/msgpack.h"
#include "segment/segment_manifest.h"

namespace velstrand {
namespace {

bool all_digits(std::string_view s) {
  // An empty string would otherwise pass the loop and count as a number.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when the first ".g" is followed by exactly 16 digits, up to the next dot or the end.
// "a.g0000000000000012.dat" passes; "a.g12.dat" does not.
bool has_generation_suffix(std::string_view name) {
  const size_t at = name.find(".g");
  if (at == std::string_view::npos) return false;
  std::string_view rest = name.substr(at + 2);
  rest = rest.substr(0, rest.find('.'));
  return rest.size() == 16 && all_digits(rest);
}

bool is_compound_sidecar_name(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kStems = {
      "node_compound_eq_", "node_compound_range_", "edge_compound_eq_", "edge_compound_range_"};
  constexpr std::string_view kExt = ".dat";
  for (std::string_view stem : kStems) {
    // The strict size test leaves room for at least one digit between stem and extension:
    // "node_compound_eq_7.dat" has 22 characters against 17 + 4, and "7" is what gets checked.
    if (name.size() > stem.size() + kExt.size() && name.starts_with(stem) && name.ends_with(kExt)) {
      return all_digits(name.substr(stem.size(), name.size() - stem.size() - kExt.size()));
    }
  }
  return false;
}

// Relative paths as lists of their non-empty parts, so "a//b" and "a/b" are
// one path.
std::string normalized(std::string_view path) {
  std::string out;
  size_t start = 0;
  // "<=" lets the last part, which ends at path.size(), be handled; start then becomes size + 1
  // and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

// One recursive pass over a segment directory. It borrows the env and the referenced set, so both
// must outlive it, and collects the directories that lost a file for the caller to sync.
struct Sweep {
  Env& env;
  const absl::flat_hash_set<std::string>& referenced;
  // Insertion order, each once.
  std::vector<std::string> changed;

  void walk(const std::string& dir, const std::string& relative_dir) {
    auto entries = env.list_dir(dir);
    // A directory that cannot be listed is skipped, and the walk goes on with its siblings.
    if (!entries) return;
    for (const DirEntry& e : *entries) {
      const std::string path = join_path(dir, e.name);
      const std::string relative = relative_dir.empty() ? e.name : relative_dir + "/" + e.name;
      // Tested before is_dir, so a link is neither followed nor removed.
      if (e.is_symlink) continue;
      if (e.is_dir) {
        walk(path, relative);
        continue;
      }
      // Relative paths are built with single slashes, the same form normalized() gives the
      // manifest's paths; otherwise a live file would miss this match and could be removed.
      if (!referenced.empty() && referenced.contains(relative)) continue;
      if (!is_valid_utf8(e.name) || !is_stale_segment_file_name(e.name)) continue;
      auto st = env.stat(path);
      if (!st || !st->is_file) continue;
      // A failed removal leaves the directory out of `changed` unless another file in it was
      // removed.
      if (!env.remove_file(path)) continue;
      if (std::find(changed.begin(), changed.end(), dir) == changed.end()) changed.push_back(dir);
    }
  }
};

}  // namespace

// Judges the name alone. Live files can carry such names too, so a caller must rule out referenced
// files first, as Sweep::walk does.
bool is_stale_segment_file_name(std::string_view name) {
  if (name.find(".refresh_tmp.") != std::string_view::npos) return true;
  if (has_generation_suffix(name)) return true;
  return is_compound_sidecar_name(name);
}

void sync_segment_files(Env& env, const std::string& segment_dir) {
  auto manifest = read_segment_manifest(env, segment_dir);
  // Without a readable manifest there is no telling live files from stale ones, so nothing is
  // removed.
  if (!manifest) return;
  absl::flat_hash_set<std::string> referenced;
  for (const ComponentRecord& r : manifest->components) {
    if (const auto* e = std::get_if<ExternalHandle>(&r.handle)) {
      referenced.insert(normalized(e->relative_path));
    }
  }
  // Records of kinds this code does not know still own their files, so these paths are kept as
  // well.
  for (const auto& r : manifest->unknown_optional_records) {
    if (r.handle.handle_tag == kHandleTagExternal && r.handle.relative_path) {
      referenced.insert(normalized(*r.handle.relative_path));
    }
  }
  Sweep sweep{env, referenced, {}};
  sweep.walk(segment_dir, "");
  // Syncing follows the whole walk, once per changed directory however many files it lost; a sync
  // failure is ignored.
  for (const std::string& dir : sweep.changed) (void)env.sync_dir(dir);
}

SegmentSweep segment_file_sweep(Env& env) {
  // The returned function holds a reference to `env`, which must outlive it.
  return [&env](const std::string& segment_dir) { sync_segment_files(env, segment_dir); };
}

}  // namespace velstrand
