// The state of one edge version as the write path and the degree accounting
// need it: its endpoints, times and weight, without the label or the
// properties. The memtable answers it for its newest version of an edge,
// segments decode it from their edge records, and the degree cache counts
// what one such version contributes.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace velstrand {

struct EdgeDegreeState {
  NodeId from = 0;
  NodeId to = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = kValidToOpenEnded;
  float weight = 1.0f;
  bool operator==(const EdgeDegreeState&) const = default;
};

inline EdgeDegreeState edge_degree_state(const EdgeRecord& e) {
  return EdgeDegreeState{e.from_id,    e.to_id,    e.created_at, e.updated_at,
                         e.valid_from, e.valid_to, e.weight};
}

}  // namespace velstrand
