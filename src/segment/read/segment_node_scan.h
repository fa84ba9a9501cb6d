// A walk of the nodes one segment holds within an id range, in record
// order, for reads that take a few properties of every node of a label
// (whole-label aggregations) instead of fetching each node by id.
//
// The walk reads only what it reports: the label's posting ids in the
// range (every row without a label), each one's metadata row and the
// named properties of its record. Ids in the caller's `skip` list (held by
// newer sources) and in the segment's own tombstone set are passed over
// unread. Read-only and lock-free: any number of threads may walk ranges
// of one segment side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/labels.h"
#include "core/plain_props.h"
#include "core/prop_value.h"
#include "segment/read/segment_reader.h"
#include "util/result.h"

namespace velstrand {

// The node ids of the segment's record rows, at `parts` - 1 evenly spaced
// rows (fewer for a segment with fewer rows): where to split its id space
// into ranges of about equal row counts. Ascending.
Result<std::vector<NodeId>> segment_node_split_ids(const LoadedSegment& segment, size_t parts);

// Appends to `out` the ids in [lo, hi] that the segment answers for (its
// record rows and its node tombstones), ascending and unique when `out`
// is empty on entry. What an older source must not report.
Result<void> segment_node_ids_in_range(const LoadedSegment& segment, NodeId lo, NodeId hi,
                                       std::span<const NodeId> tombstones, std::vector<NodeId>& out);

// The segment's node tombstone ids, ascending.
std::vector<NodeId> segment_node_tombstone_ids(const LoadedSegment& segment);

// `visit(id, labels, updated_at, weight, values)` for every node of the
// segment with an id in [lo, hi], carrying `label` when one is given, not
// in `skip` (ascending) and not tombstoned here, in ascending id order;
// `values` holds one plain value per key (core/plain_props.h): Null where
// the record lacks it, a string viewing the segment's bytes, a value of
// another kind carrying only its tag; valid during the call, for visitors
// that fold the values at once and keep none. The visitor answers false
// to stop the walk. A posting id without a record row, or postings out of
// order, is CorruptRecord.
using SegmentNodePlainScanVisitor =
    absl::FunctionRef<bool(NodeId id, const NodeLabelSet& labels, int64_t updated_at, float weight,
                           std::span<const PlainPropValue> values)>;
Result<void> scan_segment_node_plain_values(const LoadedSegment& segment, NodeId lo, NodeId hi,
                                            std::optional<LabelId> label, std::span<const NodeId> skip,
                                            std::span<const std::string> keys, SegmentNodePlainScanVisitor visit);

}  // namespace velstrand
