// The runtime's background work: the flush worker with what its flushes
// reported, the compaction trigger with the running background compaction,
// the index build worker, and the directories of retired segments waiting
// for their removal. Each is changed by the coordinator (runtime mutex
// held), by open before the coordinator exists and by close after it
// stopped; the threads they hold report back through their own channels,
// never through these fields.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/lifecycle/pending_dir_removal.h"
#include "manifest/manifest_state.h"
#include "util/env.h"
#include "util/non_copyable.h"

namespace velstrand {

// Owned by the background flush, compaction and index build machinery.
struct BgFlushWorker;
struct BgCompactionHandle;
struct IndexBuildWorker;

// A latched failure of a background flush.
struct BgFlushFailure {
  std::string stage;
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  std::string message;
  bool reported = false;
  bool out_of_memory = false;  // reported as the OutOfMemory kind
};

// The flush worker (its two threads), the failure its flushes latched, and
// the results of flushes applied but not yet handed to a waiter.
class FlushWork : NonCopyable {
 public:
  // Null while no worker runs.
  BgFlushWorker* worker() const { return worker_.get(); }
  void start(std::shared_ptr<BgFlushWorker> worker) { worker_ = std::move(worker); }
  // Takes the worker out: none runs afterwards until the next start.
  std::shared_ptr<BgFlushWorker> take_worker() { return std::exchange(worker_, nullptr); }

  const std::optional<BgFlushFailure>& failure() const { return failure_; }
  // Latches `failure` unless one of an older WAL generation is latched.
  void latch_failure(BgFlushFailure failure) {
    if (!failure_ || failure_->wal_generation_id >= failure.wal_generation_id) failure_ = std::move(failure);
  }
  // For the test seam only: latches `failure` whatever is latched.
  void replace_failure(BgFlushFailure failure) { failure_ = std::move(failure); }
  // A flush of `epoch_id` was published: its failure, if latched, is over.
  void clear_failure_of(uint64_t epoch_id) {
    if (failure_ && failure_->epoch_id == epoch_id) failure_.reset();
  }
  // The latched failure, marked as reported; null when none is latched.
  const BgFlushFailure* report_failure() {
    if (!failure_) return nullptr;
    failure_->reported = true;
    return &*failure_;
  }

  void record_result(uint64_t epoch_id, SegmentInfo segment) {
    unrecorded_results_.emplace_back(epoch_id, std::move(segment));
  }
  // The recorded result of the flush of `epoch_id`, which leaves the list.
  std::optional<SegmentInfo> take_result(uint64_t epoch_id) {
    std::optional<SegmentInfo> out;
    std::erase_if(unrecorded_results_, [&](const auto& r) {
      if (r.first != epoch_id) return false;
      out = r.second;
      return true;
    });
    return out;
  }
  // Every recorded result, in the order recorded, for the queue's list.
  std::vector<std::pair<uint64_t, SegmentInfo>> take_results() {
    return std::exchange(unrecorded_results_, {});
  }

 private:
  std::shared_ptr<BgFlushWorker> worker_;
  // (epoch id, segment) of flushes applied since the coordinator last
  // handed them to their waiters.
  std::vector<std::pair<uint64_t, SegmentInfo>> unrecorded_results_;
  std::optional<BgFlushFailure> failure_;
};

// The automatic compaction's bookkeeping and the background compaction
// running or finished but not installed.
class CompactionWork : NonCopyable {
 public:
  uint64_t flushes_since_compaction() const { return flushes_since_compaction_; }
  // An applied flush counts towards the trigger, except during a
  // foreground compaction.
  void count_flush() {
    if (!manual_ && flushes_since_compaction_ < UINT32_MAX) ++flushes_since_compaction_;
  }
  void reset_flush_count() { flushes_since_compaction_ = 0; }
  // For the test seam only.
  void set_flushes_since_compaction(uint64_t flushes) { flushes_since_compaction_ = flushes; }

  // Null while none runs or waits for its installation.
  BgCompactionHandle* running() const { return running_.get(); }
  void start(std::shared_ptr<BgCompactionHandle> handle) { running_ = std::move(handle); }
  std::shared_ptr<BgCompactionHandle> take_running() { return std::exchange(running_, nullptr); }

  // While a foreground compaction runs no background one starts and applied
  // flushes are not counted; its end starts the count again.
  bool manual() const { return manual_; }
  void begin_manual() { manual_ = true; }
  void end_manual() {
    manual_ = false;
    flushes_since_compaction_ = 0;
  }

  // Wall-clock milliseconds at which the last compaction (foreground or
  // background) was installed since open; reported by stats.
  std::optional<int64_t> last_installed_ms() const { return last_installed_ms_; }
  void note_installed(int64_t ms) {
    last_installed_ms_ = ms;
    failed_ = false;
  }

  // A background compaction that failed (not one cancelled or overtaken)
  // is tried again on the flush count alone until one is installed: the
  // segments that made it due would start the same failing merge at every
  // flush.
  bool failed() const { return failed_; }
  void note_failed() { failed_ = true; }

  // Set once close has taken the runtime: no background compaction starts.
  bool closing() const { return closing_; }
  void begin_closing() { closing_ = true; }

 private:
  uint64_t flushes_since_compaction_ = 0;
  std::optional<int64_t> last_installed_ms_;
  std::shared_ptr<BgCompactionHandle> running_;
  bool manual_ = false;
  bool failed_ = false;
  bool closing_ = false;
};

// The index build worker, made on the first build request.
class IndexWork : NonCopyable {
 public:
  // Null while none was made or since it stopped.
  IndexBuildWorker* worker() const { return worker_.get(); }
  void start(std::shared_ptr<IndexBuildWorker> worker) { worker_ = std::move(worker); }
  // Drops the worker, which stops and joins its thread.
  void stop() { worker_.reset(); }

 private:
  std::shared_ptr<IndexBuildWorker> worker_;
};

// Directories (segments retired by compaction) to delete once a view
// without them is published and nothing holds their readers any more, and
// the thread that deletes them for the writes' publications, made on the
// first hand-over.
class PendingRemovals : NonCopyable {
 public:
  void add(PendingDirRemoval removal) { pending_.push_back(std::move(removal)); }
  // Hands what no reader holds to the removal thread (DirRemovalThread::
  // hand_over), made now when there is anything to hand.
  void hand_over(Env& env) {
    if (pending_.empty() && !thread_) return;
    if (!thread_) thread_ = std::make_unique<DirRemovalThread>(env);
    thread_->hand_over(pending_);
  }
  // Deletes here what no reader holds, once the thread has tried what it
  // was handed (finish_and_retry_dir_removals).
  void finish_here(Env& env) { finish_and_retry_dir_removals(env, thread_.get(), pending_); }

 private:
  std::vector<PendingDirRemoval> pending_;
  std::unique_ptr<DirRemovalThread> thread_;
};

}  // namespace velstrand
