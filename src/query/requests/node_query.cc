// Node query requests and their normalization against one read view.
#include "query/requests/node_query.h"

#include <algorithm>

#include "query/expr/node_label_filter.h"

namespace velstrand::query {

// Turns a node request into its normalized form and names the labels whose indexes may serve it.
// Labels are resolved first, since the filter, key and full-scan steps all depend on the kind that
// comes out, and candidate_label_set reads the same resolution afterwards.
Result<NormalizedNodeQuery> normalize_node_query(const ReadView& view, const NodeQuery& query) {
  NormalizedNodeQuery out;
  out.limit = query.limit;
  out.after = query.after;
  out.allow_full_scan = query.allow_full_scan;

  NormalizedNodeLabels labels = VS_TRY(normalize_node_label_filter(*view.labels, query.label_filter));
  out.label_resolution = labels.label_filter;
  out.single_label_id = labels.single_label_id;
  out.warnings = std::move(labels.warnings);

  // The filter is normalized even when the labels match nothing: its errors
  // still count.
  out.filter = query.filter ? VS_TRY(normalize_node_filter(*query.filter)) : NodeFilter::always_true();
  using Kind = ResolvedNodeLabelFilter::Kind;
  const Kind kind = out.label_resolution.kind;
  if (kind == Kind::MatchNothing) out.filter = NodeFilter::always_false();

  out.ids = query.ids;
  std::sort(out.ids.begin(), out.ids.end());
  out.ids.erase(std::unique(out.ids.begin(), out.ids.end()), out.ids.end());
  out.keys = query.keys;
  std::sort(out.keys.begin(), out.keys.end());
  out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());

  if (!out.keys.empty()) {
    // Labels that match nothing pass too: the result is empty whatever the keys are.
    bool one_label = kind == Kind::MatchNothing ||
                     (kind == Kind::Labels && out.label_resolution.labels.size() == 1);
    if (!one_label) {
      return std::unexpected(
          EngineError::invalid_operation("node query keys require exactly one resolved label"));
    }
  } else if (kind == Kind::Unfiltered && out.ids.empty() && !out.allow_full_scan) {
    // A filter known to be false needs no scan, so it is accepted without an anchor.
    if (out.filter.kind != FilterKind::AlwaysFalse) {
      return std::unexpected(EngineError::invalid_operation(RefusalCode::FullScanRequired, std::string(kUnanchoredNodeQuery)));
    }
    out.allow_full_scan = false;
  }
  return out;
}

std::vector<LabelId> candidate_label_set(const NormalizedNodeQuery& query) {
  if (query.single_label_id) return {*query.single_label_id};
  const ResolvedNodeLabelFilter& r = query.label_resolution;
  // In All mode a match carries every label of the set, so the index of any one of them covers all
  // matches. In another mode a single label's index could miss some.
  if (r.kind == ResolvedNodeLabelFilter::Kind::Labels && r.mode == NodeLabelFilterMode::All) {
    return {r.labels.begin(), r.labels.end()};
  }
  return {};
}

}  // namespace velstrand::query
