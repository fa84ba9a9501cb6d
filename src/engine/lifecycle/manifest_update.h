// The engine side of every manifest read-modify-write: loading the manifest
// on disk merged with what the runtime knows, and publishing it. Callers
// hold the runtime's manifest mutex from the load to the end of the write.
#pragma once

#include "engine/engine_runtime.h"
#include "manifest/manifest_state.h"
#include "util/result.h"

namespace velstrand {

// The manifest on disk, with its WAL generation ids raised to at least the
// runtime copy's and the registry's tokens merged up to the active WAL
// generation minus one (no limit when it is 0). ManifestError "manifest
// missing" when no manifest file exists.
Result<ManifestState> load_manifest_for_update(EngineRuntime& runtime);
// The same, but the whole registry is copied in instead of merged.
Result<ManifestState> load_manifest_for_freeze(EngineRuntime& runtime);

// Raises the manifest's id and sequence counters to the engine's.
void refresh_manifest_from_engine(const EngineRuntime& runtime, ManifestState& manifest);

// Publishes `manifest` atomically into the database directory; on success
// it becomes the runtime's copy.
Result<void> write_runtime_manifest(EngineRuntime& runtime, ManifestState manifest);

}  // namespace velstrand
