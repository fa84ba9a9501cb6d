/*
 * Answers every filter with a successful but empty result and reads neither argument.
 */
#include "query/edge_filter_plan.h"

namespace velstrand::query {

Result<std::optional<EdgePlanNode>> plan_edge_compound_source(EdgePlanContext& ctx, const EdgeFilter& filter) {
  (void)ctx;
  (void)filter;
  return std::optional<EdgePlanNode>();
}

}  // namespace velstrand::query
