// Listings and counts of nodes by several node labels: the node query with
// nothing but a label filter, paged by id.
//
// Candidates come from the label postings of every source, intersected
// label by label (a node must be listed under each label by some source),
// and each candidate is verified against the node's newest metadata: live,
// carrying every label, and not hidden by a prune policy at the instant of
// the call (the clock is read once per call). Results are ascending ids,
// each once.
//
// Paging: `limit` 0 or absent means all; ids are strictly greater than
// `after`; the cursor is the last returned id exactly when at least one
// more matching id follows, so a full last page has no cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_view.h"
#include "engine/read/read_listings.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand {

class DatabaseEngine;

// A node query by labels only: every listed label must be carried.
struct NodeLabelQuery {
  std::vector<std::string> labels;
  IdPageRequest page;
};

// Each takes its own read of the published view. The names are checked as a
// node label set; a name without a token gives an empty page.
Result<IdPage> query_node_ids_by_labels(DatabaseEngine& engine, const NodeLabelQuery& query);
// The page's nodes with all their labels resolved to names, in id order.
Result<RecordPage<NodeView>> query_nodes_by_labels(DatabaseEngine& engine,
                                                   const NodeLabelQuery& query);

// The same on a view the caller holds.
Result<IdPage> node_ids_by_label_set(const SourceList& sources, const NodeLabelSet& labels,
                                     const IdPageRequest& page);

// The number of live, visible nodes whose newest version matches the
// filter; MatchNothing gives 0. An Unfiltered filter (no labels) is refused
// with InvalidOperation: counting every node is not a label count. One
// label is counted from the sources' posting lengths and the memtables'
// ids where that is exact, without reading each member's metadata.
Result<uint64_t> count_nodes_by_labels(const ReadView& view, const ResolvedNodeLabelFilter& filter);
// For callers choosing how to run that count: the steps over memtable
// entries it takes when it counts one label from the posting lengths (each
// memtable's node ids and the label's members there), nothing when it
// may verify postings instead (several labels, prune policies). Never an
// answer.
std::optional<uint64_t> label_count_memtable_steps(const SourceList& sources,
                                                   const ResolvedNodeLabelFilter& filter);

}  // namespace velstrand
