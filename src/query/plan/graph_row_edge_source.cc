/*
 * Turns an edge pattern into one edge query per label option, plans each against the view, unites
 * the plans and grades the union as a score that can be ranked. A second entry point weighs such a
 * score, planned without endpoint ids, against one adjacency leaf built from summed endpoint
 * estimates. Both sides are graded by the same scoring step, whose work figure comes from a
 * recursive costing that treats intersections specially; the adjacency side is a lone leaf, so it
 * keeps its plain summary cost. Nothing is kept between calls.
 */
#include "query/plan/graph_row_edge_source.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "query/plan/edge_estimates.h"
#include "query/plan/edge_planner.h"
#include "query/requests/edge_query.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

// Every leaf reads an index or an endpoint's adjacency (no explicit ids,
// no scan).
bool all_edge_index_leaves(const EdgePlanNode& node) {
  using Kind = EdgePlanNode::Kind;
  using SK = EdgeLegalSourceKind;
  if (node.kind == Kind::Source) {
    const SK k = node.source.kind;
    return k != SK::ExplicitEdgeIds && k != SK::EdgeMetadataScan && k != SK::FallbackFullEdgeScan;
  }
  // Without the check for no inputs, all_of over an empty list would be true and a childless
  // operator would pass as index-only.
  if (node.kind == Kind::EmptyResult || node.inputs.empty()) return false;
  return std::all_of(node.inputs.begin(), node.inputs.end(), all_edge_index_leaves);
}

// The work comes from edge_plan_work, not from the summary's own cost, so an intersection is
// graded with its skipped children left out. Staleness is filled from the estimate's precision.
AnchorSourceScore score_of(const EdgePlanNode& root) {
  const SourceRankKey key = summarize_edge_plan(root);
  const EdgeCandidateEstimate e = estimate_edge_plan_candidates(root);
  AnchorSourceScore s;
  s.work = edge_plan_work(root);
  s.estimated_candidates = e.count;
  s.estimate_kind = e.basis;
  s.confidence = e.confidence;
  s.staleness = e.precision;
  s.materialization = key.anchor_class;
  s.source_rank = key.source_class;
  s.shape_key = key.signature;
  return s;
}

}  // namespace

std::string_view edge_candidate_source_kind_name(EdgeCandidateSourceKind kind) {
  switch (kind) {
    case EdgeCandidateSourceKind::ExplicitIds: return "ExplicitIds";
    case EdgeCandidateSourceKind::EndpointAdjacency: return "EndpointAdjacency";
    case EdgeCandidateSourceKind::EdgeCandidateSource: return "EdgeCandidateSource";
    case EdgeCandidateSourceKind::DelegatedEdgeQuery: return "DelegatedEdgeQuery";
    case EdgeCandidateSourceKind::MixedEndpointAndEdgeSource: return "MixedEndpointAndEdgeSource";
    case EdgeCandidateSourceKind::EmptyResult: return "EmptyResult";
    case EdgeCandidateSourceKind::SkippedEmptyFrontier: return "SkippedEmptyFrontier";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "Unknown";
}

int compare_anchor_scores(const AnchorSourceScore& a, const AnchorSourceScore& b, int* field) {
  const auto cmp = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  // The order here is the order of precedence, and an index here is the position reported through
  // `field`. With equal work, 5 candidates against an unknown count gives -1 at position 1. The
  // last entry reduces the string comparison to -1, 0 or 1.
  const int parts[] = {
      cmp(a.work, b.work),
      cmp(a.estimated_candidates.value_or(UINT64_MAX), b.estimated_candidates.value_or(UINT64_MAX)),
      cmp(a.estimate_kind, b.estimate_kind),
      cmp(a.confidence, b.confidence),
      cmp(a.staleness, b.staleness),
      cmp(a.materialization, b.materialization),
      cmp(a.source_rank, b.source_rank),
      cmp(a.shape_key.compare(b.shape_key), 0),
  };
  // The bound and the "no difference" position 8 must both follow the length of `parts`.
  for (int i = 0; i < 8; ++i) {
    if (parts[i] != 0) {
      if (field) *field = i;
      return parts[i];
    }
  }
  if (field) *field = 8;
  return 0;
}

// An absent label list means every label and does not match here; only a list that is present and
// empty does.
bool edge_pattern_matches_nothing(const ResolvedEdgePattern& edge) {
  return edge.filter.kind == FilterKind::AlwaysFalse || (edge.label_ids && edge.label_ids->empty());
}

// Input order matters, because a child is skipped only after a small one has been seen. With
// index-only children of work 40 (50 candidates) and then 500, the sum is 16 + 40 = 56 and the
// second is skipped; a summary of 300 then yields 56. In the reverse order both are costed, the
// sum is 556 and the summary's 300 wins.
uint64_t edge_plan_work(const EdgePlanNode& node) {
  const uint64_t summary = summarize_edge_plan(node).cost;
  if (node.kind != EdgePlanNode::Kind::Intersect) return summary;
  uint64_t sum = 16;
  bool costed = false;
  std::optional<uint64_t> smallest;
  for (const EdgePlanNode& child : node.inputs) {
    if (smallest && *smallest <= 64 && all_edge_index_leaves(child)) continue;
    sum = saturating_add(sum, edge_plan_work(child));
    costed = true;
    const std::optional<uint64_t> n = estimate_edge_plan_candidates(child).count;
    if (n && (!smallest || *n < *smallest)) smallest = n;
  }
  // The first child is always costed, as no estimate is known yet, so `costed` stays false only
  // for an intersection without inputs; its bare 16 is then not used.
  return costed ? std::min(sum, summary) : summary;
}

Result<std::optional<EdgeSourcePlan>> plan_graph_row_edge_source(const ReadView& view, uint64_t limit,
                                                                  bool allow_full_scan,
                                                                  const ResolvedEdgePattern& edge,
                                                                  std::span<const NodeId> from_ids,
                                                                  std::span<const NodeId> to_ids, bool explain) {
  // This returns a plan with the empty result's score, which callers can tell from the empty
  // optional that means no legal source.
  if (edge_pattern_matches_nothing(edge)) {
    EdgeSourcePlan out;
    out.score = score_of(EdgePlanNode::empty());
    if (explain) out.explain = EdgeSourceRecord{.matches_nothing = true, .options = {}};
    return std::optional<EdgeSourcePlan>(std::move(out));
  }
  std::vector<std::optional<LabelId>> options;
  if (!edge.label_ids) {
    options.push_back(std::nullopt);
  } else {
    options.assign(edge.label_ids->begin(), edge.label_ids->end());
  }
  // The bound ids in the stored edge's own direction: an incoming pattern
  // reads its from alias at the edge's target.
  std::vector<NodeId> from(from_ids.begin(), from_ids.end());
  std::vector<NodeId> to(to_ids.begin(), to_ids.end());
  if (edge.direction == EdgeDirection::Incoming) std::swap(from, to);
  // Sorting must come before unique, which drops only adjacent repeats, and set_union below needs
  // sorted input: {3, 1, 3} and {5, 3} become {1, 3} and {3, 5}, then {1, 3, 5}.
  for (std::vector<NodeId>* ids : {&from, &to}) {
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  std::vector<NodeId> either;
  if (edge.direction == EdgeDirection::Both) {
    // Either end may hold a bound node: the ids go to the endpoint list.
    std::set_union(from.begin(), from.end(), to.begin(), to.end(), std::back_inserter(either));
    from.clear();
    to.clear();
  }

  EdgeSourcePlan out;
  std::vector<EdgePlanNode> roots;
  std::vector<EdgeSourceOption> recorded;
  for (const std::optional<LabelId>& label : options) {
    NormalizedEdgeQuery q;
    // Saturating keeps the largest limit as it is instead of wrapping to 0.
    q.limit = saturating_add(limit, 1);
    q.filter = edge.filter;
    q.ids = edge.edge_ids;
    q.from_ids = from;
    q.to_ids = to;
    q.endpoint_ids = either;
    q.label_id = label;
    q.allow_full_scan = allow_full_scan;
    Result<EdgeQueryPlan> plan = plan_edge_query(view, q);
    if (!plan) {
      // One label without a legal source gives up the whole pattern, plans already made included,
      // since a union of the rest would miss that label's edges.
      if (plan.error().is(EngineErrorKind::InvalidOperation)) return std::optional<EdgeSourcePlan>();
      return Err(std::move(plan).error());
    }
    for (PlanWarning w : plan->warnings) add_warning(out.warnings, w);
    // The root is copied here before the next statement moves it away. The flags read the caller's
    // spans, so they follow the pattern's from and to even after the swap for an incoming edge.
    if (explain) recorded.push_back(EdgeSourceOption{label, !from_ids.empty(), !to_ids.empty(), plan->root});
    roots.push_back(std::move(plan->root));
  }
  const EdgePlanNode united = build_edge_union(std::move(roots));
  out.score = score_of(united);
  sort_warnings(out.warnings);
  if (explain) out.explain = EdgeSourceRecord{.matches_nothing = false, .options = std::move(recorded)};
  return std::optional<EdgeSourcePlan>(std::move(out));
}

Result<EdgeCandidateSourceKind> plan_bound_endpoint_edge_source(const ReadView& view, uint64_t limit,
                                                                bool allow_full_scan, const ResolvedEdgePattern& edge,
                                                                const BoundEndpointIds& bound,
                                                                const std::optional<EdgeSourcePlan>* own) {
  // The edge's own source first: without one, or without an estimate, the
  // adjacency wins whatever it counts, and nothing is probed.
  std::optional<EdgeSourcePlan> planned;
  // A null `own` means not planned yet; a pointer to an empty optional means planned with no legal
  // source. `planned` is declared outside this block because `own` may point to it until the end.
  if (own == nullptr) {
    planned = VS_TRY(plan_graph_row_edge_source(view, limit, allow_full_scan, edge, {}, {}, false));
    own = &planned;
  }
  if (!*own || !(*own)->score.estimated_candidates) return EdgeCandidateSourceKind::EndpointAdjacency;

  // Only the adjacency's count decides: its leaf is costed by its kind and
  // estimate alone, so it is weighed without the name or the node list a
  // plan would carry.
  uint64_t sum = 0;
  bool known = true;
  const std::pair<std::span<const NodeId>, EdgeDirection> lists[] = {
      {bound.from_ids, EdgeDirection::Outgoing},
      {bound.to_ids, EdgeDirection::Incoming},
      {bound.either_ids, EdgeDirection::Both}};
  for (const auto& [ids, direction] : lists) {
    // An empty list adds nothing and cannot make the total unknown.
    if (ids.empty()) continue;
    const AdjacencyEstimateWithWork e = estimate_adjacency_candidates(view, ids, direction, edge.label_ids);
    if (e.estimate.count) {
      sum = saturating_add(sum, *e.estimate.count);
    } else {
      known = false;
    }
  }
  if (!known) return EdgeCandidateSourceKind::EndpointAdjacency;
  EdgeLegalSource leaf;
  leaf.kind = EdgeLegalSourceKind::AnyEndpointAdjacency;
  leaf.estimate.count = sum;
  const AnchorSourceScore adjacency_score = score_of(EdgePlanNode::of_source(std::move(leaf)));
  const AnchorSourceScore& own_score = (*own)->score;
  const auto cost = [](const AnchorSourceScore& s) {
    return saturating_add(s.work, saturating_mul(2, s.estimated_candidates.value_or(UINT64_MAX)));
  };
  // A tie keeps the adjacency: work 100 with 20 candidates and work 80 with 30 both cost 140.
  if (cost(own_score) < cost(adjacency_score)) return EdgeCandidateSourceKind::EdgeCandidateSource;
  return EdgeCandidateSourceKind::EndpointAdjacency;
}

}  // namespace velstrand::query
