// Merged id streams: the candidate ids of one or more plan leaves, united
// from per-source streams into one stream of distinct ascending ids whose
// only operation is seek (the smallest id at or above a target).
//
// A stream yields candidates, not records: no newest-wins rule is applied
// across sources, so an id an older source still lists after a newer source
// deleted or changed the record comes out all the same. Whoever consumes
// the stream verifies every id against the newest version
// (fetch_nodes_by_ids, fetch_edges_by_ids).
//
// Seeks move forward: a seek to a target at or below the last answer
// returns that answer again; a larger target never returns a smaller id.
// Streams belong to one query on one thread and are never shared. A
// memtable-backed stream takes its memtable's read lock for the length of
// one seek only (no iterator is kept between seeks); segment streams read
// the mapped components and, for equality sidecars, the segment's sidecar
// cache, which has its own mutex. Every stream holds a shared reference to
// its source, so it may outlive the view that opened it.
//
// After a seek has failed the merged stream must not be used again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "engine/view/read_view.h"
#include "segment/read/source_list_segment.h"
#include "util/result.h"

namespace velstrand {

// The label membership of a memtable at a snapshot (node or edge labels).
struct MemtableLabelIds {
  MemtableHandle memtable;
  LabelSpace space = LabelSpace::Node;
  LabelId label = 0;
  EngineSeq snapshot = 0;
};

// One label's posting in a segment's NodeLabelIndex or EdgeLabelIndex;
// `position` is the index of the current id within the posting.
struct SegmentLabelIds {
  SegmentReaderHandle segment;
  LabelSpace space = LabelSpace::Node;
  LabelPostingRange posting;
  uint64_t position = 0;
};

// The postings of one value group of a single-property equality sidecar,
// resolved by the caller (open_equality_sidecar_stream); `position` is the
// index of the current posting within the group.
struct EqualitySidecarIds {
  SegmentReaderHandle segment;
  uint64_t index_id = 0;
  bool edge = false;
  // The group's first posting (byte offset) and its number of postings.
  uint64_t group_offset = 0;
  uint64_t group_count = 0;
  uint64_t position = 0;
};

// The adjacency of an anchor node in a memtable: edge ids, ascending; an
// anchor deleted at the snapshot gives nothing, and edges whose other
// endpoint is deleted there are skipped.
struct MemtableAdjacencyIds {
  MemtableHandle memtable;
  NodeId anchor = 0;
  bool outgoing = true;
  std::optional<LabelId> label;
  EngineSeq snapshot = 0;
};

// The adjacency postings of one row of a segment's adjacency index, read
// forward one posting at a time.
struct SegmentAdjacencyIds {
  SegmentReaderHandle segment;
  AdjacencyRowCursor cursor;
};

// Ids supplied by the plan: ascending and without repeats.
struct SortedIds {
  std::shared_ptr<const std::vector<uint64_t>> ids;
  uint64_t position = 0;
};

using SourceIdStreamKind = std::variant<MemtableLabelIds, SegmentLabelIds, EqualitySidecarIds,
                                        MemtableAdjacencyIds, SegmentAdjacencyIds, SortedIds>;

struct SourceIdStream {
  SourceIdStreamKind kind;
  // The last id this stream yielded.
  std::optional<uint64_t> current;
  bool exhausted = false;

  explicit SourceIdStream(SourceIdStreamKind k) : kind(std::move(k)) {}
};

// Streams of 9 or more keep a binary min-heap on (id, stream position);
// fewer are scanned in one pass per seek.
inline constexpr size_t kMergedStreamHeapThreshold = 9;

struct MergedIdStream {
  std::optional<uint64_t> current;
  // In the executor's order: for one leaf, the sources in read order; for
  // a union of leaves, the leaves' lists one after another.
  std::vector<SourceIdStream> streams;
  // (id, stream position), smallest on top; used only from the threshold.
  std::vector<std::pair<uint64_t, uint32_t>> heap;
  bool primed = false;
  bool exhausted = false;

  explicit MergedIdStream(std::vector<SourceIdStream> s);
  bool uses_heap() const { return streams.size() >= kMergedStreamHeapThreshold; }
};

// The smallest id at or above `target` that any stream yields, or nothing.
// Errors of a source (damaged postings or sidecar bytes: CorruptRecord) end
// the seek. Node and edge streams differ only in the kinds they may hold
// (the adjacency kinds are edge-only); both names run the same seek.
Result<std::optional<uint64_t>> merge_node_id_streams(MergedIdStream& stream, uint64_t target);
Result<std::optional<uint64_t>> merge_edge_id_streams(MergedIdStream& stream, uint64_t target);

// The seek of one stream: `current` again when it is at or above the
// target, nothing once exhausted, otherwise the kind's next id at or above
// the target.
Result<std::optional<uint64_t>> seek_node_source_stream(SourceIdStream& stream, uint64_t target);
Result<std::optional<uint64_t>> seek_edge_source_stream(SourceIdStream& stream, uint64_t target);

// --- opening streams ---

// A segment's posting of the label, or nothing when the segment lists no
// id under it; CorruptRecord for a damaged label index.
Result<std::optional<SourceIdStream>> open_segment_label_stream(const SegmentReaderHandle& segment,
                                                                LabelSpace space, LabelId label);

// The label's node postings of every source: the memtables at the
// snapshot, then each segment that lists the label, newest first.
// CorruptRecord for a damaged label index.
Result<MergedIdStream> open_node_label_merge(const SourceList& sources, LabelId label);
// The same for the label's edge postings.
Result<MergedIdStream> open_edge_label_merge(const SourceList& sources, LabelId label);

// The node postings of each label in turn, every source's for one label
// (the memtables, active then frozen newest first, then each segment that
// lists it, newest first) before the next label's.
Result<std::vector<SourceIdStream>> node_label_streams(const SourceList& sources, std::span<const LabelId> labels);

// The value group of `value_hash` in the segment's equality sidecar of the
// index: nothing when the sidecar is unavailable (missing, or recorded
// damaged), a stream without ids when no group has the hash. Damage found
// here evicts the sidecar, records it failed and is returned.
struct EqualityStreamOpen {
  bool available = false;
  std::optional<SourceIdStream> stream;  // absent: no group for the hash
};
Result<EqualityStreamOpen> open_equality_sidecar_stream(const SegmentReaderHandle& segment,
                                                        uint64_t index_id, bool edge,
                                                        uint64_t value_hash);

// The value group of `value_hash` in the equality sidecar of every segment,
// newest first: the streams of those that hold the group. The first segment
// whose sidecar is unavailable or damaged ends the walk with `available`
// false (and the damage in `error`); the streams are then incomplete.
struct SegmentEqualityStreams {
  bool available = true;
  std::optional<EngineError> error;
  std::vector<SourceIdStream> streams;
};
SegmentEqualityStreams open_segment_equality_streams(const SourceList& sources, uint64_t index_id, bool edge,
                                                     uint64_t value_hash);

}  // namespace velstrand
