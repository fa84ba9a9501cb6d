// Names of component files inside a segment directory.
#include "segment/component_paths.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>


namespace velstrand {

namespace {

EngineError path_error(const char* message) { return EngineError::manifest(message); }

// C0 controls, DEL, and the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F).
bool has_control_character(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and would
    // count as below 0x20, refusing all non-ASCII names.
    auto c = static_cast<uint8_t>(path[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < path.size()) {
      auto next = static_cast<uint8_t>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

struct SplitName {
  std::string_view parent;  // without the trailing '/'; empty when none
  std::string_view stem;
  std::string_view extension;
  bool has_extension = false;
  bool has_file_name = true;
};

// Splits at the last slash and then at the last dot: seg/a.tar.gz gives parent seg, stem a.tar and
// extension gz. The views point into the argument, so they must not outlive it.
SplitName split_file_name(std::string_view path) {
  SplitName out;
  auto slash = path.rfind('/');
  std::string_view name = path;
  if (slash != std::string_view::npos) {
    out.parent = path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty() || name == ".") {
    // No file name: the whole path is the stem.
    out.parent = {};
    // The parent is cleared because the stem now holds the whole path, and with_parent would
    // otherwise put the directory in twice.
    out.stem = path;
    out.has_file_name = false;
    return out;
  }
  auto dot = name.rfind('.');
  // A leading dot does not start an extension, so .hidden is all stem. A trailing dot does: x. has
  // an empty extension with has_extension set, which lets the dot survive when the name is put
  // together again.
  if (name == ".." || dot == std::string_view::npos || dot == 0) {
    out.stem = name;
    return out;
  }
  out.stem = name.substr(0, dot);
  out.extension = name.substr(dot + 1);
  out.has_extension = true;
  return out;
}

std::string with_parent(std::string_view parent, std::string name) {
  if (parent.empty()) return name;
  return fmt::format("{}/{}", parent, name);
}

std::atomic<uint64_t> refresh_counter{1};

}  // namespace

// Checks the text of the path and does not touch the file system. The first rule broken decides
// the message.
Result<void> validate_component_relative_path(std::string_view path) {
  if (path.empty()) return Err(path_error("component relative path is empty"));
  if (path.back() == '/' || path.back() == '\\') {
    return Err(path_error("component relative path must not end with a separator"));
  }
  if (path.find('\\') != std::string_view::npos) {
    return Err(path_error("component relative path must not contain backslashes"));
  }
  if (has_control_character(path)) {
    return Err(path_error("component relative path must not contain control characters"));
  }
  if (path.front() == '/') return Err(path_error("component relative path must not be absolute"));

  // Components as a standard path split yields them: empty parts and "."
  // parts are dropped except a leading ".", which is kept (and refused).
  std::vector<std::string_view> parts;
  size_t start = 0;
  bool first = true;
  // The bound is inclusive so that the last part is handled too; start then becomes size + 1 and
  // ends the loop. For a//b/./c the parts are a, b and c, while ./a keeps its leading dot and is
  // refused below.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && !(part == "." && !first)) parts.push_back(part);
    first = false;
    start = end + 1;
  }
  if (parts.empty()) return Err(path_error("component relative path must include a file name"));
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == ".." || (i == 0 && parts[i] == ".")) {
      return Err(path_error("component relative path must be normalized"));
    }
  }
  return {};
}

std::string generation_file_name(std::string_view path, uint64_t generation) {
  SplitName s = split_file_name(path);
  // The generation is padded to 16 digits, so names of one stem sort by generation up to that
  // width; longer numbers are not cut. For degree_delta.dat and generation 7 the name is
  // degree_delta.g0000000000000007.dat.
  std::string name = fmt::format("{}.g{:016}", s.stem, generation);
  if (s.has_extension) fmt::format_to(std::back_inserter(name), ".{}", s.extension);
  return with_parent(s.parent, std::move(name));
}

std::string refresh_temp_file_name(std::string_view path, uint64_t generation) {
  SplitName s = split_file_name(path);
  // The counter separates calls within a process and the process id separates processes. Relaxed
  // order is enough, since only the uniqueness of the number matters.
  uint64_t n = refresh_counter.fetch_add(1, std::memory_order_relaxed);
  return with_parent(s.parent, fmt::format(".{}.refresh_tmp.{}.{}.g{:016}.dat", s.stem,
                                           static_cast<long>(::getpid()), n, generation));
}

Result<void> fsync_directory(Env& env, const std::string& dir) { return env.sync_dir(dir); }

int64_t now_unix_ms() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = duration_cast<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Tests by division, before multiplying, because the product itself could overflow. Clocks past
  // the range saturate at the maximum, and clocks before the epoch gave 0 above.
  if (secs.count() > (kMax - millis) / 1000) return kMax;
  return secs.count() * 1000 + millis;
}

}  // namespace velstrand
