// The shared CPU worker pool: one process-wide data-parallel pool for work
// that splits into independent pieces (segment component builds, HNSW
// construction, per-segment searches, scrub). Created on first use with one
// worker per available processor and never torn down while the process
// runs; the first open starts all its threads (start_shared_cpu_pool), and
// no later open or close starts or stops any.
//
// Workers are named "velstrand-cpu-{i}" (i = 0 .. workers-1), cut to the
// 15 bytes Linux allows.
//
// In a child made by fork() the pool has no workers: threads do not survive
// a fork, and the TBB state copied from the parent cannot be trusted (see
// util/parallel.h). There every piece runs on the calling thread, and the
// helpers of util/parallel.h called inside run serially without TBB, so a
// database the child opens itself still gets its work done.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "util/fork_safety.h"
#include "util/parallel.h"
#include "util/result.h"

namespace velstrand {

// Starts a thread running its argument; throws std::system_error when the
// thread cannot start, as std::thread's constructor does.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

class CpuPool {
 public:
  // A pool of exactly `workers` threads (at least 1). Callers do not run
  // pieces themselves: they hand them to the workers and block until done.
  explicit CpuPool(size_t workers);
  ~CpuPool();
  CpuPool(const CpuPool&) = delete;
  CpuPool& operator=(const CpuPool&) = delete;

  size_t workers() const { return workers_; }

  // Starts every worker now, where a failure can be returned. TBB starts a
  // worker when work first needs one, often from another worker, and a
  // thread that cannot start there ends the process; the threads it has
  // started it keeps for the life of the process, and it starts none past
  // the pool's limit. So: first `workers()` threads are started with
  // `start` and all held at once (an IoError if one cannot start, and TBB
  // has then been asked for nothing), then every worker enters the arena
  // once. In a forked child, where the pool has no workers, nothing is done.
  Result<void> start_workers(const ThreadStarter& start);

  // Runs `fn` inside the pool and waits for it; TBB algorithms called from
  // `fn` (parallel_for, task_group, ...) run on the pool's workers.
  // Called from one of the pool's own workers, or in a forked child, `fn`
  // runs in place.
  template <typename F>
  auto execute(F&& fn) -> decltype(fn()) {
    if (on_own_worker() || owner_pid_ != current_process_id() || !par::tbb_usable()) return fn();
    // Enqueued rather than arena.execute, so that the caller never takes a
    // worker slot itself.
    std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
    auto done = task.get_future();
    arena_.enqueue([&task] { task(); });
    return done.get();
  }

  // False where post runs its work in place (a forked child, no TBB): work
  // worth posting only if it runs beside the caller is then left undone.
  bool posts_in_background() const { return owner_pid_ == current_process_id() && par::tbb_usable(); }

  // Runs `fn` on one of the pool's workers without waiting for it, for work
  // that no caller waits on (tables that reads use once they are there);
  // `fn` keeps alive whatever it reads. In a forked child `fn` runs in
  // place before post returns.
  template <typename F>
  void post(F&& fn) {
    if (!posts_in_background()) {
      fn();
      return;
    }
    arena_.enqueue(std::forward<F>(fn));
  }

  // fn(i) for every i in [begin, end), in parallel; returns when all ran.
  template <typename F>
  void parallel_for(size_t begin, size_t end, F&& fn) {
    execute([&] { par::for_each_index(begin, end, fn); });
  }

  // Runs two pieces in parallel and waits for both.
  template <typename A, typename B>
  void join(A&& a, B&& b) {
    execute([&] {
      par::TaskGroup group;
      group.run([&] { a(); });
      b();
      group.wait();
    });
  }

  tbb::task_arena& arena() { return arena_; }

  // True on a thread that is currently one of this pool's workers.
  bool on_own_worker() const;

 private:
  class Namer;
  const pid_t owner_pid_ = current_process_id();  // the process whose threads the pool has
  size_t workers_;
  // Makes sure the process keeps enough TBB worker threads for the arena.
  tbb::global_control parallelism_;
  tbb::task_arena arena_;
  std::unique_ptr<Namer> namer_;
};

// Processors available to this process (affinity mask), 1 when unknown.
size_t available_parallelism();

// The first call builds the pool (concurrent first calls wait for that one
// build); every call returns the same pool.
CpuPool& shared_cpu_pool();

// Builds a pool sized by available_parallelism().
std::unique_ptr<CpuPool> build_shared_cpu_pool();

// The shared pool with its workers started (CpuPool::start_workers with
// std::thread); an open calls it before anything else, so that no worker
// is started later inside a call. After the first success it does nothing.
Result<void> start_shared_cpu_pool();

}  // namespace velstrand
