// The choices every walk over edges from a node takes alike: which way the
// edges run, which labels count and at which instant they must be valid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/view/read_view.h"

namespace velstrand::graph {

struct EdgeWalkOptions {
  EdgeDirection direction = EdgeDirection::Outgoing;
  // Edge label names; absent or empty: every label; names none of which is
  // known: no edge.
  std::optional<std::vector<std::string>> edge_labels;
  // Absent: the wall clock of the read.
  std::optional<int64_t> at_epoch;
};

}  // namespace velstrand::graph
