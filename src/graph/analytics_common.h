// What the whole-graph and many-node reads share: edge label names resolved
// once against the view, and the prune cutoffs of the view compiled once
// against the wall clock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/prune_cutoff.h"
#include "engine/view/label_catalog.h"
#include "engine/view/read_view.h"
#include "graph/graph_sources.h"
#include "util/result.h"

namespace velstrand::graph {

struct ResolvedEdgeLabels {
  EdgeLabelFilter filter;
  // Names were given and none is a known edge label: no edge passes.
  bool none_known() const { return filter.kind == EdgeLabelFilter::Kind::NoneMatch; }
  // No filtering: every label passes.
  bool all() const { return filter.kind == EdgeLabelFilter::Kind::All; }
  // Absent for every label; meaningless when none_known().
  EdgeLabelIds ids() const {
    if (filter.kind == EdgeLabelFilter::Kind::Ids) return std::span<const LabelId>(filter.ids);
    return std::nullopt;
  }
};

// Absent or empty: every label. An invalid name fails.
Result<ResolvedEdgeLabels> resolve_edge_labels(const ReadView& view,
                                               const std::optional<std::vector<std::string>>& names);

// Empty when the view holds no prune policy (the clock is then not read).
std::vector<PruneCutoff> prune_cutoffs_now(const SourceList& sources);

}  // namespace velstrand::graph
