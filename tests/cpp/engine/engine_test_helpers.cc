#include "engine_test_helpers.h"

#include <filesystem>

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

DbOptions compaction_test_options(uint32_t compact_after_n_flushes) {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  o.compact_after_n_flushes = compact_after_n_flushes;
  return o;
}

std::set<std::string> segment_dirs(const std::string& db) {
  std::set<std::string> out;
  const std::filesystem::path seg = std::filesystem::path(db) / "segments";
  if (!std::filesystem::exists(seg)) return out;
  for (const auto& e : std::filesystem::directory_iterator(seg)) out.insert(e.path().filename());
  return out;
}

}  // namespace velstrand::testing
