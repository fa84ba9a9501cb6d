// Batch lookups of records and node metadata across the sources, under the
// newest-source-decides rule of source_list.h.
#include "engine/access/source_list_batch.h"

#include "engine/access/batch_walk.h"
#include "engine/access/source_list.h"

namespace velstrand {
namespace {

// One batch lookup of the id kind whose tombstones are `kTombstones`:
// `kAskMemtable` answers from a memtable, `kAskSegment` from a segment, and
// `mark_deleted` writes a tombstone's answer into a slot.
template <typename Slot, auto kAskMemtable, auto kTombstones, auto kAskSegment>
Result<std::vector<Slot>> batch_lookup(const SourceList& sources, std::span<const uint64_t> ids,
                                       void (*mark_deleted)(Slot&)) {
  // The readers and the tombstone accessor are template arguments, so the lambdas can name them
  // without capturing anything. All three lookups below share this walk and differ only in those
  // and in the deleted answer.
  return walk_sources_for_batch<Slot>(
      sources, ids,
      [](const Memtable& m, std::span<const BatchRequest> req, EngineSeq snap, std::span<Slot> slots) {
        return kAskMemtable(m, req, snap, slots);
      },
      [](const SegmentReader& r) { return segment_read_source(r); },
      [](const SegmentReadSource& s) -> const TombstoneMarks& { return (s.*kTombstones)(); },
      mark_deleted,
      [](const SegmentReadSource& s, std::span<const BatchRequest> req, std::span<Slot> slots) {
        return (s.*kAskSegment)(req, slots);
      });
}

// A deleted record is answered with an empty optional, with nothing to mark the deletion itself;
// only the metadata lookup reports that as a state.
template <typename Record>
void reset_slot(std::optional<Record>& slot) {
  slot.reset();
}

void mark_node_metadata_deleted(NodeMetadataEntry& slot) {
  // Replaces the whole entry, so no earlier field value survives beside the Deleted state.
  slot = NodeMetadataEntry{NodeMetadataState::Deleted, 0, {}, 0.0f};
}

}  // namespace

Result<std::vector<std::optional<NodeRecord>>> get_nodes_batch(const SourceList& sources,
                                                               std::span<const NodeId> ids) {
  return batch_lookup<std::optional<NodeRecord>, &memtable_get_nodes_at,
                      &SegmentReadSource::node_tombstones, &SegmentReadSource::read_node_records_batch>(
      sources, ids, &reset_slot<NodeRecord>);
}

Result<std::vector<std::optional<EdgeRecord>>> get_edges_batch(const SourceList& sources,
                                                               std::span<const EdgeId> ids) {
  // Ids reach the walk as plain uint64_t, so the compiler cannot catch a mixed pairing. Edge
  // readers need the edge tombstones: with the node set, deleting node 12 would hide edge 12.
  return batch_lookup<std::optional<EdgeRecord>, &memtable_get_edges_at,
                      &SegmentReadSource::edge_tombstones, &SegmentReadSource::get_edge_records_batch>(
      sources, ids, &reset_slot<EdgeRecord>);
}

Result<std::vector<NodeMetadataEntry>> get_node_metadata_batch(const SourceList& sources,
                                                               std::span<const NodeId> ids) {
  // Uses the same tombstone set as get_nodes_batch, so in segments both lookups treat the same
  // nodes as deleted.
  return batch_lookup<NodeMetadataEntry, &memtable_node_metadata_batch,
                      &SegmentReadSource::node_tombstones, &SegmentReadSource::read_node_metadata_batch>(
      sources, ids, &mark_node_metadata_deleted);
}

}  // namespace velstrand
