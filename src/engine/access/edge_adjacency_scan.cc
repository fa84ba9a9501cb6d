// The adjacency page reader of edge queries and the per-source cursors of
// a full edge scan.
#include <algorithm>
#include <limits>

#include "engine/access/edge_candidates.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_adjacency.h"
#include "memtable/memtable_edge_scans.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_source.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

// Serves two reads over one source list: a verified page of edges around given nodes, and a full
// scan stepped one id at a time. The page read pulls ids from a merged stream, hands them in
// batches to the caller's verifier and trims the result to the limit. The scan opens one cursor
// per source, then advances each separately; a cursor holds its whole position, and merging is
// left to the caller.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kUnlimitedBatch = 256;

Result<const LoadedSegment*> loaded(const SegmentReaderHandle& handle) {
  const LoadedSegment* seg = loaded_segment_of(*handle);
  if (seg == nullptr) return Err(EngineError::io_message("segment reader has no loaded segment"));
  return seg;
}

uint64_t metadata_rows(PayloadBytes meta) { return meta.size() < 8 ? 0 : leading_count(meta); }

// The first EdgeMetadata row whose edge id is above `after`.
Result<uint64_t> first_row_after(PayloadBytes meta, EdgeId after) {
  // Halves the range [lo, hi), which needs the rows in ascending id order. With ids 10, 20, 30 and
  // `after` 20, row 1 moves lo to 2, row 2 moves hi to 2, and the answer is row 2. If no id is
  // above `after`, the answer is the row count and the cursor starts exhausted.
  uint64_t lo = 0, hi = metadata_rows(meta);
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (VS_TRY(read_edge_metadata(meta, mid)).edge_id <= after) lo = mid + 1; else hi = mid;
  }
  return lo;
}

}  // namespace

Result<EdgeAdjacencyPage> edge_adjacency_candidates(const SourceList& sources,
                                                    const EdgeAdjacencyRequest& request,
                                                    const EdgeBatchVerifier& verify) {
  EdgeAdjacencyPage page;
  if (!request.endpoints || request.endpoints->empty()) return page;
  std::vector<NodeId> nodes = *request.endpoints;
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  AdjacencyLabelFilter labels;
  if (request.labels) labels = std::span<const LabelId>(*request.labels);

  const bool limited = request.limit && *request.limit != 0;
  // The extra record tells a full last page from one with more behind it. A limit of 10 gives a
  // target of 11 and batches of 44; saturation keeps a huge limit from wrapping to a small target.
  const uint64_t target = limited ? saturating_add(*request.limit, 1) : kMax;
  const uint64_t batch_size = limited ? saturating_mul(target, 4) : kUnlimitedBatch;

  MergedAdjacencyStream merged =
      VS_TRY(MergedAdjacencyStream::open(sources, nodes, request.direction, labels, request.after));
  VisibilityCache cache;
  std::vector<EdgeId> batch;
  bool reached = false;
  while (!reached) {
    std::optional<EdgeId> id = VS_TRY(merged.next());
    if (id) batch.push_back(*id);
    // The end of the stream also flushes, or a last batch shorter than batch_size would never be
    // verified.
    if (!batch.empty() && (!id || batch.size() >= batch_size)) {
      reached = VS_TRY(verify(batch, cache, page.records, target));
      batch.clear();
    }
    if (!id) break;
  }
  if (limited && page.records.size() > *request.limit) {
    page.records.resize(*request.limit);
    page.has_more = true;
    // The surplus record is dropped, and the next page reads it again by resuming after the last
    // kept id. `limited` implies a limit of at least 1, so back() has an element.
    page.next_after = page.records.back().id;
  }
  return page;
}

Result<std::vector<EdgeScanCursor>> open_edge_scan_cursors(const SourceList& sources,
                                                           std::optional<EdgeId> after) {
  std::vector<EdgeScanCursor> out;
  out.push_back(EdgeScanCursor{MemtableEdgeScan{sources.active_memtable, sources.snapshot_seq, after}});
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    out.push_back(EdgeScanCursor{MemtableEdgeScan{f.memtable, sources.snapshot_seq, after}});
  }
  for (const SegmentReaderHandle& handle : segment_readers(sources)) {
    uint64_t row = 0;
    if (after) {
      const LoadedSegment* seg = VS_TRY(loaded(handle));
      row = VS_TRY(first_row_after(VS_TRY(seg->bytes(ComponentKindCode::EdgeMetadata)), *after));
    }
    out.push_back(EdgeScanCursor{SegmentEdgeScan{handle, row}});
  }
  return out;
}

Result<std::optional<EdgeId>> scan_edge_metadata(EdgeScanCursor& cursor) {
  if (auto* m = std::get_if<MemtableEdgeScan>(&cursor.at)) {
    std::optional<EdgeId> next = memtable_next_edge_id(*m->memtable, m->snapshot, m->last);
    if (next) m->last = next;
    return next;
  }
  auto& s = std::get<SegmentEdgeScan>(cursor.at);
  const PayloadBytes meta = VS_TRY(VS_TRY(loaded(s.segment))->bytes(ComponentKindCode::EdgeMetadata));
  if (s.next_row >= metadata_rows(meta)) return std::optional<EdgeId>();
  const EdgeMetadataRow row = VS_TRY(read_edge_metadata(meta, s.next_row));
  // Advances only after a successful read, so a damaged row is met again on the next call instead
  // of being skipped.
  ++s.next_row;
  return std::optional<EdgeId>(row.edge_id);
}

}  // namespace velstrand
