/*
 * Turns a map of value hashes to counts into its most frequent entries, copying the pairs out and
 * sorting only the part that is kept.
 */
#pragma once

#include <algorithm>

namespace velstrand {

template <typename Map>
std::vector<ValueFrequency> top_value_frequencies(const Map& counts) {
  std::vector<ValueFrequency> all;
  all.reserve(counts.size());
  for (const auto& [hash, count] : counts) all.push_back({hash, count});
  // Ties go to the smaller hash, so the map's iteration order cannot affect the result.
  auto order = [](const ValueFrequency& a, const ValueFrequency& b) {
    return a.count != b.count ? a.count > b.count : a.value_hash < b.value_hash;
  };
  const size_t keep = std::min<size_t>(all.size(), 32);
  std::partial_sort(all.begin(), all.begin() + keep, all.end(), order);
  all.resize(keep);
  return all;
}

}  // namespace velstrand
