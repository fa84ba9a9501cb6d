// The audit of an open database's segments: the manifest and the segment
// readers are copied under the runtime mutex, then the segment files are
// audited without any engine lock while the engine keeps running.
#pragma once

#include "engine/engine.h"
#include "scrub/scrub_report.h"

namespace velstrand {

// DatabaseClosed once close has begun.
Result<ScrubReport> scrub_open_database(DatabaseEngine& engine);

}  // namespace velstrand
