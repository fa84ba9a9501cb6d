// ManifestRuntime: the manifest as the runtime last loaded or wrote it, and
// the mutex that serialises every read-modify-write of the manifest file.
// The copy is coordinator only (runtime mutex held, or open and close with
// no coordinator). The mutex is shared with the background flush publisher,
// which writes the manifest on its own thread without the runtime mutex
// (hence a shared pointer, which outlives the runtime while that thread
// holds it). A read-modify-write reaches both through a RuntimeManifest
// (lifecycle/manifest_update.h).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "manifest/manifest_state.h"
#include "util/non_copyable.h"

namespace velstrand {

class ManifestRuntime : NonCopyable {
 public:
  const ManifestState& current() const { return current_; }
  // The copy itself, for what changes it other than a whole write: the
  // corrections open makes before it writes them, a manifest written with
  // its own failure handling, the label tokens registered after a write,
  // the declaration states the index runtime took over.
  ManifestState& current_mut() { return current_; }
  // Open (the manifest it selected or a fresh one), and a successful write.
  void install(ManifestState manifest) { current_ = std::move(manifest); }

  // Lock order: ARCHITECTURE.md, 3 (manifest mutex).
  std::mutex& mutex() const { return *mutex_; }
  // The same mutex, for the flush publisher's thread.
  const std::shared_ptr<std::mutex>& shared_mutex() const { return mutex_; }

 private:
  ManifestState current_;
  // Lock order: ARCHITECTURE.md, 3 (manifest mutex).
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

}  // namespace velstrand
