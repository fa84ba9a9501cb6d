// A label-token registry for replay tests: plain maps with the conflict
// rules the engine's registry has.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/write/wal_engine_state.h"

namespace velstrand::wal_testing {

// Node and edge labels sit in separate spaces, so one name or id may be used in both without a
// conflict.
class TestLabelTokens final : public WalLabelTokens {
 public:
  struct Space {
    // The transparent std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, LabelId, std::less<>> by_name;
    std::map<LabelId, std::string> by_id;
    std::map<std::string, uint64_t, std::less<>> first_generation;
  };
  Space node_space, edge_space;

  bool has_node_label_id(LabelId id) const override { return node_space.by_id.contains(id); }
  bool has_edge_label_id(LabelId id) const override { return edge_space.by_id.contains(id); }
  Result<void> register_node_label(std::string_view name, LabelId id, uint64_t gen) override {
    return add(node_space, "node label", name, id, gen);
  }
  Result<void> register_edge_label(std::string_view name, LabelId id, uint64_t gen) override {
    return add(edge_space, "edge-label", name, id, gen);
  }
  std::unique_ptr<WalLabelTokens> clone() const override {
    // The copy constructor copies the maps, so later registrations in the clone and in the
    // original do not affect each other.
    return std::make_unique<TestLabelTokens>(*this);
  }

 private:
  static Result<void> add(Space& s, std::string_view what, std::string_view name, LabelId id,
                          uint64_t gen) {
    if (id == 0) return Err(EngineError::invalid_operation(fmt::format("{} token ID 0 is reserved", what)));
    // Both lookups come before the first write, so a refused pair leaves the maps as they were.
    // With A held by 1, the pair (A, 2) fails here on the name, (B, 1) fails below on the id, and
    // (A, 1) passes again.
    auto n = s.by_name.find(name);
    if (n != s.by_name.end() && n->second != id) {
      return Err(EngineError::corrupt_wal(fmt::format("{} token conflict: name '{}'", what, name)));
    }
    auto i = s.by_id.find(id);
    if (i != s.by_id.end() && i->second != name) {
      return Err(EngineError::corrupt_wal(fmt::format("{} token conflict: label_id {}", what, id)));
    }
    s.by_name[std::string(name)] = id;
    s.by_id[id] = std::string(name);
    auto [g, inserted] = s.first_generation.try_emplace(std::string(name), gen);
    // Keeps the lowest generation seen for the name: 5, then 3, then 7 leaves 3.
    if (!inserted) g->second = std::min(g->second, gen);
    return {};
  }
};

}  // namespace velstrand::wal_testing
