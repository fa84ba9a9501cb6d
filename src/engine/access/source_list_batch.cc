// Batch lookups of records and node metadata across the sources, under the
// newest-source-decides rule of source_list.h.
#include "engine/access/source_list_batch.h"

#include "engine/access/batch_walk.h"
#include "engine/access/source_list.h"

namespace velstrand {
namespace {

template <typename Slot, typename AskMemtable, typename Tombstones, typename MarkDeleted, typename AskSegment>
Result<std::vector<Slot>> batch_lookup(const SourceList& sources, std::span<const uint64_t> ids,
                                       AskMemtable ask_memtable, Tombstones tombstones,
                                       MarkDeleted mark_deleted, AskSegment ask_segment) {
  return walk_sources_for_batch<Slot>(
      sources, ids, ask_memtable, [](const SegmentReader& r) { return segment_read_source(r); }, tombstones,
      mark_deleted, ask_segment);
}

const TombstoneMarks& node_tombs(const SegmentReadSource& s) { return s.node_tombstones(); }
const TombstoneMarks& edge_tombs(const SegmentReadSource& s) { return s.edge_tombstones(); }

}  // namespace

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
