// The fusions of a hybrid search: two ranked hit lists (dense, sparse; each
// holding a node at most once) combined into one list of at most k hits in
// hit order. All arithmetic is in 32-bit floats; none of them fails.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vector/vector_hit.h"

namespace velstrand {

// Each list adds weight / (rank + 60) to its nodes' fused scores, rank
// counting from 1; input scores are not used.
std::vector<VectorHit> fuse_reciprocal_rank(std::span<const VectorHit> dense,
                                            std::span<const VectorHit> sparse, uint64_t k,
                                            float dense_weight, float sparse_weight);

// Each list's scores scaled to [0, 1] (min_max_normalize_scores), times the
// list's weight, added per node.
std::vector<VectorHit> fuse_weighted_score(std::span<const VectorHit> dense,
                                           std::span<const VectorHit> sparse, uint64_t k,
                                           float dense_weight, float sparse_weight);

// (score - min) / (max - min) in the list's order; every score 1.0 when all
// are equal. A NaN score moves neither bound and stays NaN.
std::vector<float> min_max_normalize_scores(std::span<const VectorHit> hits);

}  // namespace velstrand
