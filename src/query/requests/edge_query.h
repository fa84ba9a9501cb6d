// Edge query requests and their normalization against one read view: the
// label name resolved to its token, the id lists sorted and de-duplicated,
// the filter normalized, and the anchoring rule checked (a query names a
// label, ids, endpoints, a metadata restriction, or allows a full scan).
// Normalization reads only the view's label catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/labels.h"
#include "engine/view/read_view.h"
#include "query/expr/filter_expr.h"
#include "query/expr/plan_warning.h"
#include "util/result.h"

namespace velstrand::query {

// The request as callers hand it over; lists keep order and duplicates.
struct EdgeQuery {
  std::optional<uint64_t> limit;  // 0 or absent: no limit
  std::optional<EdgeId> after;
  std::optional<EdgeFilter> filter;
  std::vector<EdgeId> ids;
  std::vector<NodeId> from_ids;
  std::vector<NodeId> to_ids;
  std::vector<NodeId> endpoint_ids;
  std::optional<std::string> label;
  bool allow_full_scan = false;
};

struct NormalizedEdgeQuery {
  std::optional<uint64_t> limit;
  std::optional<EdgeId> after;
  NormalizedEdgeFilter filter;      // AlwaysTrue without a request filter
  std::vector<EdgeId> ids;          // each list ascending, unique
  std::vector<NodeId> from_ids;
  std::vector<NodeId> to_ids;
  std::vector<NodeId> endpoint_ids;
  std::vector<PlanWarning> warnings;
  std::optional<LabelId> label_id;  // a known label; unknown ones turn the filter AlwaysFalse
  bool allow_full_scan = false;

  bool has_limit() const { return limit.has_value() && *limit != 0; }
};

inline constexpr std::string_view kUnanchoredEdgeQuery =
    "edge query requires label, ids, from_ids, to_ids, endpoint_ids, metadata filter, or allow_full_scan";

Result<NormalizedEdgeQuery> normalize_edge_query(const ReadView& view, const EdgeQuery& query);

// The filter restricts the edge id range or a metadata value (updated-at,
// created-at, weight, valid-from, valid-to, valid-at) directly, through any
// child of an And, or through every child of an Or.
bool edge_filter_has_metadata_predicate(const EdgeFilter& filter);

}  // namespace velstrand::query
