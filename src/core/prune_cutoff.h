// The prune test shared by reads (which hide what a prune policy would
// remove) and compaction (which removes it for good): one policy compiled
// against one instant, tested on a node's labels, updated_at and weight.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/labels.h"

namespace velstrand {

struct PruneCutoff {
  bool has_age = false;
  int64_t age_cutoff = 0;  // now - max_age_ms
  bool has_weight = false;
  float max_weight = 0.0f;
  bool has_label = false;
  LabelId label = 0;
  bool operator==(const PruneCutoff&) const = default;
};

// now_ms - max_age_ms, saturated at the ends of the range.
int64_t prune_age_cutoff(int64_t now_ms, int64_t max_age_ms);

// One named prune policy with its node label resolved to a token, as reads
// and compaction apply it. It matches a node when every criterion it sets
// holds: the node carries `label_id`, its updated_at is strictly below
// now - max_age_ms, its weight is not above max_weight (a NaN weight is not
// above).
struct ResolvedPrunePolicy {
  std::optional<int64_t> max_age_ms;
  std::optional<float> max_weight;
  std::optional<LabelId> label_id;
  bool operator==(const ResolvedPrunePolicy&) const = default;
};

// The policy's cutoff at `now_ms`: each limit the policy sets, and no other.
PruneCutoff compile_prune_cutoff(int64_t now_ms, const ResolvedPrunePolicy& policy);

// True when some cutoff hides the node: it carries the cutoff's label (if
// any), its updated_at is strictly below the age cutoff (if any), and its
// weight is not above the maximum (if any; a NaN weight is hidden).
bool matches_prune_cutoffs(std::span<const PruneCutoff> cutoffs, const NodeLabelSet& labels,
                           int64_t updated_at, float weight);

}  // namespace velstrand
