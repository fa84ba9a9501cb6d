// Planning the filter of an edge query into index-backed candidate sources.
#include "query/plan/edge_filter_plan.h"

#include <algorithm>
#include <array>

#include "query/expr/filter_common.h"
#include "query/expr/predicate_key.h"
#include "query/plan/edge_property_probes.h"
#include "query/plan/edge_select.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

using K = FilterKind;
using Outcome = FilterPlanOutcome;

// An Or with exactly 256 children is still planned. With 257 it falls back before planning a
// single child, so none of them costs a probe.
constexpr size_t kMaxOrBranches = 256;

// Children that offer no source do not spoil a conjunction, because the remaining sources still
// bound the candidates. Such a child only passes on its verify flag, while usable trees gather in
// inputs and unused ones in leftovers, which become the outcome's further list.
Result<Outcome> plan_edge_and(EdgePlanContext& ctx, const EdgeFilter& f) {
  std::vector<EdgePlanNode> inputs;
  std::vector<EdgePlanNode> leftovers;
  bool verify = false;
  if (ctx.use_compound_indexes) {
    std::optional<EdgePlanNode> compound = VS_TRY(plan_edge_compound_source(ctx, f));
    if (compound) inputs.push_back(std::move(*compound));
  }
  for (const EdgeFilter& c : f.children) {
    Outcome o = VS_TRY(plan_edge_filter_sources(ctx, c));
    verify = verify || o.verify;
    switch (o.kind) {
      case Outcome::Kind::NoSource: break;
      // One empty child empties the conjunction, so the later children are not planned. The flag
      // returned covers only the children seen so far.
      case Outcome::Kind::EmptyResult: return Outcome::empty_result(verify);
      case Outcome::Kind::Planned:
        if (o.direct) {
          inputs.push_back(std::move(o.tree));
        } else {
          // A tree that is not direct is left out of the intersection, so the predicate has to be
          // verified instead. Its further nodes are still kept below.
          verify = true;
        }
        append_edge_plan_nodes(leftovers, std::move(o.further));
        break;
    }
  }
  SelectionResult sel = select_intersection_inputs(ctx, std::move(inputs));
  append_edge_plan_nodes(leftovers, std::move(sel.deferred));
  verify = verify || sel.candidates_dropped;
  // This check must come before intersect_edge_plans, which turns an empty list into EmptyResult.
  // Without it, a filter that merely has no usable source would be planned as matching no edge.
  if (sel.selected.empty()) return Outcome::no_source(verify);
  EdgePlanNode tree = intersect_edge_plans(std::move(sel.selected));
  // The estimate is taken in its own statement because the next one moves the tree away.
  EdgeCandidateEstimate e = estimate_edge_plan_candidates(tree);
  return Outcome::planned(e, std::move(tree), std::move(leftovers), encode_edge_predicate_key(f), true, verify);
}

Outcome branch_fallback(const EdgePlanContext& ctx) {
  ctx.warn(PlanWarning::BooleanBranchFallback);
  return Outcome::no_source(true);
}

// A union is complete only if each branch that can match supplies its candidates. A single branch
// without a usable source therefore makes the whole Or fall back, unlike in plan_edge_and.
Result<Outcome> plan_edge_or(EdgePlanContext& ctx, const EdgeFilter& f) {
  if (f.children.size() > kMaxOrBranches) {
    ctx.warn(PlanWarning::PlanningProbeBudgetExceeded);
    return branch_fallback(ctx);
  }
  std::vector<KeyedEdgePlan> keyed;
  uint64_t sum = 0;
  bool all_known = true;
  bool all_value_index = true;
  bool verify = false;
  for (const EdgeFilter& c : f.children) {
    Outcome o = VS_TRY(plan_edge_filter_sources(ctx, c));
    verify = verify || o.verify;
    // An empty branch adds nothing to the union and can be skipped. Its verify flag was already
    // merged above.
    if (o.kind == Outcome::Kind::EmptyResult) continue;
    if (o.kind == Outcome::Kind::Planned && o.direct && o.further.empty()) {
      all_value_index = all_value_index && edge_plan_all_value_index_leaves(o.tree);
      if (o.estimate.count) {
        // Edges matched by several branches are counted once per branch, so branches of 100 and 50
        // give 150 even when they overlap.
        sum = saturating_add(sum, *o.estimate.count);
      } else {
        all_known = false;
      }
      keyed.push_back({std::move(o.predicate_key), std::move(o.tree)});
      continue;
    }
    if (o.kind == Outcome::Kind::Planned && o.direct) warn_skipped_index_sources(o.further, *ctx.warnings);
    return branch_fallback(ctx);
  }
  // Reached with nothing keyed when all branches were empty, or when the Or has no children.
  if (keyed.empty()) return Outcome::empty_result(verify);
  const EdgeCandidateEstimate estimate =
      all_known ? EdgeCandidateEstimate::composed(sum) : EdgeCandidateEstimate::composed(std::nullopt);
  bool forced = false;
  // The limit is 4097, so a sum of 4096 skips the stream check and 4097 does not. The all_known
  // test matters because sum leaves out the branches without a count.
  const bool small = all_known && sum < kEdgeUnreadableProbeCost;
  if (!small) {
    bool over = false;
    if (all_known) {
      over = sum > union_probe_limit(ctx.basic_estimate, all_value_index, ctx.limit(), estimate);
    }
    auto verdict = scan_union_stream_counts(ctx, keyed);
    if (!verdict) {
      // With no verdict the union is kept even if counts are unknown or over the limit, and the
      // comparison with the basic estimate below is skipped as well.
      forced = true;
    } else {
      if (*verdict == 1) ctx.warn(PlanWarning::StreamedInputBufferCapExceeded);
      if (all_known && over) {
        ctx.warn(PlanWarning::PlanningProbeBudgetExceeded);
        return branch_fallback(ctx);
      }
      if (!all_known) {
        ctx.warn(PlanWarning::IndexSkippedAsBroad);
        return branch_fallback(ctx);
      }
    }
  }
  // A union must be strictly narrower than the basic source to be worth reading: against a basic
  // count of 500, a sum of 499 passes and 500 falls back.
  if (ctx.basic_estimate && ctx.basic_estimate->count && all_known && !forced && sum >= *ctx.basic_estimate->count) {
    ctx.warn(PlanWarning::IndexSkippedAsBroad);
    return branch_fallback(ctx);
  }
  sort_keyed_edge_plans(keyed);
  EdgePlanNode tree = build_edge_union(strip_plan_keys(std::move(keyed)));
  return Outcome::planned(estimate, std::move(tree), {}, encode_edge_predicate_key(f), true, verify);
}

}  // namespace

Result<FilterPlanOutcome> plan_edge_filter_sources(EdgePlanContext& ctx, const EdgeFilter& f) {
  switch (f.kind) {
    case K::AlwaysTrue:
    case K::IdRange:
    // The verify flag is false here, but inside an Or a NoSource child still forces the fallback,
    // which sets it to true.
    case K::CreatedAtRange: return Outcome::no_source(false);
    case K::AlwaysFalse: return Outcome::empty_result(false);
    case K::PropertyEquals:
      // The equality and range probes take a label id, so without one in the query there is
      // nothing to look up.
      if (!ctx.query->label_id) {
        ctx.warn(PlanWarning::MissingReadyIndex);
        return Outcome::no_source(true);
      }
      return finish_edge_index_probe(ctx, probe_edge_property_equality(ctx, *ctx.query->label_id, f.key, f.value),
                                     encode_edge_predicate_key(f));
    case K::PropertyIn: return probe_edge_property_in(ctx, f.key, f.values, encode_edge_predicate_key(f));
    case K::PropertyRange: {
      if (!ctx.query->label_id) {
        ctx.warn(PlanWarning::MissingReadyIndex);
        return Outcome::no_source(true);
      }
      EdgeIndexProbe probe = VS_TRY(probe_edge_property_range(ctx, *ctx.query->label_id, f.key, f.lower, f.upper));
      return finish_edge_index_probe(ctx, std::move(probe), encode_edge_predicate_key(f));
    }
    case K::PropertyExists:
    case K::PropertyMissing:
    case K::Not:
    // Node key filters: edge normalization refuses them before planning.
    case K::KeyEquals:
    case K::KeyIn: return Outcome::no_source(true);
    case K::WeightRange:
    case K::UpdatedAtRange:
    case K::ValidAt:
    case K::ValidFromRange:
    case K::ValidToRange: {
      std::optional<EdgePlanNode> tree = probe_edge_metadata_filter(ctx, f);
      if (!tree) return Outcome::no_source(false);
      // An empty tree is turned into an empty outcome so that And can stop early and Or can skip
      // the branch.
      if (tree->kind == EdgePlanNode::Kind::EmptyResult) return Outcome::empty_result(false);
      EdgeCandidateEstimate e = estimate_edge_plan_candidates(*tree);
      return Outcome::planned(e, std::move(*tree), {}, encode_edge_predicate_key(f), true, false);
    }
    case K::And: return plan_edge_and(ctx, f);
    case K::Or: return plan_edge_or(ctx, f);
  }
  return Outcome::no_source(true);
}

// One such leaf anywhere in the tree is enough. CreatedAtRange counts here although planning it
// returns a false verify flag, so the two answers cannot stand in for each other.
bool filter_needs_record_check(const EdgeFilter& filter) {
  // The leaves an edge's metadata row cannot decide.
  static constexpr std::array kOnRecord = {K::PropertyEquals, K::PropertyIn,      K::PropertyRange,
                                           K::PropertyExists, K::PropertyMissing, K::CreatedAtRange};
  return any_filter_node(filter, [](const EdgeFilter& f) {
    return std::find(kOnRecord.begin(), kOnRecord.end(), f.kind) != kOnRecord.end();
  });
}

}  // namespace velstrand::query
