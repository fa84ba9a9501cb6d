// The sweep of one published segment directory: files that the segment's
// component manifest does not reference and whose names mark them as
// leftovers are removed, and every directory that lost a file is fsynced.
// Leftover names:
//   - refresh temporaries: the name contains ".refresh_tmp.";
//   - generation-suffixed names: after the first ".g" come exactly 16 ASCII
//     digits, then "." or the end of the name;
//   - compound sidecars: "node_compound_eq_", "node_compound_range_",
//     "edge_compound_eq_" or "edge_compound_range_", digits, ".dat".
// Plain single-property sidecars, degree_delta.dat, planner_stats.dat and
// the manifest files never match. A referenced file, a directory, a link
// or any other non-regular entry is never removed.
//
// Nothing is reported: an unreadable manifest turns the sweep off for the
// segment, and every other failure skips its item. Takes no lock; it only
// touches files no reader maps.
#pragma once

#include <string>
#include <string_view>

#include "manifest/dir_cleanup.h"
#include "util/env.h"

namespace velstrand {

void sync_segment_files(Env& env, const std::string& segment_dir);

// The sweep as the clean-up at open takes it.
SegmentSweep segment_file_sweep(Env& env);

// True when an unreferenced file of this name (the last path part) goes.
bool is_stale_segment_file_name(std::string_view name);

}  // namespace velstrand
