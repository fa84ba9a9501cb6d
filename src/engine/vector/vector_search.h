// vector_search over one read view: the label filter resolved, then a dense
// search, a sparse search or both fused into one list (hybrid). A filter
// that matches nothing runs no search but still checks the request as the
// chosen mode would.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/records.h"
#include "engine/read/read_listings.h"
#include "engine/vector/dense_search.h"
#include "engine/view/read_view.h"
#include "vector/vector_hit.h"

namespace velstrand {

enum class VectorSearchMode : uint8_t { Dense, Sparse, Hybrid };
enum class FusionMode : uint8_t { WeightedRank, ReciprocalRank, WeightedScore };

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
};

// At most k hits in hit order. `scope`, when given, restricts the hits to
// its node ids. Errors: label resolution, then the searches' own request
// checks (InvalidOperation), then CorruptRecord from stored data. In a
// hybrid search with both queries both halves run (in parallel) and the
// dense half's error wins.
Result<std::vector<VectorHit>> vector_search_view(const ReadView& view,
                                                  const VectorSearchRequest& request,
                                                  const NodeIdSet* scope);

// The sparse side's checks without a search: a missing query, then (k > 0)
// the query's normalisation.
Result<void> prepare_sparse_query(const std::optional<SparseVector>& query, uint64_t k);

}  // namespace velstrand
