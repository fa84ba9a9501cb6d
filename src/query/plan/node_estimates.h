// Candidate estimates of node plan leaves: label postings, the full scan,
// and the per-label index leaves of property equality, property range and
// update-time range predicates. Counts come from the memtables (exact, at
// the view's snapshot) and from the view's planner statistics for the
// segments they cover; a segment they do not cover is probed through its
// index (a sidecar's group size, its range entries, its timestamp index),
// range and timestamp reads within the planning probe budget. A figure only
// chooses plans: every candidate is verified.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/view/read_view.h"
#include "query/plan/node_plan.h"
#include "query/requests/node_query.h"
#include "util/result.h"

namespace velstrand::query {

// Shared by every estimate of one planning.
struct EstimateContext {
  const ReadView* view = nullptr;
  const NormalizedNodeQuery* query = nullptr;
  std::optional<CandidateEstimate> universe;
  uint64_t probe_budget = kPlanningProbeBudget;
};

// What one label's index can offer a predicate.
struct LabelSourceOutcome {
  std::optional<NodePlanNode> leaf;
  std::optional<IndexHealthReport> health;
  std::optional<PlanWarning> warning;
};

CandidateEstimate estimate_full_scan_candidates(const ReadView& view);

Result<LabelSourceOutcome> estimate_property_equality_source(const EstimateContext& ctx,
                                                             LabelId label,
                                                             const std::string& prop_key,
                                                             const PropValue& value);
Result<LabelSourceOutcome> estimate_property_range_source(EstimateContext& ctx, LabelId label,
                                                          const std::string& prop_key,
                                                          const std::optional<ValueBound>& lower,
                                                          const std::optional<ValueBound>& upper);
Result<LabelSourceOutcome> estimate_timestamp_range_source(EstimateContext& ctx, LabelId label,
                                                           int64_t from_ms, int64_t to_ms);

// Whether a counted estimate stays within its candidate cap.
bool within_candidate_cap(const CandidateEstimate& e, const std::optional<CandidateEstimate>& universe);

}  // namespace velstrand::query
