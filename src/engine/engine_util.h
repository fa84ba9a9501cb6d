// Small engine-core helpers shared by several parts of the engine: the wall
// clock, pending directory removals and the paged k-way merge of per-source
// id lists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "segment/segment_source.h"
#include "manifest/manifest_state.h"
#include "util/env.h"

namespace velstrand {

// Milliseconds since the Unix epoch on the wall clock; 0 before the epoch.
uint64_t now_millis();

// A directory to delete once nothing can read it any more: a segment
// retired by compaction.
struct PendingDirRemoval {
  std::string path;
  // The retired segment's reader. A view published before the retirement,
  // or an open transaction's snapshot, may still hold it and read its files
  // (some are opened lazily); the directory stays until the last holder is
  // gone. Empty: nothing holds it.
  std::weak_ptr<const void> holder;
};

// Deletes each listed directory with everything under it once its holder is
// gone. A path that no longer exists leaves the list; one still held, or
// whose removal fails, stays listed, in its previous order, for the next
// try. Never reports a failure.
void retry_pending_dir_removals(Env& env, std::vector<PendingDirRemoval>& pending);

// The segment-set steps of installing a compaction output: the ids of the
// input segments, their directories (order not significant), and the
// manifest's segment list without them (the others keep their order).
std::set<uint64_t> segment_id_set(std::span<const SegmentReaderHandle> segments);
std::vector<std::string> segment_dir_paths_for_ids(const std::string& db_dir,
                                                   const std::set<uint64_t>& ids);
void remove_segment_infos_in_set(std::vector<SegmentInfo>& infos, const std::set<uint64_t>& ids);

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
                                const absl::flat_hash_set<uint64_t>& excluded,
                                const IdPaging& paging);

}  // namespace velstrand
