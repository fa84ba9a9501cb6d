// Read-time prune visibility: every read that returns nodes hides those a prune
// policy in force would remove.
#include "engine/prune/read_prune.h"

#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "util/clock.h"

namespace velstrand {
// Hides nodes that match a prune policy from reads, and picks the nodes that one prune run
// deletes. The read paths take the policies from the source list, compile them against a single
// clock reading and test labels, updated_at and weight. Selection for deletion ignores those
// policies and builds one cutoff from its own criteria, but uses the same matching function.
int64_t prune_now_millis() { return static_cast<int64_t>(now_millis()); }

std::vector<PruneCutoff> compile_prune_cutoffs(const PrunePolicyMap& policies, int64_t now_ms) {
  std::vector<PruneCutoff> out;
  out.reserve(policies.size());
  for (const auto& [name, p] : policies) {
    // Every policy gets the same now_ms, so one pass judges all of them at one instant.
    out.push_back(compile_prune_cutoff(now_ms, p));
  }
  return out;
}

bool node_hidden_by_prune(const SourceList& sources, const NodeRecord& record) {
  const PrunePolicyMap* policies = prune_policies(sources);
  if (policies == nullptr || policies->empty()) return false;
  auto cutoffs = compile_prune_cutoffs(*policies, prune_now_millis());
  return matches_prune_cutoffs(cutoffs, record.labels, record.updated_at, record.weight);
}

Result<std::vector<std::optional<NodeRecord>>> get_visible_nodes(const SourceList& sources,
                                                                 std::span<const NodeId> ids) {
  auto records = VS_TRY(get_nodes_batch(sources, ids));
  const PrunePolicyMap* policies = prune_policies(sources);
  if (policies == nullptr || policies->empty()) return records;
  auto cutoffs = compile_prune_cutoffs(*policies, prune_now_millis());
  for (auto& r : records) {
    // Resetting the entry instead of erasing it keeps the positions of the others, so a hidden
    // node looks the same as an absent one.
    if (r && matches_prune_cutoffs(cutoffs, r->labels, r->updated_at, r->weight)) r.reset();
  }
  return records;
}

Result<std::vector<NodeId>> select_prunable_nodes(const SourceList& sources,
                                                  std::span<const NodeId> candidates,
                                                  const PruneCriteria& criteria,
                                                  std::optional<int64_t> age_cutoff) {
  auto meta = VS_TRY(get_node_metadata_batch(sources, candidates));
  PruneCutoff c;
  // The has_ flags carry whether a limit was given; the zeros from value_or are only fillers. A
  // max_weight of 0.0 thus sets has_weight and still limits, while an absent one does not.
  c.has_age = age_cutoff.has_value();
  c.age_cutoff = age_cutoff.value_or(0);
  c.has_weight = criteria.max_weight.has_value();
  c.max_weight = criteria.max_weight.value_or(0.0f);
  c.has_label = criteria.label.has_value();
  c.label = criteria.label.value_or(0);
  std::vector<NodeId> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const NodeMetadataEntry& m = meta[i];
    // Entry i describes candidate i. The state is tested first, so a deleted or missing candidate
    // is dropped even when no criterion is set.
    if (m.state == NodeMetadataState::Live && matches_prune_cutoffs({&c, 1}, m.labels, m.updated_at, m.weight)) {
      out.push_back(candidates[i]);
    }
  }
  return out;
}

}  // namespace velstrand
