// One result of a vector search, and the one order every hit list is held
// in: score highest first (IEEE total order, a NaN score last), equal
// scores by node id, smallest first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vector/dense_distance.h"

namespace velstrand {

struct VectorHit {
  uint64_t node_id = 0;
  float score = 0.0f;
  bool operator==(const VectorHit&) const = default;
};

inline bool hit_before(const VectorHit& a, const VectorHit& b) {
  return score_before(a.score, a.node_id, b.score, b.node_id);
}

inline void sort_vector_hits(std::vector<VectorHit>& hits) {
  std::sort(hits.begin(), hits.end(), hit_before);
}

}  // namespace velstrand
