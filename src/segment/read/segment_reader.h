// One open segment: its validated component records, the mapped payloads,
// the tombstone sets, the counts and the availability of every optional
// component. Built only by load_segment; afterwards immutable except for the
// availability table (see segment_availability.h), the two usable flags and
// what it builds once on first need (the kept node ids, the key index
// fences, the node liveness map), so any number of threads read it without
// locking.
//
// Payload mappings are shared and reference-counted: they live as long as
// the segment (and any payload copied out of it).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/records.h"
#include "index/secondary_index.h"
#include "manifest/manifest_state.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_point_reads.h"
#include "segment/format/component_identity.h"
#include "segment/read/degree_delta_read.h"
#include "segment/read/segment_availability.h"
#include "segment/read/segment_key_index.h"
#include "segment/read/segment_metadata.h"
#include "segment/read/segment_node_liveness.h"
#include "segment/read/segment_read_primitives.h"
#include "segment/read/segment_records.h"
#include "segment/sidecar/property_sidecar_cache.h"
#include "stats/planner_stats_file.h"
#include "util/env.h"
#include "util/hash.h"
#include "vector/dense_hnsw_search.h"

namespace velstrand {

struct PackedContainerView;

// The four optional edge field indexes, in this order.
inline constexpr std::array<ComponentKindCode, 4> kEdgeFieldIndexKinds = {
    ComponentKindCode::EdgeWeightIndex, ComponentKindCode::EdgeUpdatedAtIndex,
    ComponentKindCode::EdgeValidFromIndex, ComponentKindCode::EdgeValidToIndex};

class LoadedSegment {
 public:
  LoadedSegment(const LoadedSegment&) = delete;
  LoadedSegment& operator=(const LoadedSegment&) = delete;

  uint64_t segment_id() const { return segment_id_; }
  uint64_t generation() const { return generation_; }
  const Digest32& segment_data_id() const { return segment_data_id_; }
  const std::string& dir() const { return dir_; }

  // The payload of a kind without an index id (empty when absent), its
  // digest verified first: a call before the kind is settled hashes what
  // is left of the payload, piece by piece (the CPU pool and the background
  // check after the open leave the rest to it; other first readers take
  // turns with it), every later one costs an atomic load.
  // A payload that does not match its digest is CorruptRecord naming the
  // segment and the component, on this and every later call.
  Result<PayloadBytes> bytes(ComponentKindCode kind) const {
    const size_t k = static_cast<size_t>(kind);
    if (payload_checks_[k].state.load(std::memory_order_acquire) == PayloadCheck::kVerified) [[likely]] {
      return payload_bytes_[k];
    }
    return verified_bytes(kind);
  }
  // The digest of a kind verified or found damaged.
  bool payload_settled(ComponentKindCode kind) const {
    return payload_checks_[static_cast<size_t>(kind)].state.load(std::memory_order_acquire) >=
           PayloadCheck::kVerified;
  }
  // The payload without that check: for the open, for compaction and scrub,
  // which check the digests of what they read themselves, and for the
  // background check.
  PayloadBytes unchecked_bytes(ComponentKindCode kind) const { return payload_bytes_[static_cast<size_t>(kind)]; }
  bool has_payload(ComponentKindCode kind) const;
  // The digest check a merge makes of an input it copies: a kind some read
  // or the background check has hashed costs nothing, one not hashed yet is
  // hashed once for every caller (as bytes() does), and one taken on trust
  // because this process wrote it is hashed afresh, so that damage since
  // the write cannot reach a merge's output under fresh digests.
  Result<void> check_payload_for_merge(ComponentKindCode kind) const;
  // Lets the mapped pages of a kind's payload leave the resident memory (a
  // compaction that has read an input's payload whole); reads of it map
  // them in again.
  void release_resident(ComponentKindCode kind) const;

  SegmentComponentTable& components() const { return *components_; }

  // Leading u64 of NodeRecords / EdgeRecords (0 when shorter than 8 bytes).
  uint64_t node_count() const { return node_count_; }
  uint64_t edge_count() const { return edge_count_; }
  uint64_t dense_vector_count() const { return dense_vectors_; }
  uint64_t sparse_vector_count() const { return sparse_vectors_; }

  // Row count of an edge field index that passed its count check.
  std::optional<uint64_t> edge_field_index_rows(ComponentKindCode kind) const;
  // Row count known and the component Available.
  bool edge_field_index_available(ComponentKindCode kind) const;

  const TombstoneMarks& node_tombstones() const { return node_tombstones_; }
  const TombstoneMarks& edge_tombstones() const { return edge_tombstones_; }

  const std::optional<DegreeSidecarHandle>& degree_sidecar() const { return degree_; }
  // The degree sidecar for a read: null when there is none or when its
  // payload does not match its digest (verified as bytes() verifies), so
  // that degrees are counted from the adjacency instead.
  const DegreeSidecarHandle* verified_degree_sidecar() const;
  // The outcome of reading planner_stats.dat at open; fixed for the
  // segment's lifetime.
  const PlannerStatsLoad& planner_stats() const { return stats_; }

  // The HNSW graph: its header when the files passed the check at open,
  // the usable flag (cleared for good when a search meets a fault, which
  // also marks both components failed) and the lazily read point records.
  bool dense_hnsw_usable() const { return dense_hnsw_->usable(); }
  const DenseHnswState& dense_hnsw_state() const { return *dense_hnsw_; }
  Result<DenseHnswSegment> dense_hnsw_segment() const;
  // The mapped single-property sidecars (property_sidecar_cache.h).
  PropertySidecarCache& sidecar_cache() const { return *sidecar_cache_; }
  // The sparse posting files: usable when both passed the check at open;
  // cleared for good by the first failure of their full validation or of a
  // read of their lists (retire_sparse_postings, which also marks both
  // components failed with the reason).
  bool sparse_postings_usable() const { return sparse_usable_.load(std::memory_order_relaxed); }
  void clear_sparse_postings_usable() const { sparse_usable_.store(false, std::memory_order_relaxed); }
  void retire_sparse_postings(const std::string& reason) const;
  // The full validation of the posting files, run once for this reader
  // (concurrent first callers wait for it): nullopt when they passed, else
  // the failure's text.
  const std::optional<std::string>& sparse_postings_validation() const;
  // The fences and row hash of the key index, or null while they are not
  // built. A small index's are built by the first caller on its own thread
  // (concurrent first callers wait for that short build); a large one's
  // only by start_key_index_fences, in the background, and until they are
  // there the caller searches the payload.
  const KeyIndexFences* key_index_fences() const;
  // Starts the build of a large index's fences on the CPU pool, once per
  // reader, without waiting for it; nothing for a small index. The build
  // keeps the payloads it reads mapped, so the segment may close first.
  void start_key_index_fences() const;
  // True once the fences are built: a key lookup then does no one-time work
  // and takes the row hash.
  bool key_index_fences_ready() const;
  // The NodeRecords row offsets that the background build of the fences
  // keeps beside them (DenseRecordOffsets), or null while there are none.
  const DenseRecordOffsets* dense_node_rows() const;

  // The node ids of the NodeRecords index, kept once read: the first list
  // handed to keep_node_ids stays and is returned to every caller.
  std::shared_ptr<const std::vector<NodeId>> kept_node_ids() const;
  std::shared_ptr<const std::vector<NodeId>> keep_node_ids(std::vector<NodeId> ids) const;

  // The node liveness map (segment_node_liveness.h), or null. `lookups`
  // node ids a caller is about to settle here are added to the count this
  // segment has served; the caller whose ids take that count past a
  // quarter of the segment's nodes builds the map, on its own thread and
  // under no lock, while callers before and meanwhile get null. A short
  // read never pays for the build. Null for good once a build found
  // nothing to map.
  const NodeLivenessMap* node_liveness(uint64_t lookups) const;

  // --- damage found after the open (segment_damage.cc) ---
  // The kinds whose payload digest is verified before it is read, in kind
  // order: every payload this segment keeps mapped (the packed components
  // and the vector index files) that carries a digest.
  const std::vector<ComponentKindCode>& digest_payloads() const { return digest_kinds_; }
  // True for the payloads that only speed reads up and whose readers go
  // around them when they are damaged (the degree sidecar, the dense and
  // sparse vector index files): their damage retires them, not the segment.
  static constexpr bool payload_damage_is_local(ComponentKindCode kind) {
    switch (kind) {
      case ComponentKindCode::DegreeDelta:
      case ComponentKindCode::DenseHnswMetadata:
      case ComponentKindCode::DenseHnswGraph:
      case ComponentKindCode::SparsePostingIndex:
      case ComponentKindCode::SparsePostings:
        return true;
      default:
        return false;
    }
  }
  // The background share (the check's thread, the CPU pool) of the
  // verification of `kind`: the payload's hash carried on in pieces of
  // `piece` bytes, `between()` called after each (false stops it, and
  // whoever comes next goes on from there), left to a reader that comes
  // meanwhile, the outcome settled as bytes() settles it. Nothing when
  // stopped; true when settled; false when left to a reader.
  std::optional<bool> hash_in_background(ComponentKindCode kind, size_t piece,
                                         absl::FunctionRef<bool()> between) const;
  // The same, then waiting for the reader's outcome when it was left to
  // one. Nothing when stopped; else the CorruptRecord text when the
  // payload is damaged, or an empty text.
  std::optional<std::string> verify_in_pieces(ComponentKindCode kind, size_t piece,
                                              absl::FunctionRef<bool()> between) const;
  // The index sidecars (property and compound) that carry a payload
  // digest. Their reads verify them on first use, in their whole check
  // (property_sidecar_cache.h, compound_sidecar_lookup.h).
  std::vector<ComponentKind> digest_sidecars() const;
  // `payload` (a sidecar's bytes as its reader mapped them) against the
  // digest the segment records for `kind`: the structural checks of a
  // sidecar pass many a damaged value. A kind without a record or digest
  // passes.
  Result<void> check_sidecar_digest(ComponentKind kind, std::span<const uint8_t> payload) const;
  // The background check's share of them: the sidecar mapped for the
  // check, hashed in pieces as verify_in_pieces hashes, and on a mismatch
  // marked failed, so that reads answer from the records instead. Nothing
  // when stopped; else the mismatch's text, or an empty text (also for a
  // sidecar that is missing or already recorded unusable).
  std::optional<std::string> verify_sidecar_in_pieces(ComponentKind kind, size_t piece,
                                                      absl::FunctionRef<bool()> between) const;
  // Marks every payload verified: for a segment this process has just
  // written, whose digests were computed from the bytes it wrote, and for
  // a segment opened afresh over the same files as `from`, which keeps
  // what `from` found of the components both share and the index sidecar
  // mappings `from` keeps of them. Only before the segment is shared.
  void trust_payloads();
  void take_payload_checks(const LoadedSegment& from);
  // Maps in, on a background task, the pages the system caches of a large
  // container (util/resident_pages.h), so that a fresh process's first
  // reads of it do not each take a page fault. Not for a segment this
  // process has just written: the system caches all of it, and every page
  // would count in the process's resident memory, read or not.
  void map_cached_pages() const;

  // --- lookups (tombstoned ids read as absent) ---

  Result<std::optional<NodeRecord>> get_node(NodeId id) const;
  Result<std::optional<EdgeRecord>> get_edge(EdgeId id) const;
  // The record at index row `row` (offset `offset`), write_seq from its
  // metadata row; a node with its vectors.
  Result<NodeRecord> node_at(uint64_t row, uint64_t offset, NodeId id) const;
  Result<EdgeRecord> edge_at(uint64_t row, uint64_t offset, EdgeId id) const;

  // For reads that hand the node out whole: the record with its vectors,
  // write_seq left 0, the bytes of a plain property map left in the
  // segment's mapping (read_node_record_borrowing_props_into), where they
  // stay valid while the segment is open. False (and `out` unspecified)
  // when the segment does not hold the node; tombstoned ids read as absent.
  // `record_offset`, when given, is where the node's record index row says
  // its record is (a key search's KeyIndexHit of this segment), and
  // `record_plain` whether the hit knew its property map plain.
  Result<bool> read_node_borrowing_props(NodeId id, NodeRecord& out,
                                         std::optional<std::span<const uint8_t>>& plain_props,
                                         std::optional<uint64_t> record_offset = std::nullopt,
                                         bool record_plain = false) const;
  // Starts loading the record index row that holds node `id` were the
  // segment's ids dense from its first row (as the engine's own mostly are).
  void prefetch_node_record(NodeId id) const;
  // `pending` sorted by id; fills the slots of held ids and returns their
  // positions, as node_records_batch.
  Result<std::vector<uint64_t>> stored_nodes_batch(std::span<const BatchRequest> pending,
                                                   std::span<const std::string> decode_keys,
                                                   std::span<std::optional<StoredNodeRecord>> slots) const;

  // The row of record row `row` with the metadata row `meta` of that row,
  // plus what `needs` asks for; NodeRecords is not read for no key, no
  // created_at and no properties.
  Result<NodeRow> fetch_node_row(uint64_t row, const NodeMetadataRow& meta,
                                 const NodeRowNeeds& needs) const;
  // EdgeMetadata row `row` plus what `needs` asks for from the record at
  // `offset`.
  Result<EdgeRow> fetch_edge_row(uint64_t row, uint64_t offset, const EdgeRowNeeds& needs) const;

  // `pending` sorted by id; fills the slots of held ids and returns their
  // positions. Ids of the tombstone set are skipped.
  Result<std::vector<uint64_t>> node_records_batch(std::span<const BatchRequest> pending,
                                                   std::span<std::optional<NodeRecord>> slots) const;
  Result<std::vector<uint64_t>> edge_records_batch(std::span<const BatchRequest> pending,
                                                   std::span<std::optional<EdgeRecord>> slots) const;
  Result<std::vector<uint64_t>> node_metadata_batch(std::span<const BatchRequest> pending,
                                                    std::span<NodeMetaSlot> slots) const;
  // The projecting twins of the record batches (fetch_node_row,
  // fetch_edge_row per held id).
  Result<std::vector<uint64_t>> node_rows_batch(std::span<const BatchRequest> pending,
                                                const NodeRowNeeds& needs,
                                                std::span<std::optional<NodeRow>> slots) const;
  // node_rows_batch for requests whose metadata rows are known (`rows`, one
  // per request: a segment_row this segment reported), without searching.
  // A row out of range or holding another id is left unfilled, and the
  // caller searches for its id as usual. Tombstones are not read: a
  // reported row belongs to an id the segment decided live.
  Result<std::vector<uint64_t>> node_rows_at(std::span<const BatchRequest> requests, std::span<const uint64_t> rows,
                                             const NodeRowNeeds& needs,
                                             std::span<std::optional<NodeRow>> slots) const;
  // For each pending id the segment holds: its metadata row's labels,
  // updated_at and weight, and the decoded values of properties `keys`,
  // one per key (null when the record lacks it), without building a row.
  // Returns the positions it visited.
  using NodePropertiesVisit =
      absl::FunctionRef<void(const BatchRequest& request, const NodeLabelSet& labels, int64_t updated_at, float weight,
                             std::span<const PropValue* const> values)>;
  Result<std::vector<uint64_t>> node_properties_batch(std::span<const BatchRequest> pending,
                                                      std::span<const std::string> keys,
                                                      NodePropertiesVisit visit) const;
  // node_properties_batch for requests whose metadata rows are known, as
  // node_rows_at takes them: a row out of range or holding another id is
  // left unvisited. The values of one visit are valid only during it.
  Result<std::vector<uint64_t>> node_properties_at(std::span<const BatchRequest> requests,
                                                   std::span<const uint64_t> rows, std::span<const std::string> keys,
                                                   NodePropertiesVisit visit) const;
  Result<std::vector<uint64_t>> edge_rows_batch(std::span<const BatchRequest> pending,
                                                const EdgeRowNeeds& needs,
                                                std::span<std::optional<EdgeRow>> slots) const;

 private:
  friend Result<std::unique_ptr<LoadedSegment>> load_segment(
      Env& env, const std::string& dir, const SegmentInfo& info,
      const std::optional<DenseVectorConfig>& dense_vector,
      std::span<const SecondaryIndexManifestEntry> indexes);
  LoadedSegment() = default;
  // load_segment's steps after the checks (segment_open.cc): the payloads
  // taken from `table`, then the vector counts and index files checked.
  Result<void> load_payloads(SegmentComponentTable& table, const PackedContainerView& packed);
  void load_edge_field_indexes(SegmentComponentTable& table, const PackedContainerView& packed);
  Result<void> load_vector_state(SegmentComponentTable& table, uint64_t segment_id,
                                 const std::optional<DenseVectorConfig>& dense_vector);

  uint64_t segment_id_ = 0;
  uint64_t generation_ = 0;
  Digest32 segment_data_id_{};
  std::string dir_;
  std::unique_ptr<SegmentComponentTable> components_;
  std::array<std::optional<ComponentPayload>, kComponentKindCount> payloads_;
  // The bytes of payloads_ (empty for none or no mapping), taken whenever
  // load_segment has changed payloads_: a mapping's bytes never move, and a
  // point read asks for several.
  void keep_payload_bytes();
  std::array<PayloadBytes, kComponentKindCount> payload_bytes_{};
  // The digest verification of one kind's payload: its state, moved on
  // only under `mu`, and the CorruptRecord text of a mismatch, written
  // before the state says kDamaged (release) and read after (acquire).
  // The hash is one computation, kept here between its pieces, so that
  // whoever wants the kind settled (a read, the CPU pool, the background
  // check) hashes the next piece of the same hash; `readers` counts the
  // reads in verified_bytes, to which the background leaves the rest. The
  // state is notified when it is settled.
  struct PayloadCheck {
    static constexpr uint8_t kUnverified = 0, kVerified = 1, kDamaged = 2;
    std::atomic<uint8_t> state{kUnverified};
    std::atomic<uint32_t> readers{0};
    // Guards sha and hashed; a leaf but for the availability mutex that
    // settling takes (ARCHITECTURE.md, lock order).
    std::mutex mu;
    std::optional<Sha256> sha;
    size_t hashed = 0;
    std::string damage;
    // Verified without hashing (trust_payloads); set only before the
    // segment is shared.
    bool trusted = false;
  };
  mutable std::array<PayloadCheck, kComponentKindCount> payload_checks_;
  std::vector<ComponentKindCode> digest_kinds_;
  // The open's last step: which kinds have a digest to verify.
  void start_payload_checks();
  [[gnu::cold, gnu::noinline]] Result<PayloadBytes> verified_bytes(ComponentKindCode kind) const;
  // The next `piece` bytes of the kind's hash, and the outcome after the
  // last; nothing hashed once the kind is settled, or for the background
  // (not `for_reader`) while a reader waits for the kind.
  enum class HashStep : uint8_t { more, settled, yielded };
  HashStep hash_piece(ComponentKindCode kind, size_t piece, bool for_reader) const;
  // Under `mu`: the outcome of the digest `computed` for `kind`.
  void settle_payload(ComponentKindCode kind, const Digest32& computed) const;
  // The damaged outcome: the text, the component marked failed, then the
  // state (release), in that order.
  void settle_damaged(ComponentKindCode kind, std::string text) const;
  std::array<std::optional<uint64_t>, 4> edge_field_rows_;
  uint64_t node_count_ = 0;
  uint64_t edge_count_ = 0;
  uint64_t dense_vectors_ = 0;
  uint64_t sparse_vectors_ = 0;
  TombstoneMarks node_tombstones_;
  TombstoneMarks edge_tombstones_;
  std::optional<DegreeSidecarHandle> degree_;
  PlannerStatsLoad stats_ = PlannerStatsMissing{};
  std::unique_ptr<DenseHnswState> dense_hnsw_;
  std::unique_ptr<PropertySidecarCache> sidecar_cache_ = std::make_unique<PropertySidecarCache>();
  mutable std::atomic<bool> sparse_usable_{false};
  mutable std::once_flag sparse_validated_;
  mutable std::optional<std::string> sparse_validation_failure_;
  // Guards node_ids_; a leaf (ARCHITECTURE.md, lock order).
  mutable std::mutex node_ids_mu_;
  mutable std::shared_ptr<const std::vector<NodeId>> node_ids_;
  // node_liveness: the lookups counted so far, the map's state (0 not
  // built, 1 being built, 2 built, 3 none) and the map, written by the one
  // builder before it stores 2 (release), read after a load of 2 (acquire).
  mutable std::atomic<uint64_t> node_lookups_{0};
  mutable std::atomic<uint8_t> node_liveness_state_{0};
  mutable std::unique_ptr<const NodeLivenessMap> node_liveness_;
  // The key index fences and what their build shares with this segment
  // (segment_open.cc); set by load_segment.
  struct KeyFences;
  std::shared_ptr<KeyFences> key_fences_;
  // The container's mapping when it is large enough for map_cached_pages.
  std::shared_ptr<MappedRegion> large_container_;
};

// Opens and validates the segment directory `dir` listed in the database
// manifest as `info`: manifest, root and per-kind contract checks, packed
// ranges, required components, optional components and derived state.
// CorruptRecord for the checks, IoError when segment_manifest.dat exists but
// cannot be read, ManifestError for a malformed manifest. Nothing is written.
Result<std::unique_ptr<LoadedSegment>> load_segment(
    Env& env, const std::string& dir, const SegmentInfo& info,
    const std::optional<DenseVectorConfig>& dense_vector,
    std::span<const SecondaryIndexManifestEntry> indexes);

// The first failing contract check of `record` (requirement, trust class,
// format version, dependencies, build fingerprint, component id), as the
// CorruptRecord that names it.
std::optional<EngineError> check_component_contract(
    const ComponentRecord& record, uint64_t segment_id, const SegmentSourceDigests& groups,
    const SegmentComponentTable::RecordMap& records,
    const std::optional<DenseVectorConfig>& dense_vector,
    std::span<const SecondaryIndexManifestEntry> indexes);

}  // namespace velstrand
