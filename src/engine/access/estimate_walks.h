// The walks over a view's sources behind the planners' candidate
// estimates: the shape of the sources that grades an estimate, and the
// per-segment sums of an index's figures, each segment answered by the
// caller's planner statistics where they cover it and otherwise counted
// from the segment's own index. The planners keep the arithmetic (what a
// statistics summary says, how a total is graded); what is read and in
// which order is decided here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "absl/functional/function_ref.h"
#include "core/value_keys.h"
#include "engine/access/range_bounds.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand {

// What of a view's sources an estimate's grade depends on.
struct SourceShape {
  // Some prune policy travels with the sources.
  bool prune = false;
  // No active memtable, or an empty one.
  bool active_empty = true;
  size_t frozen = 0;
  size_t segments = 0;
  // Exactly one segment, whose node and edge tombstone sets are both empty.
  bool single_clean_segment = false;

  bool has_frozen() const { return frozen != 0; }
  // The active memtable, the frozen ones and the segments.
  uint64_t source_count() const { return 1 + static_cast<uint64_t>(frozen) + segments; }
};
SourceShape source_shape(const SourceList& sources);
// source_shape(sources).source_count() without the rest of the shape.
uint64_t source_count(const SourceList& sources);

// One segment's figure: a count, and whether it is exact.
struct SegmentFigure {
  uint64_t count = 0;
  bool exact = false;
};
// The caller's statistics figure for a segment (by segment id), or nothing
// when they do not cover it.
using SegmentStatsFigure = absl::FunctionRef<std::optional<SegmentFigure>(uint64_t segment_id)>;

// What a segment the statistics do not cover is asked: the size of a value
// hash's group in its equality sidecar, or its range sidecar's entries
// between the bounds (read no further than `limit` entries).
struct SegmentIndexProbe {
  enum class Kind : uint8_t { NodeEquality, EdgeEquality, NodeRange, EdgeRange };
  Kind kind = Kind::NodeEquality;
  uint64_t index_id = 0;
  uint64_t value_hash = 0;
  // Ranges: the encoded bounds (node) or the bounds as given (edge).
  std::optional<EncodedRangeBound> encoded_lower;
  std::optional<EncodedRangeBound> encoded_upper;
  const std::optional<ValueBound>* lower = nullptr;
  const std::optional<ValueBound>* upper = nullptr;
  uint64_t limit = 0;
};

// The figures of every segment, newest first, summed (saturating). The
// first segment whose index cannot answer ends the walk: `unavailable`,
// with the damage found there in `error` (none for a missing index).
struct SegmentIndexTotal {
  uint64_t count = 0;
  bool stats_answered = false;  // some segment answered from statistics
  bool stats_exact = true;      // every statistics answer exact
  bool probed = false;          // some segment's index counted
  bool unavailable = false;
  std::optional<EngineError> error;
};
SegmentIndexTotal sum_segment_index_counts(const SourceList& sources, const SegmentIndexProbe& probe,
                                           SegmentStatsFigure from_stats);

// The same walk for a label's update-time range, whose uncovered segments
// are read through their timestamp index under a probe budget: with
// `probe_allowed` false the walk stops at the first such segment
// (`budget_stopped`); otherwise it stops once the ids read pass
// `probe_limit` (`overflow`). Errors of a segment's read end the walk.
struct SegmentTimestampTotal {
  uint64_t stats_count = 0;
  bool stats_exact = true;
  bool probed = false;
  uint64_t probed_count = 0;
  bool overflow = false;
  bool budget_stopped = false;
};
Result<SegmentTimestampTotal> sum_segment_timestamp_counts(const SourceList& sources, LabelId label,
                                                           int64_t from_ms, int64_t to_ms,
                                                           SegmentStatsFigure from_stats, bool probe_allowed,
                                                           uint64_t probe_limit);

}  // namespace velstrand
