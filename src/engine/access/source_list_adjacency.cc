// The edges attached to a set of nodes, as the whole source list sees them.
#include "engine/access/source_list_adjacency.h"

#include <algorithm>
#include <functional>

#include "engine/access/source_list.h"
#include "engine/access/source_list_memtable.h"

namespace velstrand {
namespace {

// The standard heap keeps its largest element in front; std::greater turns that round so the
// smallest pair comes out first. heap_pop must use the same comparison. Pairs order by edge id and
// then by their second member, so (5, 0) leaves before (5, 2): on equal ids the lower cursor
// number or source position wins.
template <typename Entry>
void heap_push(std::vector<Entry>& heap, Entry e) {
  heap.push_back(e);
  std::push_heap(heap.begin(), heap.end(), std::greater<>());
}

// The heap must not be empty, which callers check first. pop_heap only moves the smallest entry to
// the back, so it is copied from there before being removed.
template <typename Entry>
Entry heap_pop(std::vector<Entry>& heap) {
  std::pop_heap(heap.begin(), heap.end(), std::greater<>());
  Entry e = heap.back();
  heap.pop_back();
  return e;
}

// std::unique drops only neighbouring repeats, so the sort has to come first: {7, 3, 7} becomes
// {3, 7, 7} and then {3, 7}.
std::vector<NodeId> sorted_distinct(std::span<const NodeId> nodes) {
  std::vector<NodeId> out(nodes.begin(), nodes.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The returned span points into `labels`, so it is good only while that vector lives unchanged. No
// list stays distinct from an empty list, which is passed on as an empty span.
AdjacencyLabelFilter filter_view(const std::optional<std::vector<LabelId>>& labels) {
  if (!labels) return std::nullopt;
  return std::span<const LabelId>(*labels);
}

// The cursor's last id is the whole of its read position. It moves only when an id is found, so a
// cursor at its end keeps its place and a further call asks from the same point.
std::optional<EdgeId> advance(const MemtableAdjacencyStream& s, MemtableAdjacencyCursor& c) {
  auto next = memtable_neighbors_for_direction(*s.memtable, c.node, c.outgoing,
                                               filter_view(s.labels), s.snapshot, c.last);
  if (next) c.last = next;
  return next;
}

Result<SegmentAdjacencyStream> open_segment_adjacency_stream(SegmentReaderHandle reader,
                                                             std::span<const NodeId> nodes,
                                                             EdgeDirection direction,
                                                             const AdjacencyLabelFilter& labels,
                                                             std::optional<EdgeId> after) {
  SegmentAdjacencyStream s;
  // Dereferences the handle, so this has to run before the handle is moved into the stream.
  s.source = VS_TRY(segment_read_source(*reader));
  s.reader = std::move(reader);
  s.cursors = VS_TRY(load_adjacency_rows(*s.source, nodes, direction, labels));
  for (uint32_t i = 0; i < s.cursors.size(); ++i) {
    std::optional<EdgeId> id;
    // The rows are opened without a resume point, so postings up to `after` are read and thrown
    // away here. With `after` 10 and postings 4, 10, 12 the loop stops at 12; it also stops when
    // the row runs out.
    do {
      id = VS_TRY(s.source->next_adjacency_posting(s.cursors[i]));
    } while (id && after && *id <= *after);
    // An exhausted cursor gets no heap entry and is therefore never advanced again.
    if (id) heap_push(s.heap, AdjacencyHeapEntry{*id, i});
  }
  return s;
}

// Each live cursor has exactly one entry in the heap, its next unread id, so the top is the
// smallest id left in the stream. Cursors holding 3, 8 and 3, 5 give 3, 5, 8, the second 3 being
// skipped as a repeat.
template <typename Stream, typename Advance>
Result<std::optional<EdgeId>> next_from_heap(Stream& s, Advance advance_cursor) {
  while (!s.heap.empty()) {
    auto [id, cursor] = heap_pop(s.heap);
    std::optional<EdgeId> next = VS_TRY(advance_cursor(cursor));
    // Refilling comes before the repeat test; skipping first would lose the cursor together with
    // all its later ids.
    if (next) heap_push(s.heap, AdjacencyHeapEntry{*next, cursor});
    // An edge seen through two cursors (a self-loop read both ways, or an
    // edge between two nodes of the set) comes once.
    if (s.last_returned == id) continue;
    s.last_returned = id;
    return id;
  }
  return std::optional<EdgeId>();
}

// Whether a source newer than the stream's own holds a version or a
// tombstone of the edge.
Result<bool> shadowed(const SourceList& sources, SourceKind kind, size_t index, EdgeId id) {
  // `index` counts within the kind, as both tests expect, and is not the position in read order.
  // Segment index 0 thus asks only the memtables, even when several frozen ones precede it.
  switch (kind) {
    case SourceKind::ActiveMemtable:
      return false;
    case SourceKind::FrozenMemtable:
      return edge_shadowed_by_newer_memtables(sources, id, index);
    case SourceKind::Segment:
      return edge_shadowed_by_newer_sources(sources, id, index);
  }
  return false;
}

}  // namespace

MemtableAdjacencyStream open_memtable_adjacency_stream(MemtableHandle memtable,
                                                       std::span<const NodeId> nodes,
                                                       EdgeDirection direction,
                                                       const AdjacencyLabelFilter& labels,
                                                       EngineSeq snapshot,
                                                       std::optional<EdgeId> after) {
  MemtableAdjacencyStream s;
  s.memtable = std::move(memtable);
  // The filter is only a view, while every later advance needs the labels again, so the stream
  // keeps its own copy.
  if (labels) s.labels.emplace(labels->begin(), labels->end());
  s.snapshot = snapshot;
  for (NodeId node : nodes) {
    // Both passes this test and the next. Seeding the cursor's last id with `after` is all that
    // resuming takes: the first advance already asks for an id above it.
    if (direction != EdgeDirection::Incoming) s.cursors.push_back({node, true, after});
    if (direction != EdgeDirection::Outgoing) s.cursors.push_back({node, false, after});
  }
  // Heap entries name cursors by number rather than by address, so the stream can be moved with
  // its heap intact.
  for (uint32_t i = 0; i < s.cursors.size(); ++i) {
    if (auto id = advance(s, s.cursors[i])) heap_push(s.heap, AdjacencyHeapEntry{*id, i});
  }
  return s;
}

Result<std::vector<AdjacencyRowCursor>> load_adjacency_rows(const SegmentReadSource& segment,
                                                            std::span<const NodeId> nodes,
                                                            EdgeDirection direction,
                                                            const AdjacencyLabelFilter& labels) {
  std::vector<AdjacencyRowCursor> rows;
  if (direction != EdgeDirection::Incoming) {
    VS_TRY(segment.lookup_adjacency_rows_batch(EdgeDirection::Outgoing, nodes, labels, rows));
  }
  if (direction != EdgeDirection::Outgoing) {
    VS_TRY(segment.lookup_adjacency_rows_batch(EdgeDirection::Incoming, nodes, labels, rows));
  }
  return rows;
}

Result<std::vector<TaggedAdjacencyStream>> open_adjacency_edge_streams(
    const SourceList& sources, std::span<const NodeId> nodes, EdgeDirection direction,
    const AdjacencyLabelFilter& labels, std::optional<EdgeId> after) {
  std::vector<TaggedAdjacencyStream> out;
  if (nodes.empty()) return out;
  // Done once for all sources, because the openers below rely on sorted, distinct nodes.
  std::vector<NodeId> sorted = sorted_distinct(nodes);
  const EngineSeq snapshot = sources.snapshot_seq;
  // The order of these pushes is the precedence of the sources, since the merge breaks ties on
  // vector position. With two frozen memtables, the newest segment has position 3 but index 0.
  out.push_back({SourceKind::ActiveMemtable, 0,
                 open_memtable_adjacency_stream(sources.active_memtable, sorted, direction, labels,
                                                snapshot, after)});
  auto frozen = frozen_memtables(sources);
  for (size_t i = 0; i < frozen.size(); ++i) {
    out.push_back({SourceKind::FrozenMemtable, i,
                   open_memtable_adjacency_stream(frozen[i].memtable, sorted, direction, labels,
                                                  snapshot, after)});
  }
  auto segments = segment_readers(sources);
  for (size_t j = 0; j < segments.size(); ++j) {
    out.push_back({SourceKind::Segment, j,
                   VS_TRY(open_segment_adjacency_stream(segments[j], sorted, direction, labels,
                                                        after))});
  }
  return out;
}

Result<std::optional<EdgeId>> next_adjacency_edge(AdjacencyEdgeStream& stream) {
  if (auto* m = std::get_if<MemtableAdjacencyStream>(&stream)) {
    // A memtable advance returns a plain optional; the wrapper gives it the result type that
    // next_from_heap expects from both kinds of stream.
    return next_from_heap(*m, [m](uint32_t c) -> Result<std::optional<EdgeId>> {
      return advance(*m, m->cursors[c]);
    });
  }
  auto& s = std::get<SegmentAdjacencyStream>(stream);
  return next_from_heap(s, [&s](uint32_t c) { return s.source->next_adjacency_posting(s.cursors[c]); });
}

Result<MergedAdjacencyStream> MergedAdjacencyStream::open(const SourceList& sources,
                                                          std::span<const NodeId> nodes,
                                                          EdgeDirection direction,
                                                          const AdjacencyLabelFilter& labels,
                                                          std::optional<EdgeId> after) {
  auto streams = VS_TRY(open_adjacency_edge_streams(sources, nodes, direction, labels, after));
  return MergedAdjacencyStream(sources, std::move(streams));
}

Result<void> MergedAdjacencyStream::prime() {
  // Set before the reads, so the heap is filled at most once, even if one of them fails.
  primed_ = true;
  for (size_t p = 0; p < streams_.size(); ++p) {
    if (auto id = VS_TRY(next_adjacency_edge(streams_[p].stream))) heap_push(heap_, std::pair{*id, p});
  }
  return {};
}

Result<std::optional<EdgeId>> MergedAdjacencyStream::next() {
  if (!primed_) VS_TRY(prime());
  while (!heap_.empty()) {
    auto [id, p] = heap_pop(heap_);
    // The stream is advanced before the popped id is judged, so it stays in the merge whether that
    // id is returned or dropped.
    if (auto next = VS_TRY(next_adjacency_edge(streams_[p].stream))) {
      heap_push(heap_, std::pair{*next, p});
    }
    // Equal ids pop newest source first; that source speaks for the edge.
    bool repeat = last_taken_ == id;
    // Recorded before the shadowing test, so that a dropped id also silences its older copies. If
    // edge 9 comes from positions 1 and 3, only the copy at 1 is tested; the one at 3 is skipped
    // as a repeat.
    last_taken_ = id;
    if (repeat) continue;
    // Still needed after the tie-break: a newer source may hold a tombstone of the edge, or a
    // version its filtered adjacency does not list, and then no equal id arrives from it.
    if (VS_TRY(shadowed(*sources_, streams_[p].kind, streams_[p].index, id))) continue;
    return std::optional<EdgeId>(id);
  }
  return std::optional<EdgeId>();
}

Result<std::vector<EdgeId>> gather_adjacent_edges(const SourceList& sources,
                                                  std::span<const NodeId> nodes,
                                                  EdgeDirection direction,
                                                  const AdjacencyLabelFilter& labels,
                                                  uint64_t limit) {
  std::vector<EdgeId> out;
  if (nodes.empty() || limit == 0) return out;
  std::vector<NodeId> sorted = sorted_distinct(nodes);
  const EngineSeq snapshot = sources.snapshot_seq;

  // Drains one source's stream into `out` until the limit, keeping the ids
  // that no newer source shadows.
  auto drain = [&](AdjacencyEdgeStream stream, SourceKind kind, size_t index) -> Result<bool> {
    // True means the limit was reached, false that the source ran out. The size is tested before
    // the next read, so a source that ends exactly at the limit also answers true. Shadowed ids do
    // not count towards it.
    while (out.size() < limit) {
      auto id = VS_TRY(next_adjacency_edge(stream));
      if (!id) return false;
      if (VS_TRY(shadowed(sources, kind, index, *id))) continue;
      out.push_back(*id);
    }
    return true;
  };
  // Each source is ascending by itself, but they are appended one after another: 5, 9 from a
  // memtable and 2 from a segment have to become 2, 5, 9.
  auto finish = [&out] {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };

  if (VS_TRY(drain(open_memtable_adjacency_stream(sources.active_memtable, sorted, direction,
                                                  labels, snapshot, std::nullopt),
                   SourceKind::ActiveMemtable, 0))) {
    return finish();
  }
  auto frozen = frozen_memtables(sources);
  for (size_t i = 0; i < frozen.size(); ++i) {
    if (VS_TRY(drain(open_memtable_adjacency_stream(frozen[i].memtable, sorted, direction, labels,
                                                    snapshot, std::nullopt),
                     SourceKind::FrozenMemtable, i))) {
      return finish();
    }
  }
  auto segments = segment_readers(sources);
  for (size_t j = 0; j < segments.size(); ++j) {
    // Each segment is opened only when its turn comes, so once the limit is reached the older ones
    // cost no reads.
    auto stream = VS_TRY(
        open_segment_adjacency_stream(segments[j], sorted, direction, labels, std::nullopt));
    if (VS_TRY(drain(std::move(stream), SourceKind::Segment, j))) return finish();
  }
  return finish();
}

}  // namespace velstrand
