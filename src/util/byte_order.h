// The order of byte strings used by sorted keys: unsigned bytes first, then
// the shorter string first (a proper prefix sorts before its extensions).
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>

namespace velstrand {

// Written with memcmp over explicit lengths rather than the library's
// vector comparison, which GCC 12 at -O3 reports as reading past its
// operands.
inline std::strong_ordering compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c <=> 0;
  }
  return a.size() <=> b.size();
}

// compare_bytes as the comparator of ordered containers keyed by bytes.
struct BytesLess {
  bool operator()(std::span<const uint8_t> a, std::span<const uint8_t> b) const { return compare_bytes(a, b) < 0; }
};

}  // namespace velstrand
