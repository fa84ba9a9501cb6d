// The engine's label-token registry as the WAL's engine-state step sees it.
#pragma once

#include <memory>

#include "engine/labels/label_registry.h"
#include "engine/write/wal_engine_state.h"

namespace velstrand {

// Takes the registry's read lock for the id tests and its write lock for a
// registration.
class RegistryWalTokens final : public WalLabelTokens {
 public:
  explicit RegistryWalTokens(std::shared_ptr<LabelTokenRegistry> registry)
      : registry_(std::move(registry)) {}

  bool has_node_label_id(LabelId id) const override;
  bool has_edge_label_id(LabelId id) const override;
  Result<void> register_node_label(std::string_view name, LabelId id,
                                   uint64_t generation) override;
  Result<void> register_edge_label(std::string_view name, LabelId id,
                                   uint64_t generation) override;
  // A copy over a registry of its own.
  std::unique_ptr<WalLabelTokens> clone() const override;

 private:
  std::shared_ptr<LabelTokenRegistry> registry_;
};

}  // namespace velstrand
