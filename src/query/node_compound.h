// Compound (field-list) index sources of node queries: the query's
// predicates gathered per field, matched against every compound
// declaration of the candidate labels (a left prefix of equal values, and
// for a range declaration a range on the next field), each match counted
// from the memtables' postings, the view's merged planner statistics and,
// for segments the statistics do not cover, capped probes of the compound
// sidecars; graded, ranked, and the best match kept as a leaf that carries
// explain's details and the key ranges the executor reads.
#pragma once

#include <optional>
#include <vector>

#include "query/node_estimates.h"
#include "query/expr/filter_expr.h"
#include "query/node_plan.h"
#include "util/result.h"

namespace velstrand::query {

// The best compound leaf for `filter` (a conjunction or a single
// predicate), or none. Warnings go to `warnings`. Sidecar damage met by
// the probes is recorded on the segment by the probe itself; `health` is
// kept for the callers' uniform signature.
Result<std::optional<NodePlanNode>> plan_compound_sources(EstimateContext& ctx, const NodeFilter& filter,
                                                          std::vector<PlanWarning>& warnings,
                                                          std::vector<IndexHealthReport>& health);

}  // namespace velstrand::query
