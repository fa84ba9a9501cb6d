// The open-time check of the promise a Ready declaration makes: every
// segment carries a valid sidecar for it. A declaration whose sidecar is
// missing on some segment goes back to Building (the build worker makes
// it); one whose sidecar is damaged becomes Failed with the damage's text.
// Changes are written to the manifest before anything reads the
// declarations. Also removes the leftover temporary and superseded sidecar
// files of every segment.
#pragma once

#include "engine/engine_runtime.h"
#include "util/result.h"

namespace velstrand {

Result<void> check_index_sidecars_at_open(EngineRuntime& runtime);

}  // namespace velstrand
