// Property index probes of edge filters: equality (one value, or each
// value of an IN list) and numeric ranges, each over the Ready declared
// index of (edge label, property). A probe estimates how many edges of the
// view match from memtable counts, per-segment planner statistics and,
// where statistics are missing, the segment's equality sidecar; a range
// over its cap reads a bounded number of candidate ids from the shared
// probe budget. Sidecar trouble never fails the query: it becomes
// MissingReadyIndex plus an index-health observation, and the predicate is
// left to verification. Only range bounds that fail validation (and the
// errors of the bounded read) are errors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/plan/edge_estimates.h"
#include "query/plan/edge_plan.h"

namespace velstrand::query {

struct EdgeIndexProbe {
  std::optional<EdgeLegalSource> source;
  std::optional<IndexHealthObservation> observation;
  std::optional<PlanWarning> warning;
};

EdgeIndexProbe probe_edge_property_equality(const EdgePlanContext& ctx, LabelId label, const std::string& key,
                                            const PropValue& value);
FilterPlanOutcome probe_edge_property_in(const EdgePlanContext& ctx, const std::string& key,
                                         const std::vector<PropValue>& values, const Bytes& predicate_key);
// Spends from ctx.probe_budget.
Result<EdgeIndexProbe> probe_edge_property_range(EdgePlanContext& ctx, LabelId label, const std::string& key,
                                                 const std::optional<ValueBound>& lower,
                                                 const std::optional<ValueBound>& upper);
FilterPlanOutcome finish_edge_index_probe(const EdgePlanContext& ctx, EdgeIndexProbe probe, const Bytes& predicate_key);

// min(2 x c, 65536), never below 8192; c is the capped width of `estimate`
// (widened by its count when `widen`).
uint64_t union_probe_limit(const std::optional<EdgeCandidateEstimate>& basic_estimate, bool widen,
                           std::optional<uint64_t> limit, const EdgeCandidateEstimate& estimate);

}  // namespace velstrand::query
