// The edge planner: turns a normalized edge query into a plan against one
// read view. It lists the basic sources (explicit ids, the label, endpoint
// adjacency, a scan), anchors the query on the ids, the triple or the
// label and endpoint sources, plans the filter's index sources within the
// candidate caps and the probe budget, intersects what it anchored, and
// takes the streamed alternative when some sources are small enough to be
// read whole. Planning reads the view only (memtable counts under their
// short read locks, segment indexes, planner statistics) and writes
// nothing; it never decides the answer, which verification does.
#pragma once

#include "engine/view/read_view.h"
#include "query/plan/edge_plan.h"
#include "util/result.h"

namespace velstrand::query {

struct NormalizedEdgeQuery;

inline constexpr std::string_view kUnanchoredEdgePlan =
    "edge query requires label, ids, from_ids, to_ids, endpoint_ids, or allow_full_scan";

// `use_compound_indexes` is false only where a graph-row step's own edge
// source is planned again after its compound leaf overflowed the probe or
// proved unusable (edge_subset_source.h).
// Fails with InvalidOperation kUnanchoredEdgePlan when nothing anchors the
// query, and with the errors of range bounds the filter carries.
Result<EdgeQueryPlan> plan_edge_query(const ReadView& view, const NormalizedEdgeQuery& query,
                                      bool use_compound_indexes = true);

}  // namespace velstrand::query
