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

// One policy's limits (each absent one does not restrict) compiled against
// the instant `now_ms`.
PruneCutoff prune_cutoff_of(int64_t now_ms, std::optional<int64_t> max_age_ms,
                            std::optional<float> max_weight, std::optional<LabelId> label);

// True when some cutoff hides the node: it carries the cutoff's label (if
// any), its updated_at is strictly below the age cutoff (if any), and its
// weight is not above the maximum (if any; a NaN weight is hidden).
bool matches_prune_cutoffs(std::span<const PruneCutoff> cutoffs, const NodeLabelSet& labels,
                           int64_t updated_at, float weight);

}  // namespace velstrand
