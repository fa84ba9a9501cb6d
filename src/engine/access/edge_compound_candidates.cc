// The compound (field-list) index reader of edge leaves: each probe read
// separately across the sources, the lists merged at the end. Only
// deleted edges are dropped from older sources; stale candidates are left
// to verification. A segment without a usable sidecar makes the leaf not
// served, with the observation the view does not already record.
#include <algorithm>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "engine/access/edge_candidates.h"
#include "engine/access/source_list.h"
#include "memtable/memtable_point_reads.h"
#include "segment/read/segment_source.h"
#include "segment/sidecar/compound_sidecar_lookup.h"
#include "util/id_sort.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

// Collects the edge ids that match a leaf's equality or range probes on a compound index. For each
// probe the active memtable is read first, then the frozen memtables, then the segments, newest to
// oldest, because an id from an older source has to be tested against deletions in the newer ones.
// The lists of the probes form a union, and ids are returned only when it holds at most `cap` of
// them. A list cut short would hide matches, so a read that may be incomplete ends in a refusal.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Null when nothing is published or the index is not declared there. The caller lets that pass
// until it meets a segment, so a view of memtables alone can still be served.
const SecondaryIndexManifestEntry* find_declaration(const SourceList& sources, uint64_t index_id) {
  if (!sources.published) return nullptr;
  for (const SecondaryIndexManifestEntry& d : sources.published->declarations) {
    if (d.index_id == index_id) return &d;
  }
  return nullptr;
}

// A tombstone of the edge in the active memtable or in one of the first
// `frozen_count` frozen memtables, at the snapshot.
bool deleted_in_memtables(const SourceList& sources, EdgeId id, size_t frozen_count) {
  const EngineSeq snap = sources.snapshot_seq;
  if (memtable_edge_deleted_at(*sources.active_memtable, id, snap)) return true;
  auto frozen = frozen_memtables(sources);
  for (size_t f = 0; f < frozen_count && f < frozen.size(); ++f) {
    if (memtable_edge_deleted_at(*frozen[f].memtable, id, snap)) return true;
  }
  return false;
}

// Position 0 is the newest segment and has nothing to test, so it answers false; the segment at
// `position` is not asked. A newer segment that cannot be opened gives an error, which must not
// pass for "not deleted".
Result<bool> tombstoned_by_newer_segments(std::span<const SegmentReaderHandle> segments, EdgeId id,
                                          size_t position) {
  for (size_t n = 0; n < position; ++n) {
    const SegmentReadSource* newer = VS_TRY(segment_read_source(*segments[n]));
    if (newer->edge_tombstones().contains(id)) return true;
  }
  return false;
}

}  // namespace

LeafCandidates edge_compound_candidates(const SourceList& sources, const EdgeCandidateLeaf& leaf,
                                        uint64_t cap) {
  const EngineSeq snap = sources.snapshot_seq;
  const bool range = leaf.declaration_kind == SecondaryIndexKind::Range;
  auto refuse = [&](const std::optional<EngineError>& e) {
    return leaf_not_served(observe_index_health_for_kind(sources, leaf.index_id, e, range));
  };
  const SecondaryIndexManifestEntry* decl = find_declaration(sources, leaf.index_id);
  auto frozen = frozen_memtables(sources);
  auto segments = segment_readers(sources);
  std::vector<EdgeId> merged;
  for (const FieldIndexLookup& lookup : leaf.field_lookups) {
    // Shared by the sources of one probe, so that list.size() counts distinct ids and can be
    // compared with `cap`.
    absl::flat_hash_set<EdgeId> taken;
    std::vector<EdgeId> list;
    auto take = [&](EdgeId id) {
      if (taken.insert(id).second) list.push_back(id);
    };
    auto read_memtable = [&](const Memtable& m) {
      if (const auto* eq = std::get_if<DeclaredEqualityProbe>(&lookup)) {
        return memtable_declared_equality_ids(m, leaf.index_id, *eq, snap);
      }
      return memtable_declared_range_ids(m, leaf.index_id, std::get<DeclaredRangeProbe>(lookup), snap);
    };
    for (EdgeId id : read_memtable(*sources.active_memtable)) take(id);
    for (size_t f = 0; f < frozen.size() && list.size() <= cap; ++f) {
      for (EdgeId id : read_memtable(*frozen[f].memtable)) {
        if (!deleted_in_memtables(sources, id, f)) take(id);
      }
    }
    for (size_t p = 0; p < segments.size() && list.size() <= cap; ++p) {
      const uint64_t left = saturating_add(cap, 1) > list.size() ? saturating_add(cap, 1) - list.size() : 0;
      // One more than it takes to pass the cap, to tell a complete read from a cut one. With cap
      // 10 and 3 ids held, `left` is 8 and `limit` 9: 8 ids back are complete, 9 may not be.
      const uint64_t limit = saturating_add(left, 1);
      const LoadedSegment* seg = loaded_segment_of(*segments[p]);
      if (seg == nullptr || decl == nullptr) return refuse(std::nullopt);
      Result<std::optional<std::vector<uint64_t>>> got = std::optional<std::vector<uint64_t>>();
      if (const auto* eq = std::get_if<DeclaredEqualityProbe>(&lookup)) {
        got = compound_equality_sidecar_ids(*seg, *decl, CompoundEqualityRequest{eq->start, eq->end}, limit);
      } else {
        const auto& rp = std::get<DeclaredRangeProbe>(lookup);
        got = compound_range_sidecar_ids(*seg, *decl, CompoundRangeRequest{rp.end, rp.start, rp.start_exclusive},
                                         limit);
      }
      if (!got) return refuse(got.error());
      if (!*got) return refuse(std::nullopt);
      for (EdgeId id : **got) {
        if (deleted_in_memtables(sources, id, frozen.size())) continue;
        auto tomb = tombstoned_by_newer_segments(segments, id, p);
        if (!tomb) return refuse(tomb.error());
        if (!*tomb) take(id);
      }
      // Tested before the limit: more than `cap` distinct ids already settle the answer, since the
      // union cannot be smaller.
      if (list.size() > cap) break;
      // Looks at the count before deletions. If 4 of those 9 ids were deleted, the list holds 8
      // and fits the cap, yet further matches may remain unread.
      if ((*got)->size() >= limit) return leaf_not_served();
    }
    sort_unique_ids(list);
    merged.insert(merged.end(), list.begin(), list.end());
  }
  if (!memtable_postings_intact(sources)) return leaf_not_served();
  sort_unique_ids(merged);
  LeafCandidates out;
  // Lists that fit can still overflow together: with cap 10, two disjoint lists of 6 make 12, and
  // `candidates` stays unset.
  if (merged.size() <= cap) out.candidates = std::move(merged);
  return out;
}

}  // namespace velstrand
