// The audit of the WAL generations a database manifest still needs: each
// file read frame by frame under the rules replay applies, without changing
// it, with every problem graded by what the generation's role puts at stake.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "manifest/manifest_state.h"
#include "scrub/scrub_report.h"
#include "util/env.h"

namespace velstrand {

// One result per reference, in input order. `segments` are the segment
// results of the same audit (a damaged generation whose flushed segment is
// listed and scrubbed clean is only a warning).
std::vector<WalScrubResult> scan_wal_generation_for_scrub(Env& env, const std::string& db_dir,
                                                          const ManifestState& manifest,
                                                          std::span<const SegmentScrubResult> segments,
                                                          std::span<const WalScrubReference> refs);

}  // namespace velstrand
