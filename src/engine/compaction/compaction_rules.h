// The engine's prune policies as compaction prune rules: the same criteria
// that hide nodes from reads (matches_prune_cutoffs), with each policy's
// label name resolved to its node-label token, so that a compaction removes
// for good exactly what reads already hide.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "compaction/compaction_merge.h"
#include "manifest/manifest_state.h"
#include "util/result.h"

namespace velstrand {

class LabelTokenRegistry;

// One rule for one policy; ManifestError "prune policy references missing
// node label '{}'" when its label has no node-label token.
Result<ResolvedPrunePolicy> resolve_compaction_prune_rule(
    const PrunePolicy& policy, const std::map<std::string, LabelId, std::less<>>& node_by_name);

// One rule per policy of `manifest`, in ascending policy-name order, each
// label resolved by `labels`; the first failure is the result and no rules
// are returned. Takes the label registry's read lock for the walk; the
// caller holds the runtime mutex.
Result<std::vector<ResolvedPrunePolicy>> collect_compaction_prune_rules(
    const LabelTokenRegistry& labels, const ManifestState& manifest);

}  // namespace velstrand
