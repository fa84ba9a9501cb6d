// The node planner: turns a normalized node query into a plan against one
// read view. It lists the query's drivers (ids, keys, labels, the full scan
// when allowed), keeps the cheapest as the fallback leaf, plans the filter's
// index sources (property equality, IN lists, property and update-time
// ranges, compound indexes; conjunctions as intersections, disjunctions as
// unions) within candidate caps, splits a conjunction's sources into those
// read whole and those only pulled in id order, and picks either a streamed
// intersection of them or the cheapest alternative as the root. Planning
// reads only the view: memtable counts under their short read locks, the
// planner statistics and bounded index probes. It never decides the answer.
#pragma once

#include "engine/view/read_view.h"
#include "query/plan/node_plan.h"
#include "query/requests/node_query.h"
#include "util/result.h"

namespace velstrand::query {

// The calling thread's three planning work counters; statement execution
// resets them at its start and reads them at its end. Node planning adds
// the number of driver candidates it weighed to the third.
struct PlanningWorkCounters {
  uint64_t counters[3] = {0, 0, 0};
};
PlanningWorkCounters& planning_work_counters();
void reset_planning_work_counters();

// InvalidOperation "node query requires label_filter, ids, keys, or
// allow_full_scan" when no alternative exists; errors of label counts.
Result<NodeQueryPlan> plan_node_query(const ReadView& view, const NormalizedNodeQuery& query);

// The query's drivers as leaves, in fallback form (`fallback`) or index
// form, in the order ids, keys, labels, full scan.
Result<std::vector<NodePlanNode>> driver_leaves(const ReadView& view, const NormalizedNodeQuery& query,
                                                bool fallback);

}  // namespace velstrand::query
