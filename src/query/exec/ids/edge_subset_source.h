// The step's own edge source read whole, for an unfiltered edge step whose
// rows all bind endpoints when the planner judged the endpoints' adjacency
// dearer than the step's own source (hub endpoints, a selective label).
// The edge ids of every label branch are read, at most max_frontier + 1 per
// branch; the join with the rows' endpoints then keeps the edges that meet
// them, so the read acts as a subset intersection. A source broader than
// max_frontier, or one without a legal source, is no error: the caller
// reads the endpoints' adjacency instead. Runs on the caller's thread
// against one view.
//
// Each branch is planned with every index the planner knows. A lone leaf
// whose estimate already fits is executed as planned; any other plan is
// first probed for at most max_frontier + 1 candidate ids. A plan whose
// compound leaf overflowed the probe, or whose probe met an unusable
// compound index, is planned again without compound indexes and executed
// in full; what still does not fit is too broad.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/indexes/index_health_report.h"
#include "engine/view/read_view.h"
#include "query/exec/ids/edge_exec.h"
#include "query/plan/graph_row_resolved.h"
#include "util/result.h"

namespace velstrand::query {

struct SubsetMaterialized {
  std::vector<EdgeId> ids;  // ascending, unique, at most max_frontier
  std::vector<IndexHealthReport> followups;
  std::vector<EdgePlanNode> drivers;  // the branches' planned roots, in branch order
  // The roots of the branches planned again, in order; empty when none was.
  std::vector<EdgePlanNode> replanned;
};
struct SubsetTooBroad {
  std::vector<IndexHealthReport> followups;
  // The planned root of the branch that proved too broad, or every
  // branch's when only their union is.
  std::vector<EdgePlanNode> drivers;
};
struct SubsetNoLegalSource {};

using SubsetIntersectionOutcome = std::variant<SubsetMaterialized, SubsetTooBroad, SubsetNoLegalSource>;

// More than max_frontier ids, in a branch or over all of them, is
// TooBroad. An InvalidOperation of the first planning is NoLegalSource;
// other planning, probe and execution errors are returned. Probed ids are
// candidates, not verified: the caller verifies what it joins.
// `frontier_peak` rises to the materialized count.
Result<SubsetIntersectionOutcome> materialize_edge_candidate_source(const ReadView& view, uint64_t max_frontier,
                                                                    bool allow_full_scan,
                                                                    const ResolvedEdgePattern& step,
                                                                    const EdgePruneCutoffs& cutoffs,
                                                                    uint64_t& frontier_peak);

}  // namespace velstrand::query
