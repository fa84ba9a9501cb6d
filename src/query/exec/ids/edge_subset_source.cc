#include "query/exec/ids/edge_subset_source.h"

#include <algorithm>
#include <utility>


#include "query/exec/ids/edge_delegated.h"
#include "query/plan/edge_planner.h"
#include "util/id_sort.h"

namespace velstrand::query {
namespace {

// Field-list index kinds (2 and 3): a read that met one of them could not
// use the compound index its plan leans on.
bool reports_unusable_index(const std::vector<IndexHealthReport>& followups) {
  return std::any_of(followups.begin(), followups.end(),
                     [](const IndexHealthReport& r) { return r.report_kind >= 2; });
}

// A lone leaf whose count the planner already knows to fit is read as
// planned; anything else is probed first, so that a broad source costs at
// most the probe's limit.
bool reads_directly(const EdgeQueryPlan& plan, uint64_t max_frontier) {
  if (!plan.root.is_source() || edge_plan_has_compound_leaf(plan.root)) return false;
  const std::optional<uint64_t> n = estimate_edge_plan_candidates(plan.root).count;
  return n && *n <= max_frontier;
}

void append_followups(std::vector<IndexHealthReport>& to, std::vector<IndexHealthReport> from) {
  for (IndexHealthReport& r : from) to.push_back(std::move(r));
}

}  // namespace

Result<SubsetIntersectionOutcome> materialize_edge_candidate_source(const ReadView& view, uint64_t max_frontier,
                                                                    bool allow_full_scan,
                                                                    const ResolvedEdgePattern& step,
                                                                    const EdgePruneCutoffs& cutoffs,
                                                                    uint64_t& frontier_peak) {
  const uint64_t probe_limit = max_frontier == UINT64_MAX ? max_frontier : max_frontier + 1;
  std::vector<EdgeId> ids;
  std::vector<IndexHealthReport> followups;
  std::vector<EdgePlanNode> drivers;
  std::vector<EdgePlanNode> replanned;
  for (const std::optional<LabelId>& label : edge_label_branches(step)) {
    NormalizedEdgeQuery q = delegated_branch_query(step, label, max_frontier, allow_full_scan);
    q.ids = step.edge_ids;
    Result<EdgeQueryPlan> plan = plan_edge_query(view, q, /*use_compound_indexes=*/true);
    if (!plan) {
      if (plan.error().is(EngineErrorKind::InvalidOperation)) return SubsetIntersectionOutcome(SubsetNoLegalSource{});
      return Err(std::move(plan).error());
    }
    drivers.push_back(plan->root);
    if (reads_directly(*plan, max_frontier)) {
      EdgeQueryResult read = VS_TRY(execute_edge_query(view, q, std::move(*plan), false, cutoffs));
      append_followups(followups, std::move(read.index_health));
      ids.insert(ids.end(), read.ids.begin(), read.ids.end());
    } else {
      EdgePlanProbe probe = VS_TRY(probe_edge_plan_candidates(view, q, *plan, probe_limit));
      // A compound leaf that overflowed its probe may hold stale postings
      // (its readers drop only tombstoned ids), and one that proved
      // unusable was never read: the plan without compound indexes,
      // verified in full, may still fit.
      const bool unusable = reports_unusable_index(probe.followups);
      append_followups(followups, std::move(probe.followups));
      if (unusable || (!probe.ids && edge_plan_has_compound_leaf(plan->root))) {
        EdgeQueryPlan again = VS_TRY(plan_edge_query(view, q, /*use_compound_indexes=*/false));
        replanned.push_back(again.root);
        EdgeQueryResult read = VS_TRY(execute_edge_query(view, q, std::move(again), false, cutoffs));
        append_followups(followups, std::move(read.index_health));
        if (read.ids.size() > max_frontier) {
          return SubsetIntersectionOutcome(SubsetTooBroad{std::move(followups), {std::move(drivers.back())}});
        }
        ids.insert(ids.end(), read.ids.begin(), read.ids.end());
      } else if (probe.ids) {
        ids.insert(ids.end(), probe.ids->begin(), probe.ids->end());
      } else {
        return SubsetIntersectionOutcome(SubsetTooBroad{std::move(followups), {std::move(drivers.back())}});
      }
    }
    sort_unique_ids(ids);
    if (ids.size() > max_frontier) return SubsetIntersectionOutcome(SubsetTooBroad{std::move(followups), std::move(drivers)});
  }
  frontier_peak = std::max<uint64_t>(frontier_peak, ids.size());
  SubsetMaterialized out;
  out.ids = std::move(ids);
  out.followups = std::move(followups);
  out.drivers = std::move(drivers);
  out.replanned = std::move(replanned);
  return SubsetIntersectionOutcome(std::move(out));
}

}  // namespace velstrand::query
