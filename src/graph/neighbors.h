// Neighbour reads of one node and of many: whole, paged by edge id, and the
// top k by a score. Every read works on one ReadView, resolves its edge
// label names once and walks adjacency through walk_node_edges; neighbours
// that a prune policy hides now (whatever the epoch) are left out before a
// limit is applied, so they never take a place of the result.
//
// Orders. Without decay `neighbors` lists edges in source order (the active
// memtable's first, then the older sources', newest first, each in its own
// order). With a decay the weights are decayed and the list is sorted by
// weight, heaviest first, equal weights keeping that order. Pages are in
// ascending edge id. Top-k scores order numerically, highest first, NaN
// last; equal scores keep source order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "engine/view/read_view.h"
#include "graph/edge_walk_options.h"
#include "graph/graph_sources.h"
#include "util/result.h"

namespace velstrand::graph {

// A neighbour with its edge label's name.
struct NeighborEntry {
  NodeId node_id = 0;
  EdgeId edge_id = 0;
  std::string label;
  float weight = 1.0f;
  int64_t valid_from = 0;
  int64_t valid_to = kValidToOpenEnded;
  bool operator==(const NeighborEntry&) const = default;
};

struct NeighborOptions : EdgeWalkOptions {
  // 0: no limit.
  uint64_t limit = 0;
  // Rate per hour of edge age. Absent, 0 and NaN: no decay; below 0 refused
  // with "decay_lambda must be non-negative".
  std::optional<float> decay_lambda;
};

struct NeighborPage {
  std::vector<NeighborEntry> items;
  // Set when further entries follow; the `after` of the next page.
  std::optional<EdgeId> next_cursor;
};

enum class NeighborScoring : uint8_t { Weight = 0, Recency = 1, Decay = 2 };

Result<std::vector<NeighborEntry>> read_neighbors(const ReadView& view, NodeId node,
                                                  const NeighborOptions& options);

// Label id and name, ascending by id.
using LabelNames = absl::InlinedVector<std::pair<LabelId, std::string>, 2>;

// The name of a label among `names`; empty when it is not there.
const std::string& label_name(const LabelNames& names, LabelId id);

// What read_neighbors lists, before each entry is given its label's name:
// the records in the same order, and the name of every label they use.
struct NeighborRecordList {
  std::vector<NeighborRecord> records;
  LabelNames label_names;
  const std::string& label_name(LabelId id) const { return graph::label_name(label_names, id); }
};

// The neighbours of many nodes: `nodes[i]` holds the records up to
// `ends[i]`, from `ends[i - 1]` (0 for the first).
struct NeighborBatch {
  std::vector<NodeId> nodes;
  std::vector<size_t> ends;
  std::vector<NeighborRecord> records;
  LabelNames label_names;
};

Result<NeighborRecordList> read_neighbor_records(const ReadView& view, NodeId node,
                                                 const NeighborOptions& options);

// Without decay: the entries with an edge id above `after`, ascending, at
// most `limit`; a page costs about its length plus log(degree) in each
// memtable and one pass over the node's rows up to the page's end in each
// segment. With a decay above 0: every entry, decayed and ordered by
// weight, at most `limit`; `after` is ignored and there is no cursor.
Result<NeighborPage> read_neighbors_paged(const ReadView& view, NodeId node,
                                          const NeighborOptions& options,
                                          std::optional<EdgeId> after);

// Each requested node (repeats count once) with at least one neighbour,
// ascending, its records in the order `read_neighbors` gives; `limit` is
// not used.
Result<NeighborBatch> read_neighbors_batch(const ReadView& view, std::span<const NodeId> nodes,
                                           const NeighborOptions& options);

// The k best neighbours, best first. `decay_lambda` is read only by Decay,
// which reports the decayed weight; the caller has checked it is finite and
// not negative.
Result<std::vector<NeighborEntry>> top_k_neighbors(const ReadView& view, NodeId node, uint64_t k,
                                                   NeighborScoring scoring,
                                                   const NeighborOptions& options);

// exp(-lambda x age in hours), age = max(epoch - valid_from, 0) ms, in 32-bit
// floats.
float decay_factor_f32(int64_t epoch, int64_t valid_from, float lambda);

// Highest first, NaN after every number.
bool score_before(double a, double b);

}  // namespace velstrand::graph
