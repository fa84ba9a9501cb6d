// Batch fetches for query hydration and the key resolution of queries.
//
// fetch_nodes_by_ids and fetch_edges_by_ids return, for every position of
// an id list, the row of the id's visible version across the sources of
// one read, carrying only what the caller asked for (NodeRowNeeds,
// EdgeRowNeeds: properties none, some keys or all; key, created_at and the
// vectors for nodes). They follow the read order of source_list.h: the
// first source holding a version or a tombstone of an id decides; an empty
// slot means no live version (never written, deleted in a newer source, or
// held by a segment's tombstone set). Prune policies, label filters and
// validity windows are the callers'. Each source is asked once, for the
// ids still pending; the fetch stops at the first source after which
// nothing is pending, and a projection of no properties without key and
// created_at never reads a segment's node record.
//
// Any source error ends the call with that error (no partial result).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/records.h"
#include "engine/view/read_view.h"
#include "memtable/memtable_point_reads.h"
#include "segment/read/segment_records.h"
#include "util/result.h"

namespace velstrand {

using NodeFetchOptions = NodeRowNeeds;
using EdgeFetchOptions = EdgeRowNeeds;

// One slot per input position, in input order; repeated ids allowed.
Result<std::vector<std::optional<NodeRow>>> fetch_nodes_by_ids(const SourceList& sources,
                                                               std::span<const NodeId> ids,
                                                               const NodeFetchOptions& options);
// The same, given for each position the row at which a lookup of the same
// view found the id's metadata in a segment (kNoSegmentRow where none:
// VisibilityCache::segment_row). When the view reads one segment, that
// segment decided those ids, so they are read at their rows without asking
// the memtables or searching; every other id, and any when the view reads
// several segments, is fetched as above.
Result<std::vector<std::optional<NodeRow>>> fetch_nodes_by_ids(const SourceList& sources,
                                                               std::span<const NodeId> ids,
                                                               const NodeFetchOptions& options,
                                                               std::span<const uint64_t> segment_rows);
Result<std::vector<std::optional<EdgeRow>>> fetch_edges_by_ids(const SourceList& sources,
                                                               std::span<const EdgeId> ids,
                                                               const EdgeFetchOptions& options);

// fetch_nodes_by_ids with every field, for reads that hand nodes out
// whole: a segment row keeps a plain property map as its stored bytes with
// the values of `decode_keys` decoded beside them (StoredNodeRecord); a
// memtable row comes decoded. write_seq is not read.
Result<std::vector<std::optional<StoredNodeRecord>>> fetch_stored_nodes_by_ids(
    const SourceList& sources, std::span<const NodeId> ids, std::span<const std::string> decode_keys);

// A memtable node row as a record (write_seq 0).
NodeRecord node_row_to_record(NodeRow&& row);

// For every id whose newest version is live, in the read order above:
// `visit(index into ids, labels, updated_at, weight, value)` with the
// decoded value of property `key` (null when the version lacks it).
// Deleted and absent ids are not visited; a repeated id is visited at each
// of its indexes. The lean twin of fetch_nodes_by_ids for checks of one
// property: segment rows are never materialised.
using NodePropertyVisitor = absl::FunctionRef<void(size_t index, const NodeLabelSet& labels, int64_t updated_at,
                                                   float weight, const PropValue* value)>;
Result<void> visit_node_property(const SourceList& sources, std::span<const NodeId> ids,
                                 std::string_view key, NodePropertyVisitor visit);
// The same for several properties in one read of each record: `values`
// holds one value per key (null where the version lacks it), valid only
// during the call.
using NodePropertiesVisitor = absl::FunctionRef<void(size_t index, const NodeLabelSet& labels, int64_t updated_at,
                                                     float weight, std::span<const PropValue* const> values)>;
Result<void> visit_node_properties(const SourceList& sources, std::span<const NodeId> ids,
                                   std::span<const std::string> keys, NodePropertiesVisitor visit);
// The same, given the segment rows of the ids as fetch_nodes_by_ids takes
// them: the ids a lone segment decided are read at their rows, the others
// as above. An index is visited at most once.
Result<void> visit_node_properties(const SourceList& sources, std::span<const NodeId> ids,
                                   std::span<const std::string> keys, std::span<const uint64_t> segment_rows,
                                   NodePropertiesVisitor visit);

// One (label, key) pair to resolve; `key` borrows the caller's bytes.
struct NodeKeyLookup {
  LabelId label = 0;
  std::string_view key;
};

// One entry per request, in request order: the node the pair names at the
// snapshot, confirmed against its newest visible record (it carries the
// label and exactly the key), or nothing. Stale key entries of older
// sources never leak. An empty list reads no source.
Result<std::vector<std::optional<NodeId>>> resolve_node_keys_in_sources(
    const SourceList& sources, std::span<const NodeKeyLookup> requests);

}  // namespace velstrand
