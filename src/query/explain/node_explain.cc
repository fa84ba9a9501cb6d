// Explain of node queries.
#include "query/explain/node_explain.h"

#include <algorithm>

#include "engine/engine.h"
#include "engine/view/label_catalog.h"
#include "query/plan/node_planner.h"

namespace velstrand::query {
namespace {

using QK = QueryPlanNodeKind;

// The materialization is tested before the source kind because it can override it: a leaf with
// source_kind NodeLabelIndex and materialization AnyLabel shows as NodeLabelAnyIndex, which the
// switch alone would lose.
QK leaf_kind(const NodePlanLeaf& leaf) {
  using M = NodeLeafMaterialization;
  if (leaf.materialization == M::AnyLabel) return QK::NodeLabelAnyIndex;
  if (leaf.materialization == M::CompoundRange) return QK::CompoundRangeIndex;
  switch (leaf.source_kind) {
    case NodeSourceKind::ExplicitIds: return QK::ExplicitIds;
    case NodeSourceKind::KeyLookup: return QK::KeyLookup;
    case NodeSourceKind::NodeLabelIndex: return QK::NodeLabelIndex;
    case NodeSourceKind::PropertyEqualityIndex: return QK::PropertyEqualityIndex;
    case NodeSourceKind::PropertyRangeIndex: return QK::PropertyRangeIndex;
    case NodeSourceKind::CompoundEqualityIndex: return QK::CompoundEqualityIndex;
    case NodeSourceKind::CompoundRangeIndex: return QK::CompoundRangeIndex;
    case NodeSourceKind::TimestampIndex: return QK::TimestampIndex;
    case NodeSourceKind::FallbackNodeLabelScan: return QK::FallbackNodeLabelScan;
    case NodeSourceKind::FallbackFullNodeScan: return QK::FallbackFullNodeScan;
  }
  // Reached only by a value outside the listed enumerators; the switch has no default.
  return QK::EmptyResult;
}

}  // namespace

std::string_view plan_note_code(PlanNote note) {
  switch (note) {
    case PlanNote::NodeLabelAnyDedupeBeforePagination: return "node_label_any_dedupe_before_pagination";
    case PlanNote::NodeLabelAnyFinalVerification: return "node_label_any_final_verification";
    case PlanNote::NodeLabelAllSupersetVerification: return "node_label_all_superset_verification";
    case PlanNote::StaleNodeLabelMembershipVerification: return "stale_node_label_membership_verification";
  }
  return {};
}

QueryPlanNode wrap_plan_node(QueryPlanNodeKind kind, QueryPlanNode input) {
  QueryPlanNode n;
  n.kind = kind;
  // Moving the subtree in with push_back avoids the deep copy that a braced initializer list would
  // make.
  n.inputs.push_back(std::move(input));
  return n;
}

QueryPlanNode explain_query_root(QueryPlanNode tree, bool streamed, QueryPlanNodeKind verify) {
  // Intersect and Union carry a mode of their own, so they get no StreamedSource. A streamed
  // KeyLookup under VerifyNodeFilter becomes VerifyNodeFilter > StreamedSource > KeyLookup; a
  // streamed Union becomes VerifyNodeFilter > Union.
  if (streamed && tree.kind != QK::Intersect && tree.kind != QK::Union) {
    tree = wrap_plan_node(QK::StreamedSource, std::move(tree));
  }
  return wrap_plan_node(verify, std::move(tree));
}

QueryPlanNode explain_node_plan_node(const NodePlanNode& node) {
  // The spelled-out reference return type matters: a deduced one would copy the children vector at
  // each node visited. The second lambda sees only leaves, since explain_plan_tree handles
  // EmptyResult, sorts, Intersect and Union itself.
  return explain_plan_tree(
      node, [](const NodePlanNode& n) -> const std::vector<NodePlanNode>& { return n.children; },
      [](const NodePlanNode& n) {
        QueryPlanNode out;
        out.kind = leaf_kind(n.leaf);
        if (out.kind == QK::CompoundEqualityIndex || out.kind == QK::CompoundRangeIndex) out.details = n.leaf.compound;
        return out;
      });
}

Result<QueryExplain> explain_node_plan(const ReadView& view, const NodeQuery& request,
                                       const NormalizedNodeQuery& query, const NodeQueryPlan& plan) {
  QueryExplain out;
  out.root = explain_query_root(explain_node_plan_node(plan.root), plan.streamed, QK::VerifyNodeFilter);
  out.estimated_candidates = estimate_node_plan_candidates(plan.root).count;
  out.warnings = plan.warnings;
  const ResolvedNodeLabelFilter& r = query.label_resolution;
  if (r.kind == ResolvedNodeLabelFilter::Kind::Labels) {
    bool s = node_plan_has_label_leaf(plan.root);
    bool a = node_plan_has_any_label_leaf(plan.root);
    size_t n = r.labels.size();
    // With two labels in mode All the superset note is added; with two in another mode, the
    // final-verification note, preceded by the dedupe note if the plan has an any-label leaf. A
    // single label adds neither, but can still get the stale-membership note below.
    if (r.mode == NodeLabelFilterMode::All) {
      if (n >= 2) out.notes.push_back(PlanNote::NodeLabelAllSupersetVerification);
    } else if (n >= 2) {
      if (a) out.notes.push_back(PlanNote::NodeLabelAnyDedupeBeforePagination);
      out.notes.push_back(PlanNote::NodeLabelAnyFinalVerification);
    }
    if (s) out.notes.push_back(PlanNote::StaleNodeLabelMembershipVerification);
    std::sort(out.notes.begin(), out.notes.end());
    // unique drops only equal neighbours, so it relies on the sort, which also fixes the output
    // order by enumerator value.
    out.notes.erase(std::unique(out.notes.begin(), out.notes.end()), out.notes.end());
  }
  if (request.label_filter) {
    // Names come from the request and not from the resolved filter, so a name without an id is
    // still listed, with known = false. A failed lookup ends the whole explain with its error.
    for (const std::string& name : request.label_filter->labels) {
      auto id = VS_TRY(lookup_node_label_id(*view.labels, name));
      out.node_labels.push_back({name, std::nullopt, id.has_value(), request.label_filter->mode});
    }
  }
  return out;
}

Result<QueryExplain> explain_node_query(DatabaseEngine& engine, const NodeQuery& request) {
  // The guard stays in scope to the end because view refers into it; normalizing, planning and the
  // label lookups thus all use one view.
  ReadGuard guard = VS_TRY(begin_read(engine));
  const ReadView& view = guard.view();
  NormalizedNodeQuery q = VS_TRY(normalize_node_query(view, request));
  NodeQueryPlan plan = VS_TRY(plan_node_query(view, q));
  return explain_node_plan(view, request, q, plan);
}

}  // namespace velstrand::query
