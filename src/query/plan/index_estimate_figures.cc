// What the node and edge property-index estimates share.
#include "query/plan/index_estimate_figures.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/indexes/secondary_index_catalog.h"

namespace velstrand::query {

const PlannerStatsSnapshot* planner_stats(const SourceList& s) {
  return s.published && s.published->planner_stats ? s.published->planner_stats.get() : nullptr;
}

EstimateViewShape estimate_view_shape(const SourceList& s) {
  const SourceShape shape = source_shape(s);
  EstimateViewShape v;
  v.prune = shape.prune;
  v.active_empty = shape.active_empty;
  v.frozen = shape.has_frozen();
  v.segments = shape.segments;
  v.single_clean_segment = shape.single_clean_segment;
  v.stats_staleness = s.published ? static_cast<uint8_t>(s.published->staleness) : 3;
  const PlannerStatsSnapshot* stats = planner_stats(s);
  v.stats_basis = stats != nullptr ? stats->worst_segment_grade : 3;
  return v;
}

SegmentFigure equality_value_frequency(const EqualityIndexSegmentSummary& s, uint64_t hash) {
  auto it = s.top_value_hashes.find(hash);
  if (it != s.top_value_hashes.end()) return {it->second, true};
  const uint64_t top = s.top_value_hashes.size();
  if (s.value_group_count <= top) return {0, true};
  const uint64_t rest = s.total_postings > s.top_value_postings ? s.total_postings - s.top_value_postings : 0;
  const uint64_t groups = s.value_group_count - top;
  return {std::min(rest, (rest + groups - 1) / groups), false};
}

std::string value_bound_debug(const std::optional<ValueBound>& b) {
  if (!b) return "None";
  const PropValue& v = b->value;
  std::string value;
  switch (v.tag()) {
    case PropTag::Int: value = fmt::format("Int({})", v.as_int()); break;
    case PropTag::UInt: value = fmt::format("UInt({})", v.as_uint()); break;
    case PropTag::Float: value = fmt::format("Float({})", v.as_float()); break;
    default: value = "Other"; break;
  }
  return fmt::format("Some({}({}))", b->exclusive ? "Excluded" : "Included", value);
}

}  // namespace velstrand::query
