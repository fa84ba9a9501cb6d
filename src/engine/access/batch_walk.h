// The walk behind the access layer's batch reads under the
// newest-source-decides rule of source_list.h: the memtables first, each
// settling what it holds a version of, then the pending ids sorted once and
// handed to each segment, newest first, minus the segment's tombstones.
// The ids a segment's tombstones name are settled there as deleted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/access/source_list.h"
#include "memtable/memtable_point_reads.h"
#include "util/result.h"

namespace velstrand {

// `ask_memtable(memtable, pending, snapshot, slots)` settles what one
// memtable decides and returns the rest; `open_segment(handle)` gives the
// segment's reader (or the error of a reader without one);
// `tombstones(segment)` names the segment's set for the id kind;
// `mark_deleted(slot)` writes a tombstone's answer into a slot;
// `ask_segment(segment, requests, slots)` reads the remaining ids and
// returns the positions it filled.
template <typename Slot, typename AskMemtable, typename OpenSegment, typename Tombstones, typename MarkDeleted,
          typename AskSegment>
Result<std::vector<Slot>> walk_sources_for_batch(const SourceList& sources, std::span<const uint64_t> ids,
                                                 AskMemtable ask_memtable, OpenSegment open_segment,
                                                 Tombstones tombstones, MarkDeleted mark_deleted,
                                                 AskSegment ask_segment) {
  std::vector<Slot> slots(ids.size());
  if (ids.empty()) return slots;
  std::vector<BatchRequest> pending = requests_by_position<BatchRequest>(ids);

  const EngineSeq snapshot = sources.snapshot_seq;
  pending = ask_memtable(*sources.active_memtable, pending, snapshot, std::span<Slot>(slots));
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (pending.empty()) return slots;
    pending = ask_memtable(*f.memtable, pending, snapshot, std::span<Slot>(slots));
  }
  if (pending.empty()) return slots;

  std::stable_sort(pending.begin(), pending.end(),
                   [](const BatchRequest& a, const BatchRequest& b) { return a.id < b.id; });
  std::vector<uint8_t> filled(ids.size(), 0);
  std::vector<BatchRequest> readable;
  for (const SegmentReaderHandle& handle : segment_readers(sources)) {
    if (pending.empty()) break;
    const auto* segment = VS_TRY(open_segment(*handle));
    const auto& deleted = tombstones(*segment);
    readable.clear();
    for (const BatchRequest& r : pending) {
      if (deleted.contains(r.id)) {
        mark_deleted(slots[r.position]);
      } else {
        readable.push_back(r);
      }
    }
    if (readable.empty()) break;
    std::vector<uint64_t> got = VS_TRY(ask_segment(*segment, readable, std::span<Slot>(slots)));
    for (uint64_t p : got) filled[p] = 1;
    pending.clear();
    for (const BatchRequest& r : readable) {
      if (!filled[r.position]) pending.push_back(r);
    }
    for (uint64_t p : got) filled[p] = 0;
  }
  return slots;
}

}  // namespace velstrand
