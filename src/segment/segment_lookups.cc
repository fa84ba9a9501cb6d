// Point and batch lookups of one segment. Records come from the record
// components, vectors from the vector components and write_seq from the
// metadata rows (the record bytes do not hold it; the transaction conflict
// check needs it). Tombstoned ids read as absent.
#include <algorithm>

#include "segment/segment_layout.h"
#include "segment/segment_reader.h"
#include "segment/segment_records.h"
#include "segment/segment_vectors.h"

namespace velstrand {

namespace {

using enum ComponentKindCode;

// Counts the places where the id changes between neighbours, so it is the number of distinct ids
// only for requests sorted by id: 5, 5, 9 gives 2, but 5, 9, 5 would give 3.
uint64_t distinct_ids(std::span<const BatchRequest> pending) {
  uint64_t d = pending.empty() ? 0 : 1;
  for (size_t i = 1; i < pending.size(); ++i) d += pending[i].id != pending[i - 1].id;
  return d;
}

// Calls `found(request, row)` for every request whose id the index of
// `table` (row count `rows`, key at table_offset + stride * row) holds,
// skipping ids of `skip`; a walk or per-id searches by the shared cost rule.
template <typename KeyAt, typename Search, typename Found>
Result<void> batch_rows(PayloadBytes table, uint64_t table_offset, uint64_t rows, uint64_t stride,
                        std::span<const BatchRequest> pending, const TombstoneMarks& skip,
                        KeyAt key_at, Search search, Found found) {
  // Has to come first, because front() and back() below are undefined on an empty span.
  if (pending.empty() || rows == 0) return {};
  // The first and last ids stand for the smallest and largest, which holds only when `pending`
  // ascends by id.
  const bool walk = VS_TRY(prefer_range_scan(table, table_offset, rows, stride, distinct_ids(pending),
                                             pending.front().id, pending.back().id));
  if (walk) {
    // The walk starts at the first row not below the first pending id
    // (found by bisection), not at row 0: the cost rule above priced only
    // the rows between the first and the last pending id.
    uint64_t j = 0;
    // Ends with j at the first row whose key is at least the first pending id, or at `rows` if
    // there is none. With keys 10, 20, 30, 40 and first id 25, mid 2 sets hi to 2, mid 1 sets j to
    // 2, and the walk starts at key 30.
    for (uint64_t hi = rows; j < hi;) {
      const uint64_t mid = j + (hi - j) / 2;
      if (VS_TRY(key_at(mid)) < pending.front().id) {
        j = mid + 1;
      } else {
        hi = mid;
      }
    }
    // Row j only moves forward across requests, so an id smaller than one before it would be
    // missed.
    for (const BatchRequest& req : pending) {
      if (skip.contains(req.id)) continue;
      uint64_t key = 0;
      while (true) {
        // No row is left for this id, and later requests have ids at least as large, so none of
        // them can match either.
        if (j >= rows) return {};
        key = VS_TRY(key_at(j));
        if (key >= req.id) break;
        ++j;
      }
      // j stays on the matched row, so a repeat of the same id finds it again without another
      // step. A larger key means the id is not in the table, and that key is kept for the next
      // request.
      if (key == req.id) VS_TRY(found(req, j));
    }
    return {};
  }
  // Holds the result of the latest search, including "not found", so repeats of an id cost no
  // second search. It cannot be stale: a repeat gets past the skip test only if the request before
  // it, with the same id, did too and was searched.
  std::optional<uint64_t> previous_row;
  for (size_t i = 0; i < pending.size(); ++i) {
    const BatchRequest& req = pending[i];
    if (skip.contains(req.id)) continue;
    if (i == 0 || pending[i - 1].id != req.id) previous_row = VS_TRY(search(req.id));
    if (previous_row) VS_TRY(found(req, *previous_row));
  }
  return {};
}

// Fills `slots` from the record component `records` for every pending id
// it holds and does not tombstone; `at` reads the record at (row, offset).
// Returns the filled positions.
template <typename Record, typename At>
Result<std::vector<uint64_t>> records_batch(const PayloadBytes& records, const TombstoneMarks& tombstones,
                                            std::span<const BatchRequest> pending,
                                            std::span<std::optional<Record>> slots, At at) {
  std::vector<uint64_t> filled;
  // The ids start after the 8-byte count, one per index row. The offset and stride passed to
  // batch_rows below must describe this same table, or the cost estimate and the walk would look
  // at different bytes.
  auto key_at = [&](uint64_t j) { return read_u64_at(records, 8 + kRecordIndexRowLen * j); };
  auto search = [&](uint64_t id) -> Result<std::optional<uint64_t>> {
    auto hit = VS_TRY(find_record_index_row(records, id));
    if (!hit) return std::nullopt;
    return hit->row;
  };
  auto found = [&](const BatchRequest& req, uint64_t row) -> Result<void> {
    // The position comes from the request, so it is checked before it indexes `slots`. A failure
    // here or in a later read ends the batch with an error, though slots written earlier keep
    // their values.
    if (req.position >= slots.size()) return Err(EngineError::invalid_operation("batch slot out of range"));
    const uint64_t offset = VS_TRY(record_offset_at_row(records, row));
    slots[req.position] = VS_TRY(at(row, offset, req.id));
    // Recorded only after the slot has been written. The positions therefore follow the order of
    // the sorted requests, not ascending position, and repeated ids add one position each.
    filled.push_back(req.position);
    return {};
  };
  VS_TRY(batch_rows(records, 8, leading_count(records), kRecordIndexRowLen, pending, tombstones, key_at,
                    search, found));
  return filled;
}

}  // namespace

// The tombstone test comes before the index search, since the record of a tombstoned id may still
// be in the payload. An id that is tombstoned or not indexed gives nullopt, while a failed read
// gives an error.
Result<std::optional<NodeRecord>> LoadedSegment::get_node(NodeId id) const {
  if (node_tombstones_.contains(id)) return std::nullopt;
  const PayloadBytes records = bytes(NodeRecords);
  auto hit = VS_TRY(find_record_index_row(records, id));
  if (!hit) return std::nullopt;
  return VS_TRY(node_at(hit->row, hit->record_offset, id));
}

// `row` and `offset` must come from the same index row: the offset locates the record bytes, while
// the row number addresses the vector metadata and the node metadata. This works only because the
// components keep their rows in the same order.
Result<NodeRecord> LoadedSegment::node_at(uint64_t row, uint64_t offset, NodeId id) const {
  // Requested ahead of the record and vector reads because this row is needed last, for write_seq.
  prefetch_node_metadata_row(bytes(NodeMetadata), row);
  auto [record, end] = VS_TRY(read_node_record(bytes(NodeRecords), offset, id));
  VS_TRY(read_node_vectors(bytes(NodeVectorMetadata), bytes(NodeDenseVectorBlob),
                           bytes(NodeSparseVectorBlob), row, record));
  record.write_seq = VS_TRY(read_node_metadata_write_seq(bytes(NodeMetadata), row));
  // `record` is a structured binding, which a plain return would copy, so the move is spelled out.
  return std::move(record);
}

// Shared by get_edge and the batch path, so both fill write_seq the same way, from the metadata
// row with the same number as the record's index row.
Result<EdgeRecord> LoadedSegment::edge_at(uint64_t row, uint64_t offset, EdgeId id) const {
  EdgeRecord record = VS_TRY(decode_edge_record(bytes(EdgeRecords), offset, id));
  record.write_seq = VS_TRY(read_edge_metadata(bytes(EdgeMetadata), row)).last_write_seq;
  return record;
}

Result<std::optional<EdgeRecord>> LoadedSegment::get_edge(EdgeId id) const {
  if (edge_tombstones_.contains(id)) return std::nullopt;
  auto hit = VS_TRY(find_record_index_row(bytes(EdgeRecords), id));
  if (!hit) return std::nullopt;
  return VS_TRY(edge_at(hit->row, hit->record_offset, id));
}

// `meta` must be the decoded metadata of `row`: its data_offset locates the record, while `row`
// itself locates the vector entry.
Result<NodeRow> LoadedSegment::fetch_node_row(uint64_t row, const NodeMetadataRow& meta,
                                              const NodeRowNeeds& needs) const {
  NodeRow out;
  out.id = meta.node_id;
  out.updated_at = meta.updated_at;
  out.labels = meta.labels;
  out.weight = meta.weight;
  // Only these fields need the record bytes. A request for just labels or weight is answered from
  // `meta` and never opens the record component.
  if (needs.include_key || needs.include_created_at || needs.props.kind != PropertyNeeds::Kind::None) {
    SelectedNodeFields f =
        VS_TRY(decode_selected_node_fields(bytes(NodeRecords), meta.data_offset, meta.node_id, needs));
    out.key = std::move(f.key);
    out.created_at = f.created_at;
    out.props = std::move(f.props);
  }
  // `vectors` is a bit set: 1 asks for the dense vector, 2 for the sparse one, 3 for both. Zero
  // returns before any vector component is read.
  if (needs.vectors == 0) return out;
  // One read of the row's vector entry serves both vectors.
  const NodeVectorEntry e = VS_TRY(read_node_vector_metadata(bytes(NodeVectorMetadata), row));
  if (needs.vectors & 1) {
    // A length of zero means the node has no dense vector, so the field keeps its default and no
    // error is raised. The sparse count below works alike.
    if (e.dense_len != 0) out.dense_vector = VS_TRY(read_dense_vector(bytes(NodeDenseVectorBlob), e.dense_offset, e.dense_len));
  }
  if (needs.vectors & 2) {
    if (e.sparse_count != 0) {
      out.sparse_vector = VS_TRY(read_sparse_vector(bytes(NodeSparseVectorBlob), e.sparse_offset, e.sparse_count));
    }
  }
  return out;
}

// `p` is the byte offset of the edge's record and `row` its metadata row; both must belong to the
// same edge.
Result<EdgeRow> LoadedSegment::fetch_edge_row(uint64_t row, uint64_t p, const EdgeRowNeeds& needs) const {
  const EdgeMetadataRow m = VS_TRY(read_edge_metadata(bytes(EdgeMetadata), row));
  EdgeRow out;
  out.id = m.edge_id;
  out.from_id = m.from;
  out.to_id = m.to;
  out.updated_at = m.updated_at;
  out.valid_from = m.valid_from;
  out.valid_to = m.valid_to;
  out.label_id = m.label_id;
  out.weight = m.weight;
  const PayloadBytes records = bytes(EdgeRecords);
  // One test covers both additions below. Without it, an offset of UINT64_MAX - 9 plus 20 would
  // wrap to 10 and read unrelated bytes near the start.
  if (p > UINT64_MAX - 60) return Err(read_overflow_error("i64"));
  if (needs.include_created_at) out.created_at = VS_TRY(read_i64_at(records, p + 20));
  out.props = VS_TRY(decode_selected_properties(records, p + 56, needs.props, "edge"));
  return out;
}

Result<std::vector<uint64_t>> LoadedSegment::edge_records_batch(
    std::span<const BatchRequest> pending, std::span<std::optional<EdgeRecord>> slots) const {
  return records_batch(bytes(EdgeRecords), edge_tombstones_, pending, slots,
                       [this](uint64_t row, uint64_t offset, EdgeId id) { return edge_at(row, offset, id); });
}

Result<std::vector<uint64_t>> LoadedSegment::node_records_batch(
    std::span<const BatchRequest> pending, std::span<std::optional<NodeRecord>> slots) const {
  return records_batch(bytes(NodeRecords), node_tombstones_, pending, slots,
                       [this](uint64_t row, uint64_t offset, NodeId id) { return node_at(row, offset, id); });
}

// Answers from the metadata component alone. Slots of tombstoned or unknown ids are left as the
// caller passed them, so the returned positions tell which ones were written.
Result<std::vector<uint64_t>> LoadedSegment::node_metadata_batch(std::span<const BatchRequest> pending,
                                                                 std::span<NodeMetaSlot> slots) const {
  std::vector<uint64_t> filled;
  if (pending.empty()) return filled;
  const PayloadBytes meta = bytes(NodeMetadata);
  auto layout = VS_TRY(parse_node_metadata_layout(meta));
  // Must precede the lambdas' use of *layout; a component without a layout or rows gives an empty
  // result, not an error.
  if (!layout || layout->row_count == 0) return filled;
  auto key_at = [&](uint64_t j) { return node_metadata_id_at(meta, *layout, j); };
  auto search = [&](uint64_t id) { return find_node_metadata_row(meta, *layout, id); };
  auto found = [&](const BatchRequest& req, uint64_t row) -> Result<void> {
    if (req.position >= slots.size()) return Err(EngineError::invalid_operation("batch slot out of range"));
    const NodeMetadataRow r = VS_TRY(decode_node_metadata_row(meta, *layout, row));
    slots[req.position] = NodeMetaSlot{NodeMetaState::Live, r.updated_at, r.labels, r.weight};
    filled.push_back(req.position);
    return {};
  };
  VS_TRY(batch_rows(meta, layout->fixed_table_offset, layout->row_count, layout->fixed_entry_size,
                    pending, node_tombstones_, key_at, search, found));
  return filled;
}

// The pointer is copied under the lock, and the vector behind it is const, so callers can read it
// after the lock is released. It is null until keep_node_ids has stored a list.
std::shared_ptr<const std::vector<NodeId>> LoadedSegment::kept_node_ids() const {
  std::lock_guard lock(node_ids_mu_);
  return node_ids_;
}

// The first list stored stays; a later caller's list is dropped and it gets the stored one back.
// Callers should go on with the returned pointer, not with what they passed in.
std::shared_ptr<const std::vector<NodeId>> LoadedSegment::keep_node_ids(std::vector<NodeId> ids) const {
  std::lock_guard lock(node_ids_mu_);
  if (!node_ids_) node_ids_ = std::make_shared<const std::vector<NodeId>>(std::move(ids));
  return node_ids_;
}

Result<std::vector<uint64_t>> LoadedSegment::node_rows_batch(std::span<const BatchRequest> pending,
                                                             const NodeRowNeeds& needs,
                                                             std::span<std::optional<NodeRow>> slots) const {
  std::vector<uint64_t> filled;
  if (pending.empty()) return filled;
  const PayloadBytes meta = bytes(NodeMetadata);
  auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout || layout->row_count == 0) return filled;
  auto key_at = [&](uint64_t j) { return node_metadata_id_at(meta, *layout, j); };
  auto search = [&](uint64_t id) { return find_node_metadata_row(meta, *layout, id); };
  auto found = [&](const BatchRequest& req, uint64_t row) -> Result<void> {
    if (req.position >= slots.size()) return Err(EngineError::invalid_operation("batch slot out of range"));
    const NodeMetadataRow r = VS_TRY(decode_node_metadata_row(meta, *layout, row));
    // The metadata row decoded above is passed along, so fetch_node_row does not decode it again.
    slots[req.position] = VS_TRY(fetch_node_row(row, r, needs));
    filled.push_back(req.position);
    return {};
  };
  VS_TRY(batch_rows(meta, layout->fixed_table_offset, layout->row_count, layout->fixed_entry_size,
                    pending, node_tombstones_, key_at, search, found));
  return filled;
}

Result<std::vector<uint64_t>> LoadedSegment::node_property_batch(std::span<const BatchRequest> pending,
                                                                 std::string_view key,
                                                                 NodePropertyVisit visit) const {
  std::vector<uint64_t> filled;
  if (pending.empty()) return filled;
  const PayloadBytes meta = bytes(NodeMetadata);
  const PayloadBytes records = bytes(NodeRecords);
  auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout || layout->row_count == 0) return filled;
  auto key_at = [&](uint64_t j) { return node_metadata_id_at(meta, *layout, j); };
  auto search = [&](uint64_t id) { return find_node_metadata_row(meta, *layout, id); };
  auto found = [&](const BatchRequest& req, uint64_t row) -> Result<void> {
    const NodeMetadataRow r = VS_TRY(decode_node_metadata_row(meta, *layout, row));
    const std::optional<PropValue> value = VS_TRY(decode_node_property(records, r.data_offset, r.node_id, key));
    // The value lives in this lambda, so the pointer is valid only during the call and `visit`
    // must copy what it wants to keep. Null means that the node was found but decoding gave no
    // value for `key`.
    visit(req, r.labels, r.updated_at, r.weight, value ? &*value : nullptr);
    filled.push_back(req.position);
    return {};
  };
  VS_TRY(batch_rows(meta, layout->fixed_table_offset, layout->row_count, layout->fixed_entry_size,
                    pending, node_tombstones_, key_at, search, found));
  return filled;
}

// Searches the record index instead of the edge metadata, because fetch_edge_row needs the
// record's offset as well as its row.
Result<std::vector<uint64_t>> LoadedSegment::edge_rows_batch(std::span<const BatchRequest> pending,
                                                             const EdgeRowNeeds& needs,
                                                             std::span<std::optional<EdgeRow>> slots) const {
  return records_batch(bytes(EdgeRecords), edge_tombstones_, pending, slots,
                       [&](uint64_t row, uint64_t offset, EdgeId) { return fetch_edge_row(row, offset, needs); });
}

}  // namespace velstrand
