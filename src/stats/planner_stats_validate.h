// The checks of a decoded SegmentPlannerStatsV1 against its segment (id,
// node and edge counts) and against itself (sums, bounds, orders,
// uniqueness, cross-references). They run in a fixed order and the first
// violation's text is the result; nothing is repaired. Every sum is a
// checked u64 addition. A truncated record without its adjacency section
// (dropped by the size budget) has no bound for its edge indexes.
#pragma once

#include <optional>
#include <string>

#include "stats/planner_stats_file.h"

namespace velstrand {

std::optional<std::string> check_planner_stats_against_segment(const SegmentPlannerStatsV1& record,
                                                               const PlannerStatsSegmentFacts& facts);

}  // namespace velstrand
