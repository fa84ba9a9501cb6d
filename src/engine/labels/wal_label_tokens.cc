// The engine's label-token registry as the WAL's engine-state step sees it.
#include "engine/labels/wal_label_tokens.h"

#include <mutex>

namespace velstrand {

// Adapts the shared label registry to the interface used by the WAL step. Each call takes the
// registry's lock for its own duration only, so the answer of an id test may be outdated by the
// time of a later registration, which checks for conflicts again itself.
bool RegistryWalTokens::has_node_label_id(LabelId id) const {
  std::shared_lock lock(registry_->mutex());
  return registry_->tokens_locked().node.by_id.contains(id);
}

bool RegistryWalTokens::has_edge_label_id(LabelId id) const {
  std::shared_lock lock(registry_->mutex());
  return registry_->tokens_locked().edge.by_id.contains(id);
}

Result<void> RegistryWalTokens::register_node_label(std::string_view name, LabelId id,
                                                    uint64_t generation) {
  std::unique_lock lock(registry_->mutex());
  return register_node_label_token(registry_->tokens_locked(), name, id, generation);
}

Result<void> RegistryWalTokens::register_edge_label(std::string_view name, LabelId id,
                                                    uint64_t generation) {
  std::unique_lock lock(registry_->mutex());
  return register_edge_label_token(registry_->tokens_locked(), name, id, generation);
}

std::unique_ptr<WalLabelTokens> RegistryWalTokens::clone() const {
  // No lock is taken here because snapshot() takes it, and a thread must not lock a shared_mutex
  // it already holds.
  return std::make_unique<RegistryWalTokens>(
      std::make_shared<LabelTokenRegistry>(registry_->snapshot()));
}

}  // namespace velstrand
