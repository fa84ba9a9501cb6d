// Index-health reports on the commit coordinator: a read that found a
// declared index's sidecar missing or unusable on some segment has the
// declaration corrected in the manifest (missing: Building, so the build
// worker makes it; unusable: Failed with the error's text).
#pragma once

#include "engine/engine.h"

namespace velstrand {

// Takes the whole runtime: a correction reaches the manifest, the index
// runtime and the build worker.
HandlerOutcome run_index_health(EngineRuntime& runtime, const req::IndexHealth& request);

}  // namespace velstrand
