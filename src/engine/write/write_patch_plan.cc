// graph_patch and prune: many changes planned into one write, so that they
// are framed and applied together. A patch's later parts see what its
// earlier parts did, and every deleted node takes each of its edges with it
// exactly once.
#include <limits>
#include <mutex>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/access/source_list_batch.h"
#include "engine/access/source_list_labels.h"
#include "engine/prune/prune_policy.h"
#include "engine/prune/read_prune.h"
#include "engine/write/write_planner.h"
#include "engine/write/write_reads.h"

namespace velstrand {

namespace {

using EdgeIdSet = absl::flat_hash_set<EdgeId>;

// Appends a delete op for every edge not deleted by this plan yet.
void delete_edges_once(std::span<const EdgeId> edges, int64_t now, EdgeIdSet& deleted,
                       std::vector<WalOp>& ops) {
  for (EdgeId e : edges) {
    // insert reports false for an id already in the set, so edge 10 that is named in edge_deletes
    // and also attached to two deleted nodes gets one op, not three. The set is the caller's and
    // must be the same one throughout a plan.
    if (deleted.insert(e).second) ops.push_back(WalDeleteEdge{e, now});
  }
}

}  // namespace

// Ops are laid down in the order they have to apply: new labels, node upserts, edge upserts,
// invalidations, edge deletes, and last each deleted node behind its edges. An edge both upserted
// and deleted by one patch therefore ends up deleted.
Result<WritePlan> plan_graph_patch(PlanningRuntime& rt, const req::GraphPatch& r) {
  const GraphPatchInput& patch = r.patch;
  std::vector<CheckedNodeVectors> vectors;
  vectors.reserve(patch.node_upserts.size());
  for (const NodeInput& input : patch.node_upserts) {
    // All inputs are checked before labels are resolved or ids handed out, so a bad one ends the
    // patch with the id counters untouched.
    vectors.push_back(VS_TRY(check_node_input(rt.dense_vector, input)));
  }

  WritePlan plan;
  std::vector<NodeLabelSet> label_sets;
  std::vector<LabelId> edge_labels;
  {
    std::vector<NodeLabelNames> names;
    names.reserve(patch.node_upserts.size());
    for (const NodeInput& input : patch.node_upserts) names.emplace_back(input.labels);
    // Held from the reading of the tokens until the new labels are in plan.ops, and released at
    // the end of the block, before stored records are read.
    std::shared_lock lock(rt.labels.mutex());
    LabelAllocation allocation(rt.labels.tokens_locked());
    label_sets = VS_TRY(resolve_node_label_set(allocation, names));
    edge_labels = VS_TRY(resolve_edge_labels(allocation, patch.edge_upserts));
    append_label_ops(allocation, plan.ops);
    plan.labels_allocated = allocation.allocated_any();
  }
  const int64_t now = plan_now_ms();
  SourceList sources = current_write_sources(rt);

  ResolvedNodeUpserts nodes = VS_TRY(
      resolve_node_upserts(rt.ids, sources, patch.node_upserts, label_sets, std::move(vectors), now));
  for (NodeRecord& record : nodes.records) plan.ops.push_back(std::move(record));

  // The edges this patch writes, by endpoint, so that deleting an endpoint
  // also deletes them: the stored state the neighbour walk reads cannot
  // know them.
  absl::flat_hash_map<NodeId, std::vector<EdgeId>> edges_by_endpoint;
  auto list_endpoints = [&](const EdgeRecord& e) {
    edges_by_endpoint[e.from_id].push_back(e.id);
    if (e.to_id != e.from_id) edges_by_endpoint[e.to_id].push_back(e.id);
  };
  // Edge id -> position of the newest upsert op of it in this plan.
  absl::flat_hash_map<EdgeId, size_t> staged_edges;
  std::vector<EdgeId> edge_ids = VS_TRY(plan_edge_upserts(
      rt.settings, rt.ids, sources, patch.edge_upserts, edge_labels, now, plan.ops,
      [&](size_t position, const EdgeRecord& e) {
        // position is an index into plan.ops. If the patch upserts the same edge id twice, the
        // later op's position replaces the earlier one.
        staged_edges.insert_or_assign(e.id, position);
        list_endpoints(e);
      }));

  if (!patch.edge_invalidations.empty()) {
    std::vector<EdgeId> fetch;
    absl::flat_hash_map<EdgeId, size_t> fetched_at;
    for (const EdgeInvalidation& inv : patch.edge_invalidations) {
      if (staged_edges.contains(inv.edge_id)) continue;
      // Invalidations of edges 5, 9, 5 give fetch {5, 9}, with 5 at index 0 and 9 at index 1. The
      // index ties an id to its slot in stored, so fetch must keep its order.
      if (fetched_at.try_emplace(inv.edge_id, fetch.size()).second) fetch.push_back(inv.edge_id);
    }
    std::vector<std::optional<EdgeRecord>> stored = VS_TRY(get_edges_batch(sources, fetch));
    for (const EdgeInvalidation& inv : patch.edge_invalidations) {
      EdgeRecord next;
      // Looked up again in each round because this loop adds to staged_edges. If stored edge 5 is
      // invalidated with 100 and then 200, the first round copies the stored record and the second
      // copies the op the first one pushed. Both ops stay, and the later one leaves valid_to at
      // 200.
      if (auto staged = staged_edges.find(inv.edge_id); staged != staged_edges.end()) {
        const auto* op = std::get_if<EdgeRecord>(&plan.ops[staged->second]);
        if (op == nullptr) {
          return Err(EngineError::invalid_operation("staged edge overlay pointed at a non-edge WAL op"));
        }
        // A copy, since the push_back below may reallocate plan.ops and leave op dangling.
        next = *op;
      } else if (const std::optional<EdgeRecord>& found = stored[fetched_at.at(inv.edge_id)]) {
        next = *found;
        next.write_seq = 0;
        // The neighbour walk may find this edge as well; delete_edges_once drops the repeat.
        list_endpoints(next);
      } else {
        continue;  // an invalidation of a missing edge is skipped
      }
      next.updated_at = now;
      next.valid_to = inv.valid_to;
      // Taken before the push_back, when the size is still the index the new op will get.
      staged_edges.insert_or_assign(next.id, plan.ops.size());
      plan.ops.push_back(std::move(next));
    }
  }

  EdgeIdSet deleted_edges;
  delete_edges_once(patch.edge_deletes, now, deleted_edges, plan.ops);

  for (NodeId node : patch.node_deletes) {
    delete_edges_once(VS_TRY(incident_edge_ids(sources, node)), now, deleted_edges, plan.ops);
    if (auto own = edges_by_endpoint.find(node); own != edges_by_endpoint.end()) {
      delete_edges_once(own->second, now, deleted_edges, plan.ops);
    }
    plan.ops.push_back(WalDeleteNode{node, now});
  }

  // Placed after the last step that can return an error, so a patch that fails earlier does not
  // reach this update.
  rt.ids.set_next_node_id(nodes.next_node_id);
  plan.reply = reply::Patch{PatchResult{std::move(nodes.ids), std::move(edge_ids)}};
  plan.run_flush_trigger = true;
  return plan;
}

Result<WritePlan> plan_prune(PlanningRuntime& rt, const req::Prune& r) {
  VS_TRY(validate_prune_policy(PrunePolicy{r.max_age_ms, r.max_weight, r.label}));

  WritePlan plan;
  std::optional<LabelId> label;
  if (r.label) {
    std::shared_lock lock(rt.labels.mutex());
    LabelAllocation allocation(rt.labels.tokens_locked());
    // A name with no label id yet is not refused: it is given one, and its registration is logged
    // with this plan.
    label = VS_TRY(allocation.resolve_or_allocate_node_label_id(*r.label));
    append_label_ops(allocation, plan.ops);
    plan.labels_allocated = allocation.allocated_any();
  }
  const int64_t now = plan_now_ms();
  std::optional<int64_t> cutoff;
  // Without max_age_ms the cutoff stays empty. The deletes below carry the same now that the
  // cutoff is derived from.
  if (r.max_age_ms) cutoff = prune_age_cutoff(now, *r.max_age_ms);

  SourceList sources = current_write_sources(rt);
  std::vector<NodeId> candidates;
  if (label) {
    // A label allocated by this very plan is carried by no node.
    if (!plan.labels_allocated) candidates = VS_TRY(collect_node_ids_by_labels(sources, *label));
  } else {
    candidates = VS_TRY(all_candidate_node_ids(sources, rt.labels));
  }
  std::vector<NodeId> selected = VS_TRY(select_prunable_nodes(
      sources, candidates, PruneCriteria{label, r.max_weight}, cutoff));

  EdgeIdSet deleted_edges;
  for (NodeId node : selected) {
    // Prune writes no edges of its own, so the walk over the stored state needs no endpoint map
    // beside it. If nodes 1 and 2 are both selected and share edge 10, it is deleted with node 1,
    // skipped with node 2 and counted once in the reply.
    delete_edges_once(VS_TRY(incident_edge_ids(sources, node)), now, deleted_edges, plan.ops);
    plan.ops.push_back(WalDeleteNode{node, now});
  }
  // Counted from the selection and the set, not from plan.ops, which may also hold a label
  // registration.
  plan.reply = reply::Prune{PruneResult{selected.size(), deleted_edges.size()}};
  plan.run_flush_trigger = true;
  return plan;
}

}  // namespace velstrand
