// Directories waiting for their last reader before they are deleted.
#include "engine/lifecycle/pending_dir_removal.h"
#include "util/thread_storage.h"

#include <iterator>
#include <new>
#include <system_error>

#include <pthread.h>

namespace velstrand {

void retry_pending_dir_removals(Env& env, std::vector<PendingDirRemoval>& pending) {
  std::vector<PendingDirRemoval> kept;
  for (PendingDirRemoval& removal : pending) {
    if (!env.stat(removal.path)) continue;  // already gone (or unreadable): drop it
    if (!removal.holder.expired() || !env.remove_dir_all(removal.path)) {
      kept.push_back(std::move(removal));
    }
  }
  pending = std::move(kept);
}

DirRemovalThread::~DirRemovalThread() {
  if (!started_) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void DirRemovalThread::take_failed(std::vector<PendingDirRemoval>& pending) {
  std::lock_guard lock(mu_);
  for (PendingDirRemoval& f : failed_) pending.push_back(std::move(f));
  failed_.clear();
}

void DirRemovalThread::hand_over(std::vector<PendingDirRemoval>& pending) {
  std::vector<PendingDirRemoval> ripe;
  std::vector<PendingDirRemoval> kept;
  for (PendingDirRemoval& removal : pending) {
    (removal.holder.expired() ? ripe : kept).push_back(std::move(removal));
  }
  pending = std::move(kept);
  take_failed(pending);
  if (ripe.empty()) return;
  if (!started_) {
    // A thread that cannot be started leaves the removals to this one.
    try {
      thread_ = start_thread([this] { run(); });
      started_ = true;
    } catch (const std::system_error&) {
      retry_pending_dir_removals(env_, ripe);
      for (PendingDirRemoval& r : ripe) pending.push_back(std::move(r));
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    for (PendingDirRemoval& r : ripe) queued_.push_back(std::move(r));
  }
  cv_.notify_all();
}

void DirRemovalThread::finish(std::vector<PendingDirRemoval>& pending) {
  if (started_) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queued_.empty() && !busy_; });
  }
  take_failed(pending);
}

void DirRemovalThread::run() {
  pthread_setname_np(pthread_self(), "vs-dir-removal");
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) return;
    std::vector<PendingDirRemoval> batch = std::move(queued_);
    queued_.clear();
    busy_ = true;
    lock.unlock();
    // Every holder was gone at the hand-over: only a failed removal stays
    // (memory that runs out leaves the batch for the close to retry).
    try {
      retry_pending_dir_removals(env_, batch);
    } catch (const std::bad_alloc&) {
    }
    // What failed joins the earlier failures outside the lock, which
    // hand_over and finish take: only this thread adds to failed_, so it is
    // still empty when the joined list goes back. Without the memory to
    // join them, this batch's directories are left to the next open.
    lock.lock();
    std::vector<PendingDirRemoval> earlier = std::move(failed_);
    failed_.clear();
    lock.unlock();
    if (earlier.empty()) {
      earlier = std::move(batch);
    } else {
      try {
        earlier.insert(earlier.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      } catch (const std::bad_alloc&) {
      }
    }
    batch.clear();
    lock.lock();
    failed_ = std::move(earlier);
    busy_ = false;
    cv_.notify_all();
  }
}

void finish_and_retry_dir_removals(Env& env, DirRemovalThread* thread,
                                   std::vector<PendingDirRemoval>& pending) {
  if (thread != nullptr) thread->finish(pending);
  retry_pending_dir_removals(env, pending);
}

}  // namespace velstrand
