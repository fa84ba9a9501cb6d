// The prune test shared by reads (which hide what a prune policy would remove)
// and compaction (which removes it for good).
#include "core/prune_cutoff.h"

#include <limits>

namespace velstrand {
namespace {

bool carries(const NodeLabelSet& labels, LabelId label) {
  if (labels.size() == 1) return labels.ids[0] == label;
  return node_label_set_contains(labels, label);
}

bool hides(const PruneCutoff& c, const NodeLabelSet& labels, int64_t updated_at, float weight) {
  if (c.has_label && !carries(labels, c.label)) return false;
  if (c.has_age && !(updated_at < c.age_cutoff)) return false;
  if (c.has_weight && weight > c.max_weight) return false;
  return true;
}

}  // namespace

int64_t prune_age_cutoff(int64_t now_ms, int64_t max_age_ms) {
  int64_t cutoff = 0;
  if (__builtin_sub_overflow(now_ms, max_age_ms, &cutoff)) {
    return max_age_ms > 0 ? std::numeric_limits<int64_t>::min()
                          : std::numeric_limits<int64_t>::max();
  }
  return cutoff;
}

PruneCutoff prune_cutoff_of(int64_t now_ms, std::optional<int64_t> max_age_ms,
                            std::optional<float> max_weight, std::optional<LabelId> label) {
  PruneCutoff c;
  if (max_age_ms) {
    c.has_age = true;
    c.age_cutoff = prune_age_cutoff(now_ms, *max_age_ms);
  }
  if (max_weight) {
    c.has_weight = true;
    c.max_weight = *max_weight;
  }
  if (label) {
    c.has_label = true;
    c.label = *label;
  }
  return c;
}

bool matches_prune_cutoffs(std::span<const PruneCutoff> cutoffs, const NodeLabelSet& labels,
                           int64_t updated_at, float weight) {
  for (const PruneCutoff& c : cutoffs) {
    if (hides(c, labels, updated_at, weight)) return true;
  }
  return false;
}

}  // namespace velstrand
