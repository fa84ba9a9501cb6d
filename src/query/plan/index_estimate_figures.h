// What the node and edge property-index estimates share: the sources'
// shape and statistics a grade reads, the Ready declaration a leaf may
// use, a segment's figure for a value from its equality statistics, and
// the debug text of a range bound in a source's shape key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/labels.h"
#include "core/value_keys.h"
#include "engine/access/estimate_walks.h"
#include "engine/access/index_observation.h"
#include "engine/view/read_view.h"
#include "index/secondary_index.h"
#include "stats/planner_stats_snapshot.h"

namespace velstrand::query {

// The view's planner statistics; null when it was published without them.
const PlannerStatsSnapshot* planner_stats(const SourceList& s);

// The sources' shape as an estimate's grade reads it, and the two grades
// of the view's statistics: nodes grade by the published staleness, edges
// by the worst segment's grade.
struct EstimateViewShape {
  bool prune = false;
  bool active_empty = true;
  bool frozen = false;
  size_t segments = 0;
  bool single_clean_segment = false;
  uint8_t stats_staleness = 3;
  uint8_t stats_basis = 3;
};
EstimateViewShape estimate_view_shape(const SourceList& s);

// The merged statistics of index `index_id` in one of the snapshot's maps
// (equality, range, timestamp); null when there are none.
template <typename Map>
const typename Map::mapped_type* merged_index_stats(const PlannerStatsSnapshot* stats,
                                                    Map PlannerStatsSnapshot::*map, uint64_t index_id) {
  if (stats == nullptr) return nullptr;
  auto it = (stats->*map).find(index_id);
  return it == (stats->*map).end() ? nullptr : &it->second;
}

// A segment's figure from its summary in `merged` (keyed by segment id),
// as the segment walks ask for it; nothing for a segment it lacks.
template <typename Summaries, typename Fn>
auto stats_figure(const Summaries* merged, Fn figure) {
  return [merged, figure](uint64_t segment_id) -> std::optional<SegmentFigure> {
    if (merged == nullptr) return std::nullopt;
    auto it = merged->segments.find(segment_id);
    if (it == merged->segments.end()) return std::nullopt;
    return figure(it->second);
  };
}

// A segment's count of the value: exact when the value is among the top
// values or every distinct value is; otherwise the average of the rest.
SegmentFigure equality_value_frequency(const EqualityIndexSegmentSummary& s, uint64_t hash);

// "None", or "Some(Included(Int(3)))" and the like ("Other" for a value
// that is not a number).
std::string value_bound_debug(const std::optional<ValueBound>& b);

}  // namespace velstrand::query
