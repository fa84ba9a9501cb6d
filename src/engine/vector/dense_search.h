// Dense vector search over everything one read view holds: memtable nodes
// scored exhaustively, segments through their HNSW graphs (or scanned
// exactly where a segment has no usable graph), and a final threshold pass
// over the segments whose graph search was not exhaustive, so that the
// result is the exact top k. Every returned score is computed from the
// node's newest version visible in the view; deleted nodes, versions
// without a dense vector, nodes outside the label filter or the scope and
// nodes hidden by a prune policy never appear.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/read/read_listings.h"
#include "engine/view/read_view.h"
#include "vector/vector_hit.h"

namespace velstrand {

using NodeIdSet = absl::flat_hash_set<uint64_t>;

// Adds a segment's tombstoned ids and all of its node ids to `set`: what a
// search of the older sources must no longer take from them.
Result<void> shadow_segment_nodes(const LoadedSegment& seg, NodeIdSet& set);

struct DenseSearchRequest {
  std::optional<std::vector<float>> dense_query;
  // HNSW beam width hint; 0 is refused.
  std::optional<uint64_t> ef_search;
  ResolvedNodeLabelFilter label_filter;
};

// At most `k` hits in hit order. InvalidOperation for a missing query, a
// database without a dense vector configuration, a query that fails the
// dense vector check and an ef_search of 0 (in that order; k 0 returns
// nothing before any check but the first). CorruptRecord from segment data
// ends the search; a fault inside one segment's graph search is replaced by
// an exact scan of that segment, whose graph is retired.
Result<std::vector<VectorHit>> dense_search_sources(const ReadView& view,
                                                    const DenseSearchRequest& request, uint64_t k,
                                                    const NodeIdSet* scope);

// How the threshold pass's pieces are taken up against the graph
// iterations of a search. The result is the same in every order; tests
// fix one to reach each way a piece can go (the default runs both at
// once). Process-wide.
enum class DensePassOrder {
  kConcurrent,
  kPiecesFirst,        // every piece before the graph iterations
  kAfterProvisional,   // once the first, narrow beam gave a threshold
  kPiecesLast,         // after the graph iterations ended
};
void set_dense_pass_order_for_tests(DensePassOrder order);

}  // namespace velstrand
