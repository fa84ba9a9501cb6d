// Batch lookups of records and node metadata across the sources, under the
// newest-source-decides rule of source_list.h.
#include "engine/sources/source_list_batch.h"

#include <algorithm>

#include "engine/sources/source_list.h"

namespace velstrand {
namespace {

// The walk shared by the three lookups. `ask_memtable` settles what one
// memtable decides and returns the rest; `tombstones` names the segment's
// set for the id kind; `mark_deleted` writes a tombstone's answer into a
// slot; `ask_segment` reads the remaining ids and returns the positions it
// filled.
template <typename Slot, typename AskMemtable, typename Tombstones, typename MarkDeleted,
          typename AskSegment>
Result<std::vector<Slot>> batch_lookup(const SourceList& sources, std::span<const uint64_t> ids,
                                       AskMemtable ask_memtable, Tombstones tombstones,
                                       MarkDeleted mark_deleted, AskSegment ask_segment) {
  // Slot i answers ids[i], and an id that no source knows keeps the default value. Repeated ids
  // each get their own request and slot.
  std::vector<Slot> slots(ids.size());
  if (ids.empty()) return slots;
  std::vector<BatchRequest> pending;
  pending.reserve(ids.size());
  // Each request carries its position, so the later sorting and filtering cannot mix up the slots.
  for (size_t i = 0; i < ids.size(); ++i) pending.push_back(BatchRequest{i, ids[i]});

  const EngineSeq snapshot = sources.snapshot_seq;
  // Only requests this memtable could not settle come back, live and deleted ones both being
  // dropped, so an older source cannot overwrite a newer answer.
  pending = ask_memtable(*sources.active_memtable, pending, snapshot, std::span<Slot>(slots));
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (pending.empty()) return slots;
    pending = ask_memtable(*f.memtable, pending, snapshot, std::span<Slot>(slots));
  }
  if (pending.empty()) return slots;

  // Segments get their requests in ascending id order. The sort waits until the memtables are
  // done, so a batch they settle does not pay for it. Ids 9, 4, 9 become positions 1, 0, 2, equal
  // ids keeping the caller's order.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const BatchRequest& a, const BatchRequest& b) { return a.id < b.id; });
  // Indexed by slot position, not by place in `pending`, and reused for each segment.
  std::vector<uint8_t> filled(ids.size(), 0);
  std::vector<BatchRequest> readable;
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    if (pending.empty()) break;
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    const TombstoneMarks& deleted = tombstones(*s);
    readable.clear();
    for (const BatchRequest& r : pending) {
      // A deleted id goes into neither `readable` nor the next `pending`, so older segments are
      // not asked for it.
      if (deleted.contains(r.id)) {
        mark_deleted(slots[r.position]);
      } else {
        readable.push_back(r);
      }
    }
    if (readable.empty()) {
      pending.clear();
      break;
    }
    std::vector<uint64_t> got = VS_TRY(ask_segment(*s, readable, std::span<Slot>(slots)));
    for (uint64_t p : got) filled[p] = 1;
    // What was readable but not filled is carried to the next older segment. Filtering in sequence
    // keeps the id order, so no new sort is needed.
    pending.clear();
    for (const BatchRequest& r : readable) {
      if (!filled[r.position]) pending.push_back(r);
    }
    // Clears just the marks set above, which costs less than wiping the whole vector when a
    // segment fills few slots.
    for (uint64_t p : got) filled[p] = 0;
  }
  return slots;
}

// Node and edge ids are the same integer type here, so passing the wrong one of these two would
// compile and apply the other kind's deletions.
const TombstoneMarks& node_tombs(const SegmentReadSource& s) { return s.node_tombstones(); }
const TombstoneMarks& edge_tombs(const SegmentReadSource& s) { return s.edge_tombstones(); }

}  // namespace

// An empty slot means deleted or unknown; the two are not told apart.
Result<std::vector<std::optional<NodeRecord>>> get_nodes_batch(const SourceList& sources,
                                                               std::span<const NodeId> ids) {
  return batch_lookup<std::optional<NodeRecord>>(
      sources, ids,
      [](const Memtable& m, std::span<const BatchRequest> req, EngineSeq snap,
         std::span<std::optional<NodeRecord>> slots) {
        return memtable_get_nodes_at(m, req, snap, slots);
      },
      node_tombs, [](std::optional<NodeRecord>& slot) { slot.reset(); },
      [](const SegmentReadSource& s, std::span<const BatchRequest> req,
         std::span<std::optional<NodeRecord>> slots) {
        return s.read_node_records_batch(req, slots);
      });
}

Result<std::vector<std::optional<EdgeRecord>>> get_edges_batch(const SourceList& sources,
                                                               std::span<const EdgeId> ids) {
  return batch_lookup<std::optional<EdgeRecord>>(
      sources, ids,
      [](const Memtable& m, std::span<const BatchRequest> req, EngineSeq snap,
         std::span<std::optional<EdgeRecord>> slots) {
        return memtable_get_edges_at(m, req, snap, slots);
      },
      edge_tombs, [](std::optional<EdgeRecord>& slot) { slot.reset(); },
      [](const SegmentReadSource& s, std::span<const BatchRequest> req,
         std::span<std::optional<EdgeRecord>> slots) {
        return s.get_edge_records_batch(req, slots);
      });
}

// A segment tombstone is written as an explicit Deleted entry with no labels, whereas an id found
// nowhere keeps a default entry. Callers that only need live nodes should compare the state with
// Live.
Result<std::vector<NodeMetadataEntry>> get_node_metadata_batch(const SourceList& sources,
                                                               std::span<const NodeId> ids) {
  return batch_lookup<NodeMetadataEntry>(
      sources, ids,
      [](const Memtable& m, std::span<const BatchRequest> req, EngineSeq snap,
         std::span<NodeMetadataEntry> slots) {
        return memtable_node_metadata_batch(m, req, snap, slots);
      },
      node_tombs,
      [](NodeMetadataEntry& slot) { slot = NodeMetadataEntry{NodeMetadataState::Deleted, 0, {}, 0.0f}; },
      [](const SegmentReadSource& s, std::span<const BatchRequest> req,
         std::span<NodeMetadataEntry> slots) { return s.read_node_metadata_batch(req, slots); });
}

}  // namespace velstrand
