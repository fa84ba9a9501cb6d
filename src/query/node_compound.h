// Compound (field-list) index sources of node queries: the query's
// predicates gathered per field, matched against every compound
// declaration of the candidate labels (a left prefix of equal values, and
// for a range declaration a range on the next field), counted by reading
// the matching ids through the compound lookups (bounded by the probe
// budget and the widest candidate cap), and the best match kept as a leaf
// that carries its ids and explain's details.
#pragma once

#include <optional>
#include <vector>

#include "query/node_estimates.h"
#include "query/node_filter.h"
#include "query/node_plan.h"
#include "util/result.h"

namespace velstrand::query {

// The best compound leaf for `filter` (a conjunction or a single
// predicate), or none. Warnings go to `warnings`, damaged sidecars met to
// `health`.
Result<std::optional<NodePlanNode>> plan_compound_sources(EstimateContext& ctx, const NodeFilter& filter,
                                                          std::vector<PlanWarning>& warnings,
                                                          std::vector<IndexHealthReport>& health);

}  // namespace velstrand::query
