// Node label filters, node and edge label listings, and their paged forms.
//
// Node listings verify every candidate against the node's newest metadata
// (postings of older sources may be stale) and hide what prune policies
// hide. Edge listings report an edge when some source lists it under the
// label and no newer source holds a version or a tombstone of it, so they
// agree with what get_edges_batch returns for the listed ids. Prune
// policies and validity windows do not apply to edges.
//
// Paging: `limit` 0 or absent means no paging; ids are strictly greater
// than `after`; a page reads beyond `limit` to decide whether a next cursor
// exists, and the cursor is the last returned id. Pages never repeat or
// skip an id of a stable view; between calls, newer writes may add or
// remove ids above the cursor. Nothing outlives a call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records.h"
#include "engine/view/label_catalog.h"
#include "engine/view/read_view.h"
#include "memtable/memtable_listings.h"
#include "util/result.h"

namespace velstrand {

// --- node label filters ---

enum class NodeLabelFilterMode : uint8_t { Any = 0, All = 1 };

struct NodeLabelFilter {
  std::vector<std::string> labels;
  NodeLabelFilterMode mode = NodeLabelFilterMode::All;
};

struct ResolvedNodeLabelFilter {
  enum class Kind : uint8_t { Unfiltered = 0, MatchNothing = 1, Labels = 2 };
  Kind kind = Kind::Unfiltered;
  // For Labels: the known labels, ascending.
  NodeLabelSet labels;
  NodeLabelFilterMode mode = NodeLabelFilterMode::All;
  // Names that no node-label token exists for.
  uint64_t unknown_label_count = 0;
  bool operator==(const ResolvedNodeLabelFilter&) const = default;
};

// No filter: Unfiltered. Names are checked as a node label set; no known
// name, or an unknown name in mode All, matches nothing; mode Any drops the
// unknown names.
Result<ResolvedNodeLabelFilter> resolve_node_label_filter(
    const LabelCatalog& labels, const std::optional<NodeLabelFilter>& filter);

bool label_filter_matches(const ResolvedNodeLabelFilter& filter, const NodeLabelSet& labels);

// The ids among `ids` that the view's prune policies hide now (empty
// without policies). Deleted and absent ids are not in it.
Result<IdSet> filter_visible_node_ids(const SourceList& sources, std::span<const NodeId> ids);

// --- sizing ---

// How many postings a listing of the label walks: every source's entries,
// stale or not, unverified; nothing when a segment's label index cannot be
// read. For callers choosing how to run a listing, never an answer.
std::optional<uint64_t> node_label_posting_total(const SourceList& sources, LabelId label);
std::optional<uint64_t> edge_label_posting_total(const SourceList& sources, LabelId label);

// --- paging ---

struct IdPageRequest {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> after;
};

struct IdPage {
  std::vector<uint64_t> ids;
  std::optional<uint64_t> next_cursor;
  bool operator==(const IdPage&) const = default;
};

template <typename Record>
struct RecordPage {
  std::vector<Record> records;
  std::optional<uint64_t> next_cursor;
};

// --- node label listings ---

// The visible node ids carrying the label, ascending.
Result<std::vector<NodeId>> nodes_by_labels(const SourceList& sources, LabelId label);
// Their newest records, ascending by id.
Result<std::vector<NodeRecord>> get_nodes_by_labels(const SourceList& sources, LabelId label);
// One page of verified label ids, prune policies not applied. Sources are
// merged lazily and verified in batches of 4 × (limit + 1), so a page costs
// about its own size, not the label's.
Result<IdPage> page_node_label_ids(const SourceList& sources, LabelId label,
                                   const IdPageRequest& request);
// page_node_label_ids with prune policies applied; a page is filled past
// hidden ids.
Result<IdPage> nodes_by_labels_paged(const SourceList& sources, LabelId label,
                                     const IdPageRequest& request);
Result<RecordPage<NodeRecord>> get_nodes_by_labels_paged(const SourceList& sources, LabelId label,
                                                         const IdPageRequest& request);

// --- edge label listings ---

// In gathering order: the active memtable's ids ascending, then each older
// source's new ids ascending within that source; not sorted as a whole.
Result<std::vector<EdgeId>> edges_by_label(const SourceList& sources, LabelId label);
Result<uint64_t> count_edges_by_label(const SourceList& sources, LabelId label);
// The records of edges_by_label's ids that are found, in that order.
Result<std::vector<EdgeRecord>> get_edges_by_label(const SourceList& sources, LabelId label);
// Ascending. The cursor is set when the limit stopped the merge with ids
// left to look at, so a full page can be followed by an empty one.
Result<IdPage> edges_by_label_paged(const SourceList& sources, LabelId label,
                                    const IdPageRequest& request);
Result<RecordPage<EdgeRecord>> get_edges_by_label_paged(const SourceList& sources, LabelId label,
                                                        const IdPageRequest& request);

}  // namespace velstrand
