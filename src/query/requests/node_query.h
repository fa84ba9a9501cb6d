// Node query requests and their normalization against one read view:
// label names resolved to tokens, id and key lists sorted and de-duplicated,
// the filter normalized, and the anchoring rules checked (a query names
// labels, ids, keys, or allows a full scan). Normalization reads only the
// view's label catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/labels.h"
#include "engine/access/read_entries.h"
#include "engine/view/read_view.h"
#include "query/expr/filter_expr.h"
#include "query/expr/plan_warning.h"
#include "util/result.h"

namespace velstrand::query {

// The request as callers hand it over; lists keep order and duplicates.
struct NodeQuery {
  std::optional<uint64_t> limit;  // 0 or absent: no limit
  std::optional<NodeId> after;
  std::optional<NodeFilter> filter;
  std::vector<NodeId> ids;
  std::vector<std::string> keys;
  std::optional<NodeLabelFilter> label_filter;
  bool allow_full_scan = false;
};

struct NormalizedNodeQuery {
  std::optional<uint64_t> limit;
  std::optional<NodeId> after;
  NormalizedNodeFilter filter;  // AlwaysTrue without a request filter
  std::vector<NodeId> ids;      // ascending, unique
  std::vector<std::string> keys;  // bytewise ascending, unique
  std::vector<PlanWarning> warnings;
  std::optional<LabelId> single_label_id;
  ResolvedNodeLabelFilter label_resolution;  // Unfiltered without label_filter
  bool allow_full_scan = false;

  bool has_limit() const { return limit.has_value() && *limit != 0; }
};

inline constexpr std::string_view kUnanchoredNodeQuery =
    "node query requires label_filter, ids, keys, or allow_full_scan";

Result<NormalizedNodeQuery> normalize_node_query(const ReadView& view, const NodeQuery& query);

// The labels whose indexes may serve a property or update-time predicate:
// the single label, or the set of an All-mode filter; empty otherwise.
std::vector<LabelId> candidate_label_set(const NormalizedNodeQuery& query);

}  // namespace velstrand::query
