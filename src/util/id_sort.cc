// Sorting a batch of 64-bit ids ascending and dropping repeats.
#include "util/id_sort.h"

#include <algorithm>
#include <array>

namespace velstrand {

void sort_unique_ids(std::vector<uint64_t>& ids) {
  constexpr size_t kRadixFrom = 512;
  if (ids.size() < kRadixFrom) {
    std::sort(ids.begin(), ids.end());
  } else if (!std::is_sorted(ids.begin(), ids.end())) {
    uint64_t all_or = 0;
    uint64_t all_and = ~uint64_t{0};
    for (uint64_t id : ids) {
      all_or |= id;
      all_and &= id;
    }
    // Ids 0x10005 and 0x10203 give 0x206, so only the two lowest bytes get a pass.
    const uint64_t differ = all_or ^ all_and;  // bits not shared by every id
    std::vector<uint64_t> tmp(ids.size());
    for (unsigned shift = 0; shift < 64; shift += 8) {
      if (((differ >> shift) & 0xff) == 0) continue;
      std::array<size_t, 256> count{};
      for (uint64_t id : ids) ++count[(id >> shift) & 0xff];
      size_t at = 0;
      // Turns counts into each digit's first output index: 2, 0, 3 become 0, 2, 2.
      for (size_t& c : count) {
        const size_t n = c;
        c = at;
        at += n;
      }
      // Scanning front to back keeps ids with equal digits in order, which preserves the sorting
      // by lower bytes.
      for (uint64_t id : ids) tmp[count[(id >> shift) & 0xff]++] = id;
      ids.swap(tmp);
    }
  }
  // unique drops only adjacent repeats, so every path above must leave ids sorted.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

void sort_ids(std::vector<uint64_t>& ids) {
  if (ids.size() <= 20) {
    for (size_t i = 1; i < ids.size(); ++i) {
      uint64_t v = ids[i];
      size_t j = i;
      // Shifts larger ids right; v holds the one overwritten.
      for (; j > 0 && ids[j - 1] > v; --j) ids[j] = ids[j - 1];
      ids[j] = v;
    }
    return;
  }
  std::sort(ids.begin(), ids.end());
}

}  // namespace velstrand
