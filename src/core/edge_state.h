// The state of one edge version as the write path and the degree accounting
// need it: its endpoints, times and weight, without the label or the
// properties. The memtable answers it for its newest version of an edge,
// segments decode it from their edge records, and the degree cache counts
// what one such version contributes.
#pragma once

#include <concepts>
#include <cstdint>

#include "core/records.h"

namespace velstrand {

struct EdgeDegreeState : EdgeLink {
  int64_t created_at = 0;
  bool operator==(const EdgeDegreeState&) const = default;
};

// Of any form of an edge version that keeps its creation time (a record,
// a stored version, an encoded upsert).
template <typename Edge>
  requires std::derived_from<Edge, EdgeMeta>
EdgeDegreeState edge_degree_state(const Edge& e) {
  return EdgeDegreeState{e, e.created_at};
}

}  // namespace velstrand
