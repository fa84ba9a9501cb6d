// NodeMetadata and EdgeMetadata: one fixed row per record, in the order of
// the record index, holding what reads need without decoding the record and
// the write sequence that the record bytes lack.
//
// NodeMetadata (little-endian):
//   0  8 row count n            8  2 fixed entry size (48)
//   10 2 label offset entry size (8)   12 4 reserved
//   16 8 fixed table offset     24 8 label offset table offset
//   32 8 label id region offset 40 8 label id count
//   fixed row (48): node_id u64, data_offset u64, data_len u32, updated_at
//   i64, weight f32, key_len u16, last_write_seq u64, 6 zero bytes.
//   label offset table: n + 1 u64 prefix sums into the label id region of
//   u32 ids; row i owns [entry i, entry i + 1).
// EdgeMetadata: u64 row count, then 80-byte rows at 8 + 80i: edge_id u64,
// data_offset u64, data_len u32, from u64, to u64, label u32, updated_at
// i64, weight f32, valid_from i64, valid_to i64, last_write_seq u64, 4 zero
// bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include "core/labels.h"
#include "core/records.h"
#include "segment/read/segment_read_primitives.h"

namespace velstrand {

struct NodeMetadataLayout {
  uint64_t row_count = 0;
  uint16_t fixed_entry_size = 48;
  uint16_t label_offset_entry_size = 8;
  uint64_t fixed_table_offset = 48;
  uint64_t label_offset_table_offset = 48;
  uint64_t label_id_region_offset = 48;
  uint64_t label_id_count = 0;
};

struct NodeMetadataRow {
  NodeId node_id = 0;
  uint64_t data_offset = 0;
  uint32_t data_len = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
  uint16_t key_len = 0;
  EngineSeq last_write_seq = 0;
  NodeLabelSet labels;
};

// The 4-byte fields sit in pairs, so that the 80 bytes hold no padding but
// after `weight` (a compaction keeps one per surviving edge).
struct EdgeMetadataRow {
  EdgeId edge_id = 0;
  uint64_t data_offset = 0;
  uint32_t data_len = 0;
  LabelId label_id = 0;
  NodeId from = 0;
  NodeId to = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  EngineSeq last_write_seq = 0;
};
static_assert(sizeof(EdgeMetadataRow) == 80);

// What a node or an edge row tells of its record without decoding it, as
// the record forms (NodeRecord, a query's NodeRow; any EdgeMeta) hold it.
template <typename NodeForm>
void fill_node_metadata_fields(NodeForm& out, const NodeMetadataRow& m) {
  out.id = m.node_id;
  out.labels = m.labels;
  out.updated_at = m.updated_at;
  out.weight = m.weight;
}
inline EdgeMeta edge_meta_of(const EdgeMetadataRow& m) {
  return EdgeMeta{{m.from, m.to, m.updated_at, m.valid_from, m.valid_to, m.weight}, m.label_id, m.edge_id};
}

// The fixed fields of a node row (then 6 zero bytes) and of an edge row
// (then 4 zero bytes), back to back in stored order: what the reader reads
// and the writer writes.
inline constexpr std::tuple kNodeMetadataFixedFields{
    fixed_field<uint64_t>(&NodeMetadataRow::node_id, 0),   fixed_field<uint64_t>(&NodeMetadataRow::data_offset, 8),
    fixed_field<uint32_t>(&NodeMetadataRow::data_len, 16), fixed_field<int64_t>(&NodeMetadataRow::updated_at, 20),
    fixed_field<float>(&NodeMetadataRow::weight, 28),      fixed_field<uint16_t>(&NodeMetadataRow::key_len, 32),
    fixed_field<uint64_t>(&NodeMetadataRow::last_write_seq, 34)};
static_assert(fixed_fields_end(kNodeMetadataFixedFields) == 42);
inline constexpr std::tuple kEdgeMetadataFixedFields{
    fixed_field<uint64_t>(&EdgeMetadataRow::edge_id, 0),     fixed_field<uint64_t>(&EdgeMetadataRow::data_offset, 8),
    fixed_field<uint32_t>(&EdgeMetadataRow::data_len, 16),   fixed_field<uint64_t>(&EdgeMetadataRow::from, 20),
    fixed_field<uint64_t>(&EdgeMetadataRow::to, 28),         fixed_field<uint32_t>(&EdgeMetadataRow::label_id, 36),
    fixed_field<int64_t>(&EdgeMetadataRow::updated_at, 40),  fixed_field<float>(&EdgeMetadataRow::weight, 48),
    fixed_field<int64_t>(&EdgeMetadataRow::valid_from, 52),  fixed_field<int64_t>(&EdgeMetadataRow::valid_to, 60),
    fixed_field<uint64_t>(&EdgeMetadataRow::last_write_seq, 68)};
static_assert(fixed_fields_end(kEdgeMetadataFixedFields) == 76);

// Nothing for a payload shorter than 8 bytes; the header checks otherwise.
Result<std::optional<NodeMetadataLayout>> parse_node_metadata_layout(PayloadBytes meta);

Result<NodeMetadataRow> decode_node_metadata_row(PayloadBytes meta, const NodeMetadataLayout& layout,
                                                 uint64_t row);
// The same into `out`, for walks over many rows: the row is written where
// the caller keeps it rather than copied out. Fields of `out` are
// unspecified after an error.
Result<void> read_node_metadata_row(PayloadBytes meta, const NodeMetadataLayout& layout, uint64_t row,
                                    NodeMetadataRow& out);

// Binary search of the fixed rows by node id.
Result<std::optional<uint64_t>> find_node_metadata_row(PayloadBytes meta,
                                                       const NodeMetadataLayout& layout,
                                                       NodeId id);

// The node id of fixed row `row` with every check and error; the inline
// form below defers to it whenever the row's id is not plainly in bounds.
Result<uint64_t> node_metadata_id_at_checked(PayloadBytes meta, const NodeMetadataLayout& layout,
                                             uint64_t row);

// The node id of fixed row `row` (no bounds check against the count).
// Searches and walks over the rows call this once per probe, so the
// in-bounds case is a plain load here, in the caller.
inline Result<uint64_t> node_metadata_id_at(PayloadBytes meta, const NodeMetadataLayout& layout,
                                            uint64_t row) {
  uint64_t at = 0;
  if (!__builtin_mul_overflow(row, uint64_t{layout.fixed_entry_size}, &at) &&
      !__builtin_add_overflow(at, layout.fixed_table_offset, &at) && at <= meta.size() &&
      meta.size() - at >= 8) {
    return detail::load_le<uint64_t>(meta.data() + at);
  }
  return node_metadata_id_at_checked(meta, layout, row);
}

// Layout and row in one; "node metadata payload is missing" without layout.
Result<NodeMetadataRow> read_node_metadata(PayloadBytes meta, uint64_t row);

// Starts loading row `row`'s write sequence into the cache, so that its miss
// overlaps the record read before the row is read; no effect on a payload
// too short to hold the row.
void prefetch_node_metadata_row(PayloadBytes meta, uint64_t row);

// Starts loading what a batch read of fixed row `row` touches: stage 0 its
// fixed entry and label offsets; stage 1, once those are cached, its label
// ids and the first bytes of its record in `records` (when not empty).
// Nothing is checked and nothing happens for a row outside the payloads.
void prefetch_node_metadata_entry(PayloadBytes meta, const NodeMetadataLayout& layout, uint64_t row,
                                  int stage, PayloadBytes records);

// Only the row's last_write_seq, with the layout's checks: a point read
// takes the rest of the node from its record.
Result<EngineSeq> read_node_metadata_write_seq(PayloadBytes meta, uint64_t row);

// The 80-byte row at 8 + 80 * row; the payload bounds decide, not the count.
Result<EdgeMetadataRow> read_edge_metadata(PayloadBytes meta, uint64_t row);

}  // namespace velstrand
