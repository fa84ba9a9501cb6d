// Merged id streams.
#include "engine/access/merged_id_stream.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "engine/access/segment_sidecars.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_memtable.h"
#include "memtable/memtable_property_reads.h"

namespace velstrand {
namespace {

// Seeks through ascending id streams over memtables, segments, sidecars and sorted lists, singly
// or merged into one. A seek answers the smallest id at or above its target. `seek_merged` asks
// its sources through `seek_source`, which reuses the id it holds or calls `advance` for the
// search that fits the kind. Streams keep their position between calls and move only forward, so
// targets must not decrease; to step past an id, seek that id plus one. The open functions build
// the streams from a view's sources.
constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

// Turns "at or above target" into the exclusive start the memtable readers take: 5 becomes after
// 4. Target 0 becomes no start at all, since 0 - 1 would wrap to the largest id and skip
// everything.
std::optional<uint64_t> exclusive_after(uint64_t target) {
  if (target == 0) return std::nullopt;
  return target - 1;
}

// The first position in [lo, hi) whose id is at or above `target`, reading
// ids through the posting; positions past the posting count as above.
Result<uint64_t> lower_bound_posting(const SegmentReadSource& s, const SegmentLabelIds& p,
                                     uint64_t lo, uint64_t hi, uint64_t target) {
  while (lo < hi) {
    // Written this way because lo + hi could overflow.
    const uint64_t mid = lo + (hi - lo) / 2;
    auto id = VS_TRY(s.label_posting_at(p.space, p.posting, mid));
    if (id && *id < target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The first seek searches the whole posting by bisection. Later seeks gallop from the current
// position to bracket the target first, so a short step needs few reads however long the posting
// is. `p.position` moves only when an id is found.
Result<std::optional<uint64_t>> advance_segment_label(SegmentLabelIds& p, bool has_current,
                                                      uint64_t target) {
  const SegmentReadSource* s = VS_TRY(segment_read_source(*p.segment));
  uint64_t lo = 0;
  uint64_t hi = p.posting.count;
  if (has_current) {
    auto here = VS_TRY(s->label_posting_at(p.space, p.posting, p.position));
    if (here && *here >= target) return here;
    // Gallop from the current position: probes at p+1, p+2, p+4, ...
    lo = p.position + 1;
    uint64_t step = 1;
    hi = p.posting.count;
    while (true) {
      // Saturates instead of wrapping, so an oversized step lands past the posting and ends the
      // gallop.
      const uint64_t probe = p.position > kMaxId - step ? kMaxId : p.position + step;
      if (probe >= p.posting.count) break;
      auto id = VS_TRY(s->label_posting_at(p.space, p.posting, probe));
      if (!id) break;
      if (*id >= target) {
        // From position 10 with the target's id at position 15, the probes 11, 12 and 14 are too
        // low and 18 is high enough, which leaves [15, 19) to bisect.
        hi = probe + 1;
        break;
      }
      lo = probe + 1;
      // Another doubling would overflow; `hi` then stays at the posting's end and the bisection
      // covers the rest.
      if (step > kMaxId / 2) break;
      step *= 2;
    }
  }
  const uint64_t at = VS_TRY(lower_bound_posting(*s, p, lo, hi, target));
  auto id = VS_TRY(s->label_posting_at(p.space, p.posting, at));
  if (id) p.position = at;
  return id;
}

// Moves one source to its next id at or above `target`. `has_current` tells the position-based
// kinds whether the entry at their position was already returned; without it the first seek would
// skip the entry at position 0.
Result<std::optional<uint64_t>> advance(SourceIdStream& stream, uint64_t target) {
  const bool has_current = stream.current.has_value();
  return std::visit(
      [&](auto& k) -> Result<std::optional<uint64_t>> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, MemtableLabelIds>) {
          // Memtable kinds keep no position: each seek is a fresh lookup that starts from the
          // target.
          if (k.space == LabelSpace::Node) {
            return memtable_next_label_member(*k.memtable, k.label, exclusive_after(target),
                                              k.snapshot);
          }
          return memtable_next_edge_of_label(*k.memtable, k.label, k.snapshot,
                                             exclusive_after(target));
        } else if constexpr (std::is_same_v<K, SegmentLabelIds>) {
          return advance_segment_label(k, has_current, target);
        } else if constexpr (std::is_same_v<K, EqualitySidecarIds>) {
          uint64_t start = k.position;
          if (has_current) {
            // Incrementing the largest position would wrap to 0 and start the group over.
            if (start == kMaxId) return std::optional<uint64_t>();
            ++start;
          }
          auto hit = VS_TRY(segment_equality_seek(k.segment, k.index_id, k.edge, k.group_offset,
                                                  k.group_count, start, target));
          if (!hit) return std::optional<uint64_t>();
          // The hit pairs a position with the id found there; storing the position lets the next
          // seek start behind it.
          k.position = hit->first;
          return std::optional<uint64_t>(hit->second);
        } else if constexpr (std::is_same_v<K, MemtableAdjacencyIds>) {
          std::optional<std::span<const LabelId>> labels;
          if (k.label) labels = std::span<const LabelId>(&*k.label, 1);
          return memtable_neighbors_for_direction(*k.memtable, k.anchor, k.outgoing, labels,
                                                  k.snapshot, exclusive_after(target));
        } else if constexpr (std::is_same_v<K, SegmentAdjacencyIds>) {
          const SegmentReadSource* s = VS_TRY(segment_read_source(*k.segment));
          // The cursor is read one posting at a time, so ids below the target are consumed and
          // dropped. A long skip costs a read for each of them.
          while (true) {
            auto id = VS_TRY(s->next_adjacency_posting(k.cursor));
            if (!id || *id >= target) return id;
          }
        } else {
          // A new stream kind without its own branch fails to compile here instead of being
          // handled as a sorted list.
          static_assert(std::is_same_v<K, SortedIds>);
          if (!k.ids) return std::optional<uint64_t>();
          const std::vector<uint64_t>& ids = *k.ids;
          uint64_t from = k.position;
          if (has_current) ++from;
          if (from >= ids.size()) return std::optional<uint64_t>();
          // With ids 3, 8, 12, 20 and position 1, a seek to 15 starts at 12 and returns 20,
          // leaving position 3.
          auto it = std::lower_bound(ids.begin() + static_cast<ptrdiff_t>(from), ids.end(), target);
          if (it == ids.end()) return std::optional<uint64_t>();
          k.position = static_cast<uint64_t>(it - ids.begin());
          return std::optional<uint64_t>(*it);
        }
      },
      stream.kind);
}

Result<std::optional<uint64_t>> seek_source(SourceIdStream& stream, uint64_t target) {
  // With current 9, seeks to 5 and to 9 both answer 9 without a read.
  if (stream.current && *stream.current >= target) return stream.current;
  if (stream.exhausted) return std::optional<uint64_t>();
  // On an error `current` and `exhausted` stay as they were.
  auto id = VS_TRY(advance(stream, target));
  stream.current = id;
  if (!id) stream.exhausted = true;
  return id;
}

using HeapEntry = std::pair<uint64_t, uint32_t>;
// std heap functions build a max-heap; this order puts the smallest on top.
constexpr auto kHeapOrder = std::greater<HeapEntry>();

Result<std::optional<uint64_t>> seek_merged(MergedIdStream& m, uint64_t target) {
  if (m.current && *m.current >= target) return m.current;
  if (m.exhausted) return std::optional<uint64_t>();
  std::optional<uint64_t> answer;
  if (!m.uses_heap()) {
    for (SourceIdStream& s : m.streams) {
      // Streams already at or past the target answer from the id they hold, so only those behind
      // it read anything.
      auto id = VS_TRY(seek_source(s, target));
      if (id && (!answer || *id < *answer)) answer = id;
    }
  } else {
    if (!m.primed) {
      for (uint32_t i = 0; i < m.streams.size(); ++i) {
        auto id = VS_TRY(seek_source(m.streams[i], target));
        if (id) {
          m.heap.emplace_back(*id, i);
          std::push_heap(m.heap.begin(), m.heap.end(), kHeapOrder);
        }
      }
      m.primed = true;
    }
    // Only streams behind the target are moved. With heads 4, 9, 12 and target 10, the streams at
    // 4 and 9 are sought again and the one at 12 keeps its entry. A stream that has run out does
    // not return to the heap.
    while (!m.heap.empty() && m.heap.front().first < target) {
      std::pop_heap(m.heap.begin(), m.heap.end(), kHeapOrder);
      // pop_heap has moved the smallest entry to the back, so its stream index must be read before
      // pop_back.
      const uint32_t at = m.heap.back().second;
      m.heap.pop_back();
      auto id = VS_TRY(seek_source(m.streams[at], target));
      if (id) {
        m.heap.emplace_back(*id, at);
        std::push_heap(m.heap.begin(), m.heap.end(), kHeapOrder);
      }
    }
    // The entry stays on the heap. If several sources hold this id, a later seek to the id plus
    // one moves all of them, so the merge yields it once.
    if (!m.heap.empty()) answer = m.heap.front().first;
  }
  m.current = answer;
  if (!answer) m.exhausted = true;
  return answer;
}

}  // namespace

MergedIdStream::MergedIdStream(std::vector<SourceIdStream> s) : streams(std::move(s)) {
  // Priming pushes at most one entry per stream.
  if (uses_heap()) heap.reserve(streams.size());
}

Result<std::optional<uint64_t>> merge_node_id_streams(MergedIdStream& stream, uint64_t target) {
  return seek_merged(stream, target);
}
Result<std::optional<uint64_t>> merge_edge_id_streams(MergedIdStream& stream, uint64_t target) {
  return seek_merged(stream, target);
}
Result<std::optional<uint64_t>> seek_node_source_stream(SourceIdStream& stream, uint64_t target) {
  return seek_source(stream, target);
}
Result<std::optional<uint64_t>> seek_edge_source_stream(SourceIdStream& stream, uint64_t target) {
  return seek_source(stream, target);
}

Result<std::optional<SourceIdStream>> open_segment_label_stream(const SegmentReaderHandle& segment,
                                                                LabelSpace space, LabelId label) {
  const SegmentReadSource* s = VS_TRY(segment_read_source(*segment));
  auto range = VS_TRY(s->find_label_posting_range(space, label));
  if (!range || range->count == 0) return std::optional<SourceIdStream>();
  return std::optional<SourceIdStream>(SourceIdStream(SegmentLabelIds{segment, space, *range, 0}));
}

namespace {

// Each source proposes ids on its own: a segment's posting is not compared with newer memtables
// here, so a listed id may no longer carry the label in the view.
Result<MergedIdStream> open_label_merge(const SourceList& sources, LabelSpace space, LabelId label) {
  std::vector<SourceIdStream> streams;
  const EngineSeq snap = sources.snapshot_seq;
  streams.emplace_back(MemtableLabelIds{sources.active_memtable, space, label, snap});
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    streams.emplace_back(MemtableLabelIds{f.memtable, space, label, snap});
  }
  for (const SegmentReaderHandle& segment : segment_readers(sources)) {
    auto stream = VS_TRY(open_segment_label_stream(segment, space, label));
    if (stream) streams.push_back(std::move(*stream));
  }
  return MergedIdStream(std::move(streams));
}

}  // namespace

Result<MergedIdStream> open_node_label_merge(const SourceList& sources, LabelId label) {
  return open_label_merge(sources, LabelSpace::Node, label);
}

Result<MergedIdStream> open_edge_label_merge(const SourceList& sources, LabelId label) {
  return open_label_merge(sources, LabelSpace::Edge, label);
}

// The streams come back unmerged, grouped by label, and a node may occur in several of them,
// through different labels or sources.
Result<std::vector<SourceIdStream>> node_label_streams(const SourceList& sources, std::span<const LabelId> labels) {
  std::vector<SourceIdStream> out;
  for (LabelId l : labels) {
    if (sources.active_memtable) {
      out.emplace_back(MemtableLabelIds{sources.active_memtable, LabelSpace::Node, l, sources.snapshot_seq});
    }
    for (const ImmutableMemtable& f : frozen_memtables(sources)) {
      out.emplace_back(MemtableLabelIds{f.memtable, LabelSpace::Node, l, sources.snapshot_seq});
    }
    for (const SegmentReaderHandle& seg : segment_readers(sources)) {
      if (auto s = VS_TRY(open_segment_label_stream(seg, LabelSpace::Node, l))) out.push_back(std::move(*s));
    }
  }
  return out;
}

// Keeps two empty outcomes apart: not `available` means the sidecar cannot serve the index, while
// `available` without a stream means it can but has no ids under this hash.
Result<EqualityStreamOpen> open_equality_sidecar_stream(const SegmentReaderHandle& segment,
                                                        uint64_t index_id, bool edge,
                                                        uint64_t value_hash) {
  auto found = VS_TRY(segment_equality_group(segment, index_id, edge, value_hash));
  EqualityStreamOpen out;
  if (!found.available) return out;
  out.available = true;
  if (found.group && found.group->second > 0) {
    out.stream.emplace(EqualitySidecarIds{segment, index_id, edge, found.group->first,
                                          found.group->second, 0});
  }
  return out;
}

// Stops at the first segment that fails or cannot serve the index. Streams opened before it remain
// in the result, so callers must test `available` before using them.
SegmentEqualityStreams open_segment_equality_streams(const SourceList& sources, uint64_t index_id, bool edge,
                                                     uint64_t value_hash) {
  SegmentEqualityStreams out;
  for (const SegmentReaderHandle& segment : segment_readers(sources)) {
    Result<EqualityStreamOpen> opened = open_equality_sidecar_stream(segment, index_id, edge, value_hash);
    if (!opened || !opened->available) {
      out.available = false;
      // Handed back as data rather than as a failed call, which leaves the caller free to fall
      // back. Unavailable without an error means the segment simply could not serve the index.
      if (!opened) out.error = opened.error();
      return out;
    }
    if (opened->stream) out.streams.push_back(std::move(*opened->stream));
  }
  return out;
}

}  // namespace velstrand
