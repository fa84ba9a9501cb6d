#include "engine_test_helpers.h"

#include "engine/read/read_point.h"

namespace velstrand::testing {

std::optional<NodeView> read_node(DatabaseEngine& engine, NodeId id) {
  auto guard = begin_read(engine);
  if (!guard) return std::nullopt;
  auto node = get_node(guard->view(), id);
  if (!node) return std::nullopt;
  return std::move(*node);
}

NodeInput node_input(std::string label, std::string key) {
  NodeInput n;
  n.labels.push_back(std::move(label));
  n.key = std::move(key);
  return n;
}

}  // namespace velstrand::testing
