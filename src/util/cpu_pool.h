// The shared CPU worker pool: one process-wide data-parallel pool for work
// that splits into independent pieces (segment component builds, HNSW
// construction, per-segment searches, scrub), on the process's shared
// workers (util/parallel.h): one thread per available processor, all
// started at once by the first open or scrub_path (start_shared_cpu_pool)
// and never stopped while the process runs. No piece of work starts a
// thread, so a thread that cannot start fails that call and nothing later.
//
// Workers are named "velstrand-cpu-{i}" (i = 0 .. workers-1), cut to the
// 15 bytes Linux allows.
//
// In a child made by fork() the pool copied from the parent has no workers:
// threads do not survive a fork. There every piece runs on the calling
// thread, as the helpers of util/parallel.h called inside do, until the
// child's first open starts workers of its own (and a pool over them).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/fork_safety.h"
#include "util/parallel.h"
#include "util/result.h"

namespace velstrand {

class CpuPool {
 public:
  // A pool of its own `workers` threads (at least 1), none started yet:
  // until start_workers succeeds its work runs on the caller.
  explicit CpuPool(size_t workers);
  // The pool over `workers`, which outlive it.
  explicit CpuPool(par::Workers& workers);
  ~CpuPool();
  CpuPool(const CpuPool&) = delete;
  CpuPool& operator=(const CpuPool&) = delete;

  size_t workers() const { return workers_.count(); }

  // Starts every worker now, where a failure can be returned: all of them
  // or none (an IoError "cannot start a CPU pool worker thread: ..."; the
  // ones that did start end again). In a forked child, where the pool has
  // no workers, nothing is done.
  Result<void> start_workers(const ThreadStarter& start);

  // Runs `fn` on one of the pool's workers and waits for it; the helpers of
  // util/parallel.h called from `fn` (loops, task groups, ...) run on the
  // pool's workers. Called from one of the pool's own workers, in a forked
  // child or before the workers started, `fn` runs in place.
  template <typename F>
  auto execute(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (!runs_on_workers()) return fn();
    // Callers never run pieces themselves: they hand them to the workers.
    if constexpr (std::is_void_v<R>) {
      par::detail::run_on_worker(workers_, [&fn] { fn(); });
    } else {
      std::optional<R> out;
      par::detail::run_on_worker(workers_, [&fn, &out] { out.emplace(fn()); });
      return std::move(*out);
    }
  }

  // False where post runs its work in place (a forked child, no workers):
  // work worth posting only if it runs beside the caller is then left undone.
  bool posts_in_background() const {
    return owner_pid_ == current_process_id() && par::threads_usable() && workers_.started();
  }

  // Runs `fn` on one of the pool's workers without waiting for it, for work
  // that no caller waits on (tables that reads use once they are there);
  // `fn` keeps alive whatever it reads. Where the pool has no workers `fn`
  // runs in place before post returns.
  template <typename F>
  void post(F&& fn) {
    if (!posts_in_background()) {
      fn();
      return;
    }
    workers_.post(par::Job(std::forward<F>(fn)), par::Priority::kNormal);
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

  // True on a thread that is currently one of this pool's workers.
  bool on_own_worker() const { return workers_.on_own_worker(); }

 private:
  bool runs_on_workers() const { return posts_in_background() && !on_own_worker(); }

  const pid_t owner_pid_ = current_process_id();  // the process whose threads the pool has
  std::unique_ptr<par::Workers> own_;
  par::Workers& workers_;
};

using par::available_parallelism;

// The pool over the shared workers (par::shared_workers); every call returns
// the same pool, in a forked child a new one once the child has its own set.
CpuPool& shared_cpu_pool();

// The shared workers started (par::start_shared_workers); an open and
// scrub_path call it before anything else, so that a thread that cannot
// start fails that call. After the first success it does nothing.
Result<void> start_shared_cpu_pool();

}  // namespace velstrand
