// Batch lookups of records and node metadata across the sources, under the
// newest-source-decides rule of source_list.h. Each source is asked once
// per call, for the ids no newer source settled; the pending ids are sorted
// once before the first segment, so every segment is read in id order.
//
// Results follow the request list: one entry per position, in request
// order; a repeated id gets the same answer at each of its positions. An
// empty list reads no source. A segment error fails the call and no partial
// result is returned.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/records.h"
#include "engine/view/read_view.h"
#include "memtable/memtable_point_reads.h"
#include "util/result.h"

namespace velstrand {

// Per position: Live (with updated_at, labels and weight), Deleted (the
// deciding source holds a deletion or tombstone) or Absent (no source holds
// the id; "missing").
using NodeMetadataEntry = NodeMetaSlot;
using NodeMetadataState = NodeMetaState;

Result<std::vector<std::optional<NodeRecord>>> get_nodes_batch(const SourceList& sources,
                                                               std::span<const NodeId> ids);
Result<std::vector<std::optional<EdgeRecord>>> get_edges_batch(const SourceList& sources,
                                                               std::span<const EdgeId> ids);
Result<std::vector<NodeMetadataEntry>> get_node_metadata_batch(const SourceList& sources,
                                                               std::span<const NodeId> ids);

}  // namespace velstrand
