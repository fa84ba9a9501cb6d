// One declared node range index's ordered postings in one source, read in
// (range key, node id) order between encoded bounds and after an exclusive
// resume position, a batch at a time. Memtable cursors read the index's
// range postings visible at the snapshot; segment cursors read the
// segment's range sidecar through its cache, leaving out the segment's
// tombstoned ids.
//
// A cursor answers a candidate, exhausted, unavailable (the segment has no
// usable sidecar for the index) or an error (a damaged sidecar: it has
// been evicted and recorded failed on the segment). Postings are
// candidates: stale entries of older sources are the caller's to drop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/access/range_bounds.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand {

struct RangeCandidate {
  NumericRangeSortKey key{};
  NodeId id = 0;
  auto operator<=>(const RangeCandidate&) const = default;
};

struct RangeStep {
  enum class Kind : uint8_t { Candidate, Exhausted, Unavailable };
  Kind kind = Kind::Exhausted;
  RangeCandidate candidate;
};

class RangeSourceCursor {
 public:
  virtual ~RangeSourceCursor() = default;
  virtual Result<RangeStep> next() = 0;
};

struct RangeCursorSpec {
  uint64_t index_id = 0;
  std::optional<EncodedRangeBound> lower;
  std::optional<EncodedRangeBound> upper;
  // Exclusive.
  std::optional<RangeCandidate> resume;
  // Entries fetched from the source per refill (at least 1).
  uint64_t batch_size = 64;
  // An edge index (segments read the edge range sidecar).
  bool edge = false;
};

std::unique_ptr<RangeSourceCursor> open_memtable_range_cursor(MemtableHandle memtable,
                                                              EngineSeq snapshot,
                                                              const RangeCursorSpec& spec);
std::unique_ptr<RangeSourceCursor> open_segment_range_cursor(SegmentReaderHandle segment,
                                                             const RangeCursorSpec& spec);

// One cursor per source in read order (active memtable, frozen memtables,
// segments).
std::vector<std::unique_ptr<RangeSourceCursor>> open_range_source_cursors(
    const SourceList& sources, const RangeCursorSpec& spec);

}  // namespace velstrand
