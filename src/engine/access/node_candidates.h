// Node candidate readers: the ids one source leaf of a node query plan
// stands for, read across every source of one view at its snapshot.
//
// Candidates are a superset. An id may be stale (its newest version no
// longer matches the leaf) and the query executor verifies every one
// against the newest visible record, but for what a reader proved of it
// (LeafCandidates::proven). A reader may also refuse (not
// served): when its list would pass the leaf's candidate cap, or when a
// declared index cannot be read in every segment; the executor then takes
// the leaf's fallback. A declared index that is missing, still building or
// damaged in some segment is never an error: the answer is not served with
// an IndexHealthObservation when the view records something else for the
// declaration (hand it to report_index_health). Errors are reserved for
// damaged components every segment must have (key index, timestamp index,
// node records and metadata).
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
#include <string>
#include <variant>
#include <vector>

#include "core/prop_value.h"
#include "core/value_keys.h"
#include "engine/access/index_observation.h"
#include "engine/view/read_view.h"
#include "memtable/memtable_declared_reads.h"
#include "util/result.h"

namespace velstrand {

inline constexpr uint64_t kDefaultCandidateCap = 4096;
inline constexpr uint64_t kMaxCandidateCap = 65536;

// The answer of a leaf reader: ascending, duplicate-free ids, or nothing
// (not served); plus what the reader observed about declared indexes.
//
// `proven` (ascending, a subset of the candidates) holds the ids whose
// newest visible version the index itself shows to carry the leaf's label
// and to satisfy its predicate, where no newer source holds a version or a
// tombstone of the id: a segment's range sidecar entry (its key is the
// value); a segment's equality group entry whose record there holds an
// equal value, or the active memtable's confirmed match. Range leaves and
// the full read of equality leaves fill it, never while prune policies
// apply; a candidate outside it must be verified.
struct LeafCandidates {
  std::optional<std::vector<NodeId>> candidates;
  std::vector<NodeId> proven;
  IndexHealthObservations observations;
};

// A leaf the candidate reader leaves to the caller's scan, with the index
// health observation that made it give up, when there is one.
inline LeafCandidates leaf_not_served(std::optional<IndexHealthObservation> obs = std::nullopt) {
  LeafCandidates out;
  if (obs) out.observations.push_back(std::move(*obs));
  return out;
}

// The payload kinds of a node plan leaf (the numbers are the planner's).
enum class NodeLeafPayload : uint32_t {
  ExplicitIds = 0,
  Keys = 1,
  OneLabel = 2,
  AnyLabels = 3,
  PropertyEquality = 4,
  PropertyRange = 5,
  TimestampRange = 6,
  FieldIndexEquality = 7,
  FieldIndexRange = 8,
  LabelScan = 9,
};

// Source kinds as explain shows them; 3 to 7 are the index kinds that the
// estimate may widen the cap for.
enum class NodeLeafSourceKind : uint8_t {
  ExplicitIds = 0,
  KeyLookup = 1,
  NodeLabelIndex = 2,
  PropertyEqualityIndex = 3,
  PropertyRangeIndex = 4,
  CompoundEqualityIndex = 5,
  CompoundRangeIndex = 6,
  TimestampIndex = 7,
  FallbackNodeLabelScan = 8,
  FallbackFullNodeScan = 9,
};

// One lookup of a field-list (compound) index leaf: a complete key's probe
// (payload 7) or a key prefix with a range on the next field (payload 8),
// as the planner encoded them.
using FieldIndexLookup = std::variant<DeclaredEqualityProbe, DeclaredRangeProbe>;

// The ids of one field-list lookup in one segment's compound sidecar, at
// most `limit`: nothing when the segment has no usable sidecar for the
// index, an error when the sidecar is damaged (the reader marks it failed
// on its side). Supplied by the compound sidecar readers; without one every
// segment counts as lacking the sidecar.
using FieldIndexSegmentLookup = std::function<Result<std::optional<std::vector<NodeId>>>(
    const SegmentReaderHandle& segment, uint64_t index_id, const FieldIndexLookup& lookup,
    uint64_t limit)>;

// A plan leaf as the candidate reader sees it; which fields are read
// depends on `payload`.
struct NodeCandidateLeaf {
  std::optional<uint64_t> estimate;
  // 2 switches off every widening of the cap.
  uint8_t estimate_basis = 0;
  // Only 0 and 1 allow the limit rule of the cap.
  uint8_t limit_widening_class = 0;
  // PropertyEquality: take the full read when the estimate fits the cap.
  bool full_read = false;
  NodeLeafSourceKind source_kind = NodeLeafSourceKind::ExplicitIds;
  NodeLeafPayload payload = NodeLeafPayload::ExplicitIds;

  // ExplicitIds: ascending and unique (the normaliser's job).
  std::shared_ptr<const std::vector<NodeId>> ids;
  // OneLabel, TimestampRange; AnyLabels: `labels`.
  LabelId label_id = 0;
  std::vector<LabelId> labels;
  // Declared indexes (PropertyEquality, PropertyRange, FieldIndex*).
  uint64_t index_id = 0;
  SecondaryIndexKind declaration_kind = SecondaryIndexKind::Equality;
  // PropertyEquality.
  std::string prop_key;
  PropValue value;
  // PropertyRange: validated bounds (validate_range_bounds).
  std::optional<ValueBound> lower;
  std::optional<ValueBound> upper;
  // TimestampRange: updated_at in [time_lower, time_upper], milliseconds.
  int64_t time_lower = 0;
  int64_t time_upper = 0;
  // FieldIndexEquality / FieldIndexRange, in the leaf's order.
  std::vector<FieldIndexLookup> field_lookups;
};

// What the reader uses of the normalised query: its limit, and for key
// lookups the keys under their single label; and whether to prove.
struct NodeCandidateQuery {
  std::optional<uint64_t> limit;
  // Prove equality candidates (LeafCandidates::proven). That reads each
  // segment candidate's stored value: worth it only when the caller would
  // not read the records anyway.
  bool prove_equality = false;
  LabelId key_label = 0;
  std::vector<std::string> keys;
};

// The candidate cap of a node or an edge leaf with this estimate, estimate
// basis and widening class: 4096, widened by the page limit (64 per
// requested row, within [4096, 65536]; widening classes 0 and 1 only) and,
// for a leaf that reads a value index, by the estimate (at most 65536);
// unless there is no estimate, the estimate basis is 2, or the estimate is
// at least the reference estimate.
uint64_t leaf_candidate_cap(std::optional<uint64_t> estimate, uint8_t estimate_basis,
                            uint8_t limit_widening_class, bool value_index,
                            std::optional<uint64_t> page_limit,
                            std::optional<uint64_t> reference_estimate);

// The leaf's candidate cap by leaf_candidate_cap, with the query's limit;
// the index kinds (3 to 7) read a value index.
uint64_t node_candidate_cap(const NodeCandidateQuery& query,
                            std::optional<uint64_t> plan_reference_estimate,
                            const NodeCandidateLeaf& leaf);

// The candidates of one leaf. Explicit ids and key lookups are never
// refused for size; label leaves (2, 3, 9) are always not served (the
// executor pages label postings itself). `field_lookup` serves the segment
// side of field-list leaves (see FieldIndexSegmentLookup).
Result<LeafCandidates> node_candidate_reader(const SourceList& sources,
                                             const NodeCandidateQuery& query,
                                             std::optional<uint64_t> plan_reference_estimate,
                                             const NodeCandidateLeaf& leaf,
                                             const FieldIndexSegmentLookup& field_lookup = {});

// --- the readers behind it, also used by the planner and the finds ---

// The one-element list of the value's 64-bit hash (FNV-1a over its
// canonical equality bytes): equal values of every numeric variant hash
// alike.
std::vector<uint64_t> hash_filter_value(const PropValue& value);

// A reader's refusal: some source could not serve the index.
struct IndexRefusal {
  std::optional<IndexHealthObservation> observation;
};

// The full read of a declared node property equality index: the active
// memtable's confirmed matches (ids whose visible version holds an equal
// value) and one ascending list per older source (frozen memtables
// confirmed the same way, segment sidecar groups unconfirmed: hash
// collisions and stale postings included), each without the ids a newer
// source deleted.
struct EqualitySourceLists {
  std::vector<NodeId> active;
  std::vector<std::vector<NodeId>> older;
};
using EqualityCandidatesRead = std::variant<IndexRefusal, EqualitySourceLists>;
Result<EqualityCandidatesRead> node_property_equality_candidates(const SourceList& sources,
                                                                 uint64_t index_id,
                                                                 std::string_view prop_key,
                                                                 const PropValue& value);

// The capped read: at most `cap` candidates, reading no source beyond the
// one that breaks the cap (then not served, without observation).
Result<LeafCandidates> capped_node_property_equality_candidates(const SourceList& sources,
                                                                uint64_t index_id,
                                                                const PropValue& value,
                                                                uint64_t cap);

// One memtable's ids posted under the value's hash (collisions included),
// ascending, at most `limit`; `reached` when it delivered `limit` ids.
struct CappedMemtableIds {
  std::vector<NodeId> ids;
  bool reached = false;
};
CappedMemtableIds capped_memtable_equality_ids(const Memtable& memtable, uint64_t index_id,
                                               const PropValue& value, EngineSeq snapshot,
                                               uint64_t limit);

// A declared node range index between validated bounds (absent: open), at
// most `limit` distinct ids, ascending; refused (with an observation when
// it differs from the view's record) unless every segment has a usable
// range sidecar, checked before anything is read.
//
// With `proposers`, each returned id's proposer is set beside it: the
// position among the segments (0 the newest) of the first segment whose
// sidecar proposed it, or kNotFromSegment (newest_holder.h) when a
// memtable did.
using RangeCandidatesRead = std::variant<IndexRefusal, std::vector<NodeId>>;
Result<RangeCandidatesRead> node_property_range_candidates(const SourceList& sources,
                                                           uint64_t index_id,
                                                           const std::optional<ValueBound>& lower,
                                                           const std::optional<ValueBound>& upper,
                                                           uint64_t limit,
                                                           std::vector<uint32_t>* proposers = nullptr);

// Nodes of the label whose updated_at lies in [lower, upper], from every
// source's timestamp index, ascending. Once `limit` ids are collected they
// are returned at once, unverified (the caller sees more than its cap);
// otherwise each is checked against the node's newest metadata. A segment
// without a usable TimestampIndex fails with CorruptRecord "timestamp index
// missing or truncated (< 8 bytes)".
Result<std::vector<NodeId>> node_timestamp_candidates(const SourceList& sources, LabelId label,
                                                      int64_t lower, int64_t upper,
                                                      uint64_t limit);

// The candidates of a field-list leaf: one lookup after another, memtables
// first (an id of a frozen memtable is dropped when a newer memtable holds
// a version of the node), then segments (an id is dropped when a memtable
// holds a version or a newer segment tombstones it), merged; not served
// past the cap or when a segment lacks a usable sidecar.
Result<LeafCandidates> node_field_index_candidates(const SourceList& sources,
                                                   const NodeCandidateLeaf& leaf, uint64_t cap,
                                                   const FieldIndexSegmentLookup& field_lookup);

}  // namespace velstrand
