// The open-time check of the promise a Ready declaration makes: every
// segment carries a sidecar for it. Only each sidecar's header is checked
// here (the whole payload is checked before its first use, where damage
// evicts it and the read falls back to the records). A declaration whose
// sidecar is missing or built for other inputs on some segment goes back
// to Building (the build worker makes it); one whose sidecar is damaged
// becomes Failed with the damage's text.
// Changes are written to the manifest before anything reads the
// declarations.
#pragma once

#include <string>

#include "engine/lifecycle/manifest_update.h"
#include "engine/runtime/segment_set.h"
#include "util/env.h"
#include "util/result.h"

namespace velstrand {

// The declarations checked are the runtime copy's, corrected there in place
// against every segment of `segments`.
Result<void> check_index_sidecars_at_open(RuntimeManifest& manifest, const SegmentSet& segments);

// Removes the leftover temporary and superseded sidecar files of every
// segment of `segments` under `db_path`. Called last in an open, once
// nothing can fail it, so a failed open leaves the files it found.
void sweep_unlisted_index_sidecars(Env& env, const std::string& db_path, const SegmentSet& segments);

}  // namespace velstrand
