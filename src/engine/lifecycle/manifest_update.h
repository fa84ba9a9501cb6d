// The engine side of every manifest read-modify-write: loading the manifest
// on disk merged with what the runtime knows, and publishing it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/runtime/id_counters.h"
#include "engine/runtime/manifest_runtime.h"
#include "engine/runtime/wal_runtime.h"
#include "manifest/manifest_state.h"
#include "util/env.h"
#include "util/result.h"

namespace velstrand {

struct EngineRuntime;
class LabelTokenRegistry;

// A manifest read-modify-write as it reaches the runtime: the manifest
// owner (its copy and mutex, runtime/manifest_runtime.h), the database
// directory with its Env, and what a written manifest records of the rest
// of the runtime (the WAL generation ids, the id counters, the label
// tokens), each read when it is used. A handle on the runtime's owners,
// made under the runtime mutex and used only while that is held. A load,
// the refresh and the write run with the manifest mutex held from the load
// to the end of the write.
class RuntimeManifest {
 public:
  explicit RuntimeManifest(EngineRuntime& runtime);

  Env& env() const { return env_; }
  const std::string& path() const { return path_; }
  // Lock order: ARCHITECTURE.md, 3 (manifest mutex).
  std::mutex& mutex() const { return manifest_.mutex(); }

  // The manifest as last loaded or written.
  const ManifestState& current() const { return manifest_.current(); }
  // ManifestRuntime::current_mut.
  ManifestState& current_mut() { return manifest_.current_mut(); }

  // The manifest on disk, with its WAL generation ids raised to at least
  // the runtime copy's and the registry's tokens merged up to the active
  // WAL generation minus one (no limit when it is 0). ManifestError
  // "manifest missing" when no manifest file exists.
  Result<ManifestState> load_for_update() const;
  // The same, but the whole registry is copied in instead of merged.
  Result<ManifestState> load_for_freeze() const;

  // Raises the manifest's id and sequence counters to the engine's.
  void refresh(ManifestState& manifest) const;

  // Publishes `manifest` atomically into the database directory; on
  // success it becomes the runtime's copy.
  Result<void> write(ManifestState manifest);

 private:
  Env& env_;
  const std::string& path_;
  ManifestRuntime& manifest_;
  const std::shared_ptr<LabelTokenRegistry>& labels_;
  const IdCounters& ids_;
  const WalRuntime& wal_;
};

}  // namespace velstrand
