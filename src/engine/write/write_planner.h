// The pieces the write planners share: time stamps, id allocation, label
// ops, the node and edge resolution used by single writes, batches and
// patches, and the planner of each request kind. Everything here runs on
// the commit coordinator with the runtime mutex held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "engine/labels/label_registry.h"
#include "engine/view/read_view.h"
#include "engine/write/write_plan.h"

namespace velstrand {

// One wall-clock reading per plan stamps every created_at, updated_at and
// deleted_at the plan writes.
int64_t plan_now_ms();

// The allocation's new tokens as ensure-label ops: node labels, then edge
// labels, each in allocation order.
void append_label_ops(const LabelAllocation& allocation, std::vector<WalOp>& ops);

// --- nodes ---

// A node input after the checks that need no label or source: its
// validated dense vector and normalised sparse vector.
struct CheckedNodeVectors {
  std::optional<DenseVector> dense;
  std::optional<SparseVector> sparse;
};

Result<CheckedNodeVectors> validate_node_vectors(const std::optional<DenseVectorConfig>& dense_config,
                                                 const std::optional<DenseVector>& dense,
                                                 const std::optional<SparseVector>& sparse);

// Label names, key length and vectors (against the database's
// `dense_config`), in this order.
Result<CheckedNodeVectors> check_node_input(const std::optional<DenseVectorConfig>& dense_config,
                                            const NodeInput& input);

EngineError node_key_conflict_error(std::string_view key, NodeId first, NodeId second);

struct ResolvedNodeUpserts {
  std::vector<NodeRecord> records;  // one per input, in input order
  std::vector<NodeId> ids;
  NodeId next_node_id = 0;  // the counter after resolution
};

// Node identity for a list of inputs: each input's (label, key) memberships
// name the node it updates, or it makes a new one. Later inputs see the
// memberships that earlier ones claimed or gave up. The counter is read,
// not changed; the caller stores `next_node_id`.
Result<ResolvedNodeUpserts> resolve_node_upserts(const IdCounters& ids,
                                                 const SourceList& sources,
                                                 std::span<const NodeInput> inputs,
                                                 std::span<const NodeLabelSet> label_sets,
                                                 std::vector<CheckedNodeVectors> vectors,
                                                 int64_t now_ms);
// The same for inputs the caller gives up: each version takes its input's
// key and properties instead of a copy.
Result<ResolvedNodeUpserts> resolve_node_upserts(const IdCounters& ids,
                                                 const SourceList& sources,
                                                 std::span<NodeInput> inputs,
                                                 std::span<const NodeLabelSet> label_sets,
                                                 std::vector<CheckedNodeVectors> vectors,
                                                 int64_t now_ms);

// --- edges ---

// Appends one edge upsert op per input (label ids resolved, in input order)
// and returns the edge ids, which new edges take from `ids`. Identity
// follows the settings' edge_uniqueness. `on_op` is called with each op's
// position and record right after it is appended.
Result<std::vector<EdgeId>> plan_edge_upserts(
    const RuntimeSettings& settings, IdCounters& ids, const SourceList& sources, std::span<const EdgeInput> inputs,
    std::span<const LabelId> label_ids, int64_t now_ms, std::vector<WalOp>& ops,
    const std::function<void(size_t, const EdgeRecord&)>& on_op = {});

// Resolves every input's edge label through one allocation, each distinct
// name once.
Result<std::vector<LabelId>> resolve_edge_labels(LabelAllocation& allocation,
                                                 std::span<const EdgeInput> inputs);

// --- deletions ---

// Every edge attached to the node in either direction that is not deleted,
// ascending, whatever its validity interval and whatever prune policies
// hide: deleting a node deletes all of them.
Result<std::vector<EdgeId>> incident_edge_ids(const SourceList& sources, NodeId node);

// --- planners of each request kind ---

Result<WritePlan> plan_ensure_node_label(PlanningRuntime& runtime, const req::EnsureNodeLabel& r);
Result<WritePlan> plan_ensure_edge_label(PlanningRuntime& runtime, const req::EnsureEdgeLabel& r);
Result<WritePlan> plan_upsert_node(PlanningRuntime& runtime, const req::UpsertNode& r);
Result<WritePlan> plan_batch_upsert_nodes(PlanningRuntime& runtime, const req::BatchUpsertNodes& r);
// The same for a batch the caller gives up (its inputs are spent).
Result<WritePlan> plan_batch_upsert_nodes(PlanningRuntime& runtime, req::BatchUpsertNodes&& r);
Result<WritePlan> plan_add_node_label(PlanningRuntime& runtime, const req::AddNodeLabel& r);
Result<WritePlan> plan_remove_node_label(PlanningRuntime& runtime, const req::RemoveNodeLabel& r);
Result<WritePlan> plan_upsert_edge(PlanningRuntime& runtime, const req::UpsertEdge& r);
Result<WritePlan> plan_batch_upsert_edges(PlanningRuntime& runtime, const req::BatchUpsertEdges& r);
// The same for a batch the caller gives up: the inputs' props move into the
// ops, or, for a batch encoded in the caller's thread, its bytes and inputs
// move into the plan.
Result<WritePlan> plan_batch_upsert_edges(PlanningRuntime& runtime, req::BatchUpsertEdges&& r);
Result<WritePlan> plan_delete_node(PlanningRuntime& runtime, const req::DeleteNode& r);
Result<WritePlan> plan_delete_edge(PlanningRuntime& runtime, const req::DeleteEdge& r);
Result<WritePlan> plan_invalidate_edge(PlanningRuntime& runtime, const req::InvalidateEdge& r);
Result<WritePlan> plan_graph_patch(PlanningRuntime& runtime, const req::GraphPatch& r);
Result<WritePlan> plan_prune(PlanningRuntime& runtime, const req::Prune& r);

// Memory the commit coordinator keeps from one batch to the next while it
// stays small, so that each batch reuses pages already faulted in instead
// of allocating and freeing megabytes: take() hands out the kept vector
// (emptied), give_back() keeps a vector up to kMaxSpareBytes of capacity.
// A vector of elements that own nothing is kept with them, so that
// take_sized() hands out one of a given size without writing the elements
// the last batch left: the caller overwrites every one of them.
template <typename T>
class SpareVector {
 public:
  static constexpr size_t kMaxSpareBytes = size_t{16} << 20;
  std::vector<T> take() {
    std::vector<T> v = std::move(kept_);
    kept_ = {};
    v.clear();
    return v;
  }
  std::vector<T> take_sized(size_t n)
    requires std::is_trivially_destructible_v<T>
  {
    std::vector<T> v = std::move(kept_);
    kept_ = {};
    v.resize(n);
    return v;
  }
  void give_back(std::vector<T>&& v) {
    if (v.capacity() * sizeof(T) > kMaxSpareBytes || v.capacity() <= kept_.capacity()) return;
    if constexpr (!std::is_trivially_destructible_v<T>) v.clear();
    kept_ = std::move(v);
  }

 private:
  std::vector<T> kept_;
};

// The calling thread's spare vector of encoded node upserts (see
// SpareVector); only the coordinator plans and executes writes.
SpareVector<EncodedNodeUpsert>& spare_encoded_node_upserts();
// The same for encoded edge upserts.
SpareVector<EncodedEdgeUpsert>& spare_encoded_edge_upserts();

}  // namespace velstrand
