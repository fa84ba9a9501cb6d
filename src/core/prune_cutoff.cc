// The prune test shared by reads (which hide what a prune policy would remove)
// and compaction (which removes it for good).
#include "core/prune_cutoff.h"

#include <limits>

namespace velstrand {
namespace {

bool carries(const NodeLabelSet& labels, LabelId label) {
  // With exactly one label a direct token comparison decides; other sizes, including an empty set,
  // go through the general lookup.
  if (labels.size() == 1) return labels.ids[0] == label;
  return node_label_set_contains(labels, label);
}

// A cutoff with no criterion set skips all three tests and so hides every node.
bool hides(const PruneCutoff& c, const NodeLabelSet& labels, int64_t updated_at, float weight) {
  if (c.has_label && !carries(labels, c.label)) return false;
  if (c.has_age && !(updated_at < c.age_cutoff)) return false;
  // Testing for above the maximum keeps a NaN weight hidden, since that comparison is false;
  // asking for "not <=" would flip it.
  if (c.has_weight && weight > c.max_weight) return false;
  return true;
}

}  // namespace

PruneCutoff compile_prune_cutoff(int64_t now_ms, const ResolvedPrunePolicy& policy) {
  PruneCutoff c;
  // Presence is tested, not value: a maximum age of 0 still sets a cutoff, at now_ms itself.
  if (policy.max_age_ms) {
    c.has_age = true;
    c.age_cutoff = prune_age_cutoff(now_ms, *policy.max_age_ms);
  }
  if (policy.max_weight) {
    c.has_weight = true;
    c.max_weight = *policy.max_weight;
  }
  if (policy.label_id) {
    c.has_label = true;
    c.label = *policy.label_id;
  }
  return c;
}

int64_t prune_age_cutoff(int64_t now_ms, int64_t max_age_ms) {
  int64_t cutoff = 0;
  // For now_ms -2 and the largest int64 as age, the difference is one below the range, so the
  // cutoff becomes the minimum and no updated_at is strictly below it.
  if (__builtin_sub_overflow(now_ms, max_age_ms, &cutoff)) {
    return max_age_ms > 0 ? std::numeric_limits<int64_t>::min()
                          : std::numeric_limits<int64_t>::max();
  }
  return cutoff;
}

bool matches_prune_cutoffs(std::span<const PruneCutoff> cutoffs, const NodeLabelSet& labels,
                           int64_t updated_at, float weight) {
  for (const PruneCutoff& c : cutoffs) {
    if (hides(c, labels, updated_at, weight)) return true;
  }
  return false;
}

}  // namespace velstrand
