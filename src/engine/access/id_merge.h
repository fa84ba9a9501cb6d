// The paged k-way merge of per-source id lists behind the listings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "memtable/memtable_hash.h"

namespace velstrand {

struct IdPaging {
  std::optional<uint64_t> after_id;
  // 0 or absent: no limit.
  std::optional<uint64_t> limit;
};

struct MergedIds {
  std::vector<uint64_t> ids;
  // Set when the limit stopped the merge while some list still had ids:
  // the last id returned. The next page, after it, may still be empty.
  std::optional<uint64_t> continuation;
};

// Ascending distinct ids of all lists minus `excluded`. `first` comes from
// a memtable and may be unsorted (it is sorted here); every list of
// `others` must already be ascending.
MergedIds merge_source_id_lists(std::vector<uint64_t> first,
                                std::span<const std::span<const uint64_t>> others,
                                const absl::flat_hash_set<uint64_t, IdHash>& excluded,
                                const IdPaging& paging);

}  // namespace velstrand
