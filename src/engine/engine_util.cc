/*
 * Reads the wall clock, clears retired segment directories, takes compaction inputs out of the
 * segment list and merges id lists page by page. The set from segment_id_set can feed both
 * segment_dir_paths_for_ids and remove_segment_infos_in_set, so that paths and manifest entries
 * are picked by the same ids. No state is kept between calls: pending removals and the paging
 * position live with the caller.
 */
#include "engine/engine_util.h"

#include <algorithm>
#include <chrono>
#include <queue>
#include <tuple>

namespace velstrand {

uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void retry_pending_dir_removals(Env& env, std::vector<PendingDirRemoval>& pending) {
  std::vector<PendingDirRemoval> kept;
  for (PendingDirRemoval& removal : pending) {
    if (!env.stat(removal.path)) continue;  // already gone (or unreadable): drop it
    // The holder is tested first, so the short circuit keeps remove_dir_all from running while a
    // reader is still alive.
    if (!removal.holder.expired() || !env.remove_dir_all(removal.path)) {
      kept.push_back(std::move(removal));
    }
  }
  pending = std::move(kept);
}

std::set<uint64_t> segment_id_set(std::span<const SegmentReaderHandle> segments) {
  std::set<uint64_t> ids;
  for (const SegmentReaderHandle& s : segments) ids.insert(s->segment_id());
  return ids;
}

std::vector<std::string> segment_dir_paths_for_ids(const std::string& db_dir,
                                                   const std::set<uint64_t>& ids) {
  std::vector<std::string> paths;
  paths.reserve(ids.size());
  for (uint64_t id : ids) paths.push_back(segment_dir_path(db_dir, id));
  return paths;
}

void remove_segment_infos_in_set(std::vector<SegmentInfo>& infos, const std::set<uint64_t>& ids) {
  std::erase_if(infos, [&](const SegmentInfo& s) { return ids.contains(s.id); });
}

MergedIds merge_source_id_lists(std::vector<uint64_t> first,
                                std::span<const std::span<const uint64_t>> others,
                                const absl::flat_hash_set<uint64_t>& excluded,
                                const IdPaging& paging) {
  if (first.size() <= 20) {
    for (size_t i = 1; i < first.size(); ++i) {
      uint64_t v = first[i];
      size_t j = i;
      for (; j > 0 && first[j - 1] > v; --j) first[j] = first[j - 1];
      first[j] = v;
    }
  } else {
    std::sort(first.begin(), first.end());
  }

  std::vector<std::span<const uint64_t>> lists;
  lists.reserve(others.size() + 1);
  // This is a view into `first`, which must not grow or be reordered from here on.
  lists.emplace_back(first);
  for (auto list : others) lists.push_back(list);

  std::vector<size_t> pos(lists.size(), 0);
  if (paging.after_id) {
    for (size_t i = 0; i < lists.size(); ++i) {
      // upper_bound steps past after_id itself: in 3, 5, 8 with after_id 5 the list starts at
      // position 2, id 8.
      pos[i] = static_cast<size_t>(
          std::upper_bound(lists[i].begin(), lists[i].end(), *paging.after_id) -
          lists[i].begin());
    }
  }

  using Entry = std::pair<uint64_t, size_t>;  // (id, list index)
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  // The heap holds at most one entry per list, and pos[i] already points at the id after it.
  for (size_t i = 0; i < lists.size(); ++i) {
    if (pos[i] < lists[i].size()) heap.emplace(lists[i][pos[i]++], i);
  }

  uint64_t limit = paging.limit.value_or(0);
  MergedIds out;
  out.ids.reserve(limit > 0 ? std::min<uint64_t>(limit, 1024) : 64);
  std::optional<uint64_t> previous;
  while (!heap.empty()) {
    auto [id, list] = heap.top();
    heap.pop();
    // The list is refilled before the duplicate and exclusion checks, as their `continue` would
    // otherwise drop the rest of it.
    if (pos[list] < lists[list].size()) heap.emplace(lists[list][pos[list]++], list);
    if (previous == id) continue;
    previous = id;
    if (excluded.contains(id)) continue;
    out.ids.push_back(id);
    if (limit > 0 && out.ids.size() >= limit) {
      // What remains may be only duplicates or excluded ids. Lists 1, 2 and 2 with limit 2 return
      // 1, 2 and continuation 2, and the next page is empty.
      if (!heap.empty()) out.continuation = id;
      return out;
    }
  }
  return out;
}

}  // namespace velstrand
