// Result classes of graph reads that the page classes hold: NeighborEntry
// (one neighbour of a node) and TraversalHit (one node a traversal reached).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

struct NeighborEntryData {
  uint64_t node_id = 0;
  uint64_t edge_id = 0;
  std::string label;
  double weight = 0.0;  // widened from the stored 32-bit weight
  int64_t valid_from = 0;
  int64_t valid_to = 0;
};

struct TraversalHitData {
  uint64_t node_id = 0;
  uint32_t depth = 0;
  std::optional<uint64_t> via_edge_id;
  std::optional<double> score;
};

PyResult<PyRef> make_neighbor_entry(NeighborEntryData data);
PyResult<PyRef> make_traversal_hit(TraversalHitData data);

}  // namespace velstrand::py
