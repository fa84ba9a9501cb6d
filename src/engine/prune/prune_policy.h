// Named prune policies: persistent retention rules kept in the manifest.
// A node that meets every criterion of a policy (older than max_age_ms by
// its updated_at, no heavier than max_weight, carrying the label when one
// is named) is hidden from reads from the next published view on, and
// removed for good by compaction.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "engine/lifecycle/manifest_update.h"
#include "engine/view/read_view.h"
#include "manifest/manifest_state.h"
#include "util/result.h"

namespace velstrand {

class LabelTokenRegistry;

// In this order: the label name, at least one limit ("Prune policy must set
// at least max_age_ms or max_weight"), "max_age_ms must be positive",
// "max_weight must be non-negative and not NaN" (zero is accepted).
Result<void> validate_prune_policy(const PrunePolicy& policy);

// Sets (or replaces) the policy under `name`; a policy named with a label
// never used before allocates its node label token. Returns the publication
// mode: 0 when an equal policy was already set (nothing is written), else 3.
// The new token is registered in `labels` once the manifest is written.
// Commit coordinator only.
Result<PublishMode> apply_set_prune_policy(RuntimeManifest& manifest, LabelTokenRegistry& labels,
                                           const std::string& name, const PrunePolicy& policy);

// (removed, publication mode): (false, 0) without writing anything when no
// policy has the name. A label token the policy allocated stays.
Result<std::pair<bool, PublishMode>> apply_remove_prune_policy(RuntimeManifest& manifest,
                                                               const std::string& name);

// The policy with its label turned into a token id; ManifestError "prune
// policy references missing node label '{}'" when the name has none.
Result<ResolvedPrunePolicy> resolve_prune_policy_label(
    const PrunePolicy& policy, const std::map<std::string, LabelId, std::less<>>& node_by_name);

}  // namespace velstrand
