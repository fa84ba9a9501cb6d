// Listings of database metadata: prune policies and label tokens.
#include "engine/read/read_metadata_listings.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "engine/prune/prune_policy.h"

namespace velstrand {
namespace {

// The member pointer picks the node or edge space, so both listings share one locking and sorting
// path.
std::vector<std::pair<std::string, LabelId>> list_space(const LabelTokenRegistry& registry,
                                                        const LabelTokenSpace LabelTokens::*space) {
  std::vector<std::pair<std::string, LabelId>> out;
  {
    // The inner block ends this lock before the sort, which needs only the copies in `out`.
    std::shared_lock lock(registry.mutex());
    const LabelTokenSpace& s = registry.tokens_locked().*space;
    out.reserve(s.by_name.size());
    for (const auto& [name, id] : s.by_name) out.emplace_back(name, id);
  }
  sort_label_listing(out);
  return out;
}

}  // namespace

Result<std::vector<NamedPrunePolicy>> list_prune_policies(
    const std::map<std::string, PrunePolicy, std::less<>>& policies,
    const LabelTokenRegistry& registry) {
  // One lock spans the whole loop, so the lookup by name and the one by id see the same registry
  // state for every policy. The caller must not already hold this mutex.
  std::shared_lock lock(registry.mutex());
  const LabelTokenSpace& node = registry.tokens_locked().node;
  std::vector<NamedPrunePolicy> out;
  out.reserve(policies.size());
  for (const auto& [name, policy] : policies) {
    // The label starts out empty and stays so when the policy resolves to no label id.
    NamedPrunePolicy entry{name, policy.max_age_ms, policy.max_weight, std::nullopt};
    const ResolvedPrunePolicy resolved = VS_TRY(resolve_prune_policy_label(policy, node.by_name));
    if (resolved.label_id) {
      // The name is reported as the registry spells it for the id.
      auto by_id = node.by_id.find(*resolved.label_id);
      if (by_id == node.by_id.end()) {
        return Err(EngineError::manifest(
            fmt::format("prune policy references missing node label_id {}", *resolved.label_id)));
      }
      entry.label = by_id->second;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void sort_label_listing(std::vector<std::pair<std::string, LabelId>>& labels) {
  // The name decides only between equal ids: (b,2), (a,2), (z,1) becomes (z,1), (a,2), (b,2).
  // Without that tie-break their order would be unspecified, as std::sort is not stable.
  std::sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second < b.second;
    return std::string_view(a.first) < std::string_view(b.first);
  });
}

std::vector<std::pair<std::string, LabelId>> list_node_labels(const LabelTokenRegistry& registry) {
  return list_space(registry, &LabelTokens::node);
}

std::vector<std::pair<std::string, LabelId>> list_edge_labels(const LabelTokenRegistry& registry) {
  return list_space(registry, &LabelTokens::edge);
}

}  // namespace velstrand
