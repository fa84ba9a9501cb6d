// Listings of database metadata: prune policies and label tokens. They read
// the engine's current state (the stored policy map and the label-token
// registry), not a ReadView.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/labels.h"
#include "engine/labels/label_registry.h"
#include "manifest/manifest_state.h"
#include "util/result.h"

namespace velstrand {

struct NamedPrunePolicy {
  std::string name;
  std::optional<int64_t> max_age_ms;
  std::optional<float> max_weight;
  // The registry's name of the policy's node label.
  std::optional<std::string> label;
  bool operator==(const NamedPrunePolicy&) const = default;
};

// In ascending order of policy name. ManifestError when a policy names a
// node label the registry lacks; no partial list.
Result<std::vector<NamedPrunePolicy>> list_prune_policies(
    const std::map<std::string, PrunePolicy, std::less<>>& policies,
    const LabelTokenRegistry& registry);

// Ascending by label id, then by name (byte order).
void sort_label_listing(std::vector<std::pair<std::string, LabelId>>& labels);

// Every (name, id) pair of the node-label or edge-label space, sorted.
std::vector<std::pair<std::string, LabelId>> list_node_labels(const LabelTokenRegistry& registry);
std::vector<std::pair<std::string, LabelId>> list_edge_labels(const LabelTokenRegistry& registry);

}  // namespace velstrand
