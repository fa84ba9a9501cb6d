// The engine's prune policies as compaction prune rules.
#include "engine/compaction/compaction_rules.h"

#include <mutex>
#include <shared_mutex>

#include "engine/compaction/compaction_stats.h"
#include "engine/labels/label_registry.h"
#include "engine/prune/prune_policy.h"

namespace velstrand {

std::string_view compaction_phase_name(CompactionPhase phase) {
  switch (phase) {
    case CompactionPhase::CollectingTombstones: return "collecting_tombstones";
    case CompactionPhase::MergingNodes: return "merging_nodes";
    case CompactionPhase::MergingEdges: return "merging_edges";
    case CompactionPhase::WritingOutput: return "writing_output";
  }
  // Reached only by a value outside the four enumerators, such as one cast from 7; it gets the
  // first phase's name.
  return "collecting_tombstones";
}

Result<ResolvedPrunePolicy> resolve_compaction_prune_rule(
    const PrunePolicy& policy, const std::map<std::string, LabelId, std::less<>>& node_by_name) {
  // The read-time resolution, so that both see one label for one policy.
  return resolve_prune_policy_label(policy, node_by_name);
}

Result<std::vector<ResolvedPrunePolicy>> collect_compaction_prune_rules(
    const LabelTokenRegistry& labels, const ManifestState& manifest) {
  std::vector<ResolvedPrunePolicy> rules;
  // Taken before the token maps are read and held until return, because `tokens` is a reference
  // into the registry, not a copy: unlocking sooner would let a label writer change `by_name`
  // during a lookup.
  std::shared_lock lock(labels.mutex());
  const LabelTokens& tokens = labels.tokens_locked();
  // Without policies the result is an empty vector, not an error; the foreground compaction then
  // demands a degree sidecar of its output unless the inputs lack one.
  for (const auto& [name, policy] : manifest.prune_policies) {
    rules.push_back(VS_TRY(resolve_compaction_prune_rule(policy, tokens.node.by_name)));
  }
  return rules;
}

}  // namespace velstrand
