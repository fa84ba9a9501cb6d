#include "util/id_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace velstrand {
namespace id_sort_test {

TEST(IdSort, SortsAndDropsRepeatsLikeTheStandardSort) {
  std::mt19937_64 rng(7);
  // Short and long batches; ids that differ in low bytes only, in every
  // byte, and batches already in order.
  for (size_t n : {0u, 1u, 5u, 511u, 512u, 4000u, 20000u}) {
    for (uint64_t mask : {uint64_t{0xffff}, uint64_t{0xffffff} << 20, ~uint64_t{0}}) {
      std::vector<uint64_t> ids(n);
      for (uint64_t& id : ids) id = (rng() & mask) | (uint64_t{1} << 62);
      for (size_t i = 0; i + 1 < n; i += 9) ids[i + 1] = ids[i];
      for (bool presorted : {false, true}) {
        if (presorted) std::sort(ids.begin(), ids.end());
        std::vector<uint64_t> want = ids;
        std::sort(want.begin(), want.end());
        want.erase(std::unique(want.begin(), want.end()), want.end());
        std::vector<uint64_t> got = ids;
        sort_unique_ids(got);
        ASSERT_EQ(got, want) << n << " " << mask << " " << presorted;
      }
    }
  }
}

}  // namespace id_sort_test
}  // namespace velstrand
