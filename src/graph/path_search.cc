#include "graph/path_search.h"

namespace velstrand::graph {

Result<bool> NeighborStep::visible(NodeId node) {
  if (s_.cutoffs.empty()) return true;
  auto [it, fresh] = memo_.try_emplace(node, false);
  if (fresh) {
    const IdSet live = VS_TRY(live_nodes(s_.g->list(), s_.cutoffs, {&node, 1}));
    it->second = live.contains(node);
  }
  return it->second;
}

}  // namespace velstrand::graph
