// The audit of the segments a database manifest lists: each segment
// directory on its own (its component manifest against the database
// manifest's record, its packed and external components, its node semantic
// pass), all of them fanned out on the shared CPU pool, summed into a
// ScrubReport. Reads files only; never fails.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "manifest/manifest_state.h"
#include "scrub/scrub_report.h"
#include "segment/format/segment_manifest.h"
#include "util/env.h"

namespace velstrand {

ScrubReport scrub_segments(Env& env, const std::string& db_dir, const ManifestState& manifest);

SegmentScrubResult scrub_segment(Env& env, const std::string& db_dir, const ManifestState& manifest,
                                 const SegmentInfo& info);

// A whole regular file (a final symbolic link is not followed).
Result<std::vector<uint8_t>> read_file_for_scrub(Env& env, const std::string& path);

// The segment manifest of the segment directory `dir`, or the
// segment_manifest finding that it could not be read (FileMissing) or
// decoded (IoError).
std::expected<SegmentComponentManifest, ComponentScrubFinding> read_segment_manifest_for_scrub(
    Env& env, const std::string& dir);

}  // namespace velstrand
