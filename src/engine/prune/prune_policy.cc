// Named prune policies: persistent retention rules kept in the manifest.
#include "engine/prune/prune_policy.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "engine/labels/label_manifest.h"
#include "engine/labels/label_registry.h"
#include "engine/lifecycle/manifest_update.h"

namespace velstrand {

// Checks named prune policies, writes them to the manifest and turns a policy's label into a token
// id. Setting a policy validates it, works out whether its label needs a new token, writes policy
// and token together, and only then registers the token in memory. Setting and removing both edit
// a manifest loaded under the manifest mutex and return the publish mode the caller must use. The
// label mutex and the manifest mutex are never held together.
Result<void> validate_prune_policy(const PrunePolicy& policy) {
  if (policy.label) VS_TRY(validate_label_token_name(*policy.label));
  if (!policy.max_age_ms && !policy.max_weight) {
    return Err(EngineError::invalid_operation(
        "Prune policy must set at least max_age_ms or max_weight"));
  }
  if (policy.max_age_ms && *policy.max_age_ms < 1) {
    return Err(EngineError::invalid_operation("max_age_ms must be positive"));
  }
  // The negated comparison also catches NaN, for which every ordered comparison is false; testing
  // for less than zero would let it through.
  if (policy.max_weight && !(*policy.max_weight >= 0.0f)) {
    return Err(EngineError::invalid_operation("max_weight must be non-negative and not NaN"));
  }
  return {};
}

Result<PublishMode> apply_set_prune_policy(RuntimeManifest& runtime_manifest, LabelTokenRegistry& labels,
                                           const std::string& name, const PrunePolicy& policy) {
  VS_TRY(validate_prune_policy(policy));

  std::vector<std::pair<std::string, LabelId>> node_tokens;
  std::vector<std::pair<std::string, LabelId>> edge_tokens;
  if (policy.label) {
    // A shared lock is enough because this step only collects the tokens that would be new; the
    // registry changes after the manifest write.
    std::shared_lock lock(labels.mutex());
    LabelAllocation allocation(labels.tokens_locked());
    VS_TRY(allocation.resolve_or_allocate_node_label_id(*policy.label));
    node_tokens = allocation.new_node_tokens();
    edge_tokens = allocation.new_edge_tokens();
  }

  const auto& policies = runtime_manifest.current().prune_policies;
  // Compares the whole policy, so changing only max_age_ms from 1000 to 2000 still goes on to the
  // write.
  if (auto it = policies.find(name); it != policies.end() && it->second == policy) {
    return PublishMode::RemovalsOnly;
  }

  {
    std::lock_guard manifest_lock(runtime_manifest.mutex());
    // The edit starts from the state loaded under the mutex, not from the current() used for the
    // comparison above.
    ManifestState manifest = VS_TRY(runtime_manifest.load_for_update());
    VS_TRY(register_new_label_tokens(manifest, node_tokens, edge_tokens));
    manifest.prune_policies.insert_or_assign(name, policy);
    runtime_manifest.refresh(manifest);
    VS_TRY(runtime_manifest.write(std::move(manifest)));
  }

  // The manifest already holds the new token; a failure here leaves it to
  // the next open to register it.
  if (!node_tokens.empty()) {
    std::unique_lock lock(labels.mutex());
    for (const auto& [label, id] : node_tokens) {
      VS_TRY(register_node_label_token(labels.tokens_locked(), label, id, std::nullopt));
    }
  }
  return PublishMode::RebuildSources;
}

Result<std::pair<bool, PublishMode>> apply_remove_prune_policy(RuntimeManifest& runtime_manifest,
                                                               const std::string& name) {
  if (!runtime_manifest.current().prune_policies.contains(name)) {
    return std::pair{false, PublishMode::RemovalsOnly};
  }
  bool removed;
  {
    std::lock_guard manifest_lock(runtime_manifest.mutex());
    ManifestState manifest = VS_TRY(runtime_manifest.load_for_update());
    // The erase count, not the earlier lookup, decides the result: if the loaded manifest lacks
    // the name, the caller gets false and RemovalsOnly.
    removed = manifest.prune_policies.erase(name) > 0;
    runtime_manifest.refresh(manifest);
    VS_TRY(runtime_manifest.write(std::move(manifest)));
  }
  return std::pair{removed, removed ? PublishMode::RebuildSources : PublishMode::RemovalsOnly};
}

Result<ResolvedPrunePolicy> resolve_prune_policy_label(
    const PrunePolicy& policy, const std::map<std::string, LabelId, std::less<>>& node_by_name) {
  ResolvedPrunePolicy out{policy.max_age_ms, policy.max_weight, std::nullopt};
  if (!policy.label) return out;
  VS_TRY(validate_label_token_name(*policy.label));
  auto it = node_by_name.find(*policy.label);
  // A missing name must fail here: returning with label_id unset would turn a policy for one label
  // into one for nodes of any label.
  if (it == node_by_name.end()) {
    return Err(EngineError::manifest(
        fmt::format("prune policy references missing node label '{}'", *policy.label)));
  }
  out.label_id = it->second;
  return out;
}

}  // namespace velstrand
