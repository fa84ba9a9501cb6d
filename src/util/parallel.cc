// Data-parallel building blocks run on worker threads the engine started:
// the workers' queue and loop, task groups, parallel loops, and the
// process's shared set of workers.
#include "util/parallel.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include "util/cpu_quota.h"
#include "util/fork_safety.h"
#include "util/thread_storage.h"

namespace velstrand::par {

namespace {

// The workers the current thread is one of, if any.
thread_local Workers* tls_own_workers = nullptr;
thread_local Priority tls_priority = Priority::kNormal;
// The group whose piece the current thread runs, if any.
thread_local detail::GroupState* tls_group = nullptr;

// Names the calling worker "velstrand-cpu-<index>", cut to the 15 bytes a
// Linux thread name holds; formatted in place, as nothing may throw here.
void set_worker_thread_name(size_t index) {
  char buf[16];
  const auto end = fmt::format_to_n(buf, sizeof(buf) - 1, "velstrand-cpu-{}", index);
  *std::min(end.out, buf + sizeof(buf) - 1) = '\0';
  pthread_setname_np(pthread_self(), buf);  // failure leaves the old name: harmless
}

// Runs one piece of `group` that the caller took, records what it threw,
// and counts it finished. Never throws: a worker has nowhere to throw to.
void run_piece(detail::GroupState& group, Job job, Priority priority) noexcept {
  bool skip;
  {
    std::lock_guard lock(group.mu);
    skip = group.failure != nullptr;
  }
  const Priority saved = tls_priority;
  detail::GroupState* const saved_group = tls_group;
  tls_priority = priority;
  tls_group = &group;
  if (!skip) {
    try {
      job();
    } catch (...) {
      std::lock_guard lock(group.mu);
      if (!group.failure) group.failure = std::current_exception();
    }
  }
  tls_priority = saved;
  tls_group = saved_group;
  // What the piece holds goes before its waiter can return.
  job = nullptr;
  std::lock_guard lock(group.mu);
  if (--group.unfinished == 0 || group.failure) group.changed.notify_all();
}

// Runs a posted job, which nobody waits for: what it throws goes nowhere.
void run_posted(Job job, Priority priority) noexcept {
  const Priority saved = tls_priority;
  tls_priority = priority;
  try {
    job();
  } catch (...) {
  }
  tls_priority = saved;
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// What a waiter spins for before it sleeps, some tens of microseconds: the
// last pieces of a write's loops end within that, and a waiter put to sleep
// pays a wake-up (a futex call and a reschedule) on its own path each time.
// It never yields: a yield on a busy machine hands its processor away.
constexpr int kWaiterSpins = 2000;

// True once done() holds, checked through a short spin; false if it still
// does not hold after it (the caller then sleeps).
template <typename Done>
bool spin_until(Done&& done) {
  for (int i = 0; i < kWaiterSpins; ++i) {
    if (done()) return true;
    spin_pause();
  }
  return done();
}

// How long an idle worker spins before it sleeps. Spinning pays while work
// keeps arriving (the loops of one write or flush come microseconds apart,
// and a worker that must be woken joins one late), and only then: between
// the batches of a caller or on an idle database every spell is a slice of
// a processor wasted, by every worker after every wake-up. So the spell is
// the longest while spinning finds work, halves each time it finds none,
// down to none at all (sleep at once), and grows again when a sleep ends
// in work sooner than the longest spell would have lasted.
class IdleSpin {
 public:
  using Clock = std::chrono::steady_clock;

  // Spins until found() holds or the spell ends; false if it never held.
  template <typename Found>
  bool spin(Found&& found) {
    came_ = Came::kSpin;
    if (spell_.count() == 0) return found();
    const Clock::time_point until = Clock::now() + spell_;
    do {
      for (int i = 0; i < kPausesPerClockRead; ++i) {
        if (found()) return true;
        spin_pause();
      }
    } while (Clock::now() < until);
    shorten();
    return found();
  }
  // The worker slept from `since` until it was woken.
  void woke(Clock::time_point since) { came_ = Clock::now() - since < kLongest ? Came::kSoon : Came::kLate; }
  // The entry the worker took after spinning or sleeping gave it work or
  // (an entry whose pieces others took) none.
  void took(bool work) {
    if (came_ == Came::kSpin) {
      work ? static_cast<void>(spell_ = kLongest) : shorten();
    } else if (came_ == Came::kSoon && work) {
      spell_ = std::min(kLongest, std::max(kShortest, 2 * spell_));
    }
    came_ = Came::kQueued;
  }

 private:
  static constexpr std::chrono::nanoseconds kLongest{100'000};
  static constexpr std::chrono::nanoseconds kShortest{5'000};
  static constexpr int kPausesPerClockRead = 16;
  void shorten() { spell_ = spell_ / 2 < kShortest ? std::chrono::nanoseconds(0) : spell_ / 2; }
  // How the worker came to its entry: found it queued, by spinning, or
  // woken after a sleep shorter or longer than the longest spell.
  enum class Came : uint8_t { kQueued, kSpin, kSoon, kLate };
  Came came_ = Came::kQueued;
  std::chrono::nanoseconds spell_ = kLongest;
};

// Helpers a loop's caller queues (and wakes sleepers for) itself; each
// helper that finds pieces left for one more queues the next (help_loop).
constexpr size_t kHelpersWokenByCaller = 2;

// Takes the group's next queued piece, if any.
std::optional<Job> take_piece(detail::GroupState& group) {
  std::lock_guard lock(group.mu);
  if (group.queued.empty()) return std::nullopt;
  Job job = std::move(group.queued.front());
  group.queued.pop_front();
  return job;
}

// The process that built the shared workers; 0 while none has.
std::atomic<pid_t> g_owner{0};

}  // namespace

bool threads_usable() {
  const pid_t self = current_process_id();
  pid_t owner = g_owner.load(std::memory_order_acquire);
  if (owner == 0 && g_owner.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) {
    return true;
  }
  return owner == self;
}

Workers::Workers(size_t count)
    : count_(count == 0 ? 1 : count), sleep_(std::make_unique<Sleep[]>(count_)) {}

Workers::~Workers() {
  std::lock_guard start_lock(start_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_all_locked();
  }
  for (std::thread& t : threads_) t.join();
}

Workers::Woken Workers::take_sleepers(size_t n) {
  Woken woken;
  while (woken.count < std::min(n, kMaxWoken) && sleeper_head_ != kNoSleeper) {
    const size_t i = sleeper_head_;
    sleeper_head_ = sleep_[i].next;
    --sleepers_;
    sleep_[i].awake.store(1, std::memory_order_release);
    woken.index[woken.count++] = i;
  }
  return woken;
}

void Workers::wake(const Woken& woken) {
  for (size_t k = 0; k < woken.count; ++k) sleep_[woken.index[k]].awake.notify_one();
}

void Workers::wake_all_locked() {
  while (sleeper_head_ != kNoSleeper) {
    const size_t i = sleeper_head_;
    sleeper_head_ = sleep_[i].next;
    --sleepers_;
    sleep_[i].awake.store(1, std::memory_order_release);
    sleep_[i].awake.notify_one();
  }
}

Result<void> Workers::start(const ThreadStarter& start) {
  if (started()) return {};
  std::lock_guard start_lock(start_mu_);
  if (started()) return {};
  std::vector<std::thread> threads;
  try {
    threads.reserve(count_);
  } catch (const std::bad_alloc&) {
    return Err(EngineError::out_of_memory());
  }
  // The cause is copied into place: until the threads that did start are
  // joined, nothing may allocate (a throw would destroy them joinable).
  bool failed = false;
  bool no_memory = false;
  char cause[128] = "unknown error";
  for (size_t i = 0; i < count_ && !failed; ++i) {
    try {
      threads.push_back(start([this, i] { run(i); }));
    } catch (const std::system_error& e) {
      failed = true;
      no_memory = e.code() == std::errc::not_enough_memory;
      std::strncpy(cause, e.what(), sizeof(cause) - 1);
    } catch (const std::bad_alloc& e) {
      failed = true;
      no_memory = true;
      std::strncpy(cause, e.what(), sizeof(cause) - 1);
    } catch (const std::exception& e) {
      failed = true;
      std::strncpy(cause, e.what(), sizeof(cause) - 1);
    } catch (...) {
      failed = true;
    }
  }
  if (failed) {
    // The threads that did start wait for started_ or stopping_; they end.
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      wake_all_locked();
    }
    for (std::thread& t : threads) t.join();
    {
      std::lock_guard lock(mu_);
      stopping_ = false;
    }
    return Err(thread_start_error("a CPU pool worker thread", cause, no_memory));
  }
  threads_ = std::move(threads);
  {
    std::lock_guard lock(mu_);
    started_.store(true, std::memory_order_release);
    wake_all_locked();
  }
  return {};
}

bool Workers::on_own_worker() const { return tls_own_workers == this; }

void Workers::submit(const std::shared_ptr<detail::GroupState>& group, Priority priority) {
  Woken woken;
  {
    std::lock_guard lock(mu_);
    queues_[static_cast<size_t>(priority)].push_back(Entry{group, nullptr, nullptr, nullptr});
    if (priority != Priority::kLow) takeable_.fetch_add(1, std::memory_order_relaxed);
    woken = take_sleepers(1);
  }
  wake(woken);
}

void Workers::post(Job job, Priority priority) {
  Woken woken;
  {
    std::lock_guard lock(mu_);
    queues_[static_cast<size_t>(priority)].push_back(Entry{nullptr, std::move(job), nullptr, nullptr});
    if (priority != Priority::kLow) takeable_.fetch_add(1, std::memory_order_relaxed);
    woken = take_sleepers(1);
  }
  wake(woken);
}

size_t Workers::post_helpers(size_t count, Helper help, const std::shared_ptr<void>& state, Priority priority) {
  Woken woken;
  size_t queued = 0;
  {
    std::lock_guard lock(mu_);
    auto& queue = queues_[static_cast<size_t>(priority)];
    try {
      for (; queued < count; ++queued) queue.push_back(Entry{nullptr, nullptr, help, state});
    } catch (const std::bad_alloc&) {
      // The ones queued help; the caller does the rest.
    }
    if (priority != Priority::kLow) takeable_.fetch_add(queued, std::memory_order_relaxed);
    woken = take_sleepers(queued);
  }
  wake(woken);
  return queued;
}

void Workers::run(size_t index) {
  // Claimed by start_thread already, as a starter's threads must be.
  static_cast<void>(claim_thread_local_storage());
  set_worker_thread_name(index);
  tls_own_workers = this;
  auto& foreground = queues_[static_cast<size_t>(Priority::kForeground)];
  auto& normal = queues_[static_cast<size_t>(Priority::kNormal)];
  auto& low = queues_[static_cast<size_t>(Priority::kLow)];
  const auto has_work = [&] {
    return started_.load(std::memory_order_relaxed) &&
           (!foreground.empty() || !normal.empty() || (!low.empty() && !low_running_));
  };
  IdleSpin idle;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!stopping_ && !has_work()) {
      lock.unlock();
      const bool seen = idle.spin([&] { return takeable_.load(std::memory_order_relaxed) > 0; });
      lock.lock();
      if (!seen && !stopping_ && !has_work()) {
        // Whoever queues work next takes this worker off the stack.
        Sleep& me = sleep_[index];
        me.awake.store(0, std::memory_order_relaxed);
        me.next = sleeper_head_;
        sleeper_head_ = index;
        ++sleepers_;
        lock.unlock();
        const IdleSpin::Clock::time_point since = IdleSpin::Clock::now();
        me.awake.wait(0, std::memory_order_acquire);
        idle.woke(since);
        lock.lock();
      }
      continue;
    }
    if (stopping_) return;
    Priority priority = Priority::kLow;
    if (!foreground.empty()) {
      priority = Priority::kForeground;
    } else if (!normal.empty()) {
      priority = Priority::kNormal;
    } else {
      low_running_ = true;
    }
    auto& queue = queues_[static_cast<size_t>(priority)];
    Entry entry = std::move(queue.front());
    queue.pop_front();
    Woken next;
    // A loop's helper wakes the next itself, only while its loop has
    // pieces left for it (help_loop).
    if (priority != Priority::kLow && takeable_.fetch_sub(1, std::memory_order_relaxed) > 1 &&
        entry.help == nullptr) {
      next = take_sleepers(1);
    }
    lock.unlock();
    wake(next);
    bool work = true;
    if (entry.group) {
      // The entry may be stale: its waiter took the piece itself.
      std::optional<Job> job = take_piece(*entry.group);
      work = job.has_value();
      if (work) run_piece(*entry.group, std::move(*job), priority);
    } else if (entry.help != nullptr) {
      work = entry.help(entry.state);
    } else {
      run_posted(std::move(entry.job), priority);
    }
    idle.took(work);
    entry = Entry{};
    lock.lock();
    if (priority == Priority::kLow) {
      low_running_ = false;
      if (!low.empty()) {
        const Woken woken = take_sleepers(1);
        lock.unlock();
        wake(woken);
        lock.lock();
      }
    }
  }
}

size_t available_parallelism() {
  size_t n = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) n = static_cast<size_t>(CPU_COUNT(&set));
  // A CPU quota below the processors the process may run on: more workers
  // than it allows only take turns at its time.
  if (const std::optional<size_t> quota = cgroup_cpu_limit("")) n = std::min(n, std::max<size_t>(*quota, 1));
  return n;
}

namespace {
// Not a function-local static: its first use may come from an engine thread,
// and a fork in the middle of building it would leave the child waiting on
// the static's guard forever. A fork waits for a build under this mutex.
// Lock order: ARCHITECTURE.md (the CPU pool).
ForkSafeMutex g_shared_build_mu;
std::atomic<Workers*> g_shared{nullptr};

Result<void> start_with_start_thread(Workers& workers) {
  return workers.start([](std::function<void()> fn) { return start_thread(std::move(fn)); });
}
}  // namespace

Workers& shared_workers() {
  // Built once, on first use; deliberately never destroyed, so that no
  // static destructor joins threads still at work at exit.
  if (Workers* workers = g_shared.load(std::memory_order_acquire)) return *workers;
  std::lock_guard lock(g_shared_build_mu);
  Workers* workers = g_shared.load(std::memory_order_relaxed);
  if (workers == nullptr) {
    static_cast<void>(threads_usable());  // this process becomes the workers' owner
    workers = new Workers(available_parallelism());
    // A first use outside an open: work runs serially if they cannot start.
    if (threads_usable()) static_cast<void>(start_with_start_thread(*workers));
    g_shared.store(workers, std::memory_order_release);
  }
  return *workers;
}

Result<void> start_shared_workers() {
  try {
    if (threads_usable()) return start_with_start_thread(shared_workers());
    // A child made by fork(): its copied set is left as it is (a lock one
    // of its threads held stays held) and a set of its own takes the slot,
    // the child its owner once that set runs.
    std::lock_guard lock(g_shared_build_mu);
    if (threads_usable()) return {};
    auto workers = std::make_unique<Workers>(available_parallelism());
    VS_TRY(start_with_start_thread(*workers));
    // The slot first: whoever sees this process the owner sees its set.
    g_shared.store(workers.release(), std::memory_order_release);
    g_owner.store(current_process_id(), std::memory_order_release);
    return {};
  } catch (const std::bad_alloc&) {
    return Err(EngineError::out_of_memory());
  }
}

namespace detail {

Workers* helping_workers() {
  if (tls_own_workers != nullptr) return tls_own_workers;
  if (!threads_usable()) return nullptr;
  Workers& shared = shared_workers();
  return shared.started() ? &shared : nullptr;
}

Priority current_priority() { return tls_priority; }

PriorityScope::PriorityScope(Priority p) : saved_(tls_priority) { tls_priority = p; }
PriorityScope::~PriorityScope() { tls_priority = saved_; }

void spawn(Workers& workers, const std::shared_ptr<GroupState>& group, Job job) {
  {
    std::lock_guard lock(group->mu);
    group->queued.push_back(std::move(job));
    ++group->unfinished;
  }
  group->changed.notify_all();
  try {
    workers.submit(group, tls_priority);
  } catch (const std::bad_alloc&) {
    // Unqueued, the piece is left to its waiter.
  }
}

// Runs pieces of a loop that a piece of `group` runs now, if one has any
// left; false if none has.
bool help_group_loops(GroupState& group);
// True if a loop a piece of `group` runs has pieces this thread may take
// (group.mu held).
bool group_loop_takeable(const GroupState& group);

void wait_helping(GroupState& group) {
  for (;;) {
    const size_t looping = group.looping.load(std::memory_order_relaxed);
    if (std::optional<Job> job = take_piece(group)) {
      run_piece(group, std::move(*job), tls_priority);
      continue;
    }
    if (help_group_loops(group)) continue;
    // The pieces left run on workers: most end at once, or start a loop
    // this thread can help with. A loop whose pieces are all taken gives
    // nothing to do until it ends, however long its slowest piece runs:
    // that is a sleep, woken when a piece ends or shows a new loop.
    const auto ended_or_new_loop = [&] {
      return group.unfinished.load(std::memory_order_acquire) == 0 ||
             group.looping.load(std::memory_order_relaxed) != looping;
    };
    if (spin_until(ended_or_new_loop)) {
      if (group.unfinished.load(std::memory_order_acquire) == 0) break;
      continue;
    }
    std::unique_lock lock(group.mu);
    group.changed.wait(lock, [&] {
      return group.unfinished == 0 || !group.queued.empty() || group_loop_takeable(group);
    });
    if (group.unfinished == 0) break;
  }
  std::exception_ptr failure;
  {
    std::lock_guard lock(group.mu);
    failure = std::exchange(group.failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void cancel_and_wait(GroupState& group) noexcept {
  std::unique_lock lock(group.mu);
  group.unfinished -= group.queued.size();
  // One by one: a deque moved or made anew allocates, and this runs while
  // an exception unwinds.
  while (!group.queued.empty()) group.queued.pop_front();
  group.changed.wait(lock, [&] { return group.unfinished == 0; });
  lock.unlock();
}

void wait_helping_quietly(GroupState& group) noexcept {
  try {
    wait_helping(group);
  } catch (...) {
    // Thrown before every piece ended (a piece's own failure comes after),
    // the rest are skipped or waited for.
    cancel_and_wait(group);
  }
}

void run_on_worker(Workers& workers, Job job) {
  auto group = std::make_shared<GroupState>();
  group->queued.push_back(std::move(job));
  group->unfinished = 1;
  bool queued = true;
  try {
    workers.submit(group, tls_priority);
  } catch (const std::bad_alloc&) {
    queued = false;
  }
  if (!queued) {
    wait_helping(*group);
    return;
  }
  std::exception_ptr failure;
  {
    std::unique_lock lock(group->mu);
    group->changed.wait(lock, [&] { return group->unfinished == 0; });
    failure = std::exchange(group->failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

// One parallel loop: the next index to take, how many are done, and the
// body. Shared with the helpers queued for it, which may start after the
// loop ended: they then take nothing and never touch the body.
struct LoopState {
  LoopState(Workers& workers, size_t begin, size_t end, size_t grain,
            const std::function<void(size_t, size_t)>& body)
      : workers(&workers), next(begin), end(end), grain(grain), total(end - begin), body(&body) {}
  Workers* const workers;
  std::atomic<size_t> next;
  const size_t end;
  const size_t grain;
  const size_t total;
  const std::function<void(size_t, size_t)>* body;
  std::atomic<bool> failed{false};
  Priority priority = tls_priority;
  // Helpers still to be queued, one by each helper that finds pieces left
  // for one more thread than itself.
  std::atomic<size_t> unqueued_helpers{0};
  // Indexes whose pieces ended; apart from what the takers write to.
  alignas(64) std::atomic<size_t> done{0};
  // Guards failure, and the wake-up of a caller waiting for done (the
  // piece that completes the loop notifies under it). Lock order:
  // ARCHITECTURE.md (a leaf).
  std::mutex mu;
  std::condition_variable finished;
  std::exception_ptr failure;
};

namespace {

// Takes and runs pieces until none is left; false if it took none. Never
// throws.
bool work_on_loop(LoopState& loop) noexcept {
  for (bool took = false;; took = true) {
    const size_t first = loop.next.fetch_add(loop.grain, std::memory_order_relaxed);
    if (first >= loop.end) return took;
    const size_t last = std::min(loop.end, first + loop.grain);
    if (!loop.failed.load(std::memory_order_relaxed)) {
      try {
        (*loop.body)(first, last);
      } catch (...) {
        std::lock_guard lock(loop.mu);
        if (!loop.failure) loop.failure = std::current_exception();
        loop.failed.store(true, std::memory_order_relaxed);
      }
    }
    // The failure was recorded under the lock before: a caller that sees
    // the loop done sees it.
    const size_t count = last - first;
    if (loop.done.fetch_add(count, std::memory_order_acq_rel) + count == loop.total) {
      std::lock_guard lock(loop.mu);
      loop.finished.notify_all();
    }
  }
}

// Pieces of `loop` on the calling thread, at the loop's priority; false if
// it found none left.
bool take_loop_pieces(LoopState& loop) {
  const Priority saved = tls_priority;
  tls_priority = loop.priority;
  const bool took = work_on_loop(loop);
  tls_priority = saved;
  return took;
}

// A queued helper of a loop. Another worker is called only while the loop
// has pieces left for it as well as for this one: a loop of pieces done
// before a woken worker gets going wakes no more of them.
bool help_loop(const std::shared_ptr<void>& state) {
  auto& loop = *static_cast<LoopState*>(state.get());
  if (loop.next.load(std::memory_order_relaxed) + loop.grain < loop.end) {
    size_t left = loop.unqueued_helpers.load(std::memory_order_relaxed);
    while (left > 0 && !loop.unqueued_helpers.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    // One that cannot be queued leaves its share to the threads at work.
    if (left > 0) static_cast<void>(loop.workers->post_helpers(1, &help_loop, state, loop.priority));
  }
  return take_loop_pieces(loop);
}

}  // namespace

namespace {

// Shows `loop` to the waiter of the group whose piece runs it, for as long
// as the loop runs.
class LoopShown {
 public:
  LoopShown(GroupState* group, const std::shared_ptr<LoopState>& loop) : group_(group), loop_(loop.get()) {
    if (group_ == nullptr) return;
    {
      std::lock_guard lock(group_->mu);
      try {
        group_->loops.push_back(loop);
      } catch (const std::bad_alloc&) {
        group_ = nullptr;  // unshown, the loop is left to its own takers
        return;
      }
      group_->looping.fetch_add(1, std::memory_order_relaxed);
    }
    group_->changed.notify_all();
  }
  ~LoopShown() {
    if (group_ == nullptr) return;
    std::lock_guard lock(group_->mu);
    auto& loops = group_->loops;
    for (size_t i = 0; i < loops.size(); ++i) {
      if (loops[i].get() == loop_) {
        loops[i] = std::move(loops.back());
        loops.pop_back();
        group_->looping.fetch_sub(1, std::memory_order_relaxed);
        break;
      }
    }
  }
  LoopShown(const LoopShown&) = delete;
  LoopShown& operator=(const LoopShown&) = delete;

 private:
  GroupState* group_;
  const LoopState* loop_;
};

}  // namespace

namespace {
// The first loop a piece of `group` runs on the workers this thread would
// use whose pieces are not all taken yet (group.mu held).
const std::shared_ptr<LoopState>* takeable_loop(const GroupState& group) {
  Workers* const mine = helping_workers();
  for (const auto& shown : group.loops) {
    if (shown->workers == mine && shown->next.load(std::memory_order_relaxed) < shown->end) return &shown;
  }
  return nullptr;
}
}  // namespace

bool help_group_loops(GroupState& group) {
  if (group.looping.load(std::memory_order_relaxed) == 0) return false;
  std::shared_ptr<LoopState> loop;
  {
    std::lock_guard lock(group.mu);
    if (const auto* shown = takeable_loop(group)) loop = *shown;
  }
  if (!loop) return false;
  take_loop_pieces(*loop);
  return true;
}

bool group_loop_takeable(const GroupState& group) { return takeable_loop(group) != nullptr; }

void run_loop(Workers& workers, size_t begin, size_t end, size_t grain,
              const std::function<void(size_t, size_t)>& body) {
  auto loop = std::make_shared<LoopState>(workers, begin, end, grain, body);
  const LoopShown shown(tls_group, loop);
  const size_t pieces = (end - begin + grain - 1) / grain;
  const size_t others = workers.count() - (workers.on_own_worker() ? 1 : 0);
  const size_t helpers = std::min(others, pieces - 1);
  if (helpers > 0) {
    // A helper that cannot be queued leaves its share to the caller.
    const size_t first = std::min(helpers, kHelpersWokenByCaller);
    loop->unqueued_helpers.store(helpers - first, std::memory_order_relaxed);
    static_cast<void>(workers.post_helpers(first, &help_loop, loop, tls_priority));
  }
  work_on_loop(*loop);
  // Nothing is left to take: the pieces still running end within moments.
  const auto all_done = [&] { return loop->done.load(std::memory_order_acquire) == loop->total; };
  std::exception_ptr failure;
  const bool ended = spin_until(all_done);
  {
    std::unique_lock lock(loop->mu);
    if (!ended) loop->finished.wait(lock, all_done);
    failure = std::exchange(loop->failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

uint64_t next_per_thread_serial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace velstrand::par
