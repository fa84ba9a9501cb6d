// Directories waiting for their last reader before they are deleted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/env.h"

namespace velstrand {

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

}  // namespace velstrand
