// Declared-index statistics, computed from a sidecar's contents while it is
// built or checked: one record per single-property equality or range index
// and, streamed over a compound sidecar's postings in key order, one per
// compound index. Counts saturate; every list is bounded (32 heavy hitters,
// 64 buckets, 4096 exact prefixes per prefix length).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "index/secondary_index.h"
#include "stats/planner_stats_record.h"
#include "util/result.h"

namespace velstrand {

// `groups`: each value hash with its posting count, ascending by hash, each
// hash once. The declaration must have a property target (the engine's own
// callers guarantee it).
EqualityIndexPlannerStats build_equality_index_stats(const SecondaryIndexManifestEntry& declaration,
                                                     std::span<const ValueFrequency> groups,
                                                     bool sidecar_present_at_build);

// `keys`: every entry's range key, any order, duplicates allowed. The
// declaration must be a single-property range index.
RangeIndexPlannerStats build_range_index_stats(const SecondaryIndexManifestEntry& declaration,
                                               std::span<const RangeKey> keys, bool sidecar_present_at_build);

// The streaming statistics of one compound sidecar.
class CompoundStatsBuilder {
 public:
  // InvalidOperation for a single-property declaration or a field count
  // outside 1..8.
  static Result<CompoundStatsBuilder> create(const SecondaryIndexManifestEntry& declaration);

  // One posting's key; keys arrive in ascending byte order, a key with p
  // postings p times. CorruptRecord for a key out of order ("compound stats
  // input keys are not in sorted order") or one that does not decode.
  Result<void> add_posting(std::span<const uint8_t> key);

  // The record, with the caller's coverage state.
  CompoundIndexPlannerStats finish(DeclaredIndexRuntimeCoverageState coverage) &&;

 private:
  struct Prefix {
    uint64_t current = 0;
    uint64_t distinct = 0;
    uint64_t max_postings = 0;
    std::vector<CompoundExactPrefixStat> exact;
    bool overflowed = false;
  };

  void close_full_key();
  void close_prefix(size_t len_index);

  SecondaryIndexManifestEntry declaration_;
  size_t field_count_ = 0;
  bool range_ = false;
  uint64_t total_postings_ = 0;
  uint64_t distinct_full_keys_ = 0;
  std::optional<std::vector<uint8_t>> previous_;
  uint64_t current_key_postings_ = 0;
  std::array<size_t, 8> prefix_lens_{};
  std::array<std::optional<RangeKey>, 8> numeric_{};
  std::vector<Prefix> prefixes_;
  std::array<std::vector<std::pair<RangeKey, uint64_t>>, 8> range_pairs_;
};

}  // namespace velstrand
