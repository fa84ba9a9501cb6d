// The engine's only way to the file system.
#include "util/env.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace velstrand {

namespace {

// The live ForegroundSyncScopes of the process. A child made by fork() has
// none of its parent's other threads, so none of their scopes: its count
// starts again from 0. Constant-initialised and with nothing to destroy
// (threads may outlive statics), and its reset registered while the module
// loads: a set-up made at a first use could be under way on another thread
// when a fork copies it, and the child's first scope would wait for it for
// good.
constinit std::atomic<int> g_live_foreground_syncs{0};
[[maybe_unused]] const int g_reset_in_child =
    ::pthread_atfork(nullptr, nullptr, [] { g_live_foreground_syncs.store(0); });

std::atomic<int>& live_foreground_syncs() { return g_live_foreground_syncs; }

}  // namespace

ForegroundSyncScope::ForegroundSyncScope() { live_foreground_syncs().fetch_add(1); }

ForegroundSyncScope::~ForegroundSyncScope() { live_foreground_syncs().fetch_sub(1); }

void wait_for_foreground_syncs() {
  const std::atomic<int>& live = live_foreground_syncs();
  if (live.load(std::memory_order_relaxed) == 0) return;
  // Polled rather than waited for under a mutex, which a fork could copy
  // into a child while another thread holds it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kForegroundSyncMaxWaitMs);
  while (live.load() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
