// What a mutation statement changed, counted for its statistics.
#pragma once

#include <cstdint>

namespace velstrand::query {

// The net effect of a statement: an element created and deleted by it is
// neither, a value set back to what it was is no change.
struct GqlMutationCounts {
  uint64_t nodes_created = 0;
  uint64_t nodes_updated = 0;
  uint64_t nodes_deleted = 0;
  uint64_t edges_created = 0;
  uint64_t edges_updated = 0;
  uint64_t edges_deleted = 0;
  uint64_t properties_set = 0;
  uint64_t properties_removed = 0;
  uint64_t labels_added = 0;
  uint64_t labels_removed = 0;
  uint64_t skipped_null_targets = 0;
  uint64_t duplicate_targets = 0;
  bool operator==(const GqlMutationCounts&) const = default;
};

}  // namespace velstrand::query
