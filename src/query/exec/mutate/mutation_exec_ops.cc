// The transaction operations of a statement's created elements and
// deletions. Created elements have no id before commit; they are named by
// the alias local their upsert is staged under.
#include "query/exec/mutate/mutation_exec.h"

namespace velstrand::query {

namespace {

EngineError missing_target() { return EngineError::invalid_operation("GQL created mutation target is missing"); }

// Empty both when the element has no local and when its local is some other kind of TxnLocalRef
// than a TxnAlias, so in either case the upsert goes out without an alias.
std::optional<std::string> alias_text(const std::optional<TxnLocalRef>& local) {
  if (!local) return std::nullopt;
  if (const auto* alias = std::get_if<TxnAlias>(&*local)) return alias->text;
  return std::nullopt;
}

}  // namespace

// Nodes are emitted before edges, so the upsert of a created endpoint precedes the edge whose from
// or to names it. With 2 nodes and 3 edges, operations 0 and 1 are the nodes and 2 to 4 the edges.
std::vector<TxnOp> build_created_upserts(const std::vector<GqlCreatedNode>& nodes,
                                         const std::vector<GqlCreatedEdge>& edges) {
  std::vector<TxnOp> ops;
  ops.reserve(nodes.size() + edges.size());
  for (const GqlCreatedNode& node : nodes) {
    TxnUpsertNode op;
    op.labels = node.labels;
    op.key = node.key;
    op.alias = alias_text(node.local);
    op.props = node.props;
    op.weight = node.weight;
    ops.emplace_back(std::move(op));
  }
  for (const GqlCreatedEdge& edge : edges) {
    TxnUpsertEdge op;
    op.from = edge.from;
    op.to = edge.to;
    op.label = edge.label;
    op.alias = alias_text(edge.local);
    op.props = edge.props;
    op.weight = edge.weight;
    op.valid_from = edge.valid_from;
    op.valid_to = edge.valid_to;
    ops.emplace_back(std::move(op));
  }
  return ops;
}

// Edge deletes come before node deletes, and the sets give ascending order within each group. An
// error discards the operations gathered so far.
Result<std::vector<TxnOp>> build_delete_operations(const std::vector<GqlCreatedNode>& nodes,
                                                   const std::vector<GqlCreatedEdge>& edges,
                                                   const GqlDeleteTargets& targets) {
  std::vector<TxnOp> ops;
  for (EdgeId id : targets.edge_ids) {
    if (!targets.excluded_edge_ids.contains(id)) ops.emplace_back(TxnDeleteEdge{TxnEdgeRef(id)});
  }
  for (size_t position : targets.created_edge_positions) {
    // Exclusion is tested before the range check, so an excluded position is skipped without error
    // whatever its value.
    if (targets.excluded_created_edge_positions.contains(position)) continue;
    if (position >= edges.size()) return Err(missing_target());
    const GqlCreatedEdge& edge = edges[position];
    // An edge's local is optional, and without one a delete has nothing to name the edge by. A
    // created node's local is a plain field, so the node loop below needs no such test.
    if (!edge.local) {
      return Err(EngineError::invalid_operation(
          "GQL DELETE of a created edge requires an aliased transaction local"));
    }
    ops.emplace_back(TxnDeleteEdge{TxnEdgeRef(*edge.local)});
  }
  for (NodeId id : targets.node_ids) ops.emplace_back(TxnDeleteNode{TxnNodeRef(id)});
  for (size_t position : targets.created_node_positions) {
    if (position >= nodes.size()) return Err(missing_target());
    ops.emplace_back(TxnDeleteNode{TxnNodeRef(nodes[position].local)});
  }
  return ops;
}

}  // namespace velstrand::query
