// The refreshed statistics of an existing segment, built when an index's
// sidecar is published for it: the stored record is reused when it decodes
// and validates (else the label, timestamp, adjacency and sample sections
// are rebuilt from the segment's metadata, without property statistics),
// the declared-index sections keep only entries whose declaration is
// unchanged and whose sidecar was there, the new index's statistics are
// added, and the header names the current Ready declarations.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "stats/planner_stats_build.h"
#include "stats/planner_stats_file.h"

namespace velstrand {

struct PlannerStatsRefreshInput {
  std::optional<EqualityIndexPlannerStats> equality;
  std::optional<RangeIndexPlannerStats> range;
  std::optional<CompoundIndexPlannerStats> compound;
  PlannerStatsSegmentFacts segment;
  // The segment's node and edge metadata rows; read only on the rebuild path.
  std::function<Result<std::vector<StatsNodeRow>>()> node_rows;
  std::function<Result<std::vector<StatsEdgeRow>>()> edge_rows;
  std::span<const SecondaryIndexManifestEntry> declarations;  // all states
  uint64_t index_id = 0;                                      // the index being built
  std::optional<std::span<const uint8_t>> stored;             // current planner_stats.dat
};

// The encoded image (nothing when it stays above the hard cap), or the error
// of a metadata reader or of the encoder.
Result<std::optional<Bytes>> build_refresh_planner_stats(const PlannerStatsRefreshInput& input);

}  // namespace velstrand
