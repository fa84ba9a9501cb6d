// plan_core_write: routing of the data writes, and the planners of label
// registration, deletion and edge invalidation.
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "engine/access/source_list.h"
#include "engine/access/source_list_adjacency.h"
#include "engine/txn/txn_commit_plan.h"
#include "engine/write/write_planner.h"
#include "engine/write/write_reads.h"
#include "util/clock.h"

namespace velstrand {

int64_t plan_now_ms() {
  uint64_t now = now_millis();
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Clamped before the cast: a clock value above 9223372036854775807 would otherwise turn into a
  // negative time.
  return static_cast<int64_t>(now > kMax ? kMax : now);
}


void append_label_ops(const LabelAllocation& allocation, std::vector<WalOp>& ops) {
  // Only tokens new to this allocation produce ops. Callers run this before adding any record, so
  // that a label's registration precedes the records that use its id.
  for (const auto& [name, id] : allocation.new_node_tokens()) ops.push_back(WalEnsureNodeLabel{name, id});
  for (const auto& [name, id] : allocation.new_edge_tokens()) ops.push_back(WalEnsureEdgeLabel{name, id});
}

Result<std::vector<EdgeId>> incident_edge_ids(const SourceList& sources, NodeId node) {
  const NodeId nodes[] = {node};
  // Both directions are walked in one stream, with the two optional arguments left empty. The
  // delete planners depend on this list being complete: an edge absent from it would outlive its
  // node.
  auto stream = VS_TRY(MergedAdjacencyStream::open(sources, nodes, EdgeDirection::Both,
                                                   std::nullopt, std::nullopt));
  std::vector<EdgeId> ids;
  while (std::optional<EdgeId> id = VS_TRY(stream.next())) ids.push_back(*id);
  return ids;
}

namespace {

// Registering a label never freezes the memtable, so these plans leave the
// flush trigger off.
template <bool kNode>
Result<WritePlan> plan_ensure_label(const LabelTokenRegistry& labels, std::string_view name) {
  WritePlan plan;
  LabelId id;
  {
    // The lock spans resolving the name and copying the new token into the ops, so both work on
    // the same state of the registry.
    std::shared_lock lock(labels.mutex());
    LabelAllocation allocation(labels.tokens_locked());
    // Node and edge labels are resolved by separate calls and logged as separate op types; kNode
    // picks the kind. A name already registered yields its existing id and adds no op, leaving a
    // plan that holds just the reply.
    id = kNode ? VS_TRY(allocation.resolve_or_allocate_node_label_id(name))
               : VS_TRY(allocation.resolve_or_allocate_edge_label_id(name));
    append_label_ops(allocation, plan.ops);
    plan.labels_allocated = allocation.allocated_any();
  }
  plan.reply = reply::LabelIdReply{id};
  return plan;
}

}  // namespace

Result<WritePlan> plan_ensure_node_label(PlanningRuntime& rt, const req::EnsureNodeLabel& r) {
  return plan_ensure_label<true>(rt.labels, r.name);
}

Result<WritePlan> plan_ensure_edge_label(PlanningRuntime& rt, const req::EnsureEdgeLabel& r) {
  return plan_ensure_label<false>(rt.labels, r.name);
}

// Whether the edge exists is not asked: deleting an absent edge writes a
// tombstone all the same.
Result<WritePlan> plan_delete_edge(PlanningRuntime&, const req::DeleteEdge& r) {
  WritePlan plan;
  // Nothing is read, which is why the runtime parameter has no name. The reply stays the default
  // Unit, so the caller is not told whether the edge existed.
  plan.ops.push_back(WalDeleteEdge{r.edge_id, plan_now_ms()});
  plan.run_flush_trigger = true;
  return plan;
}

// The node's attached edges go with it, in the same write, before the node
// itself: every one that is not deleted, also expired, not yet valid or
// hidden by a prune policy, so that no edge is left pointing at a deleted
// node.
Result<WritePlan> plan_delete_node(PlanningRuntime& rt, const req::DeleteNode& r) {
  WritePlan plan;
  const int64_t now = plan_now_ms();
  SourceList sources = current_write_sources(rt);
  std::vector<EdgeId> edges = VS_TRY(incident_edge_ids(sources, r.node_id));
  // One op for each edge plus one for the node. Three edges make four ops, logged as one atomic
  // batch; a node without edges makes a single plain record.
  plan.ops.reserve(edges.size() + 1);
  for (EdgeId e : edges) plan.ops.push_back(WalDeleteEdge{e, now});
  // Pushed without looking the node up, so an absent node gets a delete op too.
  plan.ops.push_back(WalDeleteNode{r.node_id, now});
  plan.run_flush_trigger = true;
  return plan;
}

// valid_to is taken as given, also before valid_from or in the past.
Result<WritePlan> plan_invalidate_edge(PlanningRuntime& rt, const req::InvalidateEdge& r) {
  WritePlan plan;
  plan.run_flush_trigger = true;
  SourceList sources = current_write_sources(rt);
  std::optional<EdgeRecord> stored = VS_TRY(lookup_edge_in_sources(sources, r.edge_id));
  if (!stored) {
    // A missing edge is not an error: the plan has no ops and the reply is an empty optional. The
    // flush trigger was switched on above and stays on for this case.
    plan.reply = reply::OptionalEdge{};
    return plan;
  }
  EdgeRecord edge = std::move(*stored);
  edge.updated_at = plan_now_ms();
  edge.valid_to = r.valid_to;
  // The stored version's sequence number must not be carried into the new version.
  edge.write_seq = 0;
  // The reply takes a copy first, because the next line moves the record into the ops.
  plan.reply = reply::OptionalEdge{edge};
  plan.ops.push_back(std::move(edge));
  return plan;
}

Result<WritePlan> plan_core_write(PlanningRuntime& rt, const CoreWriteRequest& request) {
  // Marked before the visit, since the planners advance the id counters. The mark therefore holds
  // the values from before this plan took any id.
  const PlanCounters counters = rt.ids.mark();
  Result<WritePlan> plan = std::visit(
      [&](const auto& r) -> Result<WritePlan> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, req::EnsureNodeLabel>) return plan_ensure_node_label(rt, r);
        else if constexpr (std::is_same_v<R, req::EnsureEdgeLabel>) return plan_ensure_edge_label(rt, r);
        else if constexpr (std::is_same_v<R, req::UpsertNode>) return plan_upsert_node(rt, r);
        else if constexpr (std::is_same_v<R, req::AddNodeLabel>) return plan_add_node_label(rt, r);
        else if constexpr (std::is_same_v<R, req::RemoveNodeLabel>) return plan_remove_node_label(rt, r);
        else if constexpr (std::is_same_v<R, req::UpsertEdge>) return plan_upsert_edge(rt, r);
        else if constexpr (std::is_same_v<R, req::BatchUpsertNodes>) return plan_batch_upsert_nodes(rt, r);
        else if constexpr (std::is_same_v<R, req::BatchUpsertEdges>) return plan_batch_upsert_edges(rt, r);
        else if constexpr (std::is_same_v<R, req::DeleteNode>) return plan_delete_node(rt, r);
        else if constexpr (std::is_same_v<R, req::DeleteEdge>) return plan_delete_edge(rt, r);
        else if constexpr (std::is_same_v<R, req::InvalidateEdge>) return plan_invalidate_edge(rt, r);
        else if constexpr (std::is_same_v<R, req::GraphPatch>) return plan_graph_patch(rt, r);
        else if constexpr (std::is_same_v<R, req::Prune>) return plan_prune(rt, r);
        else if constexpr (std::is_same_v<R, req::TxnCommit>) return plan_txn_commit(rt, r);
        else {
          // Reached by each request type without a branch above. A type newly added to the variant
          // still compiles without one and is refused here at run time.
          return Err(EngineError::invalid_operation("request does not use the planner write path"));
        }
      },
      request);
  // Only a successful plan carries the mark; on failure there is no plan to hold it.
  if (plan) plan->counters_at_plan = counters;
  return plan;
}

Result<WritePlan> plan_core_write(PlanningRuntime& rt, CoreWriteRequest&& request) {
  auto* batch = std::get_if<req::BatchUpsertNodes>(&request);
  auto* edges = std::get_if<req::BatchUpsertEdges>(&request);
  // Only the two batch requests have inputs worth taking over. Everything else goes to the const
  // overload, which takes its own mark of the counters.
  if (batch == nullptr && edges == nullptr) return plan_core_write(rt, std::as_const(request));
  const PlanCounters counters = rt.ids.mark();
  // A variant holds one alternative at a time, so past the test above exactly one of the two
  // pointers is set and dereferencing edges in the other branch is valid.
  Result<WritePlan> plan = batch != nullptr ? plan_batch_upsert_nodes(rt, std::move(*batch))
                                            : plan_batch_upsert_edges(rt, std::move(*edges));
  if (plan) plan->counters_at_plan = counters;
  return plan;
}

}  // namespace velstrand
