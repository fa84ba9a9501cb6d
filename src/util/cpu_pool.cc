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
// Built once per set of shared workers; never destroyed.
std::atomic<CpuPool*> g_pool{nullptr};
std::atomic<par::Workers*> g_pool_workers{nullptr};  // the workers g_pool is over, set before it
ForkSafeMutex g_pool_build_mu;  // Lock order: ARCHITECTURE.md (the CPU pool).
}  // namespace

CpuPool& shared_cpu_pool() {
  // A forked child that started a set of its own gets a pool over it; the
  // one copied from its parent stays, unused, for whoever still holds it.
  par::Workers& workers = par::shared_workers();
  CpuPool* pool = g_pool.load(std::memory_order_acquire);
  if (pool != nullptr && g_pool_workers.load(std::memory_order_relaxed) == &workers) return *pool;
  std::lock_guard lock(g_pool_build_mu);
  pool = g_pool.load(std::memory_order_relaxed);
  if (pool == nullptr || g_pool_workers.load(std::memory_order_relaxed) != &workers) {
    pool = new CpuPool(workers);
    g_pool_workers.store(&workers, std::memory_order_relaxed);
    g_pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

Result<void> start_shared_cpu_pool() { return par::start_shared_workers(); }

}  // namespace velstrand
