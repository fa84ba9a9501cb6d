// Explain of edge queries.
#include "query/explain/edge_explain.h"

#include "engine/engine.h"
#include "engine/view/label_catalog.h"
#include "query/plan/edge_planner.h"

namespace velstrand::query {
namespace {

using QK = QueryPlanNodeKind;

// Several sources fold into one plan kind: the three endpoint adjacencies share one and so do the
// two validity indexes, so the explain does not tell which endpoint or bound was used.
QK source_kind(EdgeLegalSourceKind kind) {
  using S = EdgeLegalSourceKind;
  switch (kind) {
    case S::ExplicitEdgeIds: return QK::ExplicitEdgeIds;
    case S::EdgeLabelIndex: return QK::EdgeLabelIndex;
    case S::EdgeTripleIndex: return QK::EdgeTripleIndex;
    case S::FromEndpointAdjacency:
    case S::ToEndpointAdjacency:
    case S::AnyEndpointAdjacency: return QK::EdgeEndpointAdjacency;
    case S::EdgeWeightIndex: return QK::EdgeWeightIndex;
    case S::EdgeUpdatedAtIndex: return QK::EdgeUpdatedAtIndex;
    case S::EdgeValidFromIndex:
    case S::EdgeValidToIndex: return QK::EdgeValidityIndex;
    case S::EdgeMetadataScan: return QK::EdgeMetadataScan;
    case S::EdgePropertyEqualityIndex: return QK::EdgePropertyEqualityIndex;
    case S::EdgePropertyRangeIndex: return QK::EdgePropertyRangeIndex;
    case S::CompoundEqualityIndex: return QK::CompoundEqualityIndex;
    case S::CompoundRangeIndex: return QK::CompoundRangeIndex;
    case S::FallbackFullEdgeScan: return QK::FallbackFullEdgeScan;
  }
  // Reached only by a value outside the enumerators listed above.
  return QK::EmptyResult;
}

QueryPlanNode explain_source(const EdgeLegalSource& s) {
  QueryPlanNode n;
  const EdgeSourceAnchor& a = s.anchor;
  bool compound_anchor = a.tag == EdgeAnchorTag::CompoundEquality || a.tag == EdgeAnchorTag::CompoundRange;
  // A CompoundRange anchor overrides the source's own kind. A CompoundEquality anchor does not:
  // its kind still comes from s.kind.
  n.kind = a.tag == EdgeAnchorTag::CompoundRange ? QK::CompoundRangeIndex : source_kind(s.kind);
  if (n.kind == QK::CompoundEqualityIndex || n.kind == QK::CompoundRangeIndex) {
    // The planner always gives compound sources their details; a source
    // without them is shown without the "details" entry rather than
    // stopping the process.
    if (compound_anchor && a.compound) {
      n.details = std::make_shared<const CompoundIndexPlanDetails>(a.compound->details);
    }
  }
  return n;
}

}  // namespace

QueryPlanNode explain_edge_plan_node(const EdgePlanNode& node) {
  // The explicit return type on the first lambda makes it hand out a reference; without it each
  // node's inputs would be copied.
  return explain_plan_tree(
      node, [](const EdgePlanNode& n) -> const std::vector<EdgePlanNode>& { return n.inputs; },
      [](const EdgePlanNode& n) { return explain_source(n.source); });
}

Result<QueryExplain> explain_edge_plan(const ReadView& view, const EdgeQuery& request, const EdgeQueryPlan& plan) {
  QueryExplain out;
  out.edge = true;
  out.root = explain_query_root(explain_edge_plan_node(plan.root), plan.streamed, QK::VerifyEdgeFilter);
  // Estimated from the plan's own root, not from the explain root that already carries the
  // verification wrapper.
  out.estimated_candidates = estimate_edge_plan_candidates(plan.root).count;
  out.warnings = plan.warnings;
  if (request.label) {
    // An unknown label is no error: the entry is still added, with has_value() false. Only a
    // failed lookup ends the explain.
    auto id = VS_TRY(lookup_edge_label_id(*view.labels, *request.label));
    out.edge_labels.push_back({*request.label, std::nullopt, id.has_value(), std::nullopt});
  }
  return out;
}

Result<QueryExplain> explain_edge_query(DatabaseEngine& engine, const EdgeQuery& request) {
  // The guard must live until the explain is built, because normalizing, planning and the label
  // lookup all use its view by reference.
  ReadGuard guard = VS_TRY(begin_read(engine));
  const ReadView& view = guard.view();
  NormalizedEdgeQuery q = VS_TRY(normalize_edge_query(view, request));
  EdgeQueryPlan plan = VS_TRY(plan_edge_query(view, q, true));
  // The original request is passed beside the plan because the label is shown and looked up by the
  // name it gave.
  return explain_edge_plan(view, request, plan);
}

}  // namespace velstrand::query
