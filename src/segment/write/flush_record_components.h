// The record-bearing components of a flushed segment: NodeRecords and
// EdgeRecords (a sorted id index, then the records back to back),
// NodeMetadata and EdgeMetadata (fixed rows in record order), Tombstones
// and the node vector components. Every writer appends one packed component
// (two or three for the vectors) to the container and its record.
//
// Record encodings (little-endian):
//   node: u8 label count, u32 label ids, u16 key length, key, i64
//         created_at, i64 updated_at, f32 weight, u32 props length, props
//   edge: u64 from, u64 to, u32 label, i64 created_at, i64 updated_at, f32
//         weight, i64 valid_from, i64 valid_to, u32 props length, props
// where props is the stored MessagePack form of the property map.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "absl/functional/function_ref.h"
#include "memtable/memtable.h"
#include "memtable/memtable_flush_reads.h"
#include "memtable/memtable_listings.h"
#include "segment/format/component_identity.h"
#include "segment/read/segment_metadata.h"
#include "segment/write/segment_core_writer.h"
#include "util/bytes.h"

namespace velstrand {

// Where each record went in its component, in row order.
struct RecordLocation {
  uint64_t offset = 0;
  uint32_t len = 0;
};
using RecordLocations = std::vector<RecordLocation>;

// Clear `out`, then append the record's encoding. SerializationError for a
// key above 65535 bytes, a property map that cannot be encoded, or a
// properties length above the u32 range.
Result<void> encode_node_record(const NodeRecord& node, Bytes& out);
Result<void> encode_edge_record(const EdgeRecord& edge, Bytes& out);

// `nodes` and `edges` ascending by id.
Result<RecordLocations> write_node_records(PackedSegmentWriter& writer,
                                           std::span<const NodeRecord> nodes);
Result<RecordLocations> write_edge_records(PackedSegmentWriter& writer,
                                           std::span<const EdgeRecord> edges);
// The same records from edges that carry their properties' stored bytes,
// which are copied as they are (the bytes encode_edge_record writes for
// them); only a map without a stored form is encoded.
Result<RecordLocations> write_edge_records(PackedSegmentWriter& writer,
                                           std::span<const StoredEdge> edges);
// The two metadata tables from rows that already hold the output record
// locations: row_at(i) is row i of n, ascending by id. Flush and compaction
// both write through these.
Result<void> write_node_metadata_rows(PackedSegmentWriter& writer, uint64_t n,
                                      absl::FunctionRef<NodeMetadataRow(uint64_t)> row_at);
Result<void> write_edge_metadata_rows(PackedSegmentWriter& writer, uint64_t n,
                                      absl::FunctionRef<EdgeMetadataRow(uint64_t)> row_at);
Result<void> write_node_metadata(PackedSegmentWriter& writer, std::span<const NodeRecord> nodes,
                                 const RecordLocations& locations);
Result<void> write_edge_metadata(PackedSegmentWriter& writer, std::span<const EdgeRecord> edges,
                                 const RecordLocations& locations);
Result<void> write_edge_metadata(PackedSegmentWriter& writer, std::span<const StoredEdge> edges,
                                 const RecordLocations& locations);
// Node tombstones, then edge tombstones, each ascending by id.
Result<void> write_tombstones(PackedSegmentWriter& writer, const Memtable& memtable);
Result<void> write_tombstone_marks(PackedSegmentWriter& writer, const TombstoneMarks& nodes,
                                   const TombstoneMarks& edges);
// NodeVectorMetadata, NodeDenseVectorBlob and NodeSparseVectorBlob, always:
// a kind that no node has a vector of is written with no bytes (and without
// any vector the metadata too), the stored empty form. They depend on group
// 0 of `digests` (and the blobs on the metadata component).
Result<void> write_vector_components(PackedSegmentWriter& writer,
                                     std::span<const NodeRecord> nodes,
                                     const SegmentSourceDigests& digests);

}  // namespace velstrand
