// The edges attached to a set of nodes, as the whole source list sees them.
//
// Each source yields one ascending, duplicate-free stream of edge ids,
// built lazily from the memtable's adjacency maps or the segment's
// adjacency postings; only cursors are held, so a consumer that stops early
// reads only the entries it used. MergedAdjacencyStream merges the streams
// of all sources on (edge id, source position): an edge comes once, from
// the newest source whose adjacency holds it, and is dropped when a newer
// source holds a version or a tombstone of it (that source's own adjacency
// speaks for the edge, or nobody does).
//
// Streams carry ids only: records, validity windows and prune policies are
// the consumer's business. Memtable cursors keep no position inside the
// memtable: each advance looks the node up again under the read lock and
// asks for the first entry above the cursor's last id, so a stream stays
// consistent at its snapshot while the coordinator keeps writing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "engine/view/read_view.h"
#include "segment/read/source_list_segment.h"
#include "util/result.h"

namespace velstrand {

// (edge id, cursor number), smallest first.
using AdjacencyHeapEntry = std::pair<EdgeId, uint32_t>;

struct MemtableAdjacencyCursor {
  NodeId node = 0;
  bool outgoing = true;
  // The last edge id produced (initially the resume point).
  std::optional<EdgeId> last;
};

struct MemtableAdjacencyStream {
  MemtableHandle memtable;
  std::optional<std::vector<LabelId>> labels;
  EngineSeq snapshot = 0;
  std::vector<MemtableAdjacencyCursor> cursors;
  std::vector<AdjacencyHeapEntry> heap;
  std::optional<EdgeId> last_returned;
};

struct SegmentAdjacencyStream {
  SegmentReaderHandle reader;
  const SegmentReadSource* source = nullptr;
  std::vector<AdjacencyRowCursor> cursors;
  std::vector<AdjacencyHeapEntry> heap;
  std::optional<EdgeId> last_returned;
};

using AdjacencyEdgeStream = std::variant<MemtableAdjacencyStream, SegmentAdjacencyStream>;

enum class SourceKind : uint8_t { ActiveMemtable = 0, FrozenMemtable = 1, Segment = 2 };

// A stream with its source: the frozen memtable or segment at `index` (0
// the newest of its kind); `index` is 0 for the active memtable.
struct TaggedAdjacencyStream {
  SourceKind kind = SourceKind::ActiveMemtable;
  size_t index = 0;
  AdjacencyEdgeStream stream;
};

// One stream per source, in read order (so an entry's place in the vector
// is its source position). An empty node list gives no streams at all.
// Repeated nodes count once. With `after`, only ids above it are produced.
Result<std::vector<TaggedAdjacencyStream>> open_adjacency_edge_streams(
    const SourceList& sources, std::span<const NodeId> nodes, EdgeDirection direction,
    const AdjacencyLabelFilter& labels, std::optional<EdgeId> after);

// The stream's next edge id, or nothing at its end. The memtable form
// cannot fail; the segment form fails with the postings' read errors.
Result<std::optional<EdgeId>> next_adjacency_edge(AdjacencyEdgeStream& stream);

// Posting cursors of one segment for sorted, distinct nodes: the outgoing
// index, the incoming one, or (Both) the outgoing rows followed by the
// incoming ones.
Result<std::vector<AdjacencyRowCursor>> load_adjacency_rows(const SegmentReadSource& segment,
                                                            std::span<const NodeId> nodes,
                                                            EdgeDirection direction,
                                                            const AdjacencyLabelFilter& labels);

// `nodes` sorted and distinct. Both gives each node its outgoing cursor,
// then its incoming one.
MemtableAdjacencyStream open_memtable_adjacency_stream(MemtableHandle memtable,
                                                       std::span<const NodeId> nodes,
                                                       EdgeDirection direction,
                                                       const AdjacencyLabelFilter& labels,
                                                       EngineSeq snapshot,
                                                       std::optional<EdgeId> after);

// The merge of all sources' streams, ascending, each edge at most once.
// Holds a reference to `sources`, which must outlive it.
class MergedAdjacencyStream {
 public:
  static Result<MergedAdjacencyStream> open(const SourceList& sources,
                                            std::span<const NodeId> nodes,
                                            EdgeDirection direction,
                                            const AdjacencyLabelFilter& labels,
                                            std::optional<EdgeId> after);
  // Nothing at the end; a stream's or a shadowing test's error ends the
  // merge with that error.
  Result<std::optional<EdgeId>> next();

 private:
  MergedAdjacencyStream(const SourceList& sources, std::vector<TaggedAdjacencyStream> streams)
      : sources_(&sources), streams_(std::move(streams)) {}
  Result<void> prime();

  const SourceList* sources_;
  std::vector<TaggedAdjacencyStream> streams_;
  // (edge id, source position), smallest first.
  std::vector<std::pair<EdgeId, size_t>> heap_;
  bool primed_ = false;
  std::optional<EdgeId> last_taken_;
};

// The edges attached to `nodes` in `direction`, sorted ascending without
// repeats, at most `limit` of them. Sources are read newest first and the
// call stops in the source where the limit is reached, so a result cut
// short holds the newest sources' edges first: callers take a full result
// only as the sign that their cap was exceeded.
Result<std::vector<EdgeId>> gather_adjacent_edges(const SourceList& sources,
                                                  std::span<const NodeId> nodes,
                                                  EdgeDirection direction,
                                                  const AdjacencyLabelFilter& labels,
                                                  uint64_t limit);

}  // namespace velstrand
