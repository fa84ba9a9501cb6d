// The segment's planner statistics component (kind PlannerStats, file
// planner_stats.dat): its dependency records and build fingerprint, which
// cover exactly the Ready index declarations (so creating, dropping or
// redefining a Ready index makes a stored component incompatible while
// declarations in other states change nothing), its writing during a build,
// and its loading at segment open.
//
// Statistics are advisory: nothing here fails a build or an open. A failed
// encode or write leaves the build without the component; an unusable
// component is loaded as Corrupt with its reason.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/secondary_index.h"
#include "segment/format/component_identity.h"
#include "segment/format/component_record.h"
#include "segment/read/segment_availability.h"
#include "stats/planner_stats_file.h"
#include "util/env.h"

namespace velstrand {

// Source group 8, then one declaration dependency per Ready declaration in
// ascending index id.
std::vector<ComponentDependency> planner_stats_dependencies(
    const SegmentSourceDigests& groups, std::span<const SecondaryIndexManifestEntry> declarations);

// semantic_fingerprint("flush.planner_stats", [n, id1, fp1, ..., idn, fpn])
// over the n Ready declarations in ascending index id.
uint64_t planner_stats_semantic_fingerprint(std::span<const SecondaryIndexManifestEntry> declarations);

// Writes `image` as planner_stats.dat into the build directory.
Result<ComponentRecord> write_planner_stats_file(Env& env, const std::string& build_dir,
                                                 uint64_t segment_id, const SegmentSourceDigests& groups,
                                                 std::span<const SecondaryIndexManifestEntry> declarations,
                                                 std::span<const uint8_t> image);

// Encodes `record` under the size budget and writes it; nothing (and no
// error) when the encoding gives no image or any step fails.
std::optional<ComponentRecord> write_segment_planner_stats(
    Env& env, const std::string& build_dir, uint64_t segment_id, const SegmentSourceDigests& groups,
    std::span<const SecondaryIndexManifestEntry> declarations, SegmentPlannerStatsV1 record);

// The outcome of the segment's component: Missing without one, Corrupt with
// the reason of an unusable one (its state then CorruptIdentity when its
// bytes failed to decode or validate), Loaded otherwise.
PlannerStatsLoad load_segment_planner_stats(SegmentComponentTable& table, const PlannerStatsSegmentFacts& facts);

class LoadedSegment;

// The refreshed image of `segment`'s statistics for a build of index
// `index_id` (the refresh of stats/planner_stats_refresh.h), with `stored`
// (the payload of the segment's current planner_stats.dat, when it has a
// usable one) as the stored record and the segment's metadata rows for a
// rebuild. Writing it in place of the old component is the index build's.
Result<std::optional<Bytes>> refresh_segment_planner_stats(
    const LoadedSegment& segment, std::span<const SecondaryIndexManifestEntry> declarations,
    uint64_t index_id, std::optional<EqualityIndexPlannerStats> equality,
    std::optional<RangeIndexPlannerStats> range, std::optional<CompoundIndexPlannerStats> compound,
    std::optional<std::span<const uint8_t>> stored);

}  // namespace velstrand
