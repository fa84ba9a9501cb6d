// The tiered choice of a background compaction's inputs.
#include "compaction/compaction_select.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace velstrand {
namespace {

// Zero stands for "no override". Relaxed order is enough because the value stands alone and no
// other data is published through it.
std::atomic<uint64_t> tier_floor_records{0};

}  // namespace

uint64_t compaction_tier_floor_records() {
  const uint64_t set = tier_floor_records.load(std::memory_order_relaxed);
  return set == 0 ? kCompactionTierFloorRecords : set;
}

void set_compaction_tier_floor_records(uint64_t records) {
  tier_floor_records.store(records, std::memory_order_relaxed);
}

uint32_t compaction_tier(uint64_t records, uint32_t fanout) {
  const uint64_t f = std::max<uint32_t>(fanout, 2);
  uint32_t tier = 0;
  // With the floor at 65536 and a fanout of 4, 300000 records pass the bounds 65536 and 262144 but
  // not 1048576, which gives tier 2.
  for (uint64_t bound = compaction_tier_floor_records(); records >= bound; ++tier) {
    // The next bound would not fit in 64 bits, so no count can reach it; multiplying anyway would
    // wrap and keep the loop counting.
    if (bound > UINT64_MAX / f) return tier + 1;
    bound *= f;
  }
  return tier;
}

uint64_t compaction_segment_target(std::span<const uint64_t> records, uint32_t fanout) {
  uint32_t top = 0;
  for (uint64_t r : records) top = std::max(top, compaction_tier(r, fanout));
  // Tiers count from 0, hence the + 1: a top tier of 2 at fanout 4 gives 4 * 3 = 12.
  return top == 0 ? 0 : uint64_t{std::max<uint32_t>(fanout, 2)} * (top + 1);
}

bool compaction_due_by_segments(const CompactionRun& run, std::span<const uint64_t> records_newest_first,
                                uint32_t fanout) {
  if (run.tier > 0) return true;
  const auto small = std::count_if(records_newest_first.begin(), records_newest_first.end(),
                                   [fanout](uint64_t r) { return compaction_tier(r, fanout) == 0; });
  return static_cast<uint64_t>(small) > fanout;
}

std::optional<CompactionRun> choose_compaction_run(std::span<const uint64_t> records_newest_first,
                                                   uint32_t fanout) {
  const size_t n = records_newest_first.size();
  std::vector<uint32_t> tiers(n);
  uint32_t top = 0;
  for (size_t i = 0; i < n; ++i) {
    tiers[i] = compaction_tier(records_newest_first[i], fanout);
    top = std::max(top, tiers[i]);
  }
  for (uint32_t t = 0; t <= top && n >= 2; ++t) {
    const size_t need = t == 0 ? 2 : std::max<uint32_t>(fanout, 2);
    for (size_t first = 0; first < n;) {
      if (tiers[first] > t) {
        ++first;
        continue;
      }
      size_t end = first;
      size_t of_tier = 0;
      // Smaller segments extend the run but do not count towards `need`: tiers {0, 1, 0, 1} at
      // fanout 2 yield nothing for tier 0, then all four for tier 1.
      for (; end < n && tiers[end] <= t; ++end) of_tier += tiers[end] == t ? 1 : 0;
      if (of_tier >= need) return CompactionRun{first, end - first, t, end == n};
      // `end` is past `first` here, since tiers[first] <= t, so the scan always advances.
      first = end;
    }
  }
  return std::nullopt;
}

}  // namespace velstrand
