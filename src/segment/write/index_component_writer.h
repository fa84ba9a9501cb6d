// The packed index components of a segment: the key, node-label and
// timestamp indexes (write_node_index_components) and the edge-label,
// triple, adjacency and edge field indexes (write_edge_index_components),
// written into segment.core from entry lists the caller has collected and
// sorted. The writers only serialise: every order and every posting offset
// is the collector's (flush_index_inputs.h), which must follow the row
// orders stated below, because readers binary-search these tables in place.
//
// Layouts (u64 counts first, rows back to back, little-endian):
//   KeyIndex        N, N u64 entry offsets (first 8 + 8N), entries
//                   (u32 label, u64 node, u16 key length, key); rows by
//                   (label, key bytes)
//   label postings  G, G rows (u32 label, u64 offset of first posting,
//                   u32 count; first offset 8 + 16G), then every posting u64
//   TimestampIndex  N rows (u32 label, i64 updated_at, u64 node)
//   EdgeTripleIndex N rows (u64 from, u64 to, u32 label, u64 edge)
//   adjacency dat   per group, per posting: varint edge id delta (from 0
//                   for a group's first posting), varint neighbour, f32
//                   weight bits, varint valid_from, varint valid_to code
//   adjacency idx   N rows (u64 node, u32 label, u64 posting offset, u32
//                   count); rows by (node, label)
//   EdgeWeightIndex N rows (u32 label, u32 weight key, u64 edge)
//   time indexes    N rows (u32 label, i64 time, u64 edge)
//
// Single-threaded: the build's thread owns the container writer. A failed
// container write ends the call with its IoError; the records written
// before it stay in the container's list and the caller abandons the build.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "memtable/memtable_flush_reads.h"
#include "segment/format/component_identity.h"
#include "segment/format/segment_layout.h"
#include "segment/write/packed_field_sink.h"
#include "segment/write/segment_core_writer.h"
#include "util/bytes.h"

namespace velstrand {

// One label and key of one live node. `key` borrows the node's key.
struct NodeKeyMembership {
  LabelId label = 0;
  std::string_view key;
  NodeId node = 0;
  // kKeyIndexEntryFixedLen + key length.
  uint64_t entry_len = 0;
};

struct NodeIndexInputs {
  std::vector<NodeKeyMembership> keys;        // by (label, key bytes)
  std::vector<LabelMembers> label_groups;     // by label, no empty group
  std::vector<NodeTimestampEntry> timestamps;  // by (label, updated_at, node)
};

struct AdjacencyPostingEntry {
  EdgeId edge = 0;
  NodeId neighbour = 0;
  int64_t valid_from = 0;
  float weight = 1.0f;
  int64_t valid_to = 0;
};

// The postings of group g are postings[begin, end), ascending by edge id;
// `offset` is where they start in the direction's postings payload.
struct AdjacencyGroup {
  NodeId node = 0;
  LabelId label = 0;
  uint64_t offset = 0;
  uint64_t begin = 0;
  uint64_t end = 0;
};

struct AdjacencyDirection {
  std::vector<AdjacencyGroup> groups;  // by (node, label)
  std::vector<AdjacencyPostingEntry> postings;
};

struct EdgeTripleEntry {
  NodeId from = 0;
  NodeId to = 0;
  LabelId label = 0;
  EdgeId edge = 0;
};

struct EdgeWeightEntry {
  LabelId label = 0;
  uint32_t key = 0;
  EdgeId edge = 0;
};

struct EdgeTimeEntry {
  int64_t time = 0;
  LabelId label = 0;
  EdgeId edge = 0;
};

struct EdgeIndexInputs {
  AdjacencyDirection out;
  AdjacencyDirection in;
  std::vector<LabelMembers> label_groups;  // by label
  std::vector<EdgeTripleEntry> triples;    // by (from, to, label, edge)
  // Each by (label, value signed or key unsigned, edge).
  std::vector<EdgeWeightEntry> weights;
  std::vector<EdgeTimeEntry> updated_at;
  std::vector<EdgeTimeEntry> valid_from;
  std::vector<EdgeTimeEntry> valid_to;
};

// Appends KeyIndex, NodeLabelIndex and TimestampIndex, each depending on
// source group 0.
Result<void> write_node_index_components(PackedSegmentWriter& writer,
                                         const SegmentSourceDigests& digests,
                                         const NodeIndexInputs& inputs);

// The three payloads write_node_index_components writes, encoded into
// memory so that a build can prepare them on another thread beside its
// other writes; each holds the error its write would have met instead.
struct EncodedNodeIndexes {
  Result<Bytes> key_index;
  Result<Bytes> label_index;
  Result<Bytes> timestamp_index;
};
EncodedNodeIndexes encode_node_index_components(const NodeIndexInputs& inputs);

// Appends them as write_node_index_components does, the same bytes and
// records; a payload's error ends the call where its component would
// have been written.
Result<void> write_encoded_node_index_components(PackedSegmentWriter& writer,
                                                 const SegmentSourceDigests& digests,
                                                 const EncodedNodeIndexes& encoded);

// Appends EdgeLabelIndex, EdgeTripleIndex, AdjOutPostings, AdjOutIndex,
// AdjInPostings, AdjInIndex (source group 1), then EdgeWeightIndex,
// EdgeUpdatedAtIndex, EdgeValidFromIndex, EdgeValidToIndex (source group 4).
Result<void> write_edge_index_components(PackedSegmentWriter& writer,
                                         const SegmentSourceDigests& digests,
                                         const EdgeIndexInputs& inputs);

// The rows of the layouts above, one call each, for builds that stream
// their entries into a component rather than hand over whole lists (a
// compaction past its sort budget). Counts must already be checked against
// u32.
// A template: the node label index encoded into memory
// (encode_node_index_components) writes its rows through a BufferFieldSink.
template <typename Sink>
void put_label_group_row(Sink& sink, LabelId label, uint64_t offset, uint64_t count) {
  sink.template put<uint32_t>(label);
  sink.template put<uint64_t>(offset);
  sink.template put<uint32_t>(static_cast<uint32_t>(count));
}
void put_edge_triple_row(PackedFieldSink& sink, const EdgeTripleEntry& t);
// `previous` is the edge id of the group's previous posting, 0 for its first.
void put_adjacency_posting(PackedFieldSink& sink, EdgeId previous, const AdjacencyPostingEntry& p);
// The same bytes at `out`, which has room for kAdjacencyPostingMaxLen; their
// count.
inline constexpr size_t kAdjacencyPostingMaxLen = 4 * kMaxVarintLen + 4;
size_t encode_adjacency_posting(uint8_t* out, EdgeId previous, const AdjacencyPostingEntry& p);
void put_adjacency_index_row(PackedFieldSink& sink, NodeId node, LabelId label, uint64_t offset,
                             uint64_t count);
void put_edge_weight_row(PackedFieldSink& sink, const EdgeWeightEntry& w);
void put_edge_time_row(PackedFieldSink& sink, const EdgeTimeEntry& e);

// SerializationError "{what} {value} exceeds maximum of {max}": a count or
// length that does not fit its stored width.
EngineError stored_width_error(std::string_view what, uint64_t value, uint64_t max);

}  // namespace velstrand
