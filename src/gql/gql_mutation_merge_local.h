// What node and relationship MERGE share of their overlays.
#pragma once

#include <cstdint>
#include <limits>

namespace velstrand::gql {

// The next local number of an overlay; stays at the largest value instead
// of wrapping.
inline uint64_t take_merge_local(uint64_t& next_local) {
  const uint64_t local = next_local;
  if (next_local != std::numeric_limits<uint64_t>::max()) ++next_local;
  return local;
}

}  // namespace velstrand::gql
