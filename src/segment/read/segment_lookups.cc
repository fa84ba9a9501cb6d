// Point and batch lookups of one segment. Records come from the record
// components, vectors from the vector components and write_seq from the
// metadata rows (the record bytes do not hold it; the transaction conflict
// check needs it). Tombstoned ids read as absent.
#include <algorithm>

#include "segment/format/segment_layout.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_records.h"
#include "segment/read/segment_vectors.h"

namespace velstrand {

namespace {

using enum ComponentKindCode;

uint64_t distinct_ids(std::span<const BatchRequest> pending) {
  uint64_t d = pending.empty() ? 0 : 1;
  for (size_t i = 1; i < pending.size(); ++i) d += pending[i].id != pending[i - 1].id;
  return d;
}

// Rows whose cache lines a batch starts loading before it reads them: far
// enough ahead that the loads overlap, near enough that they stay cached.
constexpr size_t kPrefetchAhead = 8;

// The first row in [lo, hi) whose key is not below `id`, or hi; every row
// before lo is known to be below it. Gallops from lo, so a run of close ids
// reads a few nearby rows, not a whole bisection's worth of far ones.
template <typename KeyAt>
Result<uint64_t> gallop_lower_bound(KeyAt& key_at, uint64_t lo, uint64_t hi, uint64_t id) {
  uint64_t step = 1;
  while (lo < hi) {
    const uint64_t probe = hi - lo > step ? lo + step - 1 : hi - 1;
    if (VS_TRY(key_at(probe)) >= id) {
      hi = probe;
      break;
    }
    lo = probe + 1;
    step *= 2;
  }
  return partition_rows(lo, hi, [&](uint64_t row) -> Result<bool> { return VS_TRY(key_at(row)) < id; });
}

struct RowHit {
  const BatchRequest* request;
  uint64_t row;
};

// The row a batch's search starts at: the first row not below the first
// pending id (found by bisection), not row 0, since the cost rule priced
// only the rows between the first and the last pending id. That row is at
// most id - first key rows in (dense ids: that row itself).
template <typename KeyAt>
Result<uint64_t> first_pending_row(KeyAt& key_at, uint64_t rows, NodeId id) {
  const uint64_t first_key = VS_TRY(key_at(0));
  if (id <= first_key) return 0;
  const uint64_t hi = id - first_key < rows ? id - first_key + 1 : rows;
  if (VS_TRY(key_at(hi - 1)) == id) return hi - 1;
  return gallop_lower_bound(key_at, 0, hi, id);
}

// The rows of `pending` found by walking the table from row `j`. As in the
// searches, the row of an id lies at most id - k rows after the row of a
// smaller id k; for the engine's dense ids it is that row, so one probe
// there spares the rows between the two hits (a sparse label's candidates
// would otherwise read every row). A key that cannot be read there is left
// to the step-by-step walk, which meets the fault at the row where it
// always has.
template <typename KeyAt>
Result<void> walk_rows(KeyAt& key_at, uint64_t rows, uint64_t j, std::span<const BatchRequest> pending,
                       const TombstoneMarks& skip, std::vector<RowHit>& hits) {
  std::optional<RowHit> last;
  for (const BatchRequest& req : pending) {
    if (skip.contains(req.id)) continue;
    if (last && req.id - last->request->id < rows - last->row &&
        last->row + (req.id - last->request->id) >= j) {
      const uint64_t guess = last->row + (req.id - last->request->id);
      const Result<uint64_t> key = key_at(guess);
      if (key && *key == req.id) {
        j = guess;
        last = RowHit{&req, j};
        hits.push_back(*last);
        continue;
      }
    }
    uint64_t key = 0;
    while (true) {
      if (j >= rows) return {};
      key = VS_TRY(key_at(j));
      if (key >= req.id) break;
      ++j;
    }
    if (key == req.id) {
      last = RowHit{&req, j};
      hits.push_back(*last);
    }
  }
  return {};
}

// The rows of `pending` found by one search per id from row `j`. Ids ascend
// without repeats within the table, so the row of an id lies at most
// id - k rows after the row of any smaller id k: after a hit that bounds
// the search, and for the engine's dense ids it is the row itself.
template <typename KeyAt, typename Prefetch>
Result<void> search_rows(KeyAt& key_at, uint64_t rows, uint64_t j, std::span<const BatchRequest> pending,
                         const TombstoneMarks& skip, Prefetch& prefetch, std::vector<RowHit>& hits) {
  std::optional<RowHit> last;
  // The ids the loop's own lookahead never reaches, guessed the same way
  // from the first id's row.
  if (j < rows) {
    for (size_t k = 1; k <= kPrefetchAhead && k < pending.size(); ++k) {
      const uint64_t gap = pending[k].id - pending.front().id;
      if (gap < rows - j) prefetch(j + gap, 0);
    }
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    const BatchRequest& req = pending[i];
    // Where a later id's row would be were the ids from here to it dense:
    // loaded ahead, its search mostly finds the row already cached.
    if (last && i + kPrefetchAhead < pending.size()) {
      const uint64_t gap = pending[i + kPrefetchAhead].id - last->request->id;
      if (gap < rows - last->row) prefetch(last->row + gap, 0);
    }
    if (skip.contains(req.id)) continue;
    if (last && last->request->id == req.id) {
      hits.push_back({&req, last->row});
      continue;
    }
    if (j >= rows) break;
    uint64_t hi = rows;
    if (last && req.id - last->request->id < rows - last->row) {
      hi = last->row + (req.id - last->request->id) + 1;
      if (VS_TRY(key_at(hi - 1)) == req.id) {
        j = hi - 1;
        last = RowHit{&req, j};
        hits.push_back(*last);
        ++j;
        continue;
      }
    }
    j = VS_TRY(gallop_lower_bound(key_at, j, hi, req.id));
    if (j < rows && VS_TRY(key_at(j)) == req.id) {
      last = RowHit{&req, j};
      hits.push_back(*last);
      ++j;
    }
  }
  return {};
}

// Calls `found(request, row)` for every request whose id the index of
// `table` (row count `rows`, key at table_offset + stride * row) holds,
// skipping ids of `skip`; `pending` is sorted by id. The rows are found
// first -- by a walk or by per-id searches (by the shared cost rule), each
// search starting where the previous id's ended -- and then visited in
// order: `prefetch(row, 0)` is called kPrefetchAhead hits before `found`
// reads a row, `prefetch(row, 1)` half as far ahead (for what the row's
// first lines, loaded by then, point at).
template <typename KeyAt, typename Found, typename Prefetch>
Result<void> batch_rows(PayloadBytes table, uint64_t table_offset, uint64_t rows, uint64_t stride,
                        std::span<const BatchRequest> pending, const TombstoneMarks& skip,
                        KeyAt key_at, Found found, Prefetch prefetch) {
  if (pending.empty() || rows == 0) return {};
  const bool walk = VS_TRY(prefer_range_scan(table, table_offset, rows, stride, distinct_ids(pending),
                                             pending.front().id, pending.back().id));
  std::vector<RowHit> hits;
  hits.reserve(std::min<uint64_t>(pending.size(), rows));
  const uint64_t j = VS_TRY(first_pending_row(key_at, rows, pending.front().id));
  if (walk) {
    VS_TRY(walk_rows(key_at, rows, j, pending, skip, hits));
  } else {
    VS_TRY(search_rows(key_at, rows, j, pending, skip, prefetch, hits));
  }
  // The loop below starts each row's loads a fixed distance ahead, so the
  // first rows of a batch would be read with nothing started: a short
  // batch (the few nodes of an anchored expansion) would wait for each of
  // its rows in turn. Its first rows are started together instead.
  for (size_t i = 0; i < std::min(hits.size(), kPrefetchAhead); ++i) prefetch(hits[i].row, 0);
  for (size_t i = 0; i < std::min(hits.size(), kPrefetchAhead / 2); ++i) prefetch(hits[i].row, 1);
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i + kPrefetchAhead < hits.size()) prefetch(hits[i + kPrefetchAhead].row, 0);
    if (i + kPrefetchAhead / 2 < hits.size()) prefetch(hits[i + kPrefetchAhead / 2].row, 1);
    VS_TRY(found(*hits[i].request, hits[i].row));
  }
  return {};
}

constexpr auto kNoPrefetch = [](uint64_t, int) {};

// Fills `slots` from the record component `records` for every pending id
// it holds and does not tombstone; `at` reads the record at (row, offset).
// Returns the filled positions.
template <typename Record, typename At>
Result<std::vector<uint64_t>> records_batch(const PayloadBytes& records, const TombstoneMarks& tombstones,
                                            std::span<const BatchRequest> pending,
                                            std::span<std::optional<Record>> slots, At at) {
  std::vector<uint64_t> filled;
  auto key_at = [&](uint64_t j) { return read_u64_at(records, 8 + kRecordIndexRowLen * j); };
  auto found = [&](const BatchRequest& req, uint64_t row) -> Result<void> {
    if (req.position >= slots.size()) return Err(EngineError::invalid_operation("batch slot out of range"));
    const uint64_t offset = VS_TRY(record_offset_at_row(records, row));
    slots[req.position] = VS_TRY(at(row, offset, req.id));
    filled.push_back(req.position);
    return {};
  };
  VS_TRY(batch_rows(records, 8, leading_count(records), kRecordIndexRowLen, pending, tombstones, key_at,
                    found, [&](uint64_t row, int stage) { prefetch_record_row(records, row, stage); }));
  return filled;
}

}  // namespace

Result<std::optional<NodeRecord>> LoadedSegment::get_node(NodeId id) const {
  if (node_tombstones_.contains(id)) return std::nullopt;
  const PayloadBytes records = VS_TRY(bytes(NodeRecords));
  auto hit = VS_TRY(find_record_index_row(records, id));
  if (!hit) return std::nullopt;
  return VS_TRY(node_at(hit->row, hit->record_offset, id));
}

Result<NodeRecord> LoadedSegment::node_at(uint64_t row, uint64_t offset, NodeId id) const {
  prefetch_node_metadata_row(unchecked_bytes(NodeMetadata), row);
  auto [record, end] = VS_TRY(read_node_record(VS_TRY(bytes(NodeRecords)), offset, id));
  VS_TRY(read_node_vectors(VS_TRY(bytes(NodeVectorMetadata)), VS_TRY(bytes(NodeDenseVectorBlob)),
                           VS_TRY(bytes(NodeSparseVectorBlob)), row, record));
  record.write_seq = VS_TRY(read_node_metadata_write_seq(VS_TRY(bytes(NodeMetadata)), row));
  return std::move(record);
}

Result<EdgeRecord> LoadedSegment::edge_at(uint64_t row, uint64_t offset, EdgeId id) const {
  EdgeRecord record = VS_TRY(decode_edge_record(VS_TRY(bytes(EdgeRecords)), offset, id));
  record.write_seq = VS_TRY(read_edge_metadata(VS_TRY(bytes(EdgeMetadata)), row)).last_write_seq;
  return record;
}

void LoadedSegment::prefetch_node_record(NodeId id) const {
  // Only a load hint: the read that follows verifies the payload.
  const PayloadBytes records = unchecked_bytes(NodeRecords);
  if (records.size() < 24) return;
  const uint64_t first = detail::load_le<uint64_t>(records.data() + 8);
  if (id < first) return;
  prefetch_record_row(records, id - first, 0);
}

Result<bool> LoadedSegment::read_node_borrowing_props(NodeId id, NodeRecord& out,
                                                      std::optional<std::span<const uint8_t>>& plain_props,
                                                      std::optional<uint64_t> record_offset,
                                                      bool record_plain) const {
  if (!node_tombstones_.empty() && node_tombstones_.contains(id)) return false;
  const PayloadBytes records = VS_TRY(bytes(NodeRecords));
  const PayloadBytes vector_meta = VS_TRY(bytes(NodeVectorMetadata));
  // The index row is searched unless the offset is known and no vector
  // entry needs the row.
  RecordIndexHit at;
  if (record_offset && vector_meta.empty()) {
    at.record_offset = *record_offset;
    at.plain_props = record_plain;
  } else if (const DenseRecordOffsets* rows = dense_node_rows()) {
    const std::optional<RecordIndexHit> hit = rows->find(id);
    if (!hit) return false;
    at = *hit;
    prefetch_node_vector_row(vector_meta, at.row);
  } else {
    auto hit = VS_TRY(find_record_index_row(records, id));
    if (!hit) return false;
    at = *hit;
    // The record and the row's vector entry load side by side.
    prefetch_node_vector_row(vector_meta, at.row);
  }
  VS_TRY(read_node_record_borrowing_props_into(records, at.record_offset, id, out, plain_props, at.plain_props));
  out.dense_vector.reset();
  out.sparse_vector.reset();
  if (vector_meta.empty()) return true;
  VS_TRY(read_node_vectors(vector_meta, VS_TRY(bytes(NodeDenseVectorBlob)), VS_TRY(bytes(NodeSparseVectorBlob)), at.row, out));
  return true;
}

Result<std::vector<uint64_t>> LoadedSegment::stored_nodes_batch(
    std::span<const BatchRequest> pending, std::span<const std::string> decode_keys,
    std::span<std::optional<StoredNodeRecord>> slots) const {
  const PayloadBytes records = VS_TRY(bytes(NodeRecords));
  if (const DenseRecordOffsets* dense = dense_node_rows()) {
    // Dense ids: each record is found by arithmetic and loaded a few
    // ahead; a row known plain is taken without walking its map again
    // unless values are to be decoded beside its bytes.
    std::vector<std::pair<const BatchRequest*, RecordIndexHit>> hits;
    hits.reserve(pending.size());
    for (const BatchRequest& r : pending) {
      if (!node_tombstones_.empty() && node_tombstones_.contains(r.id)) continue;
      if (auto hit = dense->find(r.id)) hits.emplace_back(&r, *hit);
    }
    std::vector<uint64_t> filled;
    filled.reserve(hits.size());
    const PayloadBytes vector_meta = VS_TRY(bytes(NodeVectorMetadata));
    for (size_t i = 0; i < hits.size(); ++i) {
      if (i + kPrefetchAhead < hits.size() && hits[i + kPrefetchAhead].second.record_offset < records.size()) {
        __builtin_prefetch(records.data() + hits[i + kPrefetchAhead].second.record_offset);
      }
      const auto& [req, at] = hits[i];
      if (req->position >= slots.size()) return Err(EngineError::invalid_operation("batch slot out of range"));
      StoredNodeRecord out;
      std::optional<std::span<const uint8_t>> plain;
      VS_TRY(read_node_record_borrowing_props_into(records, at.record_offset, req->id, out.record, plain,
                                                   at.plain_props));
      if (plain) {
        out.stored_props.emplace(plain->begin(), plain->end());
        if (!decode_keys.empty()) pick_plain_props(*plain, decode_keys, out.record.props);
      }
      if (!vector_meta.empty()) {
        VS_TRY(read_node_vectors(vector_meta, VS_TRY(bytes(NodeDenseVectorBlob)), VS_TRY(bytes(NodeSparseVectorBlob)), at.row,
                                 out.record));
      }
      slots[req->position] = std::move(out);
      filled.push_back(req->position);
    }
    return filled;
  }
  return records_batch(records, node_tombstones_, pending, slots,
                       [&](uint64_t row, uint64_t offset, NodeId id) -> Result<StoredNodeRecord> {
                         StoredNodeRecord out = VS_TRY(read_node_record_keeping_props(records, offset, id, decode_keys));
                         VS_TRY(read_node_vectors(VS_TRY(bytes(NodeVectorMetadata)), VS_TRY(bytes(NodeDenseVectorBlob)),
                                                  VS_TRY(bytes(NodeSparseVectorBlob)), row, out.record));
                         return out;
                       });
}

Result<std::optional<EdgeRecord>> LoadedSegment::get_edge(EdgeId id) const {
  if (edge_tombstones_.contains(id)) return std::nullopt;
  auto hit = VS_TRY(find_record_index_row(VS_TRY(bytes(EdgeRecords)), id));
  if (!hit) return std::nullopt;
  return VS_TRY(edge_at(hit->row, hit->record_offset, id));
}

Result<NodeRow> LoadedSegment::fetch_node_row(uint64_t row, const NodeMetadataRow& meta,
                                              const NodeRowNeeds& needs) const {
  NodeRow out;
  fill_node_metadata_fields(out, meta);
  if (needs.include_key || needs.include_created_at || needs.props.kind != PropertyNeeds::Kind::None) {
    SelectedNodeFields f =
        VS_TRY(decode_selected_node_fields(VS_TRY(bytes(NodeRecords)), meta.data_offset, meta.node_id, needs));
    out.key = std::move(f.key);
    out.created_at = f.created_at;
    out.props = std::move(f.props);
  }
  if (needs.vectors == 0) return out;
  // One read of the row's vector entry serves both vectors.
  const NodeVectorEntry e = VS_TRY(read_node_vector_metadata(VS_TRY(bytes(NodeVectorMetadata)), row));
  if (needs.vectors & 1) {
    if (e.dense_len != 0) out.dense_vector = VS_TRY(read_dense_vector(VS_TRY(bytes(NodeDenseVectorBlob)), e.dense_offset, e.dense_len));
  }
  if (needs.vectors & 2) {
    if (e.sparse_count != 0) {
      out.sparse_vector = VS_TRY(read_sparse_vector(VS_TRY(bytes(NodeSparseVectorBlob)), e.sparse_offset, e.sparse_count));
    }
  }
  return out;
}

Result<EdgeRow> LoadedSegment::fetch_edge_row(uint64_t row, uint64_t p, const EdgeRowNeeds& needs) const {
  const EdgeMetadataRow m = VS_TRY(read_edge_metadata(VS_TRY(bytes(EdgeMetadata)), row));
  EdgeRow out;
  out.meta() = edge_meta_of(m);
  const PayloadBytes records = VS_TRY(bytes(EdgeRecords));
  if (p > UINT64_MAX - 60) return Err(read_overflow_error("i64"));
  if (needs.include_created_at) out.created_at = VS_TRY(read_i64_at(records, p + 20));
  out.props = VS_TRY(decode_selected_properties(records, p + 56, needs.props, "edge"));
  return out;
}

Result<std::vector<uint64_t>> LoadedSegment::edge_records_batch(
    std::span<const BatchRequest> pending, std::span<std::optional<EdgeRecord>> slots) const {
  return records_batch(VS_TRY(bytes(EdgeRecords)), edge_tombstones_, pending, slots,
                       [this](uint64_t row, uint64_t offset, EdgeId id) { return edge_at(row, offset, id); });
}

Result<std::vector<uint64_t>> LoadedSegment::node_records_batch(
    std::span<const BatchRequest> pending, std::span<std::optional<NodeRecord>> slots) const {
  return records_batch(VS_TRY(bytes(NodeRecords)), node_tombstones_, pending, slots,
                       [this](uint64_t row, uint64_t offset, NodeId id) { return node_at(row, offset, id); });
}

namespace {

// Calls `visit(request, row, decoded row)` for every request whose id the
// node metadata rows `meta` hold and `tombstones` does not, as batch_rows
// finds them. `records()` is asked once the metadata has rows: the bytes of
// the records the prefetch starts beside each row (none when empty).
template <typename Records, typename Visit>
Result<void> visit_node_metadata_batch(PayloadBytes meta, Records records, std::span<const BatchRequest> pending,
                                       const TombstoneMarks& tombstones, Visit visit) {
  auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout || layout->row_count == 0) return {};
  auto key_at = [&](uint64_t j) { return node_metadata_id_at(meta, *layout, j); };
  const PayloadBytes record_bytes = VS_TRY(records());
  auto prefetch = [&](uint64_t row, int stage) { prefetch_node_metadata_entry(meta, *layout, row, stage, record_bytes); };
  auto found = [&](const BatchRequest& req, uint64_t row) -> Result<void> {
    return visit(req, row, VS_TRY(decode_node_metadata_row(meta, *layout, row)));
  };
  return batch_rows(meta, layout->fixed_table_offset, layout->row_count, layout->fixed_entry_size, pending,
                    tombstones, key_at, found, prefetch);
}

Result<PayloadBytes> no_records() { return PayloadBytes{}; }

}  // namespace

Result<std::vector<uint64_t>> LoadedSegment::node_metadata_batch(std::span<const BatchRequest> pending,
                                                                 std::span<NodeMetaSlot> slots) const {
  std::vector<uint64_t> filled;
  if (pending.empty()) return filled;
  VS_TRY(visit_node_metadata_batch(
      VS_TRY(bytes(NodeMetadata)), no_records, pending, node_tombstones_,
      [&](const BatchRequest& req, uint64_t row, const NodeMetadataRow& r) -> Result<void> {
        if (req.position >= slots.size()) return Err(EngineError::invalid_operation("batch slot out of range"));
        slots[req.position] = NodeMetaSlot{NodeMetaState::Live, r.updated_at, r.labels, r.weight, row};
        filled.push_back(req.position);
        return {};
      }));
  return filled;
}

std::shared_ptr<const std::vector<NodeId>> LoadedSegment::kept_node_ids() const {
  std::lock_guard lock(node_ids_mu_);
  return node_ids_;
}

std::shared_ptr<const std::vector<NodeId>> LoadedSegment::keep_node_ids(std::vector<NodeId> ids) const {
  std::lock_guard lock(node_ids_mu_);
  if (!node_ids_) node_ids_ = std::make_shared<const std::vector<NodeId>>(std::move(ids));
  return node_ids_;
}

const NodeLivenessMap* LoadedSegment::node_liveness(uint64_t lookups) const {
  uint8_t state = node_liveness_state_.load(std::memory_order_acquire);
  if (state == 2) return node_liveness_.get();
  if (state != 0) return nullptr;
  const uint64_t served = node_lookups_.fetch_add(lookups, std::memory_order_relaxed) + lookups;
  if (served < node_count_ / 4 + 1) return nullptr;
  if (!node_liveness_state_.compare_exchange_strong(state, 1, std::memory_order_relaxed)) return nullptr;
  // A damaged payload gets no map: the reads then meet the damage on
  // their own path.
  if (Result<PayloadBytes> meta = bytes(NodeMetadata)) node_liveness_ = NodeLivenessMap::build(*meta, node_tombstones_);
  node_liveness_state_.store(node_liveness_ ? 2 : 3, std::memory_order_release);
  return node_liveness_.get();
}

Result<std::vector<uint64_t>> LoadedSegment::node_rows_batch(std::span<const BatchRequest> pending,
                                                             const NodeRowNeeds& needs,
                                                             std::span<std::optional<NodeRow>> slots) const {
  std::vector<uint64_t> filled;
  if (pending.empty()) return filled;
  VS_TRY(visit_node_metadata_batch(
      VS_TRY(bytes(NodeMetadata)), [this] { return bytes(NodeRecords); }, pending, node_tombstones_,
      [&](const BatchRequest& req, uint64_t row, const NodeMetadataRow& r) -> Result<void> {
        if (req.position >= slots.size()) return Err(EngineError::invalid_operation("batch slot out of range"));
        slots[req.position] = VS_TRY(fetch_node_row(row, r, needs));
        filled.push_back(req.position);
        return {};
      }));
  return filled;
}

namespace {

// The walk of known metadata rows that node_rows_at and node_properties_at
// share: `found(request, row, metadata)` for each request whose row is in
// range and holds its id. The rows are known, so their records' loads start
// kPrefetchAhead rows before they are read, the first ones together.
template <typename Found>
Result<void> walk_known_node_rows(PayloadBytes meta, PayloadBytes records, std::span<const BatchRequest> requests,
                                  std::span<const uint64_t> rows, Found found) {
  if (requests.empty() || requests.size() != rows.size()) return {};
  auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout) return {};
  auto prefetch = [&](size_t i) {
    if (i < rows.size() && rows[i] < layout->row_count) prefetch_node_metadata_entry(meta, *layout, rows[i], 1, records);
  };
  for (size_t i = 0; i < kPrefetchAhead; ++i) prefetch(i);
  for (size_t i = 0; i < requests.size(); ++i) {
    prefetch(i + kPrefetchAhead);
    const BatchRequest& req = requests[i];
    if (rows[i] >= layout->row_count) continue;
    const NodeMetadataRow r = VS_TRY(decode_node_metadata_row(meta, *layout, rows[i]));
    if (r.node_id != req.id) continue;
    VS_TRY(found(req, rows[i], r));
  }
  return {};
}

}  // namespace

Result<std::vector<uint64_t>> LoadedSegment::node_rows_at(std::span<const BatchRequest> requests,
                                                          std::span<const uint64_t> rows, const NodeRowNeeds& needs,
                                                          std::span<std::optional<NodeRow>> slots) const {
  std::vector<uint64_t> filled;
  filled.reserve(requests.size());
  VS_TRY(walk_known_node_rows(VS_TRY(bytes(NodeMetadata)), VS_TRY(bytes(NodeRecords)), requests, rows,
                              [&](const BatchRequest& req, uint64_t row, const NodeMetadataRow& r) -> Result<void> {
                                if (req.position >= slots.size()) {
                                  return Err(EngineError::invalid_operation("batch slot out of range"));
                                }
                                slots[req.position] = VS_TRY(fetch_node_row(row, r, needs));
                                filled.push_back(req.position);
                                return {};
                              }));
  return filled;
}

Result<std::vector<uint64_t>> LoadedSegment::node_properties_at(std::span<const BatchRequest> requests,
                                                                std::span<const uint64_t> rows,
                                                                std::span<const std::string> keys,
                                                                NodePropertiesVisit visit) const {
  std::vector<uint64_t> filled;
  filled.reserve(requests.size());
  const PayloadBytes records = VS_TRY(bytes(NodeRecords));
  // The value slots are kept from record to record, so a plain value is
  // read into them without an allocation of its own.
  std::vector<PropValue> slots(keys.size());
  std::vector<uint8_t> found(keys.size());
  std::vector<const PropValue*> pointers(keys.size());
  VS_TRY(walk_known_node_rows(VS_TRY(bytes(NodeMetadata)), records, requests, rows,
                              [&](const BatchRequest& req, uint64_t, const NodeMetadataRow& r) -> Result<void> {
                                VS_TRY(read_node_properties_into(records, r.data_offset, r.node_id, keys, slots, found));
                                for (size_t k = 0; k < keys.size(); ++k) pointers[k] = found[k] ? &slots[k] : nullptr;
                                visit(req, r.labels, r.updated_at, r.weight, pointers);
                                filled.push_back(req.position);
                                return {};
                              }));
  return filled;
}

Result<std::vector<uint64_t>> LoadedSegment::node_properties_batch(std::span<const BatchRequest> pending,
                                                                   std::span<const std::string> keys,
                                                                   NodePropertiesVisit visit) const {
  std::vector<uint64_t> filled;
  if (pending.empty()) return filled;
  const PayloadBytes meta = VS_TRY(bytes(NodeMetadata));
  const PayloadBytes records = VS_TRY(bytes(NodeRecords));
  std::vector<std::optional<PropValue>> values(keys.size());
  std::vector<const PropValue*> pointers(keys.size());
  VS_TRY(visit_node_metadata_batch(
      meta, [records]() -> Result<PayloadBytes> { return records; }, pending, node_tombstones_,
      [&](const BatchRequest& req, uint64_t, const NodeMetadataRow& r) -> Result<void> {
        VS_TRY(decode_node_properties(records, r.data_offset, r.node_id, keys, values));
        for (size_t k = 0; k < values.size(); ++k) pointers[k] = values[k] ? &*values[k] : nullptr;
        visit(req, r.labels, r.updated_at, r.weight, pointers);
        filled.push_back(req.position);
        return {};
      }));
  return filled;
}

Result<std::vector<uint64_t>> LoadedSegment::edge_rows_batch(std::span<const BatchRequest> pending,
                                                             const EdgeRowNeeds& needs,
                                                             std::span<std::optional<EdgeRow>> slots) const {
  return records_batch(VS_TRY(bytes(EdgeRecords)), edge_tombstones_, pending, slots,
                       [&](uint64_t row, uint64_t offset, EdgeId) { return fetch_edge_row(row, offset, needs); });
}

}  // namespace velstrand
