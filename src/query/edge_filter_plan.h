// Planning the filter of an edge query into index-backed candidate sources.
// Each filter node becomes a FilterPlanOutcome: a small plan tree with its
// estimate (property and metadata predicates through their index probes,
// a conjunction as the intersection of the children chosen under the
// candidate caps, a disjunction as a union when every branch has a
// source), no source (the predicate is left to verification), an empty
// result, or the error of a range bound. Recursion follows the filter's
// depth, which normalization caps.
#pragma once

#include <optional>

#include "query/edge_estimates.h"
#include "query/expr/filter_expr.h"
#include "query/edge_plan.h"
#include "util/result.h"

namespace velstrand::query {

Result<FilterPlanOutcome> plan_edge_filter_sources(EdgePlanContext& ctx, const EdgeFilter& filter);

// A property predicate or a CreatedAtRange under And, Or and Not: only the
// stored record can answer it.
bool filter_needs_record_check(const EdgeFilter& filter);

// A compound-index candidate for `filter` (an And node or a single leaf
// predicate), or nothing.
Result<std::optional<EdgePlanNode>> plan_edge_compound_source(EdgePlanContext& ctx, const EdgeFilter& filter);

}  // namespace velstrand::query
