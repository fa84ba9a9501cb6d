// Edge counts over a view's sources for the edge planner: every memtable at
// the snapshot (active, then frozen newest first), then every segment's
// label postings, adjacency indexes and metadata field indexes. Sums
// saturate. A segment that cannot answer makes the count unknown (nothing),
// and the planner falls back to a wider estimate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/labels.h"
#include "core/records.h"
#include "engine/access/edge_candidates.h"
#include "engine/access/source_list.h"

namespace velstrand {

// Edges over every source.
uint64_t source_edge_count(const SourceList& s);
// Live edges of the active and the frozen memtables.
uint64_t memtables_edge_count(const SourceList& s);

// Edges of the label over every source; nothing when a segment's label
// postings cannot be read.
std::optional<uint64_t> source_edge_label_count(const SourceList& s, LabelId label);

// The adjacency of `nodes` (sorted, unique) in `direction`, restricted to
// `labels` when given: the count, the work spent (node x memtable probes,
// then what the segments' batch probes report), whether the memtables'
// part is exact, and whether some segment could not be probed.
struct SourceAdjacencyCount {
  uint64_t count = 0;
  uint64_t work = 0;
  bool memtables_exact = true;
  bool unreadable = false;
};
SourceAdjacencyCount source_adjacency_count(const SourceList& s, std::span<const NodeId> nodes,
                                            EdgeDirection direction,
                                            const std::optional<std::vector<LabelId>>& labels);

// The metadata field indexes of edges.
enum class EdgeTimeField : uint8_t { UpdatedAt, ValidFrom, ValidTo };

// Edges whose time field lies in the bounds; nothing when a segment's
// index cannot answer.
std::optional<uint64_t> source_edge_time_count(const SourceList& s, EdgeTimeField field, std::optional<LabelId> label,
                                               const EdgeTimeBounds& bounds);

// Edges whose weight lies in the bounds; nothing when a segment has no
// usable weight index (a damaged one is marked failed on its segment).
std::optional<uint64_t> source_edge_weight_count(const SourceList& s, std::optional<LabelId> label,
                                                 const EdgeWeightBounds& bounds);

// Which metadata field indexes every segment holding edges can serve; all
// false when no segment holds edges.
struct EdgeFieldIndexes {
  bool weight = false;
  bool updated_at = false;
  bool valid_from = false;
  bool valid_to = false;
};
EdgeFieldIndexes edge_field_indexes(const SourceList& s);

}  // namespace velstrand
