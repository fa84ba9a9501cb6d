// Whole-label property scans: a few properties of every visible node that
// matches a label filter, read source by source in storage order instead
// of one fetch per candidate id, split into id ranges that callers may read
// side by side (one range per task).
//
// The nodes of a range are exactly those collect_visible_node_ids would
// list there (newest visible version live, label filter matched, prune
// cutoffs passed), each visited once: first the ids the memtables answer
// for (held at the snapshot: a version or a delete), then each segment
// newest first, passing over the ids a newer source or its own tombstone
// set answers for. So a tombstone hides only versions in its own and older
// sources. Within one source the visits ascend; across sources they do
// not, and callers that need id order sort by the visited id.
//
// A read error ends the range with that error. Which records a range reads
// is not what a fetch by id reads (a segment walk decodes the metadata of
// its label's rows that a newer source shadows none of): callers that must
// report the same first error as a fetch by id redo the read that way when
// a scan fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/plain_props.h"
#include "core/prop_value.h"
#include "engine/access/visible_nodes.h"
#include "engine/read/read_listings.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand {

struct NodePropertyScan {
  // Range i holds the ids from lows[i] up to lows[i + 1] - 1 (the last one
  // up to the largest id); lows[0] is 0. No ranges for a filter that
  // matches nothing.
  std::vector<NodeId> lows;
  // Every id a memtable of the view holds at the snapshot, ascending.
  std::vector<NodeId> memtable_held;
  // Per segment, in read order: its node tombstone ids, ascending (empty
  // for the oldest segment, which shadows nothing).
  std::vector<std::vector<NodeId>> segment_tombstones;
  // The label whose segment postings list a range's candidates; none to
  // walk every record row.
  std::optional<LabelId> posting_label;
  ResolvedNodeLabelFilter filter;
  PruneCutoffs cutoffs;
  std::vector<std::string> keys;
};

// Splits the view's node id space into about `parts` ranges of similar row
// counts (by the largest segment's rows, or by the memtable ids without a
// segment) and takes what the ranges share. One memtable read lock per
// memtable; nothing is sized by `parts` beyond the range list.
Result<NodePropertyScan> plan_node_property_scan(const SourceList& sources, const ResolvedNodeLabelFilter& filter,
                                                 PruneCutoffs cutoffs, std::vector<std::string> keys, size_t parts);

// `visit(id, values)` for each node of range `range`, values one per key
// of the scan as plain values (core/plain_props.h): Null where the version
// lacks the key, a string viewing the stored bytes, a value of another
// kind carrying only its tag; valid during the call, for visitors that
// fold the values at once and keep none. The visitor answers false to
// stop. Safe to call for different ranges from several threads at once.
using NodePlainScanVisitor = absl::FunctionRef<bool(NodeId id, std::span<const PlainPropValue> values)>;
Result<void> scan_node_plain_values_range(const SourceList& sources, const NodePropertyScan& scan, size_t range,
                                          NodePlainScanVisitor visit);

}  // namespace velstrand
