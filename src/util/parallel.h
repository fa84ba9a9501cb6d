// Data-parallel building blocks (sorts, loops, task groups, per-thread
// scratch) run on worker threads the engine started itself.
//
// Every thread that runs a piece was started through a checked start (a
// failure is an error of that start, never the end of the process): a set of
// workers (Workers) starts all its threads at once or none, and keeps them
// until it is destroyed; the process's shared set is never destroyed. No
// piece of work ever starts a thread. Where no started workers can help (a
// forked child until it starts a set of its own, the copied workers having
// no threads; a process whose workers could not start), every helper here
// runs its work serially on the calling thread, so the work still gets done.
//
// Scheduling: a thread that waits for pieces it handed out (a task group, a
// loop) runs only those pieces meanwhile (and the pieces of the loops they
// run), never unrelated work, so a wait inside a lock cannot take a piece
// that wants the same lock. Pieces carry a
// priority: foreground (the parts of a write its caller waits for) before
// normal (flushes, compactions, searches) before low (idle-time refills, one
// at a time). Nothing spins for long when nothing comes: an idle worker
// spins before it sleeps only while spinning has been finding work, a loop
// calls workers only while pieces are left for them, and a waiter whose
// pieces all run elsewhere sleeps until one ends or shows a loop to help.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "util/result.h"

namespace velstrand {

// Starts a thread running its argument; throws std::system_error when the
// thread cannot start, as std::thread's constructor does.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

namespace par {

enum class Priority : uint8_t { kForeground = 0, kNormal = 1, kLow = 2 };

using Job = std::move_only_function<void()>;

namespace detail {

struct LoopState;

// The pieces one waiter hands out: those not yet taken, those not yet
// finished, and the first exception one of them threw (the rest are then
// skipped). Shared by the waiter and the queue entries that point at it.
struct GroupState {
  // Guards everything below. Lock order: ARCHITECTURE.md (a leaf).
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Job> queued;
  // Queued or running; changed under mu, read without it by a waiter that
  // spins a moment before it sleeps.
  std::atomic<size_t> unfinished{0};
  std::exception_ptr failure;
  // The loops the pieces run now: part of what the waiter waits for, so it
  // may take their pieces too. Changed under mu; `looping` is their count,
  // read without the lock by a waiter that spins.
  std::vector<std::shared_ptr<LoopState>> loops;
  std::atomic<size_t> looping{0};
};

}  // namespace detail

// A fixed set of worker threads and the queue they take pieces from.
// Thread-safe. The threads start in start() and are joined by the
// destructor; a piece queued then still runs on its waiter, a posted one is
// dropped.
class Workers {
 public:
  // `count` threads (at least 1), none started yet.
  explicit Workers(size_t count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  size_t count() const { return count_; }

  // Starts every thread with `start` (each named "velstrand-cpu-{i}"), all
  // or none: when one cannot start, the ones started end again and the
  // IoError "cannot start a CPU pool worker thread: ..." (or OutOfMemory) is
  // returned. Does nothing once the threads run; callers may race.
  Result<void> start(const ThreadStarter& start);
  bool started() const { return started_.load(std::memory_order_acquire); }

  // True on one of these workers.
  bool on_own_worker() const;

  // Queues one piece of `group` (already in group->queued).
  void submit(const std::shared_ptr<detail::GroupState>& group, Priority priority);
  // Queues `job`; nothing waits for it. Low-priority jobs run one at a time.
  void post(Job job, Priority priority);
  // Queues `count` calls help(state), at once, and wakes a sleeper for each
  // (kMaxWoken at most); returns how many it queued. help() returns whether
  // it found work.
  using Helper = bool (*)(const std::shared_ptr<void>& state);
  size_t post_helpers(size_t count, Helper help, const std::shared_ptr<void>& state, Priority priority);

 private:
  void run(size_t index);
  // Takes up to `n` (at most kMaxWoken) sleeping workers off the sleepers
  // and marks them awake (lock held); wake() then signals them.
  static constexpr size_t kMaxWoken = 2;
  struct Woken {
    size_t count = 0;
    size_t index[kMaxWoken];
  };
  Woken take_sleepers(size_t n);
  void wake(const Woken& woken);
  // Every sleeping worker (lock held): the flags that every worker reads.
  void wake_all_locked();

  const size_t count_;
  std::atomic<bool> started_{false};
  // Serialises start(). Lock order: ARCHITECTURE.md (the CPU pool).
  std::mutex start_mu_;
  // Guards the queues and the flags. Lock order: ARCHITECTURE.md (the CPU pool).
  std::mutex mu_;
  // A sleeping worker waits on its own flag; the one that wakes it takes it
  // off the sleepers first, so that a wake-up is one futex call that never
  // blocks the waker (a condition variable's signal can wait for sleepers
  // woken before to leave it, and a busy machine may not run them soon).
  struct alignas(64) Sleep {
    std::atomic<uint32_t> awake{1};
    size_t next = 0;  // the next sleeper, under mu_
  };
  const std::unique_ptr<Sleep[]> sleep_;
  static constexpr size_t kNoSleeper = SIZE_MAX;
  size_t sleeper_head_ = kNoSleeper;  // the sleepers' stack
  // A piece of a group (taken from the group, which its waiter may have
  // done already), a posted job, or a call help(state).
  struct Entry {
    std::shared_ptr<detail::GroupState> group;
    Job job;
    Helper help = nullptr;
    std::shared_ptr<void> state;
  };
  std::deque<Entry> queues_[3];
  // Foreground and normal entries queued, read by spinning workers without
  // the lock (changed under it).
  std::atomic<size_t> takeable_{0};
  size_t sleepers_ = 0;  // workers on the sleepers' stack
  bool low_running_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // started and joined under start_mu_
};

// True where started workers may be used in this process: false in a child
// made by fork() from the process that built them (their threads are not
// there, a lock one of them held stays held) until it starts a set of its own.
bool threads_usable();

// Processors available to this process: affinity mask or cgroup CPU quota, the smaller; 1 if unknown.
size_t available_parallelism();

// The process's shared workers, one per available processor, built on the
// first call, which also tries to start them (a failure leaves them idle
// and the helpers serial until start_shared_workers succeeds). Never
// destroyed.
Workers& shared_workers();

// Starts the shared workers (Workers::start with start_thread), in a forked child a set of its
// own in place of the copied one (left untouched); an open calls it first, so its failure is the open's.
Result<void> start_shared_workers();

namespace detail {

// The workers that may help the calling thread: its own set on a worker,
// else the shared set once started; nullptr where work runs serially.
Workers* helping_workers();

// The priority pieces handed out from this thread get.
Priority current_priority();

// Sets the calling thread's priority for its scope.
class PriorityScope {
 public:
  explicit PriorityScope(Priority p);
  ~PriorityScope();
  PriorityScope(const PriorityScope&) = delete;
  PriorityScope& operator=(const PriorityScope&) = delete;

 private:
  Priority saved_;
};

// Adds `job` to `group` and queues it on `workers`.
void spawn(Workers& workers, const std::shared_ptr<GroupState>& group, Job job);
// Runs the group's queued pieces on the caller until every piece ended;
// rethrows the first exception a piece threw.
void wait_helping(GroupState& group);
// Skips the pieces not yet taken and waits for the running ones; no rethrow.
void cancel_and_wait(GroupState& group) noexcept;
// As wait_helping, but what a piece threw is dropped: for destructors.
void wait_helping_quietly(GroupState& group) noexcept;
// Runs `job` on one of `workers` and waits (the caller runs none of it
// unless it cannot be queued); rethrows what it threw.
void run_on_worker(Workers& workers, Job job);

// body(first, last) over [begin, end) in pieces of `grain`, on the caller
// and the workers; rethrows the first exception a piece threw.
void run_loop(Workers& workers, size_t begin, size_t end, size_t grain,
              const std::function<void(size_t, size_t)>& body);

// Distinct for every PerThread made in the process.
uint64_t next_per_thread_serial();

}  // namespace detail

// fn(i) for every i in [begin, end); returns when all ran.
template <typename F>
void for_each_index(size_t begin, size_t end, F&& fn) {
  if (begin >= end) return;
  Workers* workers = detail::helping_workers();
  if (workers == nullptr || end - begin == 1) {
    for (size_t i = begin; i < end; ++i) fn(i);
    return;
  }
  // Pieces small enough that threads finishing early find more to take.
  const size_t grain = std::max<size_t>(1, (end - begin) / (8 * (workers->count() + 1)));
  detail::run_loop(*workers, begin, end, grain, [&fn](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) fn(i);
  });
}

// fn(first, last) over pieces of [begin, end) of at most `grain` indexes.
template <typename F>
void for_each_range(size_t begin, size_t end, size_t grain, F&& fn) {
  if (begin >= end) return;
  Workers* workers = detail::helping_workers();
  if (workers == nullptr) {
    fn(begin, end);
    return;
  }
  detail::run_loop(*workers, begin, end, grain == 0 ? 1 : grain,
                   [&fn](size_t first, size_t last) { fn(first, last); });
}

// A group of tasks that may run in parallel with the caller; where no
// workers help, run() runs the task at once. wait() must be called before
// the group is destroyed (a group left unwaited skips the tasks not yet
// taken and waits for the rest).
class TaskGroup {
 public:
  TaskGroup() : workers_(detail::helping_workers()) {
    if (workers_ != nullptr) state_ = std::make_shared<detail::GroupState>();
  }
  ~TaskGroup() {
    if (state_) detail::cancel_and_wait(*state_);
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  template <typename F>
  void run(F&& fn) {
    if (state_) {
      detail::spawn(*workers_, state_, Job(std::forward<F>(fn)));
    } else {
      fn();
    }
  }
  void wait() {
    if (state_) detail::wait_helping(*state_);
  }
  // As wait(), where nothing may be thrown (a destructor): what a piece
  // threw is dropped, the scope being left has its own answer.
  void wait_quietly() noexcept {
    if (state_) detail::wait_helping_quietly(*state_);
  }

 private:
  Workers* workers_;
  std::shared_ptr<detail::GroupState> state_;
};

// Runs every function, in parallel where workers help; returns when all ran.
// The last runs on the caller, which starts it at once: callers put the
// longest there.
template <typename... F>
void invoke(F&&... fns) {
  static_assert(sizeof...(F) > 0);
  TaskGroup group;
  auto all = std::forward_as_tuple(fns...);
  constexpr size_t kLast = sizeof...(F) - 1;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (group.run([&f = std::get<I>(all)] { f(); }), ...);
  }(std::make_index_sequence<kLast>{});
  std::get<kLast>(all)();
  group.wait();
}

namespace detail {

// The serial quicksort's cutoff, and the parallel one's: below it a range
// sorts on one thread.
inline constexpr ptrdiff_t kSerialSortLen = 2048;

template <typename It, typename Less>
void sort_in_parallel(It first, It last, Less& less, int depth_left) {
  // Past the depth a pathological input would reach, no more splitting.
  if (last - first <= kSerialSortLen || depth_left == 0) {
    std::sort(first, last, less);
    return;
  }
  // The median of the first, middle and last element goes first as pivot.
  It mid = first + (last - first) / 2;
  It back = last - 1;
  if (less(*mid, *first)) std::iter_swap(mid, first);
  if (less(*back, *mid)) {
    std::iter_swap(back, mid);
    if (less(*mid, *first)) std::iter_swap(mid, first);
  }
  std::iter_swap(first, mid);
  // [first + 1, below) < pivot, [below, above) equal to it, [above, last) greater.
  It below = std::partition(first + 1, last, [&](const auto& x) { return less(x, *first); });
  It above = std::partition(below, last, [&](const auto& x) { return !less(*first, x); });
  It lower_end = below - 1;
  std::iter_swap(first, lower_end);
  TaskGroup group;
  group.run([first, lower_end, &less, depth_left] { sort_in_parallel(first, lower_end, less, depth_left - 1); });
  sort_in_parallel(above, last, less, depth_left - 1);
  group.wait();
}

}  // namespace detail

template <typename It, typename Less>
void sort(It first, It last, Less less) {
  const ptrdiff_t n = last - first;
  if (n <= detail::kSerialSortLen || detail::helping_workers() == nullptr) {
    std::sort(first, last, less);
    return;
  }
  if (std::is_sorted(first, last, less)) return;
  int depth = 0;
  for (ptrdiff_t m = n; m > 1; m >>= 1) depth += 2;
  detail::sort_in_parallel(first, last, less, depth);
}

template <typename It>
void sort(It first, It last) {
  par::sort(first, last, std::less<>());
}

// Runs `fn` as foreground work: the pieces it hands out go before the
// background's (flushes, compactions), so that a free worker takes a
// write's pieces first and background pieces use the workers the
// foreground leaves idle.
template <typename F>
void foreground(F&& fn) {
  detail::PriorityScope scope(Priority::kForeground);
  fn();
}

// Queues `fn` as low-priority work without waiting for it: it gets a worker
// only while no other piece waits for one, and one such job runs at a time.
// `fn` keeps alive whatever it reads and reports nothing. Where no workers
// help (in a forked child) it returns false and `fn` is not run.
template <typename F>
bool post_low_priority(F&& fn) {
  Workers* workers = detail::helping_workers();
  if (workers == nullptr) return false;
  workers->post(Job(std::forward<F>(fn)), Priority::kLow);
  return true;
}

// Runs `fn` so that the calling thread, while it waits inside, takes no
// unrelated work. Every wait here already keeps to its own pieces; kept so
// that a caller that depends on it says so.
template <typename F>
void isolate(F&& fn) {
  fn();
}

// Runs `fn` as foreground work (as foreground) in which the calling thread,
// while it waits, takes no unrelated work (as isolate): for a parallel step
// of the commit coordinator, which holds locks that other foreground work
// may want.
template <typename F>
void foreground_isolated(F&& fn) {
  foreground([&] { isolate(fn); });
}

// Scratch state of each thread that works on a parallel loop; a single one
// where no workers help.
template <typename T>
class PerThread {
 public:
  PerThread() : parallel_(detail::helping_workers() != nullptr) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  T& local() {
    if (!parallel_) return single_;
    // The last PerThread of this type the thread used: loops ask once per
    // piece, mostly of the same one.
    struct Last {
      uint64_t serial = 0;
      T* state = nullptr;
    };
    static thread_local Last last;
    if (last.serial == serial_) return *last.state;
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard lock(mu_);
    T* found = nullptr;
    for (auto& [id, state] : each_) {
      if (id == self) found = state.get();
    }
    if (found == nullptr) {
      each_.emplace_back(self, std::make_unique<T>());
      found = each_.back().second.get();
    }
    last = Last{serial_, found};
    return *found;
  }
  // fn(state) for each thread's state, once the loop that used them ended.
  template <typename F>
  void each(F&& fn) {
    if (!parallel_) {
      fn(single_);
      return;
    }
    for (auto& entry : each_) fn(*entry.second);
  }

 private:
  const uint64_t serial_ = detail::next_per_thread_serial();
  const bool parallel_;
  // Guards each_ while a loop runs. Lock order: ARCHITECTURE.md (a leaf).
  std::mutex mu_;
  std::vector<std::pair<std::thread::id, std::unique_ptr<T>>> each_;
  T single_{};
};

}  // namespace par
}  // namespace velstrand
