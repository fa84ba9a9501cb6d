// The engine's reader of one open segment: the decoders and lookups of the
// segment area behind the two interfaces the engine core and the read paths
// use (SegmentReader, SegmentReadSource). Everything but the coverage map is
// immutable after open_segment; the coverage map has its own mutex, a leaf
// in the lock order, held for one map operation.
#include "segment/read/segment_source.h"

#include <algorithm>
#include <mutex>
#include <typeinfo>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "segment/read/source_list_segment.h"
#include "segment/read/segment_key_index.h"
#include "segment/read/segment_postings.h"
#include "segment/read/segment_read_primitives.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_records.h"
#include "segment/read/segment_time_index.h"

namespace velstrand {

namespace {

using enum ComponentKindCode;

// Matches the three names exactly. Any other name gives nothing, which the callers below pass on
// as "no such index" and not as an error.
std::optional<ComponentKindCode> edge_time_index_kind(std::string_view name) {
  if (name == "edge_updated_at_index") return EdgeUpdatedAtIndex;
  if (name == "edge_valid_from_index") return EdgeValidFromIndex;
  if (name == "edge_valid_to_index") return EdgeValidToIndex;
  return std::nullopt;
}

// Picks the component kind from the pair of target and index kind. Only Range selects a range
// kind, and every other value is taken as equality: an EdgeProperty target with Range gives
// EdgePropertyRangeIndex. refresh_sidecar_availability and sidecar_coverage both resolve through
// here, so they ask the component table about the same component.
ComponentKindCode sidecar_kind(const SecondaryIndexManifestEntry& d) {
  const bool range = d.kind == SecondaryIndexKind::Range;
  switch (d.target.tag) {
    case SecondaryIndexTargetTag::NodeProperty:
      return range ? NodePropertyRangeIndex : NodePropertyEqualityIndex;
    case SecondaryIndexTargetTag::EdgeProperty:
      return range ? EdgePropertyRangeIndex : EdgePropertyEqualityIndex;
    case SecondaryIndexTargetTag::NodeFieldIndex:
      return range ? NodeCompoundRangeIndex : NodeCompoundEqualityIndex;
    case SecondaryIndexTargetTag::EdgeFieldIndex:
      return range ? EdgeCompoundRangeIndex : EdgeCompoundEqualityIndex;
  }
  // Reached only by a tag that none of the cases name, so that every path returns a value.
  return NodePropertyEqualityIndex;
}

// One object serves both interfaces over a single LoadedSegment. The reads fetch a payload by kind
// through seg_->bytes(), which can fail, and hand it to a free decoder function; what this class
// adds is the choice of payload and of tombstone set, and the coverage record.
class OpenedSegment final : public SegmentReader, public SegmentReadSource {
 public:
  // The members are read through seg_, since the parameter has been moved from by then. One
  // non-empty source is enough: a segment with 0 nodes and 0 node tombstones but 1 key entry still
  // counts as holding node entries.
  explicit OpenedSegment(std::unique_ptr<LoadedSegment> seg)
      : seg_(std::move(seg)),
        holds_node_entries_(seg_->node_count() != 0 || !seg_->node_tombstones().empty() ||
                            leading_count(seg_->unchecked_bytes(KeyIndex)) != 0) {}

  // The reference is into the segment this reader owns, so it ends with the reader.
  const LoadedSegment& loaded() const { return *seg_; }

  const SegmentReadSource* read_source() const override { return this; }

  // --- SegmentReader ---
  uint64_t segment_id() const override { return seg_->segment_id(); }
  bool holds_node_entries() const override { return holds_node_entries_; }
  const PlannerStatsLoad& planner_stats() const override { return seg_->planner_stats(); }
  std::vector<NodeId> tombstoned_node_ids() const override {
    std::vector<NodeId> ids;
    ids.reserve(seg_->node_tombstones().size());
    for (const auto& [id, mark] : seg_->node_tombstones()) ids.push_back(id);
    // Gives callers ascending ids whatever order the map is walked in: 9, 2, 5 come out as 2, 5,
    // 9.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Answers in two steps: the recorded outcome, then, for a recorded Available only, the component
  // table's present state. The record itself is not rewritten here, so the table is asked again on
  // the next call.
  std::optional<SidecarCoverage> sidecar_coverage(uint64_t index_id, uint8_t target_tag,
                                                  uint8_t index_kind) const override {
    // Copied out so that the mutex is released before the component table is asked; holding it
    // across that call would break its place as a leaf lock.
    std::optional<SidecarCoverage> recorded;
    {
      std::lock_guard lock(coverage_mu_);
      auto it = coverage_.find(CoverageKey{index_id, target_tag, index_kind});
      if (it == coverage_.end()) return std::nullopt;
      recorded = it->second;
    }
    // Damage found by a read after the record was made outranks it.
    if (recorded == SidecarCoverage::Available && target_tag <= 3 && index_kind <= 1) {
      // The bounds tested above keep both casts within the tags and kinds sidecar_kind tells
      // apart; a record outside them is returned as it stands. Only these two fields of the
      // declaration are needed to name the component.
      SecondaryIndexManifestEntry d;
      d.target.tag = static_cast<SecondaryIndexTargetTag>(target_tag);
      d.kind = static_cast<SecondaryIndexKind>(index_kind);
      const ComponentAvailability state = seg_->components().get_state(ComponentKind(sidecar_kind(d), index_id));
      // A component the table calls Missing does not count as damage, so the recorded answer is
      // kept for it.
      if (!state.usable() && state.state != ComponentAvailability::State::Missing) return SidecarCoverage::Corrupt;
    }
    return recorded;
  }
  // Tries to open the sidecar and records how that went. A failure is not returned to the caller;
  // it shows up in later sidecar_coverage answers.
  void refresh_sidecar_availability(const SecondaryIndexManifestEntry& d) override {
    const ComponentKind kind(sidecar_kind(d), d.index_id);
    SegmentComponentTable& table = seg_->components();
    auto payload = table.open_sidecar_component(nullptr, kind);
    SidecarCoverage coverage = SidecarCoverage::Available;
    if (!payload) {
      // The failed open only says that there is no payload. The table's state tells an absent
      // sidecar from one that is present but cannot be used.
      coverage = table.get_state(kind).state == ComponentAvailability::State::Missing
                     ? SidecarCoverage::Missing
                     : SidecarCoverage::Corrupt;
    }
    // Taken only after the open has finished, so a slow open does not hold up sidecar_coverage
    // calls and no other lock is taken under this one.
    std::lock_guard lock(coverage_mu_);
    // Overwrites an earlier outcome for the same key, so a sidecar recorded as Missing can become
    // Available on a later check. The key must be built from the same three values that
    // sidecar_coverage is asked with.
    coverage_.insert_or_assign(CoverageKey{d.index_id, static_cast<uint8_t>(d.target.tag),
                                           static_cast<uint8_t>(d.kind)},
                               coverage);
  }

  // --- SegmentReadSource ---
  const TombstoneMarks& node_tombstones() const override { return seg_->node_tombstones(); }
  const TombstoneMarks& edge_tombstones() const override { return seg_->edge_tombstones(); }

  Result<std::optional<NodeRecord>> get_segment_node(NodeId id) const override {
    return seg_->get_node(id);
  }
  Result<std::optional<EdgeRecord>> get_segment_edge(EdgeId id) const override {
    return seg_->get_edge(id);
  }
  // Searches the id index only and decodes nothing of the record; edge_record_bytes turns the
  // location into bytes. Edge tombstones are not consulted here.
  Result<std::optional<EdgeRecordLocation>> find_edge_record(EdgeId id) const override {
    auto hit = VS_TRY(find_record_index_row(VS_TRY(seg_->bytes(EdgeRecords)), id));
    if (!hit) return std::nullopt;
    return EdgeRecordLocation{hit->row, hit->record_offset};
  }
  // The span starts at the record but runs to the end of the payload, since the record's length is
  // known only by decoding it: offset 40 in a payload of 100 bytes gives 60 bytes. It borrows the
  // segment's bytes. The location must come from this same segment.
  Result<std::span<const uint8_t>> edge_record_bytes(const EdgeRecordLocation& at) const override {
    const PayloadBytes records = VS_TRY(seg_->bytes(EdgeRecords));
    // An offset equal to the size is refused too, as it would leave an empty span with no record
    // in it.
    if (at.record_offset >= records.size()) {
      return Err(read_out_of_range_error("u64", at.record_offset, records.size()));
    }
    return records.subspan(static_cast<size_t>(at.record_offset));
  }
  Result<std::vector<uint64_t>> read_node_records_batch(
      std::span<const BatchRequest> pending,
      std::span<std::optional<NodeRecord>> slots) const override {
    return seg_->node_records_batch(pending, slots);
  }
  Result<std::vector<uint64_t>> get_edge_records_batch(
      std::span<const BatchRequest> pending,
      std::span<std::optional<EdgeRecord>> slots) const override {
    return seg_->edge_records_batch(pending, slots);
  }
  Result<std::vector<uint64_t>> read_node_metadata_batch(
      std::span<const BatchRequest> pending, std::span<NodeMetaSlot> slots) const override {
    return seg_->node_metadata_batch(pending, slots);
  }
  bool key_index_ready() const override { return seg_->key_index_fences_ready(); }
  // The requests must not be empty, and the first must be the lowest and the last the highest,
  // because the exclusion test below looks at these two alone to rule out the whole batch.
  Result<std::vector<std::pair<uint64_t, NodeId>>> lookup_key_index(
      std::span<const KeyLookupRequest> requests) const override {
    // Asked for only when a query falls inside the index; fences not built
    // yet leave the search to the payload.
    auto fences = [this]() -> const KeyIndexFences& {
      // The lookup takes its fences by reference, so an empty set stands in until the real one is
      // built. It is created once, shared by all segments and never destroyed, so it stays valid
      // even during process exit.
      static const KeyIndexFences* const kNone = new KeyIndexFences();
      const KeyIndexFences* built = seg_->key_index_fences();
      return built != nullptr ? *built : *kNone;
    };
    if (requests.size() == 1) {
      // A point read asks every segment in turn: no list for one query.
      const KeyIndexQuery q{requests[0].position, requests[0].label, requests[0].key};
      // The qualified name reaches the free function; without it the member of the same name would
      // be found. The query lives on the stack for the length of the call.
      return velstrand::lookup_key_index(VS_TRY(seg_->bytes(KeyIndex)), std::span(&q, 1), fences);
    }
    // A bulk load's batch mostly lies past every older segment's keys.
    const KeyLookupRequest& lo = requests.front();
    const KeyLookupRequest& hi = requests.back();
    if (key_index_excludes(VS_TRY(seg_->bytes(KeyIndex)), {lo.position, lo.label, lo.key},
                           {hi.position, hi.label, hi.key})) {
      // An empty list means that none of the keys is in this segment, the same answer a full
      // search would give.
      return std::vector<std::pair<uint64_t, NodeId>>{};
    }
    std::vector<KeyIndexQuery> queries;
    queries.reserve(requests.size());
    for (const auto& r : requests) queries.push_back({r.position, r.label, r.key});
    return velstrand::lookup_key_index(VS_TRY(seg_->bytes(KeyIndex)), queries, fences);
  }
  // Needs both the key index and the node records, so damage in either payload fails the lookup.
  Result<std::optional<KeyIndexHit>> lookup_key(const KeyLookupRequest& request) const override {
    // Fetched once and kept, so the null test and the search use the same pointer even if a
    // background build finishes in between. The fallback names the base class to run its version;
    // an unqualified call would enter this override again without end.
    const KeyIndexFences* fences = seg_->key_index_fences();
    // Until a large index's fences are built, the general search.
    if (fences == nullptr) return SegmentReadSource::lookup_key(request);
    const KeyIndexQuery q{request.position, request.label, request.key};
    return lookup_key_point(VS_TRY(seg_->bytes(KeyIndex)), VS_TRY(seg_->bytes(NodeRecords)), q, *fences);
  }
  void prefetch_node_record(NodeId id) const override { seg_->prefetch_node_record(id); }
  // Nothing means that the segment has no such payload; one that is present but fails its check is
  // an error.
  Result<std::optional<std::span<const uint8_t>>> edge_triple_index() const override {
    if (!seg_->has_payload(EdgeTripleIndex)) return std::nullopt;
    return VS_TRY(seg_->bytes(EdgeTripleIndex));
  }
  Result<std::optional<LabelPostingRange>> find_label_posting_range(LabelSpace space,
                                                                    LabelId label) const override {
    auto r = VS_TRY(velstrand::find_label_posting_range(VS_TRY(label_index(space)), label));
    if (!r) return std::nullopt;
    return LabelPostingRange{r->offset, r->count};
  }
  // The range must come from find_label_posting_range with the same space, since its offset has a
  // meaning only within that index.
  Result<std::optional<uint64_t>> label_posting_at(LabelSpace space, const LabelPostingRange& range,
                                                   uint64_t index) const override {
    return velstrand::label_posting_at(VS_TRY(label_index(space)), PostingRange{range.offset, range.count},
                                       index);
  }
  // The tombstone set follows the label space, so that node ids are never tested against deleted
  // edges or the reverse.
  Result<std::vector<uint64_t>> collect_label_ids(LabelSpace space, LabelId label) const override {
    return velstrand::collect_label_ids(
        VS_TRY(label_index(space)), label,
        space == LabelSpace::Node ? seg_->node_tombstones() : seg_->edge_tombstones());
  }
  // Appends to `out` without clearing it, so cursors from earlier calls stay. Each cursor is then
  // drained by next_adjacency_posting.
  Result<void> lookup_adjacency_rows_batch(EdgeDirection direction, std::span<const NodeId> nodes,
                                           const AdjacencyLabelFilter& labels,
                                           std::vector<AdjacencyRowCursor>& out) const override {
    // A cursor carries one direction, which later picks the postings payload its offset belongs
    // to; Both would leave that choice open.
    if (direction == EdgeDirection::Both) {
      return Err(EngineError::invalid_operation("adjacency rows are read one direction at a time"));
    }
    return for_each_adjacency_row(
        VS_TRY(adjacency_index(direction)), nodes, labels, [&](const AdjacencyIndexRow& row) -> Result<void> {
          // Rows without postings get no cursor. The others start with a running id of 0, from
          // which their first posting is decoded.
          if (row.posting_count != 0) {
            out.push_back(AdjacencyRowCursor{row.posting_offset, row.posting_count, 0, direction});
          }
          return {};
        });
  }
  // Returns the next live edge and moves the cursor past it. With 3 remaining postings for edges
  // 5, 9 and 12, where 9 is deleted, the first call gives 5, the second steps over 9 and gives 12,
  // and the third gives nothing.
  Result<std::optional<EdgeId>> next_adjacency_posting(AdjacencyRowCursor& c) const override {
    const PayloadBytes postings = VS_TRY(seg_->bytes(
        c.direction == EdgeDirection::Incoming ? AdjInPostings : AdjOutPostings));
    while (c.remaining > 0) {
      --c.remaining;
      auto [posting, next] = VS_TRY(decode_adjacency_posting(postings, c.offset, c.running_id));
      // Offset and running id must advance before the tombstone test, since the next posting is
      // decoded from both; skipping this for a deleted edge would make the following ones decode
      // wrongly.
      c.offset = next;
      c.running_id = posting.edge_id;
      // An edge is hidden when it is deleted itself or when the node at its other end is. Only
      // this segment's own tombstones are known here, so deletions recorded in other segments are
      // left to the caller.
      if (seg_->edge_tombstones().contains(posting.edge_id) ||
          seg_->node_tombstones().contains(posting.neighbour)) {
        continue;
      }
      return posting.edge_id;
    }
    return std::nullopt;
  }

  Result<std::vector<AdjacencyHit>> segment_neighbors(
      NodeId node, EdgeDirection direction, const AdjacencyLabelFilter& labels) const override {
    const AdjacencyPayloads p = VS_TRY(adjacency());
    return velstrand::segment_neighbors(p, node, direction, labels, seg_->node_tombstones(),
                                        seg_->edge_tombstones());
  }
  // Gives either the payloads or an error here; the empty optional is not used by this reader.
  Result<std::optional<AdjacencyPayloads>> adjacency_payloads() const override { return VS_TRY(adjacency()); }
  Result<std::pair<uint64_t, uint64_t>> probe_adjacency_index_batch(
      EdgeDirection direction, std::span<const NodeId> nodes,
      const AdjacencyLabelFilter& labels) const override {
    if (direction == EdgeDirection::Both) {
      return Err(EngineError::invalid_operation("adjacency rows are read one direction at a time"));
    }
    return velstrand::probe_adjacency_index_batch(VS_TRY(adjacency_index(direction)), nodes, labels);
  }
  Result<std::vector<NodeId>> timestamp_range_ids(LabelId label, int64_t from,
                                                  int64_t to) const override {
    return velstrand::timestamp_range_ids(VS_TRY(seg_->bytes(TimestampIndex)), label, from, to,
                                          seg_->node_tombstones());
  }
  // An unknown name and an index that is not available both give nothing, while a payload that
  // fails its check is an error.
  Result<std::optional<std::span<const uint8_t>>> edge_time_index(std::string_view name) const override {
    auto kind = edge_time_index_kind(name);
    if (!kind || !seg_->edge_field_index_available(*kind)) return std::nullopt;
    return VS_TRY(seg_->bytes(*kind));
  }
  Result<std::optional<uint64_t>> seek_edge_time_index(std::string_view name, LabelId label,
                                                       std::optional<int64_t> lower) const override {
    auto kind = edge_time_index_kind(name);
    if (!kind || !seg_->edge_field_index_available(*kind)) return std::nullopt;
    // The row count is dereferenced here, so the availability test must come first.
    return VS_TRY(seek_time_index(VS_TRY(seg_->bytes(*kind)), *seg_->edge_field_index_rows(*kind), label, lower));
  }
  // Unlike seek_edge_time_index, this has no way to return an error, so each failure becomes "no
  // estimate".
  std::optional<uint64_t> edge_field_index_probe(std::string_view name, std::optional<LabelId> label,
                                                 const TimeRange& range) const override {
    auto kind = edge_time_index_kind(name);
    if (!kind || !seg_->edge_field_index_available(*kind)) return std::nullopt;
    const uint64_t rows = *seg_->edge_field_index_rows(*kind);
    // An estimate: a payload that fails its digest (marked failed there)
    // gives none.
    Result<PayloadBytes> index = seg_->bytes(*kind);
    if (!index) return std::nullopt;
    auto count = count_time_rows(*index, rows, label, range);
    if (!count) {
      // The caller sees only an empty result, so the reason is kept in the component table, where
      // later state checks can find it.
      seg_->components().mark_failed(ComponentKind(*kind), count.error().to_string());
      return std::nullopt;
    }
    return *count;
  }
  const DegreeSidecarHandle* degree_sidecar() const override {
    return seg_->verified_degree_sidecar();
  }

 private:
  Result<PayloadBytes> label_index(LabelSpace space) const {
    return seg_->bytes(space == LabelSpace::Node ? NodeLabelIndex : EdgeLabelIndex);
  }
  // Every direction but Incoming selects the outgoing index, so the callers above turn Both away
  // before they get here.
  Result<PayloadBytes> adjacency_index(EdgeDirection direction) const {
    return seg_->bytes(direction == EdgeDirection::Incoming ? AdjInIndex : AdjOutIndex);
  }
  // Fetches all four payloads even for a question about one direction, so damage in any of them
  // fails the call. The result points at adjacency_rows_ and must not outlive this reader.
  Result<AdjacencyPayloads> adjacency() const {
    return AdjacencyPayloads{VS_TRY(seg_->bytes(AdjOutIndex)), VS_TRY(seg_->bytes(AdjOutPostings)),
                             VS_TRY(seg_->bytes(AdjInIndex)), VS_TRY(seg_->bytes(AdjInPostings)),
                             &adjacency_rows_};
  }

  // Target and kind are kept as raw bytes, the form in which sidecar_coverage receives them.
  struct CoverageKey {
    uint64_t index_id;
    uint8_t target;
    uint8_t kind;
    bool operator==(const CoverageKey&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const CoverageKey& k) {
      // Hashes the same three fields that equality compares, as the map needs equal keys to have
      // equal hashes.
      return H::combine(std::move(h), k.index_id, k.target, k.kind);
    }
  };

  // Must stay declared before holds_node_entries_: members are initialised in declaration order,
  // and that one is computed from seg_.
  std::unique_ptr<LoadedSegment> seg_;
  AdjacencyRowDirectories adjacency_rows_;
  const bool holds_node_entries_;
  // Mutable so that the const sidecar_coverage can lock it.
  mutable std::mutex coverage_mu_;  // guards coverage_; a leaf lock
  // Starts empty, so a new reader reports no coverage for a declaration until
  // refresh_sidecar_availability has run for it.
  absl::flat_hash_map<CoverageKey, SidecarCoverage> coverage_;
};

}  // namespace

const LoadedSegment* loaded_segment_of(const SegmentReader& reader) {
  // OpenedSegment is final: a type test stands for the cross-cast, which
  // costs more than a point read's probe.
  if (typeid(reader) != typeid(OpenedSegment)) return nullptr;
  // The exact type has just been matched, so the static downcast is valid.
  return &static_cast<const OpenedSegment&>(reader).loaded();
}

void start_key_index_fences(const SegmentReader& reader) {
  if (const LoadedSegment* loaded = loaded_segment_of(reader)) loaded->start_key_index_fences();
}

Result<SegmentReaderHandle> open_segment(Env& env, const std::string& dir, const SegmentInfo& info,
                                         const std::optional<DenseVectorConfig>& dense_vector,
                                         std::span<const SecondaryIndexManifestEntry> indexes,
                                         PayloadsVerified verified) {
  auto seg = VS_TRY(load_segment(env, dir, info, dense_vector, indexes));
  if (verified.written) seg->trust_payloads();
  // With the default `verified` only this step runs. A written segment gets trust_payloads
  // instead, and a read_through one that is not written gets neither.
  if (!verified.written && !verified.read_through) seg->map_cached_pages();
  if (verified.previous != nullptr) {
    // A previous reader of another implementation has no checks to pass on and is ignored; the new
    // one then verifies its payloads itself.
    if (const LoadedSegment* previous = loaded_segment_of(*verified.previous)) seg->take_payload_checks(*previous);
  }
  // The segment is shared only now, after the steps above, so no other thread can see it before
  // they are done.
  return std::make_shared<OpenedSegment>(std::move(seg));
}

}  // namespace velstrand
