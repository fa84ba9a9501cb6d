/*
 * Collects the edge ids a step can match by running one edge query per label branch and merging
 * the results into a sorted list without duplicates. It ends in one of three outcomes: the
 * materialized ids, a source that is too broad, or no legal source. Branches run in turn, and the
 * first that cannot be planned or passes the cap decides the outcome for the whole step.
 */
#include "query/exec/edge_subset_source.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "query/exec/edge_delegated.h"
#include "query/plan/edge_planner.h"

namespace velstrand::query {

Result<SubsetIntersectionOutcome> materialize_edge_candidate_source(const ReadView& view, uint64_t max_frontier,
                                                                    bool allow_full_scan,
                                                                    const ResolvedEdgePattern& step,
                                                                    const EdgePruneCutoffs& cutoffs,
                                                                    uint64_t& frontier_peak) {
  std::vector<EdgeId> ids;
  std::vector<IndexHealthReport> followups;
  std::vector<std::string> drivers;
  for (const std::optional<LabelId>& label : edge_label_branches(step)) {
    NormalizedEdgeQuery q = delegated_branch_query(step, label, max_frontier, allow_full_scan);
    q.ids = step.edge_ids;
    Result<EdgeQueryPlan> plan = plan_edge_query(view, q);
    if (!plan) {
      // An invalid-operation error from the planner is an outcome, not a failure; other errors are
      // passed on. Ids and health reports gathered from earlier branches are dropped.
      if (plan.error().is(EngineErrorKind::InvalidOperation)) return SubsetIntersectionOutcome(SubsetNoLegalSource{});
      return Err(std::move(plan).error());
    }
    // Taken now because the plan is moved into the execution below.
    std::string driver = edge_plan_driver_text(*plan);
    // The query's limit bounds the read: a source broader than the cap
    // stops after max_frontier + 1 verified ids.
    EdgeQueryResult read = VS_TRY(execute_edge_query(view, q, std::move(*plan), false, cutoffs));
    for (IndexHealthReport& r : read.index_health) followups.push_back(std::move(r));
    // With a cap of 100, a read of 100 ids passes and 101 is too broad. Only this branch's driver
    // is reported.
    if (read.ids.size() > max_frontier) {
      return SubsetIntersectionOutcome(SubsetTooBroad{std::move(followups), std::move(driver)});
    }
    drivers.push_back(std::move(driver));
    ids.insert(ids.end(), read.ids.begin(), read.ids.end());
    // Merging before the second cap test makes shared ids count once: 80 and 60 ids with 50 in
    // common give 90, which passes a cap of 100.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() > max_frontier) {
      return SubsetIntersectionOutcome(SubsetTooBroad{std::move(followups), fmt::format("{}", fmt::join(drivers, "|"))});
    }
  }
  // The peak is raised only on success; the earlier returns leave it as it was.
  frontier_peak = std::max<uint64_t>(frontier_peak, ids.size());
  SubsetMaterialized out;
  out.ids = std::move(ids);
  out.followups = std::move(followups);
  out.materialized_text = drivers.empty() ? "none" : fmt::format("{}", fmt::join(drivers, "|"));
  return SubsetIntersectionOutcome(std::move(out));
}

}  // namespace velstrand::query
