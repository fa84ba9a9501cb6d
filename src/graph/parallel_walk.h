// The shared adjacency walk over many nodes at once, on the CPU pool.
//
// The nodes are cut into contiguous chunks; each chunk is walked by one
// task with its own scratch and one State of the caller's type, and the
// states come back in chunk order, so reading them front to back visits
// the nodes in the order given and each node's edges in walk_node_edges
// order. `visit(state, i, record)` is called for every visible edge of
// nodes[i]; calls for different chunks run concurrently, so `visit` may
// touch shared data only in a thread-safe way. The first error in chunk
// order is returned (the chunks after a failed one may still have run).
//
// Memtable reads take each memtable's read lock for one node at a time, as
// the single-node walk does; segments are read without locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "graph/graph_sources.h"
#include "util/parallel.h"
#include "util/result.h"

namespace velstrand::graph {

// run(c) for each chunk c in [0, n), on the calling thread when there is
// one; a failing chunk notes its error in errors[c] (sized n by the
// caller). Returns the first noted error in chunk order.
template <typename Run>
Result<void> run_chunks(size_t n, std::vector<std::optional<EngineError>>& errors, Run&& run) {
  if (n == 1) {
    run(0);
  } else {
    par::for_each_index(0, n, run);
  }
  for (std::optional<EngineError>& e : errors) {
    if (e) return Err(std::move(*e));
  }
  return {};
}

template <typename State, typename Visit, typename Skip>
Result<std::vector<State>> walk_nodes_in_chunks(const GraphSources& g, std::span<const NodeId> nodes,
                                                EdgeDirection direction, const EdgeLabelIds& labels,
                                                int64_t epoch, Visit&& visit, Skip&& skip) {
  // Small chunks balance a graph whose few hubs hold most edges.
  constexpr size_t kChunk = 512;
  const size_t chunks = (nodes.size() + kChunk - 1) / kChunk;
  std::vector<State> states(chunks);
  std::vector<std::optional<EngineError>> errors(chunks);
  auto run = [&](size_t c) {
    EdgeIdSet seen;
    std::vector<NeighborRecord> scratch;
    State& state = states[c];
    const size_t end = std::min(nodes.size(), (c + 1) * kChunk);
    for (size_t i = c * kChunk; i < end; ++i) {
      seen.clear();
      Result<void> r = walk_node_edges(
          g, nodes[i], direction, labels, epoch, seen, scratch,
          [&](size_t, const NeighborRecord& rec) -> Result<void> {
            visit(state, i, rec);
            return {};
          },
          skip);
      if (!r) {
        errors[c] = std::move(r.error());
        return;
      }
    }
  };
  VS_TRY(run_chunks(chunks, errors, run));
  return states;
}

template <typename State, typename Visit>
Result<std::vector<State>> walk_nodes_in_chunks(const GraphSources& g, std::span<const NodeId> nodes,
                                                EdgeDirection direction, const EdgeLabelIds& labels,
                                                int64_t epoch, Visit&& visit) {
  return walk_nodes_in_chunks<State>(g, nodes, direction, labels, epoch, std::forward<Visit>(visit),
                                     [](const NeighborRecord&) { return false; });
}

}  // namespace velstrand::graph
