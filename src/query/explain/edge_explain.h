// Explain of edge queries: the plan tree in the shared explain form under
// the edge verification wrapper every candidate passes through, the
// estimate, the warnings and the edge label the request named. Explain
// plans exactly as a query would and executes nothing.
#pragma once

#include "query/explain/node_explain.h"
#include "query/plan/edge_plan.h"
#include "query/requests/edge_query.h"
#include "util/result.h"

namespace velstrand {
class DatabaseEngine;
}

namespace velstrand::query {

QueryPlanNode explain_edge_plan_node(const EdgePlanNode& node);

Result<QueryExplain> explain_edge_plan(const ReadView& view, const EdgeQuery& request, const EdgeQueryPlan& plan);

// On its own read of the published view.
Result<QueryExplain> explain_edge_query(DatabaseEngine& engine, const EdgeQuery& request);

}  // namespace velstrand::query
