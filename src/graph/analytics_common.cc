// What the whole-graph and many-node reads share.
#include "graph/analytics_common.h"

#include "engine/access/source_list.h"
#include "engine/prune/read_prune.h"

namespace velstrand::graph {

Result<ResolvedEdgeLabels> resolve_edge_labels(const ReadView& view,
                                               const std::optional<std::vector<std::string>>& names) {
  // Stays unset when no names were given, so the resolver can tell an absent list from an empty
  // one; otherwise it only views the caller's strings.
  std::optional<std::span<const std::string>> span;
  if (names) span = std::span<const std::string>(*names);
  ResolvedEdgeLabelFilter r = VS_TRY(resolve_edge_label_filter(*view.labels, span));
  return ResolvedEdgeLabels{std::move(r.filter)};
}

std::vector<PruneCutoff> prune_cutoffs_now(const SourceList& sources) {
  // Guards the dereference of the policies below.
  if (!has_prune_policies(sources)) return {};
  // One clock reading serves all the policies, so their cutoffs agree on the present.
  return compile_prune_cutoffs(*prune_policies(sources), prune_now_millis());
}

}  // namespace velstrand::graph
