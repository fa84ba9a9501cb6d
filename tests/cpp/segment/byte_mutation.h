// Seeded damage of a component's bytes for the tests that check that no
// stored byte can crash a reader or a merge: bit flips, truncation, appended
// bytes, or a u64/u32 somewhere set to an extreme.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>

#include "util/bytes.h"

namespace velstrand::testing {

// A number from the environment (a round count, a seed), else `fallback`.
inline uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : std::strtoull(v, nullptr, 10);
}

inline void mutate_bytes(std::mt19937_64& rng, Bytes& b) {
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  switch (rng() % 5) {
    case 0:  // bit flips
      for (uint64_t i = 0, n = 1 + pick(4); i < n && !b.empty(); ++i) {
        b[pick(b.size())] ^= static_cast<uint8_t>(1u << pick(8));
      }
      break;
    case 1:  // truncation
      b.resize(pick(b.size()));
      break;
    case 2:  // appended bytes
      for (uint64_t i = 0, n = 1 + pick(16); i < n; ++i) b.push_back(static_cast<uint8_t>(rng()));
      break;
    default: {  // a u64 or u32 at some offset set to an extreme
      const uint64_t extremes[] = {UINT64_MAX, 0, uint64_t{1} << 63, UINT32_MAX, uint64_t{1} << 32,
                                   static_cast<uint64_t>(b.size()), static_cast<uint64_t>(b.size()) + 1};
      const uint64_t v = extremes[pick(std::size(extremes))];
      const size_t width = rng() % 2 ? 8 : 4;
      if (b.size() < width) break;
      const size_t at = static_cast<size_t>(pick(b.size() - width + 1));
      for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
}

}  // namespace velstrand::testing
