// The single-property declared-index readers of edge leaves: equality and
// range indexes. A segment that cannot
// serve the index makes the whole leaf not served, with the observation
// the view does not already record; nothing read before is returned.
#include <algorithm>
#include <limits>

#include "engine/access/edge_candidates.h"
#include "engine/access/range_bounds.h"
#include "engine/access/range_sources.h"
#include "engine/access/segment_sidecars.h"
#include "engine/access/source_list.h"
#include "memtable/memtable_property_reads.h"
#include "segment/read/segment_source.h"
#include "util/id_sort.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

// Finds the edge ids whose indexed property matches one of several value hashes or lies between
// two bounds. Both readers go from the active memtable through the frozen ones to the segments,
// newest first, and drop an id that a newer source shadows. They differ on size: the equality
// reader refuses once its cap is passed, while the range reader stops at its limit and returns
// what it has. Both hand out ids only after checking that the memtable postings are intact.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kPageSize = 256;

}  // namespace

Result<LeafCandidates> edge_property_equality_candidates(const SourceList& sources, uint64_t index_id,
                                                         std::span<const uint64_t> value_hashes,
                                                         uint64_t cap) {
  const EngineSeq snap = sources.snapshot_seq;
  uint64_t budget = saturating_add(cap, 1);
  std::vector<EdgeId> acc;
  auto frozen = frozen_memtables(sources);
  // The active memtable (frozen index -1 below), then the frozen ones.
  for (size_t m = 0; m <= frozen.size(); ++m) {
    const Memtable& memtable = m == 0 ? *sources.active_memtable : *frozen[m - 1].memtable;
    for (uint64_t hash : value_hashes) {
      std::vector<EdgeId> ids = memtable_property_equality_scan(memtable, index_id, hash, snap, budget);
      // Counted before shadowed ids are dropped, because a scan that fills the budget may have
      // been cut short. With cap 10 the budget is 11: a scan of 4 ids leaves 7, and 7 ids from the
      // next one refuse the leaf even if most are shadowed.
      const uint64_t n = ids.size();
      if (m > 0) {
        std::erase_if(ids, [&](EdgeId id) { return edge_shadowed_by_newer_memtables(sources, id, m - 1); });
      }
      append_source_ids(acc, std::move(ids));
      if (acc.size() > cap || n >= budget) return leaf_not_served();
      budget -= n;
    }
  }
  auto segments = segment_readers(sources);
  for (size_t p = 0; p < segments.size(); ++p) {
    for (uint64_t hash : value_hashes) {
      uint64_t start = 0;
      while (true) {
        if (budget == 0) return leaf_not_served();
        // With a budget of 300 the pages ask for 256 and then 44 entries.
        const uint64_t size = std::min(budget, kPageSize);
        auto page = segment_equality_page(segments[p], index_id, true, hash, start, size);
        if (!page) return leaf_not_served(observe_equality_index_health(sources, index_id, page.error()));
        if (!*page) return leaf_not_served(observe_equality_index_health(sources, index_id, std::nullopt));
        // Measures the stretch of the posting that was walked, not the ids kept, so stale entries
        // use up budget too.
        const uint64_t consumed = (*page)->end > start ? (*page)->end - start : 0;
        std::vector<EdgeId> ids;
        for (EdgeId id : (*page)->ids) {
          // A failed shadow test leaves the function as an error, unlike a failed page, which
          // becomes a leaf not served.
          if (!VS_TRY(edge_shadowed_by_newer_sources(sources, id, p))) ids.push_back(id);
        }
        append_source_ids(acc, std::move(ids));
        if (acc.size() > cap) return leaf_not_served();
        // Tested before the budget, so a posting that ends exactly where the budget does still
        // counts as complete.
        if ((*page)->exhausted) break;
        if (consumed >= budget) return leaf_not_served();
        budget -= consumed;
        start = (*page)->end;
      }
    }
  }
  if (!memtable_postings_intact(sources)) return leaf_not_served();
  sort_unique_ids(acc);
  LeafCandidates out;
  if (acc.size() <= cap) out.candidates = std::move(acc);
  return out;
}

// The limit applies in source order, not value order: once it is reached, the older sources stay
// unread, so a result of `limit` ids may be partial. Bounds that cannot be encoded give an error
// before any source is read.
Result<EdgeRangeCandidatesRead> edge_property_range_candidates(
    const SourceList& sources, uint64_t index_id, const std::optional<ValueBound>& lower,
    const std::optional<ValueBound>& upper, uint64_t limit) {
  RangeCursorSpec spec;
  spec.index_id = index_id;
  spec.lower = VS_TRY(encode_range_bounds(lower));
  spec.upper = VS_TRY(encode_range_bounds(upper));
  spec.edge = true;
  spec.batch_size = kPageSize;
  EdgeRangeCandidatesRead out;
  std::vector<EdgeId> ids;
  auto unavailable = [&](const std::optional<EngineError>& e) {
    EdgeRangeCandidatesRead refused;
    refused.observation = observe_index_health(sources, index_id, e);
    return refused;
  };
  auto frozen = frozen_memtables(sources);
  for (size_t m = 0; m <= frozen.size() && ids.size() < limit; ++m) {
    auto cursor = open_memtable_range_cursor(m == 0 ? sources.active_memtable : frozen[m - 1].memtable,
                                             sources.snapshot_seq, spec);
    while (ids.size() < limit) {
      RangeStep step = VS_TRY(cursor->next());
      if (step.kind != RangeStep::Kind::Candidate) break;
      const EdgeId id = step.candidate.id;
      if (m > 0 && edge_shadowed_by_newer_memtables(sources, id, m - 1)) continue;
      ids.push_back(id);
    }
  }
  auto segments = segment_readers(sources);
  for (size_t p = 0; p < segments.size() && ids.size() < limit; ++p) {
    RangeCursorSpec seg_spec = spec;
    // Asks for no more than the limit still allows: with limit 300 and 100 ids held, batches of
    // 200. The loop condition keeps the difference above zero.
    seg_spec.batch_size = std::min(limit - ids.size(), kPageSize);
    auto cursor = open_segment_range_cursor(segments[p], seg_spec);
    while (ids.size() < limit) {
      auto step = cursor->next();
      if (!step) return unavailable(step.error());
      // Kept apart from Exhausted, since taking one for the other would pass off a partial read as
      // a complete one.
      if (step->kind == RangeStep::Kind::Unavailable) return unavailable(std::nullopt);
      if (step->kind == RangeStep::Kind::Exhausted) break;
      const EdgeId id = step->candidate.id;
      if (VS_TRY(edge_shadowed_by_newer_sources(sources, id, p))) continue;
      ids.push_back(id);
    }
  }
  // Returns with neither ids nor an observation set; `out.ids` is filled only below.
  if (!memtable_postings_intact(sources)) return out;
  sort_unique_ids(ids);
  out.ids = std::move(ids);
  return out;
}

}  // namespace velstrand
