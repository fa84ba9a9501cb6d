// Named prune policies: persistent retention rules kept in the manifest.
#include "engine/prune/prune_policy.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "engine/labels/label_manifest.h"
#include "engine/labels/label_registry.h"
#include "engine/lifecycle/manifest_update.h"

namespace velstrand {

Result<void> validate_prune_policy(const PrunePolicy& policy) {
  if (policy.label) VS_TRY(validate_label_token_name(*policy.label));
  if (!policy.max_age_ms && !policy.max_weight) {
    return Err(EngineError::invalid_operation(
        "Prune policy must set at least max_age_ms or max_weight"));
  }
  if (policy.max_age_ms && *policy.max_age_ms < 1) {
    return Err(EngineError::invalid_operation("max_age_ms must be positive"));
  }
  if (policy.max_weight && !(*policy.max_weight >= 0.0f)) {
    return Err(EngineError::invalid_operation("max_weight must be non-negative and not NaN"));
  }
  return {};
}

Result<PublishMode> apply_set_prune_policy(EngineRuntime& rt, const std::string& name,
                                           const PrunePolicy& policy) {
  VS_TRY(validate_prune_policy(policy));

  std::vector<std::pair<std::string, LabelId>> node_tokens;
  std::vector<std::pair<std::string, LabelId>> edge_tokens;
  if (policy.label) {
    std::shared_lock lock(rt.labels->mutex());
    LabelAllocation allocation(rt.labels->tokens_locked());
    VS_TRY(allocation.resolve_or_allocate_node_label_id(*policy.label));
    node_tokens = allocation.new_node_tokens();
    edge_tokens = allocation.new_edge_tokens();
  }

  if (auto it = rt.manifest.prune_policies.find(name);
      it != rt.manifest.prune_policies.end() && it->second == policy) {
    return PublishMode::RemovalsOnly;
  }

  {
    std::lock_guard manifest_lock(*rt.manifest_mutex);
    ManifestState manifest = VS_TRY(load_manifest_for_update(rt));
    VS_TRY(register_new_label_tokens(manifest, node_tokens, edge_tokens));
    manifest.prune_policies.insert_or_assign(name, policy);
    refresh_manifest_from_engine(rt, manifest);
    VS_TRY(write_runtime_manifest(rt, std::move(manifest)));
  }

  // The manifest already holds the new token; a failure here leaves it to
  // the next open to register it.
  if (!node_tokens.empty()) {
    std::unique_lock lock(rt.labels->mutex());
    for (const auto& [label, id] : node_tokens) {
      VS_TRY(register_node_label_token(rt.labels->tokens_locked(), label, id, std::nullopt));
    }
  }
  return PublishMode::RebuildSources;
}

Result<std::pair<bool, PublishMode>> apply_remove_prune_policy(EngineRuntime& rt,
                                                               const std::string& name) {
  if (!rt.manifest.prune_policies.contains(name)) {
    return std::pair{false, PublishMode::RemovalsOnly};
  }
  bool removed;
  {
    std::lock_guard manifest_lock(*rt.manifest_mutex);
    ManifestState manifest = VS_TRY(load_manifest_for_update(rt));
    removed = manifest.prune_policies.erase(name) > 0;
    refresh_manifest_from_engine(rt, manifest);
    VS_TRY(write_runtime_manifest(rt, std::move(manifest)));
  }
  return std::pair{removed, removed ? PublishMode::RebuildSources : PublishMode::RemovalsOnly};
}

Result<ResolvedPrunePolicy> resolve_prune_policy_label(
    const PrunePolicy& policy, const std::map<std::string, LabelId, std::less<>>& node_by_name) {
  ResolvedPrunePolicy out{policy.max_age_ms, policy.max_weight, std::nullopt};
  if (!policy.label) return out;
  VS_TRY(validate_label_token_name(*policy.label));
  auto it = node_by_name.find(*policy.label);
  if (it == node_by_name.end()) {
    return Err(EngineError::manifest(
        fmt::format("prune policy references missing node label '{}'", *policy.label)));
  }
  out.label_id = it->second;
  return out;
}

}  // namespace velstrand
