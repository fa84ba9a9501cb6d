// The neighbour selection of the HNSW build (see dense_hnsw_build.h).
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "vector/dense_distance.h"

namespace velstrand {

// Ranks pairs of point index and distance, nearest first with the lower index winning ties, and
// uses that order to thin a candidate list to a limit while favouring neighbours that lie in
// different directions.
inline bool nearer(const std::pair<uint32_t, float>& a, const std::pair<uint32_t, float>& b) {
  const int64_t ka = distance_order_key(a.second), kb = distance_order_key(b.second);
  return ka != kb ? ka < kb : a.first < b.first;
}

template <typename Dist>
void select_neighbors(std::vector<std::pair<uint32_t, float>>& c, size_t limit, const Dist& dist) {
  if (c.size() >= 2) {
    std::sort(c.begin(), c.end(), nearer);
    c.erase(std::unique(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            c.end());
  }
  // A list within the limit skips the diversity test; it has been sorted and freed of repeats.
  if (c.size() <= limit) return;
  std::vector<std::pair<uint32_t, float>> kept, dropped;
  kept.reserve(limit);
  for (const auto& x : c) {
    if (kept.size() >= limit) break;
    bool diverse = true;
    for (const auto& s : kept) {
      // A candidate at distance 5 that is only 3 from a kept neighbour is set aside, as that
      // neighbour already leads towards it.
      if (x.second > dist(x.first, s.first)) {
        diverse = false;
        break;
      }
    }
    (diverse ? kept : dropped).push_back(x);
  }
  // Free places go to the nearest of those set aside, so these follow the diverse ones and the
  // result may not be in distance order.
  for (size_t i = 0; kept.size() < limit && i < dropped.size(); ++i) kept.push_back(dropped[i]);
  c = std::move(kept);
}

}  // namespace velstrand
