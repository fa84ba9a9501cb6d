// The paged k-way merge of per-source id lists behind the listings.
#include "engine/access/id_merge.h"

#include <algorithm>
#include <queue>

#include "util/id_sort.h"

namespace velstrand {

// Merges ascending id lists into one page of distinct ids. `first` is sorted, each list is
// positioned behind `after_id`, and a min-heap with at most one entry per list hands out ids in
// ascending order until the limit or the end.
MergedIds merge_source_id_lists(std::vector<uint64_t> first,
                                std::span<const std::span<const uint64_t>> others,
                                const absl::flat_hash_set<uint64_t, IdHash>& excluded,
                                const IdPaging& paging) {
  sort_ids(first);

  std::vector<std::span<const uint64_t>> lists;
  lists.reserve(others.size() + 1);
  lists.emplace_back(first);
  for (auto list : others) lists.push_back(list);

  std::vector<size_t> pos(lists.size(), 0);
  if (paging.after_id) {
    for (size_t i = 0; i < lists.size(); ++i) {
      pos[i] = static_cast<size_t>(
          std::upper_bound(lists[i].begin(), lists[i].end(), *paging.after_id) -
          lists[i].begin());
    }
  }

  using Entry = std::pair<uint64_t, size_t>;  // (id, list index)
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  for (size_t i = 0; i < lists.size(); ++i) {
    if (pos[i] < lists[i].size()) heap.emplace(lists[i][pos[i]++], i);
  }

  uint64_t limit = paging.limit.value_or(0);
  MergedIds out;
  // Capped so that a huge limit does not allocate its full size up front.
  out.ids.reserve(limit > 0 ? std::min<uint64_t>(limit, 1024) : 64);
  std::optional<uint64_t> previous;
  while (!heap.empty()) {
    auto [id, list] = heap.top();
    heap.pop();
    if (pos[list] < lists[list].size()) heap.emplace(lists[list][pos[list]++], list);
    // Equal ids leave the heap one after another, so remembering a single id is enough.
    if (previous == id) continue;
    previous = id;
    if (excluded.contains(id)) continue;
    out.ids.push_back(id);
    if (limit > 0 && out.ids.size() >= limit) {
      // Lists 1, 2 and 2 with limit 2 return 1, 2 and continuation 2, although only a duplicate is
      // left.
      if (!heap.empty()) out.continuation = id;
      return out;
    }
  }
  return out;
}

}  // namespace velstrand
