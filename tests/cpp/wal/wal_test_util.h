// Shared fixtures of the WAL tests: small records and file helpers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/prop_codec.h"
#include "util/bytes.h"
#include "wal/wal_engine_state.h"
#include "wal/wal_format.h"

namespace velstrand::wal_testing {

inline NodeRecord node(NodeId id, std::vector<LabelId> labels = {1}, std::string key = "") {
  NodeRecord n;
  n.id = id;
  n.labels = *node_label_set_from_ids(labels);
  n.key = std::move(key);
  n.created_at = 1000;
  n.updated_at = 2000;
  n.weight = 1.0f;
  return n;
}

inline EdgeRecord edge(EdgeId id, NodeId from, NodeId to, LabelId label = 1) {
  EdgeRecord e;
  e.id = id;
  e.from_id = from;
  e.to_id = to;
  e.label_id = label;
  e.created_at = 1000;
  e.updated_at = 2000;
  return e;
}

inline Bytes frame(EngineSeq seq, const WalOp& op) {
  Bytes out;
  auto n = append_wal_frame(out, seq, op);
  if (!n) throw std::runtime_error(n.error().to_string());
  return out;
}

inline Bytes header_bytes() {
  Bytes out;
  put_wal_header(out);
  return out;
}

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Re-encodes a decoded operation: equal bytes mean an exact round trip.
inline Bytes op_bytes(const WalOp& op) {
  Bytes out;
  auto r = encode_wal_op(op, out);
  if (!r) throw std::runtime_error(r.error().to_string());
  return out;
}

// A plain label-token registry with the conflict rules the engine's has.
class TestLabelTokens final : public WalLabelTokens {
 public:
  struct Space {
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
    return std::make_unique<TestLabelTokens>(*this);
  }

 private:
  static Result<void> add(Space& s, std::string_view what, std::string_view name, LabelId id,
                          uint64_t gen) {
    if (id == 0) return Err(EngineError::invalid_operation(fmt::format("{} token ID 0 is reserved", what)));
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
    if (!inserted) g->second = std::min(g->second, gen);
    return {};
  }
};

}  // namespace velstrand::wal_testing
