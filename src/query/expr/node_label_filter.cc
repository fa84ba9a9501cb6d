/*
 * Resolves a node label filter against the catalogue, then derives the unknown-name warning and
 * the single label id from that result.
 */
#include "query/expr/node_label_filter.h"

namespace velstrand::query {

Result<NormalizedNodeLabels> normalize_node_label_filter(const LabelCatalog& labels,
                                                         const std::optional<NodeLabelFilter>& filter) {
  NormalizedNodeLabels out;
  out.label_filter = VS_TRY(resolve_node_label_filter(labels, filter));
  if (out.label_filter.unknown_label_count > 0) add_warning(out.warnings, PlanWarning::UnknownNodeLabel);
  // The size test guards ids[0]; two labels leave single_label_id unset.
  if (out.label_filter.kind == ResolvedNodeLabelFilter::Kind::Labels && out.label_filter.labels.size() == 1) {
    out.single_label_id = out.label_filter.labels.ids[0];
  }
  return out;
}

}  // namespace velstrand::query
