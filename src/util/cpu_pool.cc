// The shared CPU worker pool.
#include "util/cpu_pool.h"

#include "util/thread_storage.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <tbb/task_scheduler_observer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace velstrand {

namespace {

// Linux thread names hold 15 bytes plus the NUL; longer names are cut.
void set_current_thread_name(const std::string& name) {
  char buf[16];
  size_t n = std::min(name.size(), sizeof(buf) - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  pthread_setname_np(pthread_self(), buf);  // failure leaves the old name: harmless
}

// The pool whose arena the current thread works in as a worker, if any.
thread_local const CpuPool* tls_worker_of = nullptr;

// Holds its parties until `parties` have arrived or `patience` has passed.
class Gathering {
 public:
  explicit Gathering(size_t parties) : parties_(parties) {}
  void arrive_and_wait(std::chrono::milliseconds patience) {
    std::unique_lock lock(mu_);
    ++arrived_;
    if (arrived_ >= parties_) {
      all_.notify_all();
      return;
    }
    all_.wait_for(lock, patience, [this] { return arrived_ >= parties_ || released_; });
  }
  // Lets every party go whether all came or not.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    all_.notify_all();
  }
  void wait_all(std::chrono::milliseconds patience) {
    std::unique_lock lock(mu_);
    all_.wait_for(lock, patience, [this] { return arrived_ >= parties_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable all_;
  size_t parties_;
  size_t arrived_ = 0;
  bool released_ = false;
};

// Starts `n` threads with `start` and holds them all at once, then lets
// them end: whether this many threads can live side by side now.
Result<void> check_threads_start(size_t n, const ThreadStarter& start) {
  Gathering gathering(n + 1);
  std::vector<std::thread> threads;
  threads.reserve(n);
  std::optional<EngineError> failed;
  for (size_t i = 0; i < n && !failed; ++i) {
    try {
      threads.push_back(start([&gathering] { gathering.arrive_and_wait(std::chrono::seconds(10)); }));
    } catch (const std::system_error& e) {
      failed = EngineError::io_message(fmt::format("cannot start a CPU pool worker thread: {}", e.what()));
    }
  }
  gathering.release();
  for (std::thread& t : threads) t.join();
  if (failed) return Err(std::move(*failed));
  return {};
}

}  // namespace

// Names each worker when it enters the arena after the smallest number no
// other worker inside holds, so names stay 0 .. workers-1 whichever of the
// process-wide TBB threads does the work.
class CpuPool::Namer final : public tbb::task_scheduler_observer {
 public:
  Namer(tbb::task_arena& arena, const CpuPool* pool)
      : tbb::task_scheduler_observer(arena), pool_(pool) {
    observe(true);
  }
  ~Namer() override { observe(false); }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    tls_worker_of = pool_;
    size_t index;
    {
      std::lock_guard lock(mu_);
      index = 0;
      while (in_use_.contains(index)) ++index;
      in_use_.insert(index);
      held_[std::this_thread::get_id()] = index;
    }
    set_current_thread_name(fmt::format("velstrand-cpu-{}", index));
  }
  void on_scheduler_exit(bool is_worker) override {
    if (!is_worker) return;
    if (tls_worker_of == pool_) tls_worker_of = nullptr;
    std::lock_guard lock(mu_);
    auto it = held_.find(std::this_thread::get_id());
    if (it == held_.end()) return;
    in_use_.erase(it->second);
    held_.erase(it);
  }

 private:
  const CpuPool* pool_;
  // Guards in_use_ and held_. Lock order: ARCHITECTURE.md (the CPU pool).
  std::mutex mu_;
  std::set<size_t> in_use_;
  std::map<std::thread::id, size_t> held_;
};

bool CpuPool::on_own_worker() const { return tls_worker_of == this; }

CpuPool::CpuPool(size_t workers)
    // Building the pool starts TBB: this process becomes its owner.
    : workers_((static_cast<void>(par::tbb_usable()), workers == 0 ? 1 : workers)),
      // The workers plus one thread outside the arena (TBB counts the caller).
      parallelism_(tbb::global_control::max_allowed_parallelism, workers_ + 1),
      // No slot reserved for callers: every piece runs on a pool worker.
      arena_(static_cast<int>(workers_), 0) {
  arena_.initialize();
  namer_ = std::make_unique<Namer>(arena_, this);
}

CpuPool::~CpuPool() { namer_.reset(); }

Result<void> CpuPool::start_workers(const ThreadStarter& start) {
  if (owner_pid_ != current_process_id() || !par::tbb_usable()) return {};
  VS_TRY(check_threads_start(workers_, start));
  // Each piece holds its worker until all have come, so that every worker
  // thread is started now. A worker TBB gives elsewhere meanwhile only
  // shortens the wait: the threads exist either way.
  auto gathering = std::make_shared<Gathering>(workers_);
  for (size_t i = 0; i < workers_; ++i) {
    arena_.enqueue([gathering] {
      claim_thread_local_storage();
      gathering->arrive_and_wait(std::chrono::seconds(5));
    });
  }
  gathering->wait_all(std::chrono::seconds(5));
  return {};
}

size_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 1;
}

std::unique_ptr<CpuPool> build_shared_cpu_pool() {
  return std::make_unique<CpuPool>(available_parallelism());
}

namespace {
// Not a function-local static: its first use may come from an engine thread,
// and a fork in the middle of building it would leave the child waiting on
// the static's guard forever. A fork waits for a build under this mutex.
// Lock order: ARCHITECTURE.md (the CPU pool).
ForkSafeMutex g_pool_build_mu;
std::atomic<CpuPool*> g_pool{nullptr};
}  // namespace

CpuPool& shared_cpu_pool() {
  // Built once, on first use; deliberately never destroyed, so that no
  // static destructor races a background thread still using it at exit.
  if (CpuPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  std::lock_guard lock(g_pool_build_mu);
  CpuPool* pool = g_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    pool = build_shared_cpu_pool().release();
    g_pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

Result<void> start_shared_cpu_pool() {
  static std::atomic<bool> started{false};
  if (started.load(std::memory_order_acquire)) return {};
  // Opens that race here each check; the threads they start end at once.
  VS_TRY(shared_cpu_pool().start_workers([](std::function<void()> fn) { return std::thread(std::move(fn)); }));
  started.store(true, std::memory_order_release);
  return {};
}

}  // namespace velstrand
