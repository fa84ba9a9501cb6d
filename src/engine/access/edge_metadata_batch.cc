// The edge metadata batch lookup and the endpoint visibility of edge
// candidates.
#include <algorithm>

#include "engine/access/edge_candidates.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_point_reads.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_source.h"

namespace velstrand {
namespace {

constexpr uint64_t kEdgeRecordsRowBytes = 16;

struct Pending {
  uint64_t position = 0;
  EdgeId id = 0;
};

// Settles what one memtable knows; returns the rest in order.
std::vector<Pending> ask_memtable(const Memtable& m, EngineSeq snap, std::vector<Pending> pending,
                                  std::vector<std::optional<EdgeMetadataRecord>>& slots) {
  std::vector<Pending> rest;
  for (const Pending& p : pending) {
    switch (memtable_edge_state_at(m, p.id, snap)) {
      case MemtableEdgeState::Absent:
        rest.push_back(p);
        break;
      case MemtableEdgeState::Deleted:
        break;
      case MemtableEdgeState::Live:
        if (auto meta = memtable_edge_metadata_at(m, p.id, snap)) slots[p.position] = *meta;
        break;
    }
  }
  return rest;
}

// Fills the slots of the pending ids (ascending) the segment holds and
// returns the others.
Result<std::vector<Pending>> ask_segment(const LoadedSegment& seg, std::vector<Pending> pending,
                                         std::vector<std::optional<EdgeMetadataRecord>>& slots) {
  const TombstoneMarks& tombs = seg.edge_tombstones();
  std::erase_if(pending, [&](const Pending& p) { return tombs.contains(p.id); });
  const PayloadBytes index = VS_TRY(seg.bytes(ComponentKindCode::EdgeRecords));
  if (pending.empty() || index.size() < 8) return pending;
  const uint64_t rows = leading_count(index);
  if (rows == 0) return pending;
  // Every row lies within the component, so no row offset below overflows.
  if (rows - 1 > (UINT64_MAX - 8) / kEdgeRecordsRowBytes) return Err(read_overflow_error("u64"));
  VS_TRY(read_u64_at(index, 8 + (rows - 1) * kEdgeRecordsRowBytes + 8));
  const PayloadBytes meta = VS_TRY(seg.bytes(ComponentKindCode::EdgeMetadata));
  uint64_t distinct = 0;
  for (size_t i = 0; i < pending.size(); ++i) distinct += i == 0 || pending[i].id != pending[i - 1].id;
  const bool scan = VS_TRY(prefer_range_scan(index, 8, rows, kEdgeRecordsRowBytes, distinct, pending.front().id,
                                             pending.back().id));
  // Ids ascend without repeats, so the row of an id lies at most id - k
  // rows after the row of a smaller id k, the first row's included: for the
  // engine's dense ids it is that row, and one probe there spares the
  // bisection of the whole table.
  const EdgeId first_id = VS_TRY(read_u64_at(index, 8));
  // The last id found and its row: later ids lie after it.
  std::pair<EdgeId, uint64_t> last_hit{first_id, 0};
  // The first row not below `id`.
  auto lower_bound = [&](EdgeId id) -> Result<uint64_t> {
    if (id <= first_id) return 0;
    const auto [base, base_row] = last_hit.first < id ? last_hit : std::pair<EdgeId, uint64_t>{first_id, 0};
    uint64_t lo = base_row + 1;
    uint64_t hi = id - base < rows - lo ? lo + (id - base) : rows;
    if (hi > lo && VS_TRY(read_u64_at(index, 8 + (hi - 1) * kEdgeRecordsRowBytes)) == id) return hi - 1;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (VS_TRY(read_u64_at(index, 8 + mid * kEdgeRecordsRowBytes)) < id) lo = mid + 1; else hi = mid;
    }
    return lo;
  };
  std::vector<Pending> rest;
  // A walk covers only the rows between the first and the last pending id.
  uint64_t cursor = scan ? VS_TRY(lower_bound(pending.front().id)) : 0;
  std::optional<EdgeId> last_id;
  std::optional<uint64_t> last_row;
  for (const Pending& p : pending) {
    std::optional<uint64_t> row;
    if (last_id && *last_id == p.id) {
      row = last_row;
    } else if (scan) {
      while (cursor < rows && VS_TRY(read_u64_at(index, 8 + cursor * kEdgeRecordsRowBytes)) < p.id) ++cursor;
      if (cursor < rows && VS_TRY(read_u64_at(index, 8 + cursor * kEdgeRecordsRowBytes)) == p.id) row = cursor;
    } else {
      const uint64_t lo = VS_TRY(lower_bound(p.id));
      if (lo < rows && VS_TRY(read_u64_at(index, 8 + lo * kEdgeRecordsRowBytes)) == p.id) {
        row = lo;
        last_hit = {p.id, lo};
      }
    }
    last_id = p.id;
    last_row = row;
    if (!row) {
      rest.push_back(p);
      continue;
    }
    slots[p.position] = edge_meta_of(VS_TRY(read_edge_metadata(meta, *row)));
  }
  return rest;
}

}  // namespace

Result<std::vector<std::optional<EdgeMetadataRecord>>> get_edge_metadata_batch(
    const SourceList& sources, std::span<const EdgeId> ids) {
  std::vector<std::optional<EdgeMetadataRecord>> slots(ids.size());
  if (ids.empty()) return slots;
  const EngineSeq snap = sources.snapshot_seq;
  std::vector<Pending> pending = requests_by_position<Pending>(ids);
  pending = ask_memtable(*sources.active_memtable, snap, std::move(pending), slots);
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (pending.empty()) return slots;
    pending = ask_memtable(*f.memtable, snap, std::move(pending), slots);
  }
  std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.id < b.id; });
  for (const SegmentReaderHandle& handle : segment_readers(sources)) {
    if (pending.empty()) break;
    const LoadedSegment* seg = loaded_segment_of(*handle);
    if (seg == nullptr) return Err(EngineError::io_message("segment reader has no loaded segment"));
    pending = VS_TRY(ask_segment(*seg, std::move(pending), slots));
  }
  return slots;
}

std::optional<bool> VisibilityCache::lookup(NodeId id) const {
  const uint64_t at = answered_offset(id);
  if (at != NodeLivenessMap::kOutside) return answered_map->live_at(at);
  auto it = visible.find(id);
  if (it == visible.end()) return std::nullopt;
  return it->second.visible;
}

uint64_t VisibilityCache::segment_row(NodeId id) const {
  if (answered_offset(id) != NodeLivenessMap::kOutside) return answered_map->live_row(id);
  auto it = visible.find(id);
  return it == visible.end() ? kNoSegmentRow : it->second.segment_row;
}

namespace {

// The segment whose node liveness decides every node of the view, when the
// view has that shape: one segment and no memtable that records a node
// version or tombstone, so the node metadata batch lookup asks only that
// segment, which answers Live exactly for its rows outside its tombstone
// set. Without prune cutoffs nothing else of the row counts.
const LoadedSegment* lone_node_segment(const SourceList& sources,
                                       const std::optional<std::vector<PruneCutoff>>& cutoffs) {
  if (cutoffs && !cutoffs->empty()) return nullptr;
  const std::span<const SegmentReaderHandle> segments = segment_readers(sources);
  if (segments.size() != 1 || memtable_holds_nodes(*sources.active_memtable)) return nullptr;
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (memtable_holds_nodes(*f.memtable)) return nullptr;
  }
  return loaded_segment_of(*segments.front());
}

// Settles every endpoint of `records` the cache does not know from its
// answered map: a bit for an id in the map's range, a hash entry (not
// visible) for one outside it.
void mark_answered(VisibilityCache& cache, std::span<const EdgeMetadataRecord> records) {
  const NodeLivenessMap& map = *cache.answered_map;
  const bool hashed = !cache.visible.empty();
  auto mark = [&](NodeId id) {
    const uint64_t at = map.offset(id);
    if (at == NodeLivenessMap::kOutside) {
      cache.insert(id, false);
      return;
    }
    uint64_t& word = cache.answered[at >> 6];
    const uint64_t bit = uint64_t{1} << (at & 63);
    if ((word & bit) != 0 || (hashed && cache.visible.contains(id))) return;
    word |= bit;
  };
  for (const EdgeMetadataRecord& r : records) {
    mark(r.from_id);
    mark(r.to_id);
  }
}

// A call with at least one endpoint per this many ids of the map's range
// settles them in bits rather than hash entries: clearing the bits then
// costs less than the entries would.
constexpr uint64_t kAnsweredBitsPerEndpoint = 2048;

}  // namespace

const NodeLivenessMap* lone_segment_node_liveness(const SourceList& sources,
                                                  const std::optional<std::vector<PruneCutoff>>& cutoffs,
                                                  uint64_t lookups) {
  const LoadedSegment* seg = lone_node_segment(sources, cutoffs);
  return seg != nullptr ? seg->node_liveness(lookups) : nullptr;
}

Result<bool> lone_segment_nodes_carry(const SourceList& sources, LabelId label) {
  const LoadedSegment* seg = lone_node_segment(sources, std::nullopt);
  if (seg == nullptr || seg->node_count() == 0) return false;
  const SegmentReadSource* source = VS_TRY(segment_read_source(*segment_readers(sources).front()));
  const std::optional<LabelPostingRange> posting = VS_TRY(source->find_label_posting_range(LabelSpace::Node, label));
  return posting && posting->count == seg->node_count();
}

Result<void> verify_edge_visibility(VisibilityCache& cache, const SourceList& sources,
                                    std::span<const EdgeMetadataRecord> records,
                                    const std::optional<std::vector<PruneCutoff>>& cutoffs) {
  const LoadedSegment* seg = lone_node_segment(sources, cutoffs);
  if (seg != nullptr && cache.answered_segment == seg) {
    mark_answered(cache, records);
    return {};
  }
  std::vector<NodeId> nodes;
  nodes.reserve(2 * records.size());
  for (const EdgeMetadataRecord& r : records) {
    if (!cache.known(r.from_id)) nodes.push_back(r.from_id);
    if (!cache.known(r.to_id)) nodes.push_back(r.to_id);
  }
  if (nodes.empty()) return {};
  if (seg != nullptr) {
    if (const NodeLivenessMap* live = seg->node_liveness(nodes.size())) {
      if (cache.answered_map == nullptr && nodes.size() >= live->span() / kAnsweredBitsPerEndpoint) {
        cache.answered_segment = seg;
        cache.answered_map = live;
        cache.answered.assign((live->span() + 63) / 64, 0);
        mark_answered(cache, records);
        return {};
      }
      cache.visible.reserve(cache.visible.size() + nodes.size());
      for (NodeId id : nodes) {
        const uint64_t row = live->live_row(id);
        cache.insert(id, row != kNoSegmentRow, row);
      }
      return {};
    }
  }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  const std::vector<NodeMetadataEntry> entries = VS_TRY(get_node_metadata_batch(sources, nodes));
  cache.visible.reserve(cache.visible.size() + nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeMetadataEntry& e = entries[i];
    bool is_visible = e.state == NodeMetadataState::Live;
    if (is_visible && cutoffs && matches_prune_cutoffs(*cutoffs, e.labels, e.updated_at, e.weight)) {
      is_visible = false;
    }
    cache.insert(nodes[i], is_visible, is_visible ? e.segment_row : kNoSegmentRow);
  }
  return {};
}

}  // namespace velstrand
