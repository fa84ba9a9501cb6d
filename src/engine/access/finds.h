// The property equality, property range and time-range finds of node
// labels, unpaged and paged, over one ReadView.
//
// A node is found when its newest version at the view's snapshot exists,
// carries the label, is not hidden by the view's prune policies (clock read
// once per call) and matches: for equality finds it holds the property with
// a value equal under prop_values_equal (numbers by exact value across Int,
// UInt and Float; a node without the key never matches, not even Null);
// for range finds a finite number within the bounds; for time finds an
// updated_at within [from_ms, to_ms].
//
// Indexes only propose candidates. A declared index is used only in state
// Ready and only when every segment can serve it; otherwise the label's
// postings are scanned, with the same answer. What an index read learned
// about the index comes back as at most one report for report_index_health
// (never an error); when the fallback scan fails the report is dropped.
//
// Paging: `limit` absent or 0 means everything after `after` and no next
// cursor; otherwise at most `limit` results and a next cursor (the last
// returned id, or for range finds its (value, id)) exactly when at least
// one more result exists. Nothing outlives a call; nothing is reserved by
// the caller's limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/prop_value.h"
#include "core/value_keys.h"
#include "engine/access/index_observation.h"
#include "engine/read/read_listings.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand {

struct NodeFindPage {
  std::vector<NodeId> ids;
  std::optional<NodeId> next_cursor;
  std::optional<IndexHealthObservation> report;
};

// --- equality finds ---

// The whole find: an invalid label name fails; a name without a token
// gives an empty page.
Result<NodeFindPage> find_nodes(const ReadView& view, std::string_view label,
                                std::string_view prop_key, const PropValue& value,
                                const IdPageRequest& page);

// The index half, for a Ready equality declaration: nothing (with an
// optional report) when some source cannot serve it.
struct IndexedFind {
  std::optional<NodeFindPage> page;
  std::optional<IndexHealthObservation> report;
};
Result<IndexedFind> find_nodes_indexed(const SourceList& sources, LabelId label,
                                       uint64_t index_id, std::string_view prop_key,
                                       const PropValue& value, const IdPageRequest& page);
// The scan half (paged when the request has a limit).
Result<NodeFindPage> find_nodes_scan(const SourceList& sources, LabelId label,
                                     std::string_view prop_key, const PropValue& value,
                                     const IdPageRequest& page);

// --- range finds ---

// A position in range order: a numeric value (compared exactly) and the
// node id that breaks ties.
struct PropertyRangeResume {
  PropValue value;
  NodeId node_id = 0;
};

struct RangeFindPage {
  std::vector<NodeId> ids;
  // The last returned match, with its stored value, when more follow.
  std::optional<PropertyRangeResume> next;
  std::optional<IndexHealthObservation> report;
};

struct RangePageRequest {
  std::optional<uint64_t> limit;
  std::optional<PropertyRangeResume> after;
};

// Bounds and the resume value are checked first (validate_range_bounds),
// also for a label without a token, which then gives an empty page. Results
// ascend by value, then by node id.
Result<RangeFindPage> find_nodes_range(const ReadView& view, std::string_view label,
                                       std::string_view prop_key,
                                       const std::optional<ValueBound>& lower,
                                       const std::optional<ValueBound>& upper,
                                       const RangePageRequest& page);
// The scan half over validated bounds.
Result<RangeFindPage> find_nodes_range_scan(const SourceList& sources, LabelId label,
                                            std::string_view prop_key,
                                            const std::optional<ValueBound>& lower,
                                            const std::optional<ValueBound>& upper,
                                            const RangePageRequest& page);

// --- time-range finds ---

// from_ms > to_ms gives an empty page. A segment without a usable
// TimestampIndex fails with CorruptRecord "timestamp index missing or
// truncated (< 8 bytes)".
Result<IdPage> find_nodes_by_time_range(const SourceList& sources, LabelId label, int64_t from_ms,
                                        int64_t to_ms, const IdPageRequest& page);

}  // namespace velstrand
