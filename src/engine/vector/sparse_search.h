// Sparse vector search over everything one read view holds: memtable nodes
// scored from their records, each segment through its sparse posting files
// or, where those are missing or unusable, by scanning its stored vectors.
// A score is the dot product of the node's newest visible sparse vector with
// the canonical query, added in ascending dimension order in 32-bit floats,
// so every path gives the same float; only scores above 0 make hits.
// Deleted nodes, versions without a sparse vector, nodes outside the label
// filter or the scope and nodes hidden by a prune policy never appear.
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

struct SparseSearchRequest {
  std::optional<SparseVector> sparse_query;  // raw: normalised here
  ResolvedNodeLabelFilter label_filter;
};

// At most `k` hits in hit order. InvalidOperation for a missing query (even
// with k 0) and for query weights that fail normalisation; k 0 or a query
// that normalises to nothing returns nothing. Faulty posting files are
// retired and their segment scanned instead; other CorruptRecord errors from
// segment data end the search.
Result<std::vector<VectorHit>> sparse_search_sources(const ReadView& view,
                                                     const SparseSearchRequest& request, uint64_t k,
                                                     const NodeIdSet* scope);

// The best `k` of the hits offered, without reserving by k.
class SparseHitHeap {
 public:
  explicit SparseHitHeap(uint64_t k) : k_(k) {}
  void push(VectorHit hit);
  // The kept hits in hit order; leaves the heap empty.
  std::vector<VectorHit> take_sorted();

 private:
  uint64_t k_;
  std::vector<VectorHit> heap_;  // top: the worst hit kept
};

}  // namespace velstrand
