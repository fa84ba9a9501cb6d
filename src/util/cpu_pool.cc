// The shared CPU worker pool.
#include "util/cpu_pool.h"

#include <atomic>
#include <mutex>

namespace velstrand {

CpuPool::CpuPool(size_t workers)
    : own_(std::make_unique<par::Workers>(workers)), workers_(*own_) {}

CpuPool::CpuPool(par::Workers& workers) : workers_(workers) {}

CpuPool::~CpuPool() = default;

Result<void> CpuPool::start_workers(const ThreadStarter& start) {
  if (owner_pid_ != current_process_id() || !par::threads_usable()) return {};
  return workers_.start(start);
}

namespace {
// Built under the shared workers' own once-only build; never destroyed.
std::atomic<CpuPool*> g_pool{nullptr};
ForkSafeMutex g_pool_build_mu;  // Lock order: ARCHITECTURE.md (the CPU pool).
}  // namespace

CpuPool& shared_cpu_pool() {
  if (CpuPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  par::Workers& workers = par::shared_workers();
  std::lock_guard lock(g_pool_build_mu);
  CpuPool* pool = g_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    pool = new CpuPool(workers);
    g_pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

Result<void> start_shared_cpu_pool() { return par::start_shared_workers(); }

}  // namespace velstrand
