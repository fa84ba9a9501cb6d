// vector_search over one read view: the label filter resolved, then a dense
// search, a sparse search or both fused into one list (hybrid). A filter
// that matches nothing runs no search but still checks the request as the
// chosen mode would. A scope restricts the hits to the nodes that a
// breadth-first walk from a start node reaches; the walk itself belongs to
// the graph reads above the engine, so the caller supplies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/records.h"
#include "engine/read/read_listings.h"
#include "engine/vector/dense_search.h"
#include "engine/view/label_catalog.h"
#include "engine/view/read_view.h"
#include "vector/vector_hit.h"

namespace velstrand {

enum class VectorSearchMode : uint8_t { Dense, Sparse, Hybrid };
enum class FusionMode : uint8_t { WeightedRank, ReciprocalRank, WeightedScore };

// The graph neighbourhood a search may return hits from: every node within
// max_depth hops of the start node (the start node included) along edges of
// the given labels and direction, as of at_epoch (the wall clock when
// absent).
struct VectorSearchScope {
  NodeId start_node_id = 0;
  uint32_t max_depth = 0;
  EdgeDirection direction = EdgeDirection::Outgoing;
  // Absent or empty: every edge label; names none of which is known: no edge.
  std::optional<std::vector<std::string>> edge_labels;
  std::optional<int64_t> at_epoch;
};

// Computes a scope's node set over the view, with its edge labels resolved.
using ScopeNodesFn =
    absl::FunctionRef<Result<NodeIdSet>(const ReadView&, const VectorSearchScope&, const EdgeLabelFilter&)>;

struct VectorSearchRequest {
  VectorSearchMode mode = VectorSearchMode::Dense;
  uint64_t k = 0;
  std::optional<DenseVector> dense_query;
  std::optional<SparseVector> sparse_query;  // raw, in the caller's order
  std::optional<NodeLabelFilter> label_filter;
  std::optional<uint64_t> ef_search;
  std::optional<float> dense_weight;  // 1.0 when absent
  std::optional<float> sparse_weight;
  std::optional<FusionMode> fusion_mode;  // WeightedRank when absent
  std::optional<VectorSearchScope> scope;
};

// At most k hits in hit order. With a scope in the request, `scope_nodes`
// computes its node set once, after the label filter and the scope's edge
// labels are resolved and only when a search runs (so not for a filter that
// matches nothing, a hybrid request without a query or a hybrid k of 0);
// its errors come before the searches' query checks. Errors: label
// resolution, then the scope walk, then the searches' own request checks
// (InvalidOperation), then CorruptRecord from stored data. In a hybrid
// search with both queries both halves run (in parallel) and the dense
// half's error wins. A request with a scope and no `scope_nodes` fails with
// InvalidOperation.
Result<std::vector<VectorHit>> vector_search_view(const ReadView& view,
                                                  const VectorSearchRequest& request,
                                                  std::optional<ScopeNodesFn> scope_nodes);

// The sparse side's checks without a search: a missing query, then (k > 0)
// the query's normalisation.
Result<void> prepare_sparse_query(const std::optional<SparseVector>& query, uint64_t k);

}  // namespace velstrand
