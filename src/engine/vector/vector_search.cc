// vector_search_view, in order: the label filter resolved; with a filter
// that matches nothing, the mode's request checks and an empty list;
// otherwise the search by mode. A hybrid search with both queries asks each
// half for 2k hits, runs them as one fork-join on the CPU pool and fuses.
// A scope's node set is computed once, before the first search, so that a
// fault of its walk is reported ahead of the searches' query checks.
#include "engine/vector/vector_search.h"

#include <limits>

#include "engine/vector/sparse_search.h"
#include "util/cpu_pool.h"
#include "vector/vector_fusion.h"

namespace velstrand {
namespace {

EngineError missing_dense_query() {
  return EngineError::invalid_operation("vector_search(mode=\"dense\") requires dense_query");
}

EngineError missing_any_query() {
  return EngineError::invalid_operation(
      "vector_search(mode=\"hybrid\") requires at least one of dense_query or sparse_query");
}

// The dense checks of a search that does not run: no configuration passes.
Result<void> check_dense_request(const ReadView& view, const VectorSearchRequest& r) {
  if (!r.dense_query) return Err(missing_dense_query());
  const auto& config = view.sources->published->dense_vector;
  if (r.k == 0 || !config) return {};
  VS_TRY(validate_dense_vector(*r.dense_query, *config));
  if (r.ef_search && *r.ef_search == 0) {
    return Err(EngineError::invalid_operation("vector_search ef_search must be > 0"));
  }
  return {};
}

Result<void> check_without_search(const ReadView& view, const VectorSearchRequest& r) {
  switch (r.mode) {
    case VectorSearchMode::Dense:
      return check_dense_request(view, r);
    case VectorSearchMode::Sparse:
      return prepare_sparse_query(r.sparse_query, r.k);
    case VectorSearchMode::Hybrid:
      break;
  }
  if (!r.dense_query && !r.sparse_query) return Err(missing_any_query());
  if (!r.sparse_query) return check_dense_request(view, r);
  if (!r.dense_query) return prepare_sparse_query(r.sparse_query, r.k);
  if (r.k == 0) return {};
  if (view.sources->published->dense_vector) VS_TRY(check_dense_request(view, r));
  return prepare_sparse_query(r.sparse_query, r.k);
}

}  // namespace

Result<void> prepare_sparse_query(const std::optional<SparseVector>& query, uint64_t k) {
  if (!query) {
    return Err(EngineError::invalid_operation("vector_search(mode=\"sparse\") requires sparse_query"));
  }
  if (k == 0) return {};
  VS_TRY(normalize_sparse_vector(*query));
  return {};
}

Result<std::vector<VectorHit>> vector_search_view(const ReadView& view,
                                                  const VectorSearchRequest& r,
                                                  std::optional<ScopeNodesFn> scope_nodes) {
  const ResolvedNodeLabelFilter filter =
      VS_TRY(resolve_node_label_filter(*view.labels, r.label_filter));
  EdgeLabelFilter scope_edges;
  if (r.scope) {
    if (!scope_nodes) return Err(EngineError::invalid_operation("vector_search scope needs a graph walk"));
    std::optional<std::span<const std::string>> names;
    if (r.scope->edge_labels) names = std::span<const std::string>(*r.scope->edge_labels);
    scope_edges = VS_TRY(resolve_edge_label_filter(*view.labels, names)).filter;
  }
  if (filter.kind == ResolvedNodeLabelFilter::Kind::MatchNothing) {
    VS_TRY(check_without_search(view, r));
    return std::vector<VectorHit>{};
  }
  std::optional<NodeIdSet> scope_set;
  const NodeIdSet* scope = nullptr;
  auto dense = [&](uint64_t k) {
    DenseSearchRequest d;
    d.dense_query = r.dense_query;
    d.ef_search = r.ef_search;
    d.label_filter = filter;
    return dense_search_sources(view, d, k, scope);
  };
  auto sparse = [&](uint64_t k) {
    SparseSearchRequest s;
    s.sparse_query = r.sparse_query;
    s.label_filter = filter;
    return sparse_search_sources(view, s, k, scope);
  };
  const bool both = r.dense_query && r.sparse_query;
  if (r.mode == VectorSearchMode::Hybrid && !r.dense_query && !r.sparse_query) {
    return Err(missing_any_query());
  }
  if (r.mode == VectorSearchMode::Hybrid && both && r.k == 0) return std::vector<VectorHit>{};
  // Computed once, just before the first search; both halves share it.
  if (r.scope) {
    scope_set = VS_TRY((*scope_nodes)(view, *r.scope, scope_edges));
    scope = &*scope_set;
  }
  if (r.mode == VectorSearchMode::Dense || (r.mode == VectorSearchMode::Hybrid && !r.sparse_query)) {
    return dense(r.k);
  }
  if (r.mode == VectorSearchMode::Sparse || !both) return sparse(r.k);

  const uint64_t k2 = r.k >= (uint64_t{1} << 63) ? std::numeric_limits<uint64_t>::max() : 2 * r.k;
  Result<std::vector<VectorHit>> dense_hits = std::vector<VectorHit>{};
  Result<std::vector<VectorHit>> sparse_hits = std::vector<VectorHit>{};
  shared_cpu_pool().join([&] { dense_hits = dense(k2); }, [&] { sparse_hits = sparse(k2); });
  if (!dense_hits) return Err(std::move(dense_hits).error());
  if (!sparse_hits) return Err(std::move(sparse_hits).error());
  const FusionMode mode = r.fusion_mode.value_or(FusionMode::WeightedRank);
  const float dw = r.dense_weight.value_or(1.0f);
  const float sw = r.sparse_weight.value_or(1.0f);
  switch (mode) {
    case FusionMode::WeightedScore:
      return fuse_weighted_score(*dense_hits, *sparse_hits, r.k, dw, sw);
    case FusionMode::ReciprocalRank:
      return fuse_reciprocal_rank(*dense_hits, *sparse_hits, r.k, 1.0f, 1.0f);
    case FusionMode::WeightedRank:
      break;
  }
  return fuse_reciprocal_rank(*dense_hits, *sparse_hits, r.k, dw, sw);
}

}  // namespace velstrand
