// The edge candidate reader: the cap of a leaf, the dispatch on what it
// reads, and the label and triple readers. The metadata, declared-index,
// batch and adjacency readers live in the edge_*.cc files beside this one.
#include "engine/access/edge_candidates.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/access/source_list.h"
#include "engine/access/source_list_adjacency.h"
#include "engine/access/source_list_triples.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_listings.h"
#include "util/id_sort.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

// Turns one leaf of a query plan into a complete list of candidate ids or a refusal. The entry
// point works out the cap, refuses early where the estimate already passes it, and otherwise
// dispatches on what the leaf reads. The label and triple readers walk the active memtable, the
// frozen memtables and then the segments, drop ids that a newer source decides, and merge the rest
// into one ascending list. No state is kept between calls.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Listed case by case because the kinds are not one numeric run: EdgeMetadataScan (10) lies
// between them and must not widen the cap.
bool value_index_kind(EdgeLeafSourceKind kind) {
  switch (kind) {
    case EdgeLeafSourceKind::EdgeWeightIndex:
    case EdgeLeafSourceKind::EdgeUpdatedAtIndex:
    case EdgeLeafSourceKind::EdgeValidFromIndex:
    case EdgeLeafSourceKind::EdgeValidToIndex:
    case EdgeLeafSourceKind::EdgePropertyEqualityIndex:
    case EdgeLeafSourceKind::EdgePropertyRangeIndex:
    case EdgeLeafSourceKind::CompoundEqualityIndex:
    case EdgeLeafSourceKind::CompoundRangeIndex:
      return true;
    default:
      return false;
  }
}

// A list past the cap is refused whole, not cut, since a shortened list would miss matches. With a
// cap of 4096, 4096 ids are served and 4097 are not. Absent candidates mean not served; an empty
// list is a served answer with no matches.
LeafCandidates capped(std::vector<EdgeId> ids, uint64_t cap) {
  LeafCandidates out;
  if (ids.size() <= cap) out.candidates = std::move(ids);
  return out;
}

// Drops the ids of a frozen memtable's list that a newer memtable holds.
void drop_shadowed_in_memtables(const SourceList& sources, size_t frozen_index,
                                std::vector<EdgeId>& ids) {
  std::erase_if(ids, [&](EdgeId id) { return edge_shadowed_by_newer_memtables(sources, id, frozen_index); });
}

// Drops the ids of a segment's list that a newer source holds.
Result<void> drop_shadowed_for_segment(const SourceList& sources, uint64_t position,
                                       std::vector<EdgeId>& ids) {
  // Builds a second list instead of erasing in place because the shadow test can fail and VS_TRY
  // must return from this function. On an error `ids` still holds its old content.
  std::vector<EdgeId> kept;
  kept.reserve(ids.size());
  for (EdgeId id : ids) {
    if (!VS_TRY(edge_shadowed_by_newer_sources(sources, id, position))) kept.push_back(id);
  }
  ids = std::move(kept);
  return {};
}

EdgeDirection direction_of(EdgeLeafAccess access) {
  switch (access) {
    case EdgeLeafAccess::FromEndpoints:
      return EdgeDirection::Outgoing;
    case EdgeLeafAccess::ToEndpoints:
      return EdgeDirection::Incoming;
    // The reader calls this for the three endpoint leaves only, so AnyEndpoints is the one that
    // lands here.
    default:
      return EdgeDirection::Both;
  }
}

}  // namespace

template <typename T>
bool in_field_bounds(T value, const EdgeFieldBounds<T>& b) {
  // The test looks for a reason to reject. With a lower bound of 5, the value 5 passes when
  // inclusive (5 < 5 is false) and fails when exclusive (5 <= 5 is true).
  if (b.lower && (b.lower_inclusive ? value < *b.lower : value <= *b.lower)) return false;
  if (b.upper && (b.upper_inclusive ? value > *b.upper : value >= *b.upper)) return false;
  return true;
}

bool edge_time_in_bounds(int64_t value, const EdgeTimeBounds& b) { return in_field_bounds(value, b); }

bool edge_weight_in_bounds(float value, const EdgeWeightBounds& b) {
  // NaN needs its own test: each comparison with it is false, so in_field_bounds would find no
  // reason to reject it.
  return !std::isnan(value) && in_field_bounds(value, b);
}

void append_source_ids(std::vector<EdgeId>& acc, std::vector<EdgeId> ids) {
  // Orders this source's run only. Runs of different sources can interleave, so the callers sort
  // `acc` once more at the end.
  sort_unique_ids(ids);
  acc.insert(acc.end(), ids.begin(), ids.end());
}

uint64_t edge_candidate_cap(std::optional<uint64_t> page_limit,
                            std::optional<uint64_t> fallback_estimate,
                            const EdgeCandidateLeaf& leaf) {
  return leaf_candidate_cap(leaf.estimate, leaf.estimate_basis, leaf.limit_widening_class,
                            value_index_kind(leaf.source_kind), page_limit, fallback_estimate);
}

Result<std::vector<EdgeId>> edge_label_candidates(const SourceList& sources, LabelId label) {
  const EngineSeq snap = sources.snapshot_seq;
  std::vector<EdgeId> acc;
  // The active memtable is the newest source, so its ids need no shadow test.
  append_source_ids(acc, memtable_edge_ids_by_label(*sources.active_memtable, label, snap));
  auto frozen = frozen_memtables(sources);
  for (size_t f = 0; f < frozen.size(); ++f) {
    std::vector<EdgeId> ids = memtable_edge_ids_by_label(*frozen[f].memtable, label, snap);
    drop_shadowed_in_memtables(sources, f, ids);
    append_source_ids(acc, std::move(ids));
  }
  auto segments = segment_readers(sources);
  for (size_t p = 0; p < segments.size(); ++p) {
    const SegmentReadSource* seg = VS_TRY(segment_read_source(*segments[p]));
    std::vector<EdgeId> ids = VS_TRY(seg->collect_label_ids(LabelSpace::Edge, label));
    VS_TRY(drop_shadowed_for_segment(sources, p, ids));
    append_source_ids(acc, std::move(ids));
  }
  // Joins the per-source runs: 5, 9 from a memtable followed by 2, 7 from a segment become 2, 5,
  // 7, 9.
  sort_unique_ids(acc);
  return acc;
}

Result<std::vector<EdgeId>> edge_triple_candidates(const SourceList& sources, NodeId from_id,
                                                   NodeId to_id, LabelId label) {
  const EngineSeq snap = sources.snapshot_seq;
  std::vector<EdgeId> acc;
  append_source_ids(acc, memtable_edge_ids_by_triple(*sources.active_memtable, from_id, to_id, label, snap));
  auto frozen = frozen_memtables(sources);
  for (size_t f = 0; f < frozen.size(); ++f) {
    std::vector<EdgeId> ids = memtable_edge_ids_by_triple(*frozen[f].memtable, from_id, to_id, label, snap);
    drop_shadowed_in_memtables(sources, f, ids);
    append_source_ids(acc, std::move(ids));
  }
  const EdgeTripleKey wanted{from_id, to_id, label};
  auto segments = segment_readers(sources);
  for (size_t p = 0; p < segments.size(); ++p) {
    const SegmentReadSource* seg = VS_TRY(segment_read_source(*segments[p]));
    std::optional<std::span<const uint8_t>> index = VS_TRY(seg->edge_triple_index());
    // A segment without a triple index adds no ids and does not fail the read.
    if (!index) continue;
    const uint64_t rows = triple_index_row_count(*index);
    if (rows == 0) continue;
    const TombstoneMarks& tombs = seg->edge_tombstones();
    std::vector<EdgeId> ids;
    // The index is sorted by triple, so the rows equal to `wanted` are adjacent. The lower bound
    // finds the first of them and the first different key ends the walk; if the triple is absent,
    // the loop breaks at once.
    for (uint64_t row = VS_TRY(triple_index_lower_bound(*index, rows, wanted)); row < rows; ++row) {
      if (VS_TRY(read_triple_index_row(*index, row)) != wanted) break;
      const EdgeId id = VS_TRY(read_triple_index_edge_id(*index, row));
      // The segment's own tombstones are applied here, because the shadow test below looks only at
      // newer sources.
      if (!tombs.contains(id)) ids.push_back(id);
    }
    sort_unique_ids(ids);
    VS_TRY(drop_shadowed_for_segment(sources, p, ids));
    append_source_ids(acc, std::move(ids));
  }
  sort_unique_ids(acc);
  return acc;
}

Result<LeafCandidates> edge_candidate_reader(const SourceList& sources,
                                             std::optional<uint64_t> page_limit,
                                             std::optional<uint64_t> fallback_estimate,
                                             const EdgeCandidateLeaf& leaf) {
  const uint64_t cap = edge_candidate_cap(page_limit, fallback_estimate, leaf);
  const uint8_t tag = static_cast<uint8_t>(leaf.access);
  // Tags 1 to 5 are the label, triple and endpoint leaves, so this test depends on the enum's
  // numbering. With a cap of 4096, an estimate of 5000 refuses such a leaf before any source is
  // read. Explicit ids (0) stay outside because they are returned whole.
  if (tag >= 1 && tag <= 5 && leaf.estimate && *leaf.estimate > cap) return LeafCandidates{};
  // label_id defaults to 0, so has_label has to decide whether the range readers filter by label
  // at all.
  const std::optional<LabelId> label =
      leaf.has_label ? std::optional<LabelId>(leaf.label_id) : std::nullopt;
  switch (leaf.access) {
    case EdgeLeafAccess::FallbackScan:
      return LeafCandidates{};
    case EdgeLeafAccess::ExplicitIds: {
      LeafCandidates out;
      // A null id list is served as an empty answer, not refused.
      out.candidates = leaf.ids ? *leaf.ids : std::vector<EdgeId>{};
      return out;
    }
    case EdgeLeafAccess::Label:
      return capped(VS_TRY(edge_label_candidates(sources, leaf.label_id)), cap);
    case EdgeLeafAccess::Triple:
      return capped(VS_TRY(edge_triple_candidates(sources, leaf.from_id, leaf.to_id, leaf.label_id)), cap);
    case EdgeLeafAccess::FromEndpoints:
    case EdgeLeafAccess::ToEndpoints:
    case EdgeLeafAccess::AnyEndpoints: {
      // Copied because the leaf's list is shared and const, and it may come unsorted with repeats.
      std::vector<NodeId> nodes = leaf.endpoints ? *leaf.endpoints : std::vector<NodeId>{};
      sort_unique_ids(nodes);
      AdjacencyLabelFilter labels;
      if (leaf.endpoint_labels) labels = std::span<const LabelId>(*leaf.endpoint_labels);
      // Asking for cap + 1 lets collection stop early and still shows an overflow: at a cap of
      // 4096, a 4097th id makes `capped` refuse. Saturation keeps the largest cap from wrapping to
      // a limit of 0. The range leaves below use the same limit.
      return capped(VS_TRY(gather_adjacent_edges(sources, nodes, direction_of(leaf.access), labels,
                                                 saturating_add(cap, 1))),
                    cap);
    }
    case EdgeLeafAccess::WeightRange:
      return capped(VS_TRY(edge_weight_candidates(sources, label, leaf.weight_bounds, saturating_add(cap, 1))), cap);
    case EdgeLeafAccess::UpdatedAtRange:
      return capped(VS_TRY(edge_updated_at_candidates(sources, label, leaf.time_bounds, saturating_add(cap, 1))), cap);
    case EdgeLeafAccess::ValidFromRange:
      return capped(VS_TRY(edge_valid_from_candidates(sources, label, leaf.time_bounds, saturating_add(cap, 1))), cap);
    case EdgeLeafAccess::ValidToRange:
      return capped(VS_TRY(edge_valid_to_candidates(sources, label, leaf.time_bounds, saturating_add(cap, 1))), cap);
    case EdgeLeafAccess::PropertyEquality:
      // The cap goes in as it is, since this reader applies it itself and returns finished
      // LeafCandidates.
      return edge_property_equality_candidates(sources, leaf.index_id, leaf.value_hashes, cap);
    case EdgeLeafAccess::PropertyRange: {
      EdgeRangeCandidatesRead read = VS_TRY(
          edge_property_range_candidates(sources, leaf.index_id, leaf.lower, leaf.upper, saturating_add(cap, 1)));
      LeafCandidates out;
      if (read.ids && read.ids->size() <= cap) out.candidates = std::move(read.ids);
      // The observation is passed on whether or not the ids were served, so the caller learns of
      // an index's state even when it must take the fallback.
      if (read.observation) out.observations.push_back(std::move(*read.observation));
      return out;
    }
    case EdgeLeafAccess::CompoundEquality:
    case EdgeLeafAccess::CompoundRange:
      return edge_compound_candidates(sources, leaf, cap);
  }
  // Reached only when `access` holds a value outside the enumerators; such a leaf is not served.
  return LeafCandidates{};
}

}  // namespace velstrand
