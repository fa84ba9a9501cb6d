// Read-time prune visibility: every read that returns nodes hides those a
// prune policy in force would remove. Policies apply to nodes only; a
// node's age is measured from its updated_at. The test needs only a node's
// labels, updated_at and weight, so batch callers test metadata entries
// instead of decoding records.
//
// Callers that test many nodes read the clock once (prune_now_millis),
// compile the cutoffs once and test each node; with no policy in the view
// nothing is compiled and the clock is not read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/prune_cutoff.h"
#include "core/records.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand {

using PrunePolicyMap = std::map<std::string, ResolvedPrunePolicy, std::less<>>;

// The wall clock in milliseconds since the epoch; 0 before the epoch. Reads
// at a chosen at_epoch still test prune policies against this instant.
int64_t prune_now_millis();

// One cutoff per policy, in ascending order of policy name.
std::vector<PruneCutoff> compile_prune_cutoffs(const PrunePolicyMap& policies, int64_t now_ms);

// True when the view's policies hide the record now.
bool node_hidden_by_prune(const SourceList& sources, const NodeRecord& record);

// The records of `ids` (get_nodes_batch), with every record the policies
// hide now emptied.
Result<std::vector<std::optional<NodeRecord>>> get_visible_nodes(const SourceList& sources,
                                                                 std::span<const NodeId> ids);

// The criteria of one run of the prune operation.
struct PruneCriteria {
  std::optional<LabelId> label;
  std::optional<float> max_weight;
};

// The candidates (in input order) that the prune operation deletes: live,
// carrying the label when one is given, updated strictly before the age
// cutoff when one is given, not heavier than max_weight when one is given.
// Deleted and missing candidates are dropped.
Result<std::vector<NodeId>> select_prunable_nodes(const SourceList& sources,
                                                  std::span<const NodeId> candidates,
                                                  const PruneCriteria& criteria,
                                                  std::optional<int64_t> age_cutoff);

}  // namespace velstrand
