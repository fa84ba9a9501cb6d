// Edge candidate readers: the ids one source leaf of an edge query plan
// stands for, read across every source of one view at its snapshot, plus
// the edge metadata batch lookup, endpoint visibility, the adjacency page
// reader and the per-source cursors of a full edge scan.
//
// Candidates are a superset: an id may be stale (its newest version no
// longer matches the leaf) and the query executor verifies every one
// against the newest visible record. A reader never misses an id that
// matches. A reader may refuse (not served): when its list would pass the
// leaf's candidate cap, or when a declared index cannot be read in every
// segment; the executor then takes the plan's fallback. A declared index
// that is missing, still building or damaged in some segment is never an
// error: the answer is not served with an IndexHealthObservation when the
// view records something else for the declaration (hand it to
// report_index_health). Errors are reserved for damaged components every
// segment must have (label, triple, adjacency, record and metadata
// components).
//
// Read order and shadowing follow source_list.h: an older source's copy of
// an edge is dropped when a newer source holds a version or a tombstone of
// it (the compound readers drop only tombstoned ids; see below).
//
// All readers run on the caller's thread, take each memtable's read lock
// for one call at a time, and read segment sidecars through the segment's
// sidecar cache (its own mutex). Nothing is reserved by a caller's number:
// lists grow with what is found.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/prop_value.h"
#include "core/prune_cutoff.h"
#include "core/records.h"
#include "core/value_keys.h"
#include "engine/access/index_observation.h"
#include "engine/access/node_candidates.h"
#include "engine/view/read_view.h"
#include "memtable/memtable_declared_reads.h"
#include "segment/read/segment_node_liveness.h"
#include "segment/read/source_list_segment.h"
#include "util/result.h"

namespace velstrand {

class LoadedSegment;

// --- the metadata of one edge, without its properties ---

// The form every edge version builds on, so that a memtable's or a
// segment's metadata passes on as it is read.
using EdgeMetadataRecord = EdgeMeta;

// --- range bounds of the metadata indexes ---

// An absent end does not restrict.
template <typename T>
struct EdgeFieldBounds {
  std::optional<T> lower;
  std::optional<T> upper;
  bool lower_inclusive = true;
  bool upper_inclusive = true;
};

// Timestamps compare as signed numbers.
using EdgeTimeBounds = EdgeFieldBounds<int64_t>;

// Finite bounds only (the request layer refuses others); a NaN weight never
// lies in a range, and -0.0 counts as 0.0.
using EdgeWeightBounds = EdgeFieldBounds<float>;

bool edge_time_in_bounds(int64_t value, const EdgeTimeBounds& bounds);
bool edge_weight_in_bounds(float value, const EdgeWeightBounds& bounds);

// --- plan leaves as the candidate reader sees them ---

// Source kinds as explain shows them (the planner's numbers). The
// value-index kinds (6..9, 11..14) may widen the cap by their estimate.
enum class EdgeLeafSourceKind : uint8_t {
  ExplicitEdgeIds = 0,
  EdgeLabelIndex = 1,
  EdgeTripleIndex = 2,
  FromEndpointAdjacency = 3,
  ToEndpointAdjacency = 4,
  AnyEndpointAdjacency = 5,
  EdgeWeightIndex = 6,
  EdgeUpdatedAtIndex = 7,
  EdgeValidFromIndex = 8,
  EdgeValidToIndex = 9,
  EdgeMetadataScan = 10,
  EdgePropertyEqualityIndex = 11,
  EdgePropertyRangeIndex = 12,
  CompoundEqualityIndex = 13,
  CompoundRangeIndex = 14,
  FallbackFullEdgeScan = 15,
};

// What a leaf reads.
enum class EdgeLeafAccess : uint8_t {
  ExplicitIds = 0,
  Label = 1,
  Triple = 2,
  FromEndpoints = 3,
  ToEndpoints = 4,
  AnyEndpoints = 5,
  WeightRange = 6,
  UpdatedAtRange = 7,
  ValidFromRange = 8,
  ValidToRange = 9,
  PropertyEquality = 10,
  PropertyRange = 11,
  CompoundEquality = 12,
  CompoundRange = 13,
  FallbackScan = 14,
};

// One leaf; which fields are read depends on `access`.
struct EdgeCandidateLeaf {
  std::optional<uint64_t> estimate;
  // 2 switches off every widening of the cap.
  uint8_t estimate_basis = 0;
  // Only 0 and 1 allow the widening by page limit.
  uint8_t limit_widening_class = 0;
  EdgeLeafSourceKind source_kind = EdgeLeafSourceKind::ExplicitEdgeIds;
  EdgeLeafAccess access = EdgeLeafAccess::ExplicitIds;

  // ExplicitIds: ascending and unique (the normaliser's job).
  std::shared_ptr<const std::vector<EdgeId>> ids;
  // Label and Triple; the four metadata ranges when `has_label`.
  LabelId label_id = 0;
  bool has_label = false;
  // Triple.
  NodeId from_id = 0;
  NodeId to_id = 0;
  // The endpoint leaves: the anchor nodes (any order, repeats allowed) and
  // the label filter (absent: every label; present: only these).
  std::shared_ptr<const std::vector<NodeId>> endpoints;
  std::optional<std::vector<LabelId>> endpoint_labels;
  // WeightRange; UpdatedAtRange, ValidFromRange, ValidToRange.
  EdgeWeightBounds weight_bounds;
  EdgeTimeBounds time_bounds;
  // Declared indexes (PropertyEquality, PropertyRange, Compound*).
  uint64_t index_id = 0;
  // PropertyEquality: the value hashes, in the planner's order.
  std::vector<uint64_t> value_hashes;
  // PropertyRange: bounds checked by validate_range_bounds.
  std::optional<ValueBound> lower;
  std::optional<ValueBound> upper;
  // Compound*: the declaration's kind (selects the observation rule) and
  // the encoded probes, in the leaf's order (equality probes for
  // CompoundEquality, range probes for CompoundRange).
  SecondaryIndexKind declaration_kind = SecondaryIndexKind::Equality;
  std::vector<FieldIndexLookup> field_lookups;
};

// The leaf's candidate cap: 4096, unless the leaf has an estimate below the
// fallback estimate (or no fallback estimate is given): then, with an
// estimate basis other than 2, a widening class of 0 or 1 and a page limit
// n != 0 it becomes (n + 1) * 64 within [4096, 65536], and a value-index
// kind raises it to min(estimate, 65536).
uint64_t edge_candidate_cap(std::optional<uint64_t> page_limit,
                            std::optional<uint64_t> fallback_estimate,
                            const EdgeCandidateLeaf& leaf);

// The candidates of one leaf (LeafCandidates: ids ascending and unique, or
// not served, plus observations). Explicit ids are returned whole, above
// the cap; a fallback-scan leaf is never served; label, triple and
// endpoint leaves whose estimate passes the cap are not served without
// reading. Errors: the damaged-component errors of the label, triple,
// adjacency and metadata readers, unchanged.
Result<LeafCandidates> edge_candidate_reader(const SourceList& sources,
                                             std::optional<uint64_t> page_limit,
                                             std::optional<uint64_t> fallback_estimate,
                                             const EdgeCandidateLeaf& leaf);

// --- the readers behind it ---

// Sorts and de-duplicates one source's ids and appends them to `acc`.
void append_source_ids(std::vector<EdgeId>& acc, std::vector<EdgeId> ids);

// Edges of the label visible at the snapshot, ascending; no limit.
Result<std::vector<EdgeId>> edge_label_candidates(const SourceList& sources, LabelId label);

// Edges from `from_id` to `to_id` under the label, ascending; no limit.
// CorruptRecord for a damaged EdgeTripleIndex.
Result<std::vector<EdgeId>> edge_triple_candidates(const SourceList& sources, NodeId from_id,
                                                   NodeId to_id, LabelId label);

// Edges whose field lies in the bounds (and of the label when given),
// ascending. Collection stops once `limit` ids are held (callers pass
// cap + 1). Segments are read through their field index when it is
// usable; a damaged index is recorded failed on the segment and the
// segment answered from its EdgeMetadata rows. CorruptRecord for damaged
// EdgeMetadata; InvalidOperation "weight bound must not be NaN".
Result<std::vector<EdgeId>> edge_weight_candidates(const SourceList& sources,
                                                   std::optional<LabelId> label,
                                                   const EdgeWeightBounds& bounds, uint64_t limit);
Result<std::vector<EdgeId>> edge_updated_at_candidates(const SourceList& sources,
                                                       std::optional<LabelId> label,
                                                       const EdgeTimeBounds& bounds,
                                                       uint64_t limit);
Result<std::vector<EdgeId>> edge_valid_from_candidates(const SourceList& sources,
                                                       std::optional<LabelId> label,
                                                       const EdgeTimeBounds& bounds,
                                                       uint64_t limit);
Result<std::vector<EdgeId>> edge_valid_to_candidates(const SourceList& sources,
                                                     std::optional<LabelId> label,
                                                     const EdgeTimeBounds& bounds, uint64_t limit);

// A declared edge equality index under the value hashes: at most `cap`
// candidates (else not served, without observation); not served with an
// observation when a segment lacks a usable sidecar. The only error is a
// newer segment whose record index cannot be read (the shadow test).
Result<LeafCandidates> edge_property_equality_candidates(const SourceList& sources, uint64_t index_id,
                                                 std::span<const uint64_t> value_hashes,
                                                 uint64_t cap);

// A declared edge range index between validated bounds: at most `limit`
// ids, ascending; `ids` absent (with an observation when it differs from
// the view's record) when some segment cannot serve the index. Errors: a
// bound that is not a finite number, and the shadow test's.
struct EdgeRangeCandidatesRead {
  std::optional<std::vector<EdgeId>> ids;
  std::optional<IndexHealthObservation> observation;
};
Result<EdgeRangeCandidatesRead> edge_property_range_candidates(
    const SourceList& sources, uint64_t index_id, const std::optional<ValueBound>& lower,
    const std::optional<ValueBound>& upper, uint64_t limit);

// A compound (field-list) index leaf: every probe of `leaf.field_lookups`
// read separately, merged; only tombstoned ids are dropped from older
// sources (verification drops the stale ones). Not served past `cap`, and
// with an observation when a segment lacks a usable sidecar.
LeafCandidates edge_compound_candidates(const SourceList& sources, const EdgeCandidateLeaf& leaf,
                                        uint64_t cap);

// --- metadata batch lookup and endpoint visibility ---

// One slot per position of `ids` (any order, repeats allowed), in input
// order: the metadata of the edge's version visible at the snapshot, or
// nothing when no source holds a live version (never written, deleted by
// the deciding source, or tombstoned by a segment). The first segment
// error fails the call.
Result<std::vector<std::optional<EdgeMetadataRecord>>> get_edge_metadata_batch(
    const SourceList& sources, std::span<const EdgeId> ids);

// The per-query memo of endpoint visibility: node id -> visible. Belongs
// to one query on one thread, and to one read view. A node a segment
// decided also keeps the row of its metadata entry there
// (NodeMetaSlot::segment_row), which a later fetch of the same view starts
// from (fetch_nodes_by_ids).
struct VisibilityCache {
  struct Entry {
    bool visible = false;
    uint64_t segment_row = kNoSegmentRow;
  };
  absl::flat_hash_map<NodeId, Entry> visible;
  // The nodes a lone segment's liveness map settled in calls of many
  // endpoints (verify_edge_visibility): one bit per id of the map's range,
  // the answers and rows left in the map. Such a node is not in `visible`.
  const LoadedSegment* answered_segment = nullptr;
  const NodeLivenessMap* answered_map = nullptr;
  std::vector<uint64_t> answered;
  // The node's offset in answered_map's range when the map settled it,
  // else NodeLivenessMap::kOutside.
  uint64_t answered_offset(NodeId id) const {
    if (answered_map == nullptr) return NodeLivenessMap::kOutside;
    const uint64_t at = answered_map->offset(id);
    return at != NodeLivenessMap::kOutside && (answered[at >> 6] >> (at & 63) & 1) != 0 ? at
                                                                                      : NodeLivenessMap::kOutside;
  }
  // Whether the node was looked up.
  bool known(NodeId id) const { return answered_offset(id) != NodeLivenessMap::kOutside || visible.contains(id); }
  // Nothing when the node was never looked up.
  std::optional<bool> lookup(NodeId id) const;
  // kNoSegmentRow when the node was never looked up or no segment decided it.
  uint64_t segment_row(NodeId id) const;
  void insert(NodeId id, bool is_visible, uint64_t segment_row = kNoSegmentRow) {
    visible.emplace(id, Entry{is_visible, segment_row});
  }
  // True when the node is cached visible.
  bool cached_visible(NodeId id) const {
    const uint64_t at = answered_offset(id);
    if (at != NodeLivenessMap::kOutside) return answered_map->live_at(at);
    const auto it = visible.find(id);
    return it != visible.end() && it->second.visible;
  }
  // True when both endpoints are cached visible.
  bool endpoints_visible(const EdgeMetadataRecord& edge) const {
    return cached_visible(edge.from_id) && cached_visible(edge.to_id);
  }
};

// The liveness map of the view's one segment when that segment alone
// decides every node of the view (no memtable records a node version or a
// tombstone, no prune cutoff applies) and its map is built (counting
// `lookups` towards building it); null otherwise. A node is then visible
// exactly when the map holds it live.
const NodeLivenessMap* lone_segment_node_liveness(const SourceList& sources,
                                                  const std::optional<std::vector<PruneCutoff>>& cutoffs,
                                                  uint64_t lookups);

// Whether every node of the view carries `label`: the view's nodes are one
// segment's (no memtable records a node version or a tombstone) and that
// segment's label posting lists as many ids as it holds node records.
Result<bool> lone_segment_nodes_carry(const SourceList& sources, LabelId label);

// Settles, for every endpoint of `records` not yet in the cache, whether
// the node is visible: Live at the snapshot and not hidden by `cutoffs`
// (none given: no prune test). One node batch lookup per call; on error
// nothing is added to the cache. Where the view's one source of nodes is a
// lone segment and no cutoff applies, the segment's node liveness map
// (LoadedSegment::node_liveness), once built, gives the same answers and
// rows without the lookup.
Result<void> verify_edge_visibility(VisibilityCache& cache, const SourceList& sources,
                                    std::span<const EdgeMetadataRecord> records,
                                    const std::optional<std::vector<PruneCutoff>>& cutoffs);

// --- adjacency records ---

// The view's one segment when its adjacency postings, less its own
// tombstones, are all of the view's edges: no memtable records an edge
// version or a tombstone. Null otherwise.
Result<const SegmentReadSource*> lone_edge_segment(const SourceList& sources);

// The edges attached to `nodes` (sorted, distinct) in `direction`, ascending
// by id, each once, with what their adjacency postings carry: id, ends,
// label, validity and weight; updated_at is left 0, so a caller that reads
// it (an edge filter) must not take this read. Served only when the view's
// one source of edges is a single segment: no memtable records an edge or a
// tombstone, so the segment's postings, minus the edges and neighbours it
// tombstones, are exactly the edges the adjacency streams and the metadata
// batch lookup would settle, without touching a metadata row. Nothing when
// the view has another shape or when more than `limit` edges come; the
// caller then reads the ids and their metadata rows. With `ordered` false,
// a read of one direction (not Both) leaves the edges in posting order,
// node after node, still each once.
Result<std::optional<std::vector<EdgeMetadataRecord>>> single_segment_adjacent_edges(
    const SourceList& sources, std::span<const NodeId> nodes, EdgeDirection direction,
    const AdjacencyLabelFilter& labels, uint64_t limit, bool ordered = true);

// --- adjacency pages ---

// The executor's verification of one candidate batch (ascending, unique,
// already free of shadowed copies): appends the records of the edges that
// pass the query to `out`, in batch order, using and filling `cache`, and
// answers whether `out` holds `target` records (it may stop there).
using EdgeBatchVerifier =
    std::function<Result<bool>(std::span<const EdgeId> batch, VisibilityCache& cache,
                               std::vector<EdgeMetadataRecord>& out, uint64_t target)>;

struct EdgeAdjacencyPage {
  std::vector<EdgeMetadataRecord> records;
  bool has_more = false;
  // When has_more: the id of the last record kept.
  std::optional<EdgeId> next_after;
};

struct EdgeAdjacencyRequest {
  std::shared_ptr<const std::vector<NodeId>> endpoints;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::optional<std::vector<LabelId>> labels;
  // 0 or absent: no limit.
  std::optional<uint64_t> limit;
  // Resume strictly after this edge id.
  std::optional<EdgeId> after;
};

// The edges adjacent to the endpoints, merged across sources in ascending
// id order (each once, newest source first, shadowed copies dropped),
// verified in batches of 4 * (limit + 1) (256 without a limit) until
// limit + 1 records passed; the page keeps `limit` of them. An empty
// endpoint list reads nothing.
Result<EdgeAdjacencyPage> edge_adjacency_candidates(const SourceList& sources,
                                                    const EdgeAdjacencyRequest& request,
                                                    const EdgeBatchVerifier& verify);

// --- full edge scans ---

// One source's position in a full edge scan. A memtable cursor keeps no
// lock between steps; a segment cursor walks the EdgeMetadata rows.
struct MemtableEdgeScan {
  MemtableHandle memtable;
  EngineSeq snapshot = 0;
  // Strictly after `last` once set.
  std::optional<EdgeId> last;
};
struct SegmentEdgeScan {
  SegmentReaderHandle segment;
  uint64_t next_row = 0;
};
struct EdgeScanCursor {
  std::variant<MemtableEdgeScan, SegmentEdgeScan> at;
};

// One cursor per source in read order (active memtable, frozen memtables,
// segments), each starting after `after` when given (a segment cursor at
// its first row whose id is above it).
Result<std::vector<EdgeScanCursor>> open_edge_scan_cursors(const SourceList& sources,
                                                           std::optional<EdgeId> after);

// The next edge id the cursor's source holds (ascending): a memtable's ids
// present at the snapshot, a segment's metadata rows (tombstones and
// shadowing are the merging caller's). Nothing once exhausted;
// CorruptRecord for a damaged EdgeMetadata row (the cursor stays).
Result<std::optional<EdgeId>> scan_edge_metadata(EdgeScanCursor& cursor);

}  // namespace velstrand
