// plan_edge_query, top to bottom: the basic sources; an always-false filter
// ends at EmptyResult; the anchored sources (ids, then the triple or the
// label and endpoint sources); the filter plan (skipped for a few explicit
// ids), with a compound candidate for a single predicate; a scan when
// nothing anchors; the eager intersection; the streamed alternative.
#include "query/plan/edge_planner.h"

#include <fmt/format.h>

#include "query/plan/edge_filter_plan.h"
#include "query/plan/edge_select.h"
#include "query/requests/edge_query.h"
#include "util/invariant.h"

namespace velstrand::query {
namespace {

using K = FilterKind;
using Outcome = FilterPlanOutcome;

// Every kind that is not a constant or a connective counts as a leaf, so a kind added to
// FilterKind becomes one until it is listed here. plan_filter_outcome tries a compound index for
// such filters.
bool is_leaf_predicate(K k) {
  return k != K::AlwaysTrue && k != K::AlwaysFalse && k != K::And && k != K::Or && k != K::Not;
}

// A predicate other than PropertyExists, PropertyMissing and Not, looking
// through And and Or.
bool has_checkable_predicate(const EdgeFilter& f) {
  // One checkable child is enough under either connective. Not is no leaf and is not descended
  // into, so a filter made of a single Not yields false whatever it negates.
  if (f.kind == K::And || f.kind == K::Or) {
    for (const EdgeFilter& c : f.children) {
      if (has_checkable_predicate(c)) return true;
    }
    return false;
  }
  return is_leaf_predicate(f.kind) && f.kind != K::PropertyExists && f.kind != K::PropertyMissing;
}

// The result refers into `basic`, so the vector must outlive it. The caller names a kind that the
// query's shape implies; its absence is an engine invariant failure and not an error the query can
// report.
const EdgeLegalSource& basic_of(const std::vector<EdgeLegalSource>& basic, EdgeLegalSourceKind kind,
                                std::string_view invariant) {
  for (const EdgeLegalSource& s : basic) {
    if (s.kind == kind) return s;
  }
  engine_invariant_failed(invariant);
}

void finish_warnings(EdgeQueryPlan& plan) { sort_warnings(plan.warnings); }

using SK = EdgeLegalSourceKind;

// The basic source of smallest known estimate and the best-ranked one.
void record_basic_sources(EdgeQueryPlan& plan, const std::vector<EdgeLegalSource>& basic) {
  for (const EdgeLegalSource& s : basic) {
    // Strict comparison keeps the earlier of two equal sources. A source of unknown count is
    // passed over here, yet it can still become best_basic_source by its rank.
    if (s.estimate.count && (!plan.basic_estimate || *s.estimate.count < *plan.basic_estimate->count)) {
      plan.basic_estimate = s.estimate;
    }
    if (!plan.best_basic_source || rank_edge_source(s) < rank_edge_source(*plan.best_basic_source)) {
      plan.best_basic_source = s;
    }
  }
}

// One pinned from node, one pinned to node and a label: the triple index,
// estimated as the smaller known endpoint adjacency.
EdgePlanNode triple_source(const NormalizedEdgeQuery& q, const std::vector<EdgeLegalSource>& basic) {
  const EdgeLegalSource& from =
      basic_of(basic, SK::FromEndpointAdjacency, "from-endpoint legal source must exist when from_ids is non-empty");
  const EdgeLegalSource& to =
      basic_of(basic, SK::ToEndpointAdjacency, "to-endpoint legal source must exist when to_ids is non-empty");
  EdgeLegalSource triple;
  const auto& fc = from.estimate.count;
  const auto& tc = to.estimate.count;
  // On a tie the from side wins, and an unknown count loses to a known one. With from 10 and to 4
  // the triple is estimated at 4; with from 10 and to unknown, at 10; with both unknown the to
  // estimate is taken and the count stays unknown.
  triple.estimate = fc && (!tc || *tc >= *fc) ? from.estimate : to.estimate;
  triple.name = fmt::format("edge_triple:{}:{}:{}", q.from_ids[0], q.to_ids[0], *q.label_id);
  triple.anchor.tag = EdgeAnchorTag::Triple;
  triple.anchor.label = q.label_id;
  triple.anchor.from = q.from_ids[0];
  triple.anchor.to = q.to_ids[0];
  triple.kind = SK::EdgeTripleIndex;
  return EdgePlanNode::of_source(std::move(triple));
}

// The sources the query's own ids, label and endpoints anchor.
std::vector<EdgePlanNode> query_anchored_sources(const NormalizedEdgeQuery& q,
                                                 const std::vector<EdgeLegalSource>& basic) {
  std::vector<EdgePlanNode> anchored;
  if (!q.ids.empty()) {
    anchored.push_back(EdgePlanNode::of_source(basic_of(basic, SK::ExplicitEdgeIds, "explicit ids source must exist")));
  }
  // The triple stands in for the label, from and to sources together. With two from ids, say, the
  // else branch adds each of the three that the query has as its own source, to be intersected
  // later.
  if (q.label_id && q.from_ids.size() == 1 && q.to_ids.size() == 1) {
    anchored.push_back(triple_source(q, basic));
  } else {
    if (q.label_id) {
      anchored.push_back(EdgePlanNode::of_source(
          basic_of(basic, SK::EdgeLabelIndex, "edge label legal source must exist when label_id is present")));
    }
    if (!q.from_ids.empty()) {
      anchored.push_back(EdgePlanNode::of_source(basic_of(
          basic, SK::FromEndpointAdjacency, "from-endpoint legal source must exist when from_ids is non-empty")));
    }
    if (!q.to_ids.empty()) {
      anchored.push_back(EdgePlanNode::of_source(
          basic_of(basic, SK::ToEndpointAdjacency, "to-endpoint legal source must exist when to_ids is non-empty")));
    }
  }
  // Independent of the branch above: endpoint_ids adds its own source beside a triple as well as
  // beside separate endpoint sources.
  if (!q.endpoint_ids.empty()) {
    anchored.push_back(EdgePlanNode::of_source(basic_of(
        basic, SK::AnyEndpointAdjacency, "any-endpoint legal source must exist when endpoint_ids is non-empty")));
  }
  return anchored;
}

// A single predicate's compound index source intersected with the filter
// plan's direct tree, when the compound planner finds one.
Result<void> add_compound_source(EdgePlanContext& ctx, const EdgeFilter& filter, Outcome& outcome) {
  std::optional<EdgePlanNode> compound = VS_TRY(plan_edge_compound_source(ctx, filter));
  // Without a compound source the outcome is left exactly as the filter planner made it.
  if (!compound) return {};
  std::vector<EdgePlanNode> list;
  list.push_back(std::move(*compound));
  const bool planned = outcome.kind == Outcome::Kind::Planned;
  // Only a direct tree may narrow the compound source. A planned tree that is not direct is left
  // out of the intersection, and `verify` is then forced to true so that the predicate is still
  // checked on the records.
  if (planned && outcome.direct) list.push_back(outcome.tree);
  SelectionResult sel = select_intersection_inputs(ctx, std::move(list));
  const bool verify = planned && !outcome.direct ? true : outcome.verify;
  if (sel.selected.empty()) {
    outcome = Outcome::no_source(verify);
    return {};
  }
  EdgePlanNode tree = intersect_edge_plans(std::move(sel.selected));
  EdgeCandidateEstimate e = estimate_edge_plan_candidates(tree);
  // The further candidates and the predicate key have to be moved out before `outcome` is
  // overwritten below. The deferred nodes go after the existing ones, and plan_edge_query later
  // offers the whole list to the streamed plan.
  std::vector<EdgePlanNode> further = planned ? std::move(outcome.further) : std::vector<EdgePlanNode>{};
  append_edge_plan_nodes(further, std::move(sel.deferred));
  Bytes key = std::move(outcome.predicate_key);
  outcome = Outcome::planned(e, std::move(tree), std::move(further), std::move(key), true, verify);
  return {};
}

// The filter's sources; a few explicit ids are verified instead.
Result<Outcome> plan_filter_outcome(EdgePlanContext& ctx, const NormalizedEdgeQuery& q) {
  // No index is probed on this path. The flag decides whether plan_edge_query may warn about
  // post-filtering: a filter made only of PropertyExists, for example, gives false and adds no
  // such warning.
  if (!q.ids.empty() && q.ids.size() <= kEdgeFewIdsLimit) return Outcome::no_source(has_checkable_predicate(q.filter));
  measure_edge_field_indexes(ctx);
  Outcome outcome = VS_TRY(plan_edge_filter_sources(ctx, q.filter));
  // An outcome already proved empty must not reach the compound planner, because
  // add_compound_source could replace it with a planned tree and lose the proof.
  if (ctx.use_compound_indexes && is_leaf_predicate(q.filter.kind) && q.filter.kind != K::PropertyExists &&
      q.filter.kind != K::PropertyMissing && outcome.kind != Outcome::Kind::EmptyResult) {
    VS_TRY(add_compound_source(ctx, q.filter, outcome));
  }
  return outcome;
}

// Without an anchor: the full scan when allowed, the metadata scan for a
// metadata filter, else the query cannot be planned.
Result<void> add_unanchored_source(EdgeQueryPlan& plan, const NormalizedEdgeQuery& q,
                                   const std::vector<EdgeLegalSource>& basic, std::vector<EdgePlanNode>& anchored) {
  // Permission to scan is tested first, so a metadata filter with allow_full_scan set gets the
  // full scan and its warning, not the metadata scan.
  if (q.allow_full_scan) {
    add_warning(plan.warnings, PlanWarning::FullScanExplicitlyAllowed);
    anchored.push_back(EdgePlanNode::of_source(
        basic_of(basic, SK::FallbackFullEdgeScan, "full-scan legal source must exist when allow_full_scan is set")));
  } else if (edge_filter_has_metadata_predicate(q.filter)) {
    anchored.push_back(EdgePlanNode::of_source(
        basic_of(basic, SK::EdgeMetadataScan, "metadata legal source must exist for metadata-anchored filters")));
  } else {
    return Err(EngineError::invalid_operation(RefusalCode::FullScanRequired, std::string(kUnanchoredEdgePlan)));
  }
  return {};
}

}  // namespace

Result<EdgeQueryPlan> plan_edge_query(const ReadView& view, const NormalizedEdgeQuery& q, bool use_compound_indexes) {
  EdgeQueryPlan plan;
  plan.warnings = q.warnings;
  EdgePlanContext ctx;
  ctx.view = &view;
  ctx.query = &q;
  ctx.use_compound_indexes = use_compound_indexes;
  ctx.probe_budget = kEdgeProbeBudget;
  // The context points into `plan`, so warnings and observations made while planning land in the
  // result directly. `plan` has to stay in place for as long as `ctx` is used.
  ctx.warnings = &plan.warnings;
  ctx.observations = &plan.index_observations;

  const std::vector<EdgeLegalSource> basic = build_basic_edge_sources(view, q);
  record_basic_sources(plan, basic);
  // Must be set before the filter is planned: the index probes weigh their counts against this
  // estimate and reject sources that are no smaller.
  ctx.basic_estimate = plan.basic_estimate;

  if (q.filter.kind == K::AlwaysFalse) {
    plan.best_basic_source.reset();
    plan.root = EdgePlanNode::empty();
    return plan;
  }

  std::vector<EdgePlanNode> anchored = query_anchored_sources(q, basic);
  // Taken before the filter's tree is added to the same list, so that it tells a query anchored by
  // its own fields from one anchored only by its filter.
  const bool anchored_by_query = !anchored.empty();

  std::vector<EdgePlanNode> filter_candidates;
  if (q.filter.kind != K::AlwaysTrue) {
    Outcome outcome = VS_TRY(plan_filter_outcome(ctx, q));
    // The filter is one conjunct of the query, so once it is proved empty no anchored source can
    // add a match and the sources gathered so far are discarded.
    if (outcome.kind == Outcome::Kind::EmptyResult) {
      plan.root = EdgePlanNode::empty();
      finish_warnings(plan);
      return plan;
    }
    if (outcome.kind == Outcome::Kind::Planned) {
      anchored.push_back(std::move(outcome.tree));
      filter_candidates = std::move(outcome.further);
    }
    if (outcome.verify && filter_needs_record_check(q.filter)) {
      add_warning(plan.warnings, PlanWarning::EdgePropertyPostFilter);
      add_warning(plan.warnings, PlanWarning::VerifyOnlyFilter);
    }
  }

  if (anchored.empty()) {
    VS_TRY(add_unanchored_source(plan, q, basic, anchored));
  } else if (!anchored_by_query && q.allow_full_scan) {
    add_warning(plan.warnings, PlanWarning::FullScanExplicitlyAllowed);
  }

  // The order matters to select_streamed_plan, which compares the later sources with the first one
  // when it warns about broad indexes. The list is passed on without being moved because that call
  // still reads it.
  sort_edge_plans(anchored);
  EdgePlanNode eager = intersect_edge_plans(anchored);
  std::optional<EdgePlanNode> streamed = select_streamed_plan(ctx, eager, anchored, filter_candidates, basic);
  if (streamed) {
    plan.root = std::move(*streamed);
    plan.streamed = true;
  } else {
    plan.root = std::move(eager);
  }
  finish_warnings(plan);
  return plan;
}

}  // namespace velstrand::query
