// Opening a segment, in order:
//   1. stat and read segment_manifest.dat (missing: the rebuild message;
//      any other failure: IoError naming the operation and the file);
//   2. decode, version, root check against the database manifest and the
//      components' source groups;
//   3. contract check of every record (a required failure ends the open, an
//      optional one leaves the kind Incompatible);
//   4. packed ranges, segment.core mapped, the required components;
//   5. optional components and derived state: edge field index counts,
//      vector components, vector index files, the degree sidecar, timestamp
//      index, tombstone sets, counts, planner statistics, vector checks.
// Payload digests are verified only where a payload is read (the tombstone
// sets here; every other kind at its first read, segment_damage.cc).
#include <fmt/format.h>

#include "segment/format/segment_core_ranges.h"
#include "segment/format/segment_manifest.h"
#include "segment/format/segment_manifest_validate.h"
#include "segment/read/segment_reader.h"
#include "segment/sidecar/planner_stats_component.h"
#include "segment/read/segment_records.h"
#include "segment/read/segment_time_index.h"
#include "segment/read/segment_vectors.h"
#include "util/cpu_pool.h"
#include "util/resident_pages.h"
#include "vector/sparse_postings.h"

namespace velstrand {

namespace {

// Containers from this size on have their cached pages mapped in at open;
// a smaller one's first reads fault in few pages.
constexpr uint64_t kMapResidentBytes = uint64_t{64} << 20;

using enum ComponentKindCode;

constexpr std::string_view kEdgeFieldIndexNames[4] = {
    "edge_weight_index", "edge_updated_at_index", "edge_valid_from_index", "edge_valid_to_index"};
constexpr uint64_t kEdgeFieldRowSizes[4] = {kWeightRowLen, kEdgeTimeRowLen, kEdgeTimeRowLen, kEdgeTimeRowLen};

EngineError corrupt(std::string m) { return EngineError::corrupt_record(std::move(m)); }

Result<std::vector<uint8_t>> read_manifest_file(Env& env, const std::string& path) {
  if (auto st = env.stat(path); !st) {
    if (is_not_found(st.error())) {
      return Err(corrupt("unsupported segment format: missing segment_manifest.dat; rebuild the database"));
    }
    return Err(st.error());  // names the operation and the file
  }
  return read_whole_file(env, path);
}

// A sidecar loaded through the availability table and checked; failures are
// recorded there and leave the segment without one.
std::optional<DegreeSidecarHandle> load_degree_sidecar(SegmentComponentTable& table,
                                                       const PackedContainerView* packed) {
  const ComponentKind kind(DegreeDelta);
  const ComponentRecord* record = table.find_component_record(kind);
  if (record == nullptr) return std::nullopt;
  if (!is_external(record->handle)) {
    table.set_state(kind, ComponentAvailability::unsupported("packed degree sidecar handles are unsupported"));
    return std::nullopt;
  }
  auto payload = table.open_sidecar_component(packed, kind);
  if (!payload) return std::nullopt;
  auto shape = validate_degree_sidecar(payload->bytes());
  if (!shape) {
    table.set_state(kind, ComponentAvailability::corrupt_identity(shape.error().to_string()));
    return std::nullopt;
  }
  return DegreeSidecarHandle{std::move(*payload), *shape};
}

}  // namespace

// The fences of one segment's key index. A background build holds this
// (and through it the payload mappings) for as long as it runs, and
// publishes the fences with `ready`; a small index's are built under
// `small_build` by the first reader that asks.
struct LoadedSegment::KeyFences {
  std::optional<ComponentPayload> index;
  std::optional<ComponentPayload> records;
  std::once_flag small_build;
  std::atomic<bool> started{false};
  KeyIndexFences fences;
  // Taken by a background build only, beside the fences.
  DenseRecordOffsets node_rows;
  std::atomic<bool> ready{false};

  static PayloadBytes bytes_of(const std::optional<ComponentPayload>& p) {
    return p && p->mapping ? p->bytes() : PayloadBytes{};
  }
  void build(bool with_rows) {
    // Only the background build reads every record for the plain maps.
    const std::vector<uint64_t> plain = with_rows ? plain_prop_rows(bytes_of(records)) : std::vector<uint64_t>{};
    fences = KeyIndexFences::build(bytes_of(index), bytes_of(records), plain);
    if (with_rows) node_rows = dense_record_offsets(bytes_of(records), plain);
    ready.store(true, std::memory_order_release);
  }
};

namespace {

// A record that fails its contract ends the open when its kind is
// required, and leaves the kind Incompatible otherwise.
Result<void> check_component_contracts(SegmentComponentTable& table, uint64_t segment_id,
                                       const SegmentSourceDigests& groups,
                                       const std::optional<DenseVectorConfig>& dense_vector,
                                       std::span<const SecondaryIndexManifestEntry> indexes) {
  for (const auto& [kind, record] : table.records()) {
    auto problem = check_component_contract(record, segment_id, groups, table.records(), dense_vector, indexes);
    if (!problem) continue;
    // A record of a required kind that claims to be optional is still
    // required: it would otherwise be loaded below despite failing.
    if (record.requirement.is_required() || kind_contract(kind).requirement.is_required()) {
      return Err(std::move(*problem));
    }
    table.set_state(kind, ComponentAvailability::incompatible(problem->to_string()));
  }
  return {};
}

// segment.core mapped, with the index of the ranges packed into it; an
// empty view when the segment has no container.
Result<PackedContainerView> map_packed_container(Env& env, const std::string& dir, uint64_t segment_id,
                                                 const SegmentComponentManifest& manifest) {
  PackedContainerView packed;
  for (const ComponentRecord& r : manifest.components) {
    if (r.kind.code() != PackedSegmentContainer) continue;
    auto mapped = map_external_component(env, dir, segment_id, r);
    if (!mapped) return Err(name_component_io_error(dir, r, std::move(mapped).error()));
    ComponentPayload core = std::move(*mapped);
    if (!core.mapping || core.len == 0) {
      return Err(corrupt(fmt::format("{} must contain an identity header", kSegmentCoreFileName)));
    }
    packed.range_index = index_packed_container_ranges(manifest.components, r.component_id, core.len);
    packed.container_id = r.component_id;
    packed.payload_offset = core.offset;
    packed.payload_len = core.len;
    packed.mapping = std::move(core.mapping);
    break;
  }
  return packed;
}

}  // namespace

void LoadedSegment::load_edge_field_indexes(SegmentComponentTable& table, const PackedContainerView& packed) {
  for (size_t i = 0; i < kEdgeFieldIndexKinds.size(); ++i) {
    const ComponentKind kind(kEdgeFieldIndexKinds[i]);
    auto payload = table.open_sidecar_component(&packed, kind);
    if (payload && payload->len > 0) {
      uint64_t rows = 0;
      if (auto problem = fixed_row_index_problem(payload->bytes(), kEdgeFieldRowSizes[i],
                                                 kEdgeFieldIndexNames[i], &rows)) {
        table.mark_failed(kind, corrupt(*problem).to_string());
      } else {
        edge_field_rows_[i] = rows;
        payloads_[static_cast<size_t>(kind.code())] = std::move(*payload);
      }
    } else if (table.get_state(kind).usable()) {
      table.mark_failed(kind, missing_count_header_problem(kEdgeFieldIndexNames[i]));
    }
  }
}

Result<void> LoadedSegment::load_payloads(SegmentComponentTable& table, const PackedContainerView& packed) {
  for (auto code : {NodeRecords, EdgeRecords, AdjOutIndex, AdjOutPostings, AdjInIndex, AdjInPostings,
                    KeyIndex, NodeLabelIndex, EdgeLabelIndex, EdgeTripleIndex, NodeMetadata,
                    EdgeMetadata}) {
    payloads_[static_cast<size_t>(code)] = VS_TRY(table.load_required_component(&packed, code));
  }
  load_edge_field_indexes(table, packed);
  for (auto code : {NodeVectorMetadata, NodeDenseVectorBlob, NodeSparseVectorBlob}) {
    payloads_[static_cast<size_t>(code)] = VS_TRY(table.load_component_if_recorded(&packed, code));
  }
  for (auto code : {DenseHnswMetadata, DenseHnswGraph, SparsePostingIndex, SparsePostings}) {
    payloads_[static_cast<size_t>(code)] = table.open_sidecar_component(&packed, code);
  }
  degree_ = load_degree_sidecar(table, &packed);

  payloads_[static_cast<size_t>(TimestampIndex)] = VS_TRY(table.load_required_component(&packed, TimestampIndex));
  // Kept beside the parsed sets, for a compaction to check against the
  // payload digest.
  payloads_[static_cast<size_t>(Tombstones)] = VS_TRY(table.load_required_component(&packed, Tombstones));
  keep_payload_bytes();
  return {};
}

// A damaged or mismatched vector index never fails the segment: it is
// recorded failed and the segment's vectors are searched exactly.
Result<void> LoadedSegment::load_vector_state(SegmentComponentTable& table, uint64_t segment_id,
                                              const std::optional<DenseVectorConfig>& dense_vector) {
  const uint64_t metadata_rows = leading_count(unchecked_bytes(NodeMetadata));
  const NodeVectorCounts vectors = VS_TRY(validate_node_vector_components(
      segment_id, unchecked_bytes(NodeVectorMetadata), unchecked_bytes(NodeDenseVectorBlob).size(),
      unchecked_bytes(NodeSparseVectorBlob).size(), metadata_rows));
  dense_vectors_ = vectors.dense;
  sparse_vectors_ = vectors.sparse;

  std::optional<DenseHnswHeader> hnsw;
  if (auto loaded = load_dense_hnsw_meta(unchecked_bytes(DenseHnswMetadata), unchecked_bytes(DenseHnswGraph).size(),
                                         vectors.dense, dense_vector)) {
    hnsw = *loaded;
  } else {
    table.mark_pair_failed(ComponentKind(DenseHnswMetadata), ComponentKind(DenseHnswGraph),
                           loaded.error().to_string());
  }
  dense_hnsw_ = std::make_unique<DenseHnswState>(hnsw, [&table](const std::string& reason) {
    table.mark_pair_failed(ComponentKind(DenseHnswMetadata), ComponentKind(DenseHnswGraph), reason);
  });
  if (auto problem = check_sparse_posting_files(unchecked_bytes(SparsePostingIndex),
                                                unchecked_bytes(SparsePostings).size(), vectors.sparse)) {
    table.mark_pair_failed(ComponentKind(SparsePostingIndex), ComponentKind(SparsePostings),
                           problem->to_string());
    payloads_[static_cast<size_t>(SparsePostingIndex)].reset();
    payloads_[static_cast<size_t>(SparsePostings)].reset();
    keep_payload_bytes();
  }
  sparse_usable_ = !unchecked_bytes(SparsePostingIndex).empty() && !unchecked_bytes(SparsePostings).empty();
  return {};
}

Result<std::unique_ptr<LoadedSegment>> load_segment(
    Env& env, const std::string& dir, const SegmentInfo& info,
    const std::optional<DenseVectorConfig>& dense_vector,
    std::span<const SecondaryIndexManifestEntry> indexes) {
  const std::string manifest_path = join_path(dir, std::string(kSegmentManifestFileName));
  const std::vector<uint8_t> file = VS_TRY(read_manifest_file(env, manifest_path));
  const SegmentComponentManifest manifest = VS_TRY(decode_segment_manifest(file));
  VS_TRY(check_segment_manifest_version(manifest));
  const SegmentSourceDigests groups = VS_TRY(verify_segment_manifest_root(info, manifest));

  SegmentComponentTable::RecordMap records;
  for (const ComponentRecord& r : manifest.components) records.insert_or_assign(r.kind, r);

  std::unique_ptr<LoadedSegment> seg(new LoadedSegment());
  seg->segment_id_ = info.id;
  seg->generation_ = manifest.generation;
  seg->segment_data_id_ = info.segment_data_id;
  seg->dir_ = dir;
  seg->components_ = std::make_unique<SegmentComponentTable>(env, dir, info.id, std::move(records));
  SegmentComponentTable& table = *seg->components_;
  VS_TRY(check_component_contracts(table, info.id, groups, dense_vector, indexes));

  VS_TRY(validate_packed_container_ranges(manifest.components, /*required_overlap_only=*/true));
  const PackedContainerView packed = VS_TRY(map_packed_container(env, dir, info.id, manifest));
  if (packed.mapping && packed.payload_len >= kMapResidentBytes) seg->large_container_ = packed.mapping;
  // Edge single-property sidecars are opened once to record availability.
  for (const auto& d : indexes) {
    if (d.target.tag != SecondaryIndexTargetTag::EdgeProperty) continue;
    const auto code = d.kind == SecondaryIndexKind::Equality ? EdgePropertyEqualityIndex : EdgePropertyRangeIndex;
    (void)table.open_sidecar_component(&packed, ComponentKind(code, d.index_id));
  }
  VS_TRY(seg->load_payloads(table, packed));
  seg->node_count_ = leading_count(seg->unchecked_bytes(NodeRecords));
  seg->edge_count_ = leading_count(seg->unchecked_bytes(EdgeRecords));

  // Planner statistics never fail the open: an unusable file is kept as a
  // Corrupt outcome with its reason.
  seg->stats_ = load_segment_planner_stats(table, {info.id, seg->node_count_, seg->edge_count_});
  VS_TRY(seg->load_vector_state(table, info.id, dense_vector));

  seg->key_fences_ = std::make_shared<LoadedSegment::KeyFences>();
  seg->key_fences_->index = seg->payloads_[static_cast<size_t>(KeyIndex)];
  seg->key_fences_->records = seg->payloads_[static_cast<size_t>(NodeRecords)];
  // Tables that cost nothing to build (none for an index of a few entries
  // or of none) are built now, so that no key read waits for them.
  if (!KeyIndexFences::builds_tables(seg->unchecked_bytes(KeyIndex))) seg->key_index_fences();
  seg->start_payload_checks();
  // The tombstone sets are read whole here and kept only parsed: their
  // payload is verified before it is parsed.
  VS_TRY(parse_tombstone_sets(VS_TRY(seg->bytes(Tombstones)), seg->node_tombstones_, seg->edge_tombstones_));
  return seg;
}

const std::optional<std::string>& LoadedSegment::sparse_postings_validation() const {
  std::call_once(sparse_validated_, [this] {
    Result<PayloadBytes> index = bytes(ComponentKindCode::SparsePostingIndex);
    Result<PayloadBytes> postings = bytes(ComponentKindCode::SparsePostings);
    if (!index || !postings) {
      sparse_validation_failure_ = (index ? postings : index).error().to_string();
      return;
    }
    auto checked = validate_sparse_posting_files(*index, *postings);
    if (!checked) sparse_validation_failure_ = checked.error().to_string();
  });
  return sparse_validation_failure_;
}

const KeyIndexFences* LoadedSegment::key_index_fences() const {
  KeyFences& k = *key_fences_;
  // Once built, every key read passes here: no call_once on that path.
  if (k.ready.load(std::memory_order_acquire)) return &k.fences;
  // A large index is never built inside a read: a reader waiting for rows
  // read on the pool could be one of the pool's own workers.
  if (KeyIndexFences::builds_on_pool(unchecked_bytes(ComponentKindCode::KeyIndex))) return nullptr;
  std::call_once(k.small_build, [&k] { k.build(false); });
  return &k.fences;
}

void LoadedSegment::start_key_index_fences() const {
  KeyFences& k = *key_fences_;
  if (k.ready.load(std::memory_order_acquire)) return;
  if (!KeyIndexFences::builds_on_pool(unchecked_bytes(ComponentKindCode::KeyIndex))) return;
  if (k.started.exchange(true, std::memory_order_acq_rel)) return;
  shared_cpu_pool().post([k = key_fences_] { k->build(true); });
}

const DenseRecordOffsets* LoadedSegment::dense_node_rows() const {
  const KeyFences& k = *key_fences_;
  if (!k.ready.load(std::memory_order_acquire) || k.node_rows.offsets.empty()) return nullptr;
  return &k.node_rows;
}

bool LoadedSegment::key_index_fences_ready() const {
  return key_fences_->ready.load(std::memory_order_acquire);
}

void LoadedSegment::retire_sparse_postings(const std::string& reason) const {
  clear_sparse_postings_usable();
  components_->mark_pair_failed(ComponentKind(ComponentKindCode::SparsePostingIndex),
                                ComponentKind(ComponentKindCode::SparsePostings), reason);
}

void LoadedSegment::keep_payload_bytes() {
  for (size_t k = 0; k < payloads_.size(); ++k) {
    const auto& p = payloads_[k];
    payload_bytes_[k] = p && p->mapping ? p->bytes() : PayloadBytes{};
  }
  // The degree sidecar's payload is verified as the others are.
  if (degree_ && degree_->payload.mapping) payload_bytes_[static_cast<size_t>(DegreeDelta)] = degree_->payload.bytes();
}

Result<DenseHnswSegment> LoadedSegment::dense_hnsw_segment() const {
  Result<PayloadBytes> meta = bytes(DenseHnswMetadata);
  Result<PayloadBytes> graph = bytes(DenseHnswGraph);
  if (!meta || !graph) {
    // A damaged graph is retired as one that fails a search is: the
    // segment's vectors are scanned exactly from then on.
    EngineError damage = (meta ? graph : meta).error();
    dense_hnsw_->disable(damage.to_string());
    return Err(std::move(damage));
  }
  return DenseHnswSegment{dense_hnsw_.get(), *meta, *graph, VS_TRY(bytes(NodeDenseVectorBlob))};
}

bool LoadedSegment::has_payload(ComponentKindCode kind) const {
  return payloads_[static_cast<size_t>(kind)].has_value();
}

// Reads of a large container land all over it. The task holds the mapping.
void LoadedSegment::map_cached_pages() const {
  if (large_container_) {
    shared_cpu_pool().post([mapping = large_container_] { map_resident_pages(mapping->bytes()); });
  }
}

void LoadedSegment::release_resident(ComponentKindCode kind) const {
  const std::optional<ComponentPayload>& p = payloads_[static_cast<size_t>(kind)];
  if (p && p->mapping) p->mapping->release_resident(payload_bytes_[static_cast<size_t>(kind)]);
}

std::optional<uint64_t> LoadedSegment::edge_field_index_rows(ComponentKindCode kind) const {
  for (size_t i = 0; i < kEdgeFieldIndexKinds.size(); ++i) {
    if (kEdgeFieldIndexKinds[i] == kind) return edge_field_rows_[i];
  }
  return std::nullopt;
}

bool LoadedSegment::edge_field_index_available(ComponentKindCode kind) const {
  return edge_field_index_rows(kind).has_value() && components_->get_state(ComponentKind(kind)).usable();
}

}  // namespace velstrand
