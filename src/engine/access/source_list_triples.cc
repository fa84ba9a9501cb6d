// Edge lookups by triple (from, to, edge label), one or a batch, and the
// reading of a segment's EdgeTripleIndex.
#include "engine/access/source_list_triples.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "memtable/memtable_point_reads.h"
#include "segment/read/segment_read_primitives.h"
#include "util/bytes.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

// Finds the edge that holds a (from, to, label) triple by asking the sources from newest to
// oldest: the active memtable, the frozen memtables, then the segments through a binary search or
// a merge over their sorted triple index rows. A hit in an older source is checked against the
// newer ones, and when one of them shadows the edge, its newest record decides the answer. The
// batch form keeps a list of open requests that shrinks from source to source. It writes records
// into slots by request position and leaves shadowed hits to one confirmation pass at the end.
constexpr uint64_t kTripleIndexHeaderBytes = 8;

// The bound is tested by division before multiplying, so a huge row number becomes an error
// instead of a wrapped offset that points at some other row. Row 2 starts at 8 + 2 * 28 = 64.
Result<uint64_t> row_offset(uint64_t row) {
  if (row > (std::numeric_limits<uint64_t>::max() - kTripleIndexHeaderBytes) / kTripleIndexRowBytes) {
    return Err(EngineError::corrupt_record("u64 offset overflow"));
  }
  return kTripleIndexHeaderBytes + row * kTripleIndexRowBytes;
}

template <typename T>
Result<T> read_at(std::span<const uint8_t> bytes, uint64_t offset, const char* type) {
  // The first test must come first, since it keeps the unsigned subtraction from wrapping. With 36
  // bytes, a u64 at offset 28 just fits (8 left), while one at 29 fails (7 left).
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    return Err(read_out_of_range_error(type, offset, bytes.size()));
  }
  return get_le<T>(bytes.data() + offset);
}

// ceil(log2(n)) for n >= 1.
uint64_t ceil_log2(uint64_t n) { return n <= 1 ? 0 : 64 - std::countl_zero(n - 1); }


// An answer that came from a source older than the active memtable and that
// a newer source shadows; settled by the edge's newest record.
struct NeedsConfirmation {
  // Index into the results, which is also the index of the request in the caller's list.
  uint64_t position;
  EdgeId edge_id;
  EdgeTripleKey triple;
};

// Replaces each answer by the edge's newest record when that still has the
// requested triple, else by nothing.
Result<void> confirm_with_newest(const SourceList& sources, std::span<const NeedsConfirmation> todo,
                                 std::span<std::optional<EdgeRecord>> results) {
  if (todo.empty()) return {};
  std::vector<EdgeId> ids;
  ids.reserve(todo.size());
  for (const auto& c : todo) ids.push_back(c.edge_id);
  auto newest = VS_TRY(get_edges_batch(sources, ids));
  for (size_t i = 0; i < todo.size(); ++i) {
    std::optional<EdgeRecord>& slot = results[todo[i].position];
    // An edge that moved is dropped here. If an old segment has edge 7 at (1, 2, 5) and a newer
    // memtable has it at (1, 3, 5), the slot for (1, 2, 5) ends up empty.
    if (newest[i] && triple_of(*newest[i]) == todo[i].triple) {
      slot = std::move(newest[i]);
    } else {
      slot.reset();
    }
  }
  return {};
}

}  // namespace

// The count is returned as stored and not compared with the component's size; a row that lies past
// the end is reported by the row readers through read_at.
uint64_t triple_index_row_count(std::span<const uint8_t> index) {
  return index.size() < kTripleIndexHeaderBytes ? 0 : get_le<uint64_t>(index.data());
}

Result<EdgeTripleKey> read_triple_index_row(std::span<const uint8_t> index, uint64_t row) {
  uint64_t base = VS_TRY(row_offset(row));
  EdgeTripleKey key;
  key.from_id = VS_TRY(read_at<uint64_t>(index, base, "u64"));
  key.to_id = VS_TRY(read_at<uint64_t>(index, base + 8, "u64"));
  key.label_id = VS_TRY(read_at<uint32_t>(index, base + 16, "u32"));
  return key;
}

Result<EdgeId> read_triple_index_edge_id(std::span<const uint8_t> index, uint64_t row) {
  // The edge id follows the 20 bytes of the triple (8 + 8 + 4) and fills the row up to 28.
  uint64_t base = VS_TRY(row_offset(row));
  return read_at<uint64_t>(index, base + 20, "u64");
}

Result<uint64_t> triple_index_lower_bound(std::span<const uint8_t> index, uint64_t rows,
                                          const EdgeTripleKey& key, bool strictly_above) {
  // Rows before `lo` are known to lie before the answer and rows from `hi` on are not, so the loop
  // ends with both at the boundary. For rows A, B, B, C and key B the result is 1, or 3 with
  // `strictly_above`. With no rows it is 0 and nothing is read.
  uint64_t lo = 0, hi = rows;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    EdgeTripleKey k = VS_TRY(read_triple_index_row(index, mid));
    bool before = strictly_above ? !(key < k) : k < key;
    if (before) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Result<std::optional<EdgeRecord>> find_edge_by_triple(const SourceList& sources, NodeId from_id,
                                                      NodeId to_id, LabelId label) {
  const EngineSeq snapshot = sources.snapshot_seq;
  const EdgeTripleKey triple{from_id, to_id, label};
  auto confirmed = [&](EdgeRecord found) -> Result<std::optional<EdgeRecord>> {
    auto newest = VS_TRY(lookup_edge_in_sources(sources, found.id));
    if (newest && triple_of(*newest) == triple) return newest;
    return std::nullopt;
  };

  // Nothing is newer than the active memtable, so its hit needs no check for shadowing.
  if (auto hit = memtable_find_edge_by_triple(*sources.active_memtable, from_id, to_id, label,
                                              snapshot)) {
    return hit;
  }
  auto frozen = frozen_memtables(sources);
  for (size_t i = 0; i < frozen.size(); ++i) {
    auto hit = memtable_find_edge_by_triple(*frozen[i].memtable, from_id, to_id, label, snapshot);
    if (!hit) continue;
    // `i` is this memtable's place among the frozen ones, newest first, and tells the check which
    // memtables count as newer.
    if (edge_shadowed_by_newer_memtables(sources, hit->id, i)) return confirmed(std::move(*hit));
    return hit;
  }
  auto segments = segment_readers(sources);
  for (size_t j = 0; j < segments.size(); ++j) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*segments[j]));
    auto index = VS_TRY(s->edge_triple_index());
    if (!index) continue;
    uint64_t rows = triple_index_row_count(*index);
    if (rows == 0) continue;
    uint64_t row = VS_TRY(triple_index_lower_bound(*index, rows, triple));
    // The lower bound may be the row count or a row with a larger triple, and both mean a miss.
    // The count is compared first, because reading row `rows` would be past the last row.
    if (row == rows || VS_TRY(read_triple_index_row(*index, row)) != triple) continue;
    EdgeId edge_id = VS_TRY(read_triple_index_edge_id(*index, row));
    auto record = VS_TRY(s->get_segment_edge(edge_id));
    // An index entry without a record in this segment is no answer, so the search goes on to the
    // older segments.
    if (!record) continue;
    if (VS_TRY(edge_shadowed_by_newer_sources(sources, edge_id, j))) {
      return confirmed(std::move(*record));
    }
    return record;
  }
  return std::nullopt;
}

std::vector<TripleRequest> memtable_find_edges_by_triples(
    const Memtable& m, std::span<const TripleRequest> pending, EngineSeq snapshot,
    std::span<std::optional<EdgeRecord>> results) {
  struct Seen {
    bool answered;
    uint64_t position;
  };
  // Remembers how the first request for a triple ended. If positions 0 and 4 ask for the same
  // triple, only position 0 is looked up; position 4 then copies its record, or joins it in `left`
  // after a miss.
  absl::flat_hash_map<EdgeTripleKey, Seen> seen;
  std::vector<TripleRequest> left;
  for (const TripleRequest& r : pending) {
    auto [it, inserted] = seen.try_emplace(r.triple);
    if (!inserted) {
      if (it->second.answered) {
        results[r.position] = results[it->second.position];
      } else {
        left.push_back(r);
      }
      continue;
    }
    auto hit = memtable_find_edge_by_triple(m, r.triple.from_id, r.triple.to_id,
                                            r.triple.label_id, snapshot);
    it->second = Seen{hit.has_value(), r.position};
    if (hit) {
      results[r.position] = std::move(hit);
    } else {
      left.push_back(r);
    }
  }
  return left;
}

namespace {

// The hits of one segment's triple index for the sorted pending list, as
// (index into `pending`, edge id); repeated triples share the first's hit.
Result<std::vector<std::pair<size_t, EdgeId>>> triple_index_hits(
    std::span<const uint8_t> index, uint64_t rows, std::span<const TripleRequest> pending) {
  std::vector<std::pair<size_t, EdgeId>> hits;
  uint64_t distinct = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    // Equal triples are neighbours in the sorted list, so comparing with the previous one is
    // enough to count the distinct ones.
    if (i == 0 || pending[i].triple != pending[i - 1].triple) ++distinct;
  }

  bool merge_join = false;
  uint64_t first = 0;
  if (rows > 1 && distinct >= 3) {
    first = VS_TRY(triple_index_lower_bound(index, rows, pending.front().triple));
    uint64_t end = VS_TRY(triple_index_lower_bound(index, rows, pending.back().triple, true));
    uint64_t between = end - first;
    // Weighs searching each distinct triple against walking the rows between the smallest and the
    // largest request. With 1000 rows and 10 distinct triples the search cost is 4 * 10 * 10 =
    // 400, so a span of 300 rows is walked and one of 500 is searched. The saturating products
    // keep large inputs from wrapping to a small cost.
    uint64_t cost = saturating_mul(saturating_mul(4, distinct), ceil_log2(rows));
    merge_join = cost > std::max(between, distinct);
  }

  // The hit of the previous distinct triple, for its repeats.
  bool previous_found = false;
  EdgeId previous_hit = 0;
  if (merge_join) {
    // Walk the rows in step with the sorted requests; the rows before
    // `first` are all below the smallest request.
    uint64_t row = first;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i > 0 && pending[i].triple == pending[i - 1].triple) {
        if (previous_found) hits.emplace_back(i, previous_hit);
        continue;
      }
      // Without this reset, the repeats of a missing triple would take over the hit of the triple
      // before it.
      previous_found = false;
      while (row < rows && VS_TRY(read_triple_index_row(index, row)) < pending[i].triple) ++row;
      // Every row is below this request, so the larger ones that follow cannot match either, and
      // its own repeats are misses too.
      if (row == rows) break;
      if (VS_TRY(read_triple_index_row(index, row)) == pending[i].triple) {
        previous_hit = VS_TRY(read_triple_index_edge_id(index, row));
        previous_found = true;
        // `row` stays on the match; the next distinct triple is larger, so the loop above steps
        // past it.
        hits.emplace_back(i, previous_hit);
      }
    }
    return hits;
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    if (i > 0 && pending[i].triple == pending[i - 1].triple) {
      if (previous_found) hits.emplace_back(i, previous_hit);
      continue;
    }
    previous_found = false;
    uint64_t row = VS_TRY(triple_index_lower_bound(index, rows, pending[i].triple));
    if (row < rows && VS_TRY(read_triple_index_row(index, row)) == pending[i].triple) {
      previous_hit = VS_TRY(read_triple_index_edge_id(index, row));
      previous_found = true;
      hits.emplace_back(i, previous_hit);
    }
  }
  return hits;
}

}  // namespace

Result<std::vector<std::optional<EdgeRecord>>> find_edges_by_triples(
    const SourceList& sources, std::span<const EdgeTripleKey> triples) {
  std::vector<std::optional<EdgeRecord>> results(triples.size());
  if (triples.empty()) return results;
  const EngineSeq snapshot = sources.snapshot_seq;
  // A request stays in `pending` exactly as long as its result slot is empty, and its position
  // ties it to that slot however the list is reordered.
  std::vector<TripleRequest> pending = requests_by_position<TripleRequest>(triples);
  std::vector<NeedsConfirmation> confirm;

  pending = memtable_find_edges_by_triples(*sources.active_memtable, pending, snapshot, results);
  auto frozen = frozen_memtables(sources);
  for (size_t i = 0; i < frozen.size() && !pending.empty(); ++i) {
    std::vector<TripleRequest> left =
        memtable_find_edges_by_triples(*frozen[i].memtable, pending, snapshot, results);
    // These slots were all empty before this memtable was asked, so a filled one was answered by
    // it, and `i` is the right source to check against.
    for (const TripleRequest& r : pending) {
      const auto& found = results[r.position];
      if (found && edge_shadowed_by_newer_memtables(sources, found->id, i)) {
        confirm.push_back({r.position, found->id, r.triple});
      }
    }
    pending = std::move(left);
  }

  if (!pending.empty()) {
    // triple_index_hits needs the requests sorted by triple. One sort serves all segments, because
    // erasing answered requests keeps the order.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const TripleRequest& a, const TripleRequest& b) { return a.triple < b.triple; });
  }
  auto segments = segment_readers(sources);
  std::vector<BatchRequest> reads;
  // One flag per result position, set only while a segment is handled. Clearing just the positions
  // in `got` avoids wiping the whole array for each segment.
  std::vector<uint8_t> filled(triples.size(), 0);
  for (size_t j = 0; j < segments.size() && !pending.empty(); ++j) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*segments[j]));
    auto index = VS_TRY(s->edge_triple_index());
    if (!index) continue;
    uint64_t rows = triple_index_row_count(*index);
    if (rows == 0) continue;
    auto hits = VS_TRY(triple_index_hits(*index, rows, pending));
    // A hit this segment tombstones stays pending for the older segments.
    reads.clear();
    for (const auto& [i, edge_id] : hits) {
      if (!s->edge_tombstones().contains(edge_id)) reads.push_back({pending[i].position, edge_id});
    }
    if (reads.empty()) continue;
    std::stable_sort(reads.begin(), reads.end(),
                     [](const BatchRequest& a, const BatchRequest& b) { return a.id < b.id; });
    std::vector<uint64_t> got = VS_TRY(s->get_edge_records_batch(reads, results));
    for (uint64_t p : got) filled[p] = 1;
    for (const BatchRequest& r : reads) {
      // A read that brought no record stays pending, so an older segment can still answer it.
      if (!filled[r.position]) continue;
      if (VS_TRY(edge_shadowed_by_newer_sources(sources, r.id, j))) {
        // `reads` carries only position and id, so the triple comes from the caller's list.
        confirm.push_back({r.position, r.id, triples[r.position]});
      }
    }
    // Must run before the flags are cleared below, since they tell which requests are done.
    std::erase_if(pending, [&](const TripleRequest& r) { return filled[r.position] != 0; });
    for (uint64_t p : got) filled[p] = 0;
  }

  // Confirming last lets hits from all the older sources share one batch lookup. Until then their
  // slots hold the older records, which must not be returned unchecked.
  VS_TRY(confirm_with_newest(sources, confirm, results));
  return results;
}

}  // namespace velstrand
