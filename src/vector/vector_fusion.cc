// The fusions of a hybrid search.
#include "vector/vector_fusion.h"

#include <limits>

#include "absl/container/flat_hash_map.h"

namespace velstrand {
namespace {

using FusedTable = absl::flat_hash_map<uint64_t, float>;

// Reserves for a + b nodes, the count when the lists share none, so adding both lists does not
// make the table rehash.
FusedTable sized_table(size_t a, size_t b) {
  FusedTable t;
  t.reserve(a + b);
  return t;
}

// The table iterates in no fixed order, so the sort is what makes the result repeatable. It has to
// come before the cut to k; k = 0 returns an empty list.
std::vector<VectorHit> top_k_fused_hits(const FusedTable& table, uint64_t k) {
  std::vector<VectorHit> hits;
  hits.reserve(table.size());
  for (const auto& [id, score] : table) hits.push_back({id, score});
  sort_vector_hits(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

void add_ranks(FusedTable& table, std::span<const VectorHit> hits, float weight) {
  for (size_t i = 0; i < hits.size(); ++i) {
    // With weight 1 the first hit adds 1/61 and the second 1/62.
    const float contribution = weight / (static_cast<float>(i + 1) + 60.0f);
    // A node not seen before starts at 0.0, so a node in both lists ends with the sum of its two
    // parts.
    float& fused = table[hits[i].node_id];
    fused = contribution + fused;
  }
}

}  // namespace

std::vector<VectorHit> fuse_reciprocal_rank(std::span<const VectorHit> dense,
                                            std::span<const VectorHit> sparse, uint64_t k,
                                            float dense_weight, float sparse_weight) {
  FusedTable table = sized_table(dense.size(), sparse.size());
  add_ranks(table, dense, dense_weight);
  add_ranks(table, sparse, sparse_weight);
  return top_k_fused_hits(table, k);
}

std::vector<float> min_max_normalize_scores(std::span<const VectorHit> hits) {
  std::vector<float> out;
  if (hits.empty()) return out;
  float largest = -std::numeric_limits<float>::infinity();
  float smallest = std::numeric_limits<float>::infinity();
  for (const VectorHit& h : hits) {
    if (largest < h.score) largest = h.score;
    if (h.score < smallest) smallest = h.score;
  }
  // Equal bounds count as "all scores equal" also when they are infinite,
  // where their difference would be NaN.
  const bool all_equal = largest == smallest || largest - smallest == 0.0f;
  const float d = largest - smallest;
  out.reserve(hits.size());
  // Scores 2, 4 and 6 give d = 4 and the results 0.0, 0.5 and 1.0.
  for (const VectorHit& h : hits) out.push_back(all_equal ? 1.0f : (h.score - smallest) / d);
  return out;
}

std::vector<VectorHit> fuse_weighted_score(std::span<const VectorHit> dense,
                                           std::span<const VectorHit> sparse, uint64_t k,
                                           float dense_weight, float sparse_weight) {
  FusedTable table = sized_table(dense.size(), sparse.size());
  // With finite, unequal scores the lowest hit scales to 0.0 and adds nothing, yet its node enters
  // the table and can be returned. A list of one finite hit adds its full weight.
  auto add = [&](std::span<const VectorHit> hits, float weight) {
    const std::vector<float> scaled = min_max_normalize_scores(hits);
    for (size_t i = 0; i < hits.size(); ++i) {
      float& fused = table[hits[i].node_id];
      fused = scaled[i] * weight + fused;
    }
  };
  add(dense, dense_weight);
  add(sparse, sparse_weight);
  return top_k_fused_hits(table, k);
}

}  // namespace velstrand
