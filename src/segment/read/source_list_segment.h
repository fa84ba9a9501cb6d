// What the read side needs of one open segment: record, metadata, key,
// triple, label and adjacency lookups over its components, and its
// tombstone sets. The segment reader implements this interface next to the
// engine core's SegmentReader (one object, both bases); the reads reach it
// through segment_read_source.
//
// Every lookup is const and safe to call from several threads at once
// (segment components are read-only maps). Malformed component bytes fail
// with CorruptRecord; a component the segment lacks answers nothing and is
// no error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.h"
#include "segment/read/segment_source.h"
#include "memtable/memtable.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_point_reads.h"
#include "segment/read/degree_delta_read.h"
#include "segment/read/segment_adjacency.h"
#include "segment/read/segment_key_index.h"
#include "util/result.h"

namespace velstrand {

// Where one edge sits in the segment's EdgeRecords index: its row (which
// also addresses its EdgeMetadata row) and the byte offset of its record.
struct EdgeRecordLocation {
  uint64_t row = 0;
  uint64_t record_offset = 0;
  bool operator==(const EdgeRecordLocation&) const = default;
};

// One label's posting inside a NodeLabelIndex or EdgeLabelIndex component:
// the byte offset of its first id and the number of ids (ascending u64s).
struct LabelPostingRange {
  uint64_t offset = 0;
  uint64_t count = 0;
  bool operator==(const LabelPostingRange&) const = default;
};

enum class LabelSpace : uint8_t { Node = 0, Edge = 1 };

// One request of a key-index batch; `key` borrows the caller's bytes.
struct KeyLookupRequest {
  uint64_t position = 0;
  LabelId label = 0;
  std::string_view key;
};

// A cursor over one row's run of an adjacency postings component: the byte
// offset of its next entry, the entries left, the running edge id that the
// delta-coded entries add to (0 at the start), and which postings component
// it reads (Outgoing: AdjOutPostings, Incoming: AdjInPostings).
struct AdjacencyRowCursor {
  uint64_t offset = 0;
  uint64_t remaining = 0;
  EdgeId running_id = 0;
  EdgeDirection direction = EdgeDirection::Outgoing;
  bool operator==(const AdjacencyRowCursor&) const = default;
};

// Absent: every edge label. Present: only the listed ones (empty admits none).
using AdjacencyLabelFilter = std::optional<std::span<const LabelId>>;

class SegmentReadSource {
 public:
  virtual ~SegmentReadSource() = default;

  // Ids deleted as of this segment, whatever older segments hold. Built at
  // open; the reference lives as long as the reader.
  virtual const TombstoneMarks& node_tombstones() const = 0;
  virtual const TombstoneMarks& edge_tombstones() const = 0;

  // Nothing when the tombstone set holds the id or the record index lacks
  // it; otherwise the assembled record (properties and vectors included).
  virtual Result<std::optional<NodeRecord>> get_segment_node(NodeId id) const = 0;
  virtual Result<std::optional<EdgeRecord>> get_segment_edge(EdgeId id) const = 0;

  // Binary search of the EdgeRecords index. Nothing without the component,
  // with one shorter than 8 bytes, or when the id is not in it.
  virtual Result<std::optional<EdgeRecordLocation>> find_edge_record(EdgeId id) const = 0;
  // The bytes of the record at `location`, from its first byte to the end
  // of the component (the caller bounds-checks its fixed-offset reads).
  virtual Result<std::span<const uint8_t>> edge_record_bytes(
      const EdgeRecordLocation& location) const = 0;

  // Batch reads. `pending` is sorted by id and holds no id of the segment's
  // tombstone set of that kind. Each fills the slot of every pending entry
  // whose id the segment holds, leaves the others untouched, and returns the
  // positions it filled. Metadata rows yield Live entries. The reader picks
  // a range scan or per-id seeks.
  virtual Result<std::vector<uint64_t>> read_node_records_batch(
      std::span<const BatchRequest> pending, std::span<std::optional<NodeRecord>> slots) const = 0;
  virtual Result<std::vector<uint64_t>> get_edge_records_batch(
      std::span<const BatchRequest> pending, std::span<std::optional<EdgeRecord>> slots) const = 0;
  virtual Result<std::vector<uint64_t>> read_node_metadata_batch(
      std::span<const BatchRequest> pending, std::span<NodeMetaSlot> slots) const = 0;

  // `requests` sorted by label id, then key bytes (a proper prefix first).
  // Returns (request position, node id) for every request whose (label, key)
  // the KeyIndex holds; empty without the component.
  virtual Result<std::vector<std::pair<uint64_t, NodeId>>> lookup_key_index(
      std::span<const KeyLookupRequest> requests) const = 0;
  // False while the first lookup_key_index would still build the reader's
  // lookup tables over the whole KeyIndex (once per reader).
  virtual bool key_index_ready() const { return true; }
  // lookup_key_index for one request: the node id its entry names, with
  // the offset of that node's record here when the reader knows it.
  virtual Result<std::optional<KeyIndexHit>> lookup_key(const KeyLookupRequest& request) const {
    auto found = VS_TRY(lookup_key_index(std::span<const KeyLookupRequest>(&request, 1)));
    if (found.empty()) return std::nullopt;
    return KeyIndexHit{found.front().second, std::nullopt};
  }
  // A hint that the record of node `id` is read next: its record index row
  // starts loading. Reads nothing else and cannot fail.
  virtual void prefetch_node_record(NodeId) const {}

  // The EdgeTripleIndex component (a u64 row count, then 28-byte rows of
  // from u64, to u64, label u32, edge id u64, sorted by (from, to, label)),
  // or nothing when the segment lacks it; CorruptRecord when its payload
  // does not match its digest.
  virtual Result<std::optional<std::span<const uint8_t>>> edge_triple_index() const = 0;

  // The label's posting range, or nothing without the component, with one
  // shorter than 8 bytes, or without a row for the label.
  virtual Result<std::optional<LabelPostingRange>> find_label_posting_range(
      LabelSpace space, LabelId label) const = 0;
  // The id at `index` of the posting, or nothing at or past its count.
  virtual Result<std::optional<uint64_t>> label_posting_at(LabelSpace space,
                                                           const LabelPostingRange& range,
                                                           uint64_t index) const = 0;
  // The label's whole posting in posting order, minus the ids of this
  // segment's tombstone set of that space.
  virtual Result<std::vector<uint64_t>> collect_label_ids(LabelSpace space,
                                                          LabelId label) const = 0;

  // Appends, in index order, one cursor per row of the `direction`
  // (Outgoing or Incoming) adjacency index whose node is in `nodes` (sorted,
  // distinct) and whose label passes `labels`; rows with empty runs are
  // skipped.
  virtual Result<void> lookup_adjacency_rows_batch(EdgeDirection direction,
                                                   std::span<const NodeId> nodes,
                                                   const AdjacencyLabelFilter& labels,
                                                   std::vector<AdjacencyRowCursor>& out) const = 0;
  // The next edge id of the cursor's run whose edge and neighbour this
  // segment does not tombstone (ascending), or nothing at the run's end.
  virtual Result<std::optional<EdgeId>> next_adjacency_posting(
      AdjacencyRowCursor& cursor) const = 0;

  // The node's adjacency hits in this segment for `direction` (Both: the
  // outgoing rows, then the incoming ones, a self loop listed once), row by
  // row and by ascending edge id within a row; edges and neighbours this
  // segment tombstones are left out. Validity, prune policies and newer
  // sources are the caller's.
  virtual Result<std::vector<AdjacencyHit>> segment_neighbors(
      NodeId node, EdgeDirection direction, const AdjacencyLabelFilter& labels) const = 0;
  // The four adjacency payloads (indexes and postings) for callers that
  // decode runs in place (the graph walks); nothing when the reader keeps
  // its adjacency in another form, and callers then use segment_neighbors.
  // The spans live as long as the reader. CorruptRecord when one of the
  // four does not match its digest.
  virtual Result<std::optional<AdjacencyPayloads>> adjacency_payloads() const { return std::nullopt; }
  // Planner probe over the Outgoing or Incoming index: (sum of the posting
  // counts of the admitted rows of `nodes` (sorted, distinct), number of
  // those rows with a non-zero count), both saturating.
  virtual Result<std::pair<uint64_t, uint64_t>> probe_adjacency_index_batch(
      EdgeDirection direction, std::span<const NodeId> nodes,
      const AdjacencyLabelFilter& labels) const = 0;

  // TimestampIndex: the node ids of `label` whose updated_at lies in
  // [from, to], in index order, minus this segment's node tombstones.
  // CorruptRecord "timestamp index missing or truncated (< 8 bytes)" when
  // the segment has no usable index.
  virtual Result<std::vector<NodeId>> timestamp_range_ids(LabelId label, int64_t from,
                                                          int64_t to) const = 0;
  // One of the edge time indexes by name ("edge_updated_at_index",
  // "edge_valid_from_index", "edge_valid_to_index"): its payload (a u64 row
  // count, then 20-byte rows of label u32, time i64, edge id u64, sorted by
  // label, time, id) when it is available, else nothing; CorruptRecord
  // when its payload does not match its digest.
  virtual Result<std::optional<std::span<const uint8_t>>> edge_time_index(std::string_view name) const = 0;
  // The first row of that index not less than (label, lower); nothing when
  // the index is unavailable.
  virtual Result<std::optional<uint64_t>> seek_edge_time_index(
      std::string_view name, LabelId label, std::optional<int64_t> lower) const = 0;
  // Rows of the named edge time index within the label choice and range;
  // nothing when the index is unusable. Never fails: damage found here marks
  // the index unusable for the life of the reader.
  virtual std::optional<uint64_t> edge_field_index_probe(std::string_view name,
                                                         std::optional<LabelId> label,
                                                         const TimeRange& range) const = 0;

  // The segment's loaded degree sidecar, or null when it has none usable.
  virtual const DegreeSidecarHandle* degree_sidecar() const = 0;
};

// The read interface of an open segment. A reader that does not provide it
// fails with IoError, so a half-wired segment never reads as empty.
Result<const SegmentReadSource*> segment_read_source(const SegmentReader& reader);

}  // namespace velstrand
