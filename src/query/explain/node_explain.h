// Explain of node queries: the plan tree in the shared explain form, with
// the verification wrapper every candidate passes through, the estimate,
// the warnings, the notes on label semantics and the labels the request
// named. Explain plans exactly as a query would and executes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/access/read_entries.h"
#include "query/plan/node_plan.h"
#include "query/requests/node_query.h"
#include "util/result.h"

namespace velstrand {
class DatabaseEngine;
}

namespace velstrand::query {

// The explain form of a plan node; the kinds in their fixed order (the
// edge kinds are filled by edge explains).
enum class QueryPlanNodeKind : uint8_t {
  ExplicitIds = 0, KeyLookup, NodeLabelIndex, NodeLabelAnyIndex, CompoundEqualityIndex,
  CompoundRangeIndex, PropertyEqualityIndex, PropertyRangeIndex, TimestampIndex,
  AdjacencyExpansion, ExplicitEdgeIds, EdgeLabelIndex, EdgeTripleIndex, EdgeEndpointAdjacency,
  EdgeWeightIndex, EdgeUpdatedAtIndex, EdgeValidityIndex, EdgeMetadataScan,
  EdgePropertyEqualityIndex, EdgePropertyRangeIndex, Intersect, Union, StreamedSource,
  BufferedIdSort, VerifyNodeFilter, VerifyEdgeFilter, VerifyEdgePredicates, FallbackNodeLabelScan,
  FallbackFullNodeScan, FallbackEdgeLabelScan, FallbackFullEdgeScan, EmptyResult,
};

struct QueryPlanNode {
  QueryPlanNodeKind kind = QueryPlanNodeKind::EmptyResult;
  PlanSourceMode mode = PlanSourceMode::Eager;  // Intersect, Union
  std::vector<QueryPlanNode> inputs;            // Intersect, Union: any; wrappers: one
  std::shared_ptr<const CompoundIndexPlanDetails> details;  // compound kinds
};

enum class PlanNote : uint8_t {
  NodeLabelAnyDedupeBeforePagination = 0,
  NodeLabelAnyFinalVerification = 1,
  NodeLabelAllSupersetVerification = 2,
  StaleNodeLabelMembershipVerification = 3,
};

std::string_view plan_note_code(PlanNote note);

struct ExplainLabelInput {
  std::string name;
  std::optional<std::string> alias;
  bool known = false;
  std::optional<NodeLabelFilterMode> mode;
};

struct QueryExplain {
  bool edge = false;
  QueryPlanNode root;
  std::optional<uint64_t> estimated_candidates;
  std::vector<PlanWarning> warnings;
  std::vector<PlanNote> notes;
  std::vector<ExplainLabelInput> node_labels;
  std::vector<ExplainLabelInput> edge_labels;
};

// `input` under a node of `kind`.
QueryPlanNode wrap_plan_node(QueryPlanNodeKind kind, QueryPlanNode input);

// The root of a planned query's explain: its tree, a streamed root that is
// no Intersect or Union under StreamedSource, all under `verify` (the
// verification wrapper every candidate passes through).
QueryPlanNode explain_query_root(QueryPlanNode tree, bool streamed, QueryPlanNodeKind verify);

// The explain form of a node or edge plan tree: EmptyResult, a buffered
// sort over its first input (over nothing without one), an Intersect or
// Union with its mode over every input, any other node by `leaf(node)`.
// `inputs(node)` lists a node's inputs.
template <typename Plan, typename Inputs, typename Leaf>
QueryPlanNode explain_plan_tree(const Plan& node, const Inputs& inputs, const Leaf& leaf) {
  using Kind = typename Plan::Kind;
  if (node.kind == Kind::EmptyResult) return QueryPlanNode{};
  if (node.kind == Kind::BufferedIdSort) {
    const auto& in = inputs(node);
    return wrap_plan_node(QueryPlanNodeKind::BufferedIdSort,
                          in.empty() ? QueryPlanNode{} : explain_plan_tree(in[0], inputs, leaf));
  }
  if (node.kind == Kind::Intersect || node.kind == Kind::Union) {
    QueryPlanNode n;
    n.kind = node.kind == Kind::Intersect ? QueryPlanNodeKind::Intersect : QueryPlanNodeKind::Union;
    n.mode = node.mode;
    for (const Plan& c : inputs(node)) n.inputs.push_back(explain_plan_tree(c, inputs, leaf));
    return n;
  }
  return leaf(node);
}

QueryPlanNode explain_node_plan_node(const NodePlanNode& node);

// The explain record of a planned query.
Result<QueryExplain> explain_node_plan(const ReadView& view, const NodeQuery& request,
                                       const NormalizedNodeQuery& query, const NodeQueryPlan& plan);

// On its own read of the published view.
Result<QueryExplain> explain_node_query(DatabaseEngine& engine, const NodeQuery& request);

}  // namespace velstrand::query
