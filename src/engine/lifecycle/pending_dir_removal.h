// Directories waiting for their last reader before they are deleted.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/env.h"

namespace velstrand {

// Where the directories no reader holds any more are deleted: in the
// calling thread before it goes on, or on a DirRemovalThread.
enum class DirRemovals { Here, InBackground };

// A directory to delete once nothing can read it any more: a segment
// retired by compaction.
struct PendingDirRemoval {
  std::string path;
  // The retired segment's reader. A view published before the retirement,
  // or an open transaction's snapshot, may still hold it and read its files
  // (some are opened lazily); the directory stays until the last holder is
  // gone. Empty: nothing holds it.
  std::weak_ptr<const void> holder;
};

// Deletes each listed directory with everything under it once its holder is
// gone. A path that no longer exists leaves the list; one still held, or
// whose removal fails, stays listed, in its previous order, for the next
// try. Never reports a failure.
void retry_pending_dir_removals(Env& env, std::vector<PendingDirRemoval>& pending);

// Deletes the directories of retired segments on a thread of its own, so
// that a write does not wait for a large segment's files to be unlinked (a
// merged-away segment of a bulk load costs over 100 ms). Started on the
// first hand-over. Not thread-safe: its owner (the runtime, under the
// runtime mutex) calls it. The thread never pauses or retries while it
// holds mu_: a batch it has no memory to keep is left to the next open.
class DirRemovalThread {
 public:
  explicit DirRemovalThread(Env& env) : env_(env) {}
  DirRemovalThread(const DirRemovalThread&) = delete;
  DirRemovalThread& operator=(const DirRemovalThread&) = delete;
  ~DirRemovalThread();

  // Moves the entries of `pending` whose holder is gone to the thread; the
  // others stay, in their order, and so do the ones the thread failed to
  // delete since the last call, which come back to the list's end for the
  // next try. Without a thread (it could not be started) the removals run
  // here, as retry_pending_dir_removals does.
  void hand_over(std::vector<PendingDirRemoval>& pending);

  // Waits until the thread has tried everything handed over and puts back
  // into `pending` the ones it could not delete, so that a caller that
  // retries `pending` itself afterwards finds the directories as a removal
  // in its own thread would have left them.
  void finish(std::vector<PendingDirRemoval>& pending);

 private:
  void run();
  void take_failed(std::vector<PendingDirRemoval>& pending);

  Env& env_;
  std::thread thread_;
  bool started_ = false;
  // Guards the fields below; a leaf lock.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PendingDirRemoval> queued_;
  std::vector<PendingDirRemoval> failed_;
  bool busy_ = false;
  bool stopping_ = false;
};

// retry_pending_dir_removals once `thread` (when there is one) has tried
// everything handed to it and given back what it could not delete.
void finish_and_retry_dir_removals(Env& env, DirRemovalThread* thread,
                                   std::vector<PendingDirRemoval>& pending);

}  // namespace velstrand
