// The label side of a node filter: a node query's or a node pattern's
// `NodeLabelFilter` resolved against one read view's catalogue, with the
// one label a key lookup needs and the warning for unknown names. Reads
// only the catalogue.
//
// Callers normalize the labels first and the `NodeFilter` second (its
// errors count even when the labels match nothing), and then replace the
// normalized filter by AlwaysFalse when `label_filter` matches no node.
#pragma once

#include <optional>
#include <vector>

#include "engine/access/read_entries.h"
#include "engine/view/label_catalog.h"
#include "query/expr/plan_warning.h"
#include "util/result.h"

namespace velstrand::query {

struct NormalizedNodeLabels {
  // Set exactly when `label_filter` is a label set of one id (either mode).
  std::optional<LabelId> single_label_id;
  // Unfiltered without a filter; MatchNothing when no name is known, or
  // mode All names an unknown one; else the known ids.
  ResolvedNodeLabelFilter label_filter;
  // Empty, or UnknownNodeLabel once when any name is unknown.
  std::vector<PlanWarning> warnings;
};

// Fails with the label set and label name errors of the names.
Result<NormalizedNodeLabels> normalize_node_label_filter(const LabelCatalog& labels,
                                                         const std::optional<NodeLabelFilter>& filter);

}  // namespace velstrand::query
