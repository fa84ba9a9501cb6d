// NodeRecords, EdgeRecords and Tombstones payloads.
//
// Record components (little-endian):
//   0        8   record count n
//   8 + 16i  8   id of index row i (ascending, unique)
//   16 + 16i 8   payload offset of that id's record
//   then the records. Readers use only the stored offsets and each record's
//   own field lengths.
// Node record: label count c (u8, 1..10), c u32 label ids (ascending, none
// 0), key length k (u16), k key bytes (UTF-8), created_at i64, updated_at
// i64, weight f32, props length q (u32), q bytes of MessagePack props.
// Edge record: from u64, to u64, label u32, created_at i64, updated_at i64,
// weight f32, valid_from i64, valid_to i64, props length q u32, props.
// Tombstones: u64 count t, then t 25-byte entries: kind u8 (0 node, 1
// edge), id u64, deleted_at i64, delete_seq u64.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/plain_props.h"
#include "core/records.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_point_reads.h"
#include "segment/read/segment_read_primitives.h"
#include "util/bytes.h"
#include "util/huge_pages.h"

namespace velstrand {

// Row of an id in a record index and the offset of its record.
// `plain_props` is set only where the rows' plain_prop_rows are kept: the
// record's property map is then known to be plain.
struct RecordIndexHit {
  uint64_t row = 0;
  uint64_t record_offset = 0;
  bool plain_props = false;
  bool operator==(const RecordIndexHit&) const = default;
};

// Binary search of the id index; nothing for a payload under 8 bytes or an
// id not in it. Only the rows the search touches are read.
Result<std::optional<RecordIndexHit>> find_record_index_row(PayloadBytes records, uint64_t id);

// The record offset stored for index row `row`.
Result<uint64_t> record_offset_at_row(PayloadBytes records, uint64_t row);

// Whether each index row's record is plain, computed once in memory, since
// a read that hands the record out would otherwise check its labels and
// key and walk its property map on every call: bit (row % 64) of word
// row / 64, set when the record passes every check of a read and its
// property map is plain (core/plain_props.h). A record that does not read
// cleanly keeps its bit clear, and its reads meet the damage as before.
// Empty for rows that do not fit their payload. A large payload's records
// are read on the shared CPU pool.
std::vector<uint64_t> plain_prop_rows(PayloadBytes records);
inline bool row_props_plain(std::span<const uint64_t> plain_rows, uint64_t row) {
  return row / 64 < plain_rows.size() && ((plain_rows[static_cast<size_t>(row / 64)] >> (row % 64)) & 1) != 0;
}

// The record offset of every index row, kept in memory for a record index
// whose rows hold the ids from the first one up without a gap (row i holds
// first + i), as the engine's own ids mostly are: a read by id then finds
// its record without reading its row. On huge pages, since a million rows
// span 8 MiB that reads touch at random. Each offset carries its row's
// plain_prop_rows bit in its top bit, which no offset inside a payload
// has: the read learns it from the word it loads anyway.
struct DenseRecordOffsets {
  static constexpr uint64_t kPlainBit = uint64_t{1} << 63;

  uint64_t first = 0;
  std::vector<uint64_t, HugePageAllocator<uint64_t>> offsets;

  // The row of `id` and its record offset, as find_record_index_row finds
  // them in the rows these were taken from; nothing when no row holds it.
  std::optional<RecordIndexHit> find(uint64_t id) const {
    if (id < first || id - first >= offsets.size()) return std::nullopt;
    const uint64_t kept = offsets[static_cast<size_t>(id - first)];
    return RecordIndexHit{id - first, kept & ~kPlainBit, (kept & kPlainBit) != 0};
  }
};
// The offsets of `records`, with the bits of `plain_rows` (plain_prop_rows;
// none when empty); none (empty) for rows with a gap, out of order, outside
// the payload or with an offset no payload holds, which reads search as
// before.
DenseRecordOffsets dense_record_offsets(PayloadBytes records, std::span<const uint64_t> plain_rows = {});

// Starts loading index row `row` (stage 0) or, once that is cached, the
// first bytes of its record (stage 1); nothing for rows outside the payload.
void prefetch_record_row(PayloadBytes records, uint64_t row, int stage);

// The node record at `offset` (write_seq 0, no vectors) and its end offset.
Result<std::pair<NodeRecord, uint64_t>> read_node_record(PayloadBytes records, uint64_t offset,
                                                         NodeId id);

// Adds the values of `keys` in the plain map `props` to `picked` (which
// must hold none of its keys after them); false, with `picked` partly
// filled, when the map is not plain (walk_plain_props).
bool pick_plain_props(std::span<const uint8_t> props, std::span<const std::string> keys, PropMap& picked);

// A node record whose properties may be kept as their stored bytes. With
// `stored_props` set the bytes are a plain map (core/plain_props.h) and
// `record.props` holds only the values the reader was asked to decode;
// without it `record.props` is the whole decoded map.
struct StoredNodeRecord {
  NodeRecord record;
  std::optional<Bytes> stored_props;
};

// The whole map of `stored_props` bytes of node `id`; CorruptRecord
// "node {id} props decode: ..." when they do not decode.
Result<PropMap> decode_stored_node_props(NodeId id, std::span<const uint8_t> stored_props);

// read_node_record, keeping a plain property map as its bytes with the
// values of `decode_keys` decoded beside them; any other map is decoded
// whole, with the same errors.
Result<StoredNodeRecord> read_node_record_keeping_props(PayloadBytes records, uint64_t offset, NodeId id,
                                                        std::span<const std::string> decode_keys);
// The same, built in `out` (every field written; the vectors left as they
// are).
Result<void> read_node_record_keeping_props_into(PayloadBytes records, uint64_t offset, NodeId id,
                                                 std::span<const std::string> decode_keys,
                                                 StoredNodeRecord& out);

// The same with the bytes of a plain property map left in `records`:
// `plain_props` is set to them (and `out.props` emptied) when the map is
// plain, else reset with the whole map decoded into `out.props`, with the
// same errors.
// `known_plain` (a plain_prop_rows bit of the record's row) skips the
// checks the bit stands for.
Result<void> read_node_record_borrowing_props_into(PayloadBytes records, uint64_t offset, NodeId id,
                                                   NodeRecord& out,
                                                   std::optional<PayloadBytes>& plain_props,
                                                   bool known_plain = false);

// The edge record at `offset` (write_seq 0). The valid_to stored as the
// largest i64 is open-ended.
Result<EdgeRecord> decode_edge_record(PayloadBytes records, uint64_t offset, EdgeId id);

// The key, created_at and properties a row fetch asks for, decoding only
// those: the label ids are skipped unread.
struct SelectedNodeFields {
  std::optional<std::string> key;
  std::optional<int64_t> created_at;
  PropMap props;
};
Result<SelectedNodeFields> decode_selected_node_fields(PayloadBytes records, uint64_t offset,
                                                       NodeId id, const NodeRowNeeds& needs);

// The properties a selection asks for from the u32 length at `length_at`
// and the MessagePack map that follows it; nothing is decoded for none.
Result<PropMap> decode_selected_properties(PayloadBytes records, uint64_t length_at,
                                           const PropertyNeeds& needs, std::string_view what);

// The values of properties `keys` in the node record at `offset`, one per
// key (nothing where the record lacks it; of a key stored twice, the
// later), in one walk: the other properties are skipped, not decoded.
Result<void> decode_node_properties(PayloadBytes records, uint64_t offset, NodeId id, std::span<const std::string> keys,
                                    std::span<std::optional<PropValue>> values);
// The same into values the caller keeps from record to record, for walks
// over many records: `found[k]` says whether the record holds key k, and
// then `slots[k]` is its value. A plain map (core/plain_props.h) is read in
// place, a string slot reusing its buffer; any other map is decoded as
// above, with the same errors.
Result<void> read_node_properties_into(PayloadBytes records, uint64_t offset, NodeId id,
                                       std::span<const std::string> keys, std::span<PropValue> slots,
                                       std::span<uint8_t> found);
// The values of `keys` in the node record at `offset` as plain values
// (core/plain_props.h) whose strings view `records`, Null where the record
// lacks the key, for walks that fold the values at once: true when read
// so, every wanted value plain and the other entries stepped over. False,
// `values` then unspecified, for anything else, damage among it: the
// caller reads the record with read_node_properties_into, which decodes
// any map and reports any fault.
bool read_node_plain_properties(PayloadBytes records, uint64_t offset, std::span<const std::string> keys,
                                std::span<PlainPropValue> values);
// The same for one key.
Result<std::optional<PropValue>> decode_node_property(PayloadBytes records, uint64_t offset, NodeId id,
                                                      std::string_view key);

// The stored MessagePack bytes of property `key`'s value in the node record
// at `offset` (of a key stored twice, the later), or nothing when the
// record lacks it; nothing is decoded, the returned bytes are only known
// to be one well-formed MessagePack value.
Result<std::optional<PayloadBytes>> node_property_bytes(PayloadBytes records, uint64_t offset, NodeId id,
                                                        std::string_view key);

// Fills both maps from a Tombstones payload; the later entry of an id wins,
// entries of other kinds are skipped, bytes after the last entry ignored.
Result<void> parse_tombstone_sets(PayloadBytes tombstones, TombstoneMarks& nodes,
                                  TombstoneMarks& edges);

}  // namespace velstrand
