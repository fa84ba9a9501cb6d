// Edge query requests and their normalization against one read view.
#include "query/requests/edge_query.h"

#include <algorithm>

#include "engine/view/label_catalog.h"

namespace velstrand::query {
namespace {

// Sorting comes first because std::unique drops only equal neighbours: 7, 3, 7 becomes 3, 7, 7 and
// then 3, 7. An empty list stays empty and so does not anchor the query.
template <typename T>
std::vector<T> sorted_unique(const std::vector<T>& in) {
  std::vector<T> out = in;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool is_metadata_leaf(FilterKind kind) {
  switch (kind) {
    case FilterKind::IdRange:
    case FilterKind::UpdatedAtRange:
    case FilterKind::CreatedAtRange:
    case FilterKind::WeightRange:
    case FilterKind::ValidFromRange:
    case FilterKind::ValidToRange:
    case FilterKind::ValidAt: return true;
    default: return false;
  }
}

}  // namespace

bool edge_filter_has_metadata_predicate(const EdgeFilter& f) {
  if (is_metadata_leaf(f.kind)) return true;
  // One restricting child is enough for an And, since a match must satisfy all the children. An Or
  // needs every child to restrict, because a single open child would let arbitrary edges through.
  if (f.kind == FilterKind::And) {
    return std::any_of(f.children.begin(), f.children.end(), edge_filter_has_metadata_predicate);
  }
  if (f.kind == FilterKind::Or) {
    // std::all_of is true for an empty range, so without this test an Or with no children would
    // count as a restriction.
    return !f.children.empty() &&
           std::all_of(f.children.begin(), f.children.end(), edge_filter_has_metadata_predicate);
  }
  return false;
}

Result<NormalizedEdgeQuery> normalize_edge_query(const ReadView& view, const EdgeQuery& query) {
  NormalizedEdgeQuery out;
  out.limit = query.limit;
  out.after = query.after;
  out.allow_full_scan = query.allow_full_scan;
  out.filter = query.filter ? VS_TRY(normalize_edge_filter(*query.filter)) : EdgeFilter::always_true();
  if (query.label) {
    std::optional<LabelId> id = VS_TRY(lookup_edge_label_id(*view.labels, *query.label));
    if (id) {
      out.label_id = *id;
    } else {
      // An unknown label is no error: the caller's filter is replaced by one that matches nothing,
      // and a warning is added. label_id stays empty, so it is the AlwaysFalse test below that
      // lets such a query through.
      out.filter = EdgeFilter::always_false();
      add_warning(out.warnings, PlanWarning::UnknownEdgeLabel);
    }
  }
  out.ids = sorted_unique(query.ids);
  out.from_ids = sorted_unique(query.from_ids);
  out.to_ids = sorted_unique(query.to_ids);
  out.endpoint_ids = sorted_unique(query.endpoint_ids);
  // Judged on the normalized filter and lists, not on the raw request.
  bool anchored = out.label_id || !out.ids.empty() || !out.from_ids.empty() || !out.to_ids.empty() ||
                  !out.endpoint_ids.empty() || edge_filter_has_metadata_predicate(out.filter) ||
                  out.allow_full_scan || out.filter.kind == FilterKind::AlwaysFalse;
  if (!anchored) return std::unexpected(EngineError::invalid_operation(RefusalCode::FullScanRequired, std::string(kUnanchoredEdgeQuery)));
  return out;
}

}  // namespace velstrand::query
