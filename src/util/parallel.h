// Data-parallel building blocks (sorts, loops, task groups, per-thread
// scratch) over TBB that stay usable in a child made by fork().
//
// TBB's scheduler and its scalable allocator are copied into a forked child
// in whatever state the parent's worker threads had at that moment: a lock
// one of them held is never released in the child, and the child's first
// TBB call (every spawn allocates) can spin on it forever. So TBB is used
// only in the process that started using it; in a process forked from that
// one, every helper here runs its work serially on the calling thread and
// touches no TBB code at all. Engine code calls these helpers, never TBB's
// algorithms directly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace velstrand::par {

// True when TBB may be used in this process: it has not been used yet in any
// process, or it was first used in this one. The first call that answers
// true makes this process TBB's owner.
bool tbb_usable();

template <typename It, typename Less>
void sort(It first, It last, Less less) {
  if (tbb_usable()) {
    tbb::parallel_sort(first, last, less);
  } else {
    std::sort(first, last, less);
  }
}

template <typename It>
void sort(It first, It last) {
  if (tbb_usable()) {
    tbb::parallel_sort(first, last);
  } else {
    std::sort(first, last);
  }
}

// fn(i) for every i in [begin, end); returns when all ran.
template <typename F>
void for_each_index(size_t begin, size_t end, F&& fn) {
  if (begin >= end) return;
  if (tbb_usable()) {
    tbb::parallel_for(begin, end, [&](size_t i) { fn(i); });
  } else {
    for (size_t i = begin; i < end; ++i) fn(i);
  }
}

// fn(first, last) over pieces of [begin, end) of about `grain` indexes.
template <typename F>
void for_each_range(size_t begin, size_t end, size_t grain, F&& fn) {
  if (begin >= end) return;
  if (tbb_usable()) {
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain == 0 ? 1 : grain),
                      [&](const tbb::blocked_range<size_t>& r) { fn(r.begin(), r.end()); });
  } else {
    fn(begin, end);
  }
}

// Runs every function, in parallel where TBB is usable; returns when all ran.
template <typename... F>
void invoke(F&&... fns) {
  if (tbb_usable()) {
    tbb::parallel_invoke(std::forward<F>(fns)...);
  } else {
    (fns(), ...);
  }
}

// The arena of foreground work: the parallel parts of a write that its
// caller or the commit coordinator waits for (decoding and encoding a
// batch, the memtable apply, the degree deltas). Its priority is above the
// default arena's, where background work (flushes, compactions) runs, so
// that a free worker takes foreground pieces first and background pieces
// use only the workers the foreground leaves idle.
tbb::task_arena& foreground_arena();

// Runs `fn` in the foreground arena and waits for it; TBB work that `fn`
// starts runs there. In place where TBB is not usable.
template <typename F>
void foreground(F&& fn) {
  if (tbb_usable()) {
    foreground_arena().execute([&] { fn(); });
  } else {
    fn();
  }
}

// The arena of idle-time work (refilling stocks that save foreground work
// later): one slot, below the default arena's priority, so that it gets a
// worker only while no foreground or background piece waits for one.
tbb::task_arena& low_priority_arena();

// Queues `fn` on the low-priority arena without waiting for it; `fn` keeps
// alive whatever it reads and reports nothing. Where TBB is not usable
// (in a forked child) it returns false and `fn` is not run.
template <typename F>
bool post_low_priority(F&& fn) {
  if (!tbb_usable()) return false;
  low_priority_arena().enqueue(std::forward<F>(fn));
  return true;
}

// Runs `fn` so that the calling thread, while it waits inside, takes no
// unrelated outer work.
template <typename F>
void isolate(F&& fn) {
  if (tbb_usable()) {
    tbb::this_task_arena::isolate(std::forward<F>(fn));
  } else {
    fn();
  }
}

// Runs `fn` as foreground work (as foreground) in which the calling thread,
// while it waits, takes no unrelated work (as isolate): for a parallel step
// of the commit coordinator, which holds locks that other foreground work
// may want.
template <typename F>
void foreground_isolated(F&& fn) {
  foreground([&] { isolate(fn); });
}

// A group of tasks that may run in parallel with the caller; where TBB is
// not usable, run() runs the task at once. wait() must be called before the
// group is destroyed.
class TaskGroup {
 public:
  TaskGroup() {
    if (tbb_usable()) group_.emplace();
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  template <typename F>
  void run(F&& fn) {
    if (group_) {
      group_->run(std::forward<F>(fn));
    } else {
      fn();
    }
  }
  void wait() {
    if (group_) group_->wait();
  }

 private:
  std::optional<tbb::task_group> group_;
};

// Scratch state of each thread that works on a parallel loop; a single one
// where TBB is not usable.
template <typename T>
class PerThread {
 public:
  PerThread() {
    if (tbb_usable()) each_.emplace();
  }
  T& local() { return each_ ? each_->local() : single_; }
  // fn(state) for each thread's state, once the loop that used them ended.
  template <typename F>
  void each(F&& fn) {
    if (!each_) {
      fn(single_);
      return;
    }
    for (T& t : *each_) fn(t);
  }

 private:
  std::optional<tbb::enumerable_thread_specific<T>> each_;
  T single_{};
};

}  // namespace velstrand::par
