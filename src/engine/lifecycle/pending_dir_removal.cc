#include "engine/lifecycle/pending_dir_removal.h"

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

}  // namespace velstrand
