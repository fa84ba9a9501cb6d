#include "util/env.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velstrand {

namespace {

struct ForegroundSyncs {
  std::atomic<int> live{0};
  std::mutex mu;  // a leaf lock: held only to wait on or wake `ended`
  std::condition_variable ended;
};

ForegroundSyncs& foreground_syncs() {
  static ForegroundSyncs* s = new ForegroundSyncs;  // never destroyed: threads may outlive statics
  return *s;
}

}  // namespace

ForegroundSyncScope::ForegroundSyncScope() { foreground_syncs().live.fetch_add(1); }

ForegroundSyncScope::~ForegroundSyncScope() {
  ForegroundSyncs& s = foreground_syncs();
  if (s.live.fetch_sub(1) == 1) {
    // Taking the lock orders the wake after a waiter's check of `live`.
    { std::lock_guard lock(s.mu); }
    s.ended.notify_all();
  }
}

void wait_for_foreground_syncs() {
  ForegroundSyncs& s = foreground_syncs();
  if (s.live.load(std::memory_order_relaxed) == 0) return;
  std::unique_lock lock(s.mu);
  s.ended.wait_for(lock, std::chrono::milliseconds(kForegroundSyncMaxWaitMs),
                   [&] { return s.live.load() == 0; });
}

bool is_not_found(const EngineError& e) {
  return e.kind() == EngineErrorKind::IoError && e.os_errno() == ENOENT;
}

Result<bool> path_exists(Env& env, const std::string& path) {
  auto st = env.stat(path);
  if (st) return true;
  if (is_not_found(st.error())) return false;
  return Err(st.error());
}

Result<void> create_dir_all(Env& env, const std::string& path) {
  if (path.empty()) return {};
  auto st = env.stat(path);
  if (st) {
    if (st->is_dir) return {};
    return Err(EngineError::io_errno(IoOp::CreateDir, path, ENOTDIR));
  }
  if (!is_not_found(st.error())) return Err(st.error());
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    VS_TRY(create_dir_all(env, path.substr(0, slash)));
  }
  auto made = env.create_dir(path);
  if (!made && made.error().os_errno() != EEXIST) return Err(made.error());
  return {};
}

Result<std::vector<uint8_t>> read_whole_file(Env& env, const std::string& path) {
  auto file = VS_TRY(env.open_readable(path));
  uint64_t size = VS_TRY(file->size());
  std::vector<uint8_t> out(size);
  size_t n = VS_TRY(file->read_at(0, out));
  out.resize(n);
  return out;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace velstrand
