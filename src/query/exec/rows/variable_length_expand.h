// The paths of one variable-length piece from one start node: a
// breadth-first walk by hop count over a frontier of partial paths, each
// hop reading the edges of all distinct frontier nodes at once through the
// sources a fixed edge step uses (explicit ids, endpoint adjacency, or edge
// queries anchored on the frontier for a filtered piece), each verified as
// the newest visible edge, valid at the read time, with visible endpoints.
// Paths are trails: an edge occurs at most once in a path, a node may
// repeat. A path is emitted at every depth from min_hops to max_hops whose
// end matches the far endpoint (its bound node, and its node pattern).
//
// Frontiers and results grow with what is found: max_frontier bounds the
// distinct frontier nodes, the hop's edges and the next frontier, and
// max_paths_per_start the paths per first node; reaching either is an
// error, never a shortened answer. The walk is iterative (no recursion per
// hop). Runs on the caller's thread against the caller's view.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "query/exec/ids/edge_exec.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/exec/rows/graph_row_caps.h"
#include "query/expr/binding_row.h"
#include "query/plan/graph_row_resolved.h"
#include "util/result.h"

namespace velstrand::query {

// A forward start is a node of the piece's from endpoint, walked in the
// piece's direction; a reversed one a node of its to endpoint, walked
// against it.
struct VariableLengthStart {
  NodeId node = 0;
  bool reversed = false;
  bool operator==(const VariableLengthStart&) const = default;
};

// Oriented from the from endpoint to the to endpoint.
struct ExpandedPath {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  bool operator==(const ExpandedPath&) const = default;
};

// What the delegated hop reads of a run did, for its runtime note.
struct StepSourceStats {
  uint64_t queries = 0;
  uint64_t verified_step_edges = 0;
  std::set<std::string> planned_modes;
  std::set<std::string> planned_warnings;
};

// Paths per first node of one search, shared by all its starts.
using PathsPerStart = absl::flat_hash_map<NodeId, uint64_t>;

// The node an endpoint slot holds (nothing for an unbound or null slot):
// "graph row binding slot has kind {}, expected Node" for another kind,
// "graph row node slot {} is out of bounds" past the row's node slots.
Result<std::optional<NodeId>> variable_length_endpoint(const GraphBindingRow& row, SlotRef slot);

// The piece's label and index, which its cap errors carry; none for a
// lone node pattern (no hops, one alias, no path or edge alias).
std::optional<GraphRowCapContext> variable_length_cap_context(const VariableLengthPathRuntime& piece);

// The piece as a one-hop edge step walked in `direction`.
ResolvedEdgePattern variable_length_hop_step(const VariableLengthPathRuntime& piece, EdgeDirection direction);

// The start's paths, ascending by edge count, then node ids, then edge ids
// (lexicographically). `far_pattern` is the node pattern of the endpoint
// the walk goes to (to for a forward start, from for a reversed one) and
// `row` the row that opened the search, whose far slot, when it holds a
// node, is the only end accepted. Errors: slot kind and bounds of the far
// slot, the max_frontier and max_paths_per_start caps (with the piece's
// cap context), and those of node verification, edge queries and edge
// verification. `stats` (only while notes are collected) counts the
// delegated hop reads. With `counted` (a forward start only) it returns no
// paths and adds their number to *counted instead, after the same cap
// checks at the same counts; the last hop's paths are then not made where
// its read verified their ends and the far pattern asks for nothing more.
Result<std::vector<ExpandedPath>> expand_variable_length_path(const GraphRowRunContext& cx, StepSourceStats* stats,
                                                              const VariableLengthPathRuntime& piece,
                                                              const ResolvedNodePattern& far_pattern,
                                                              const GraphBindingRow& row, VariableLengthStart start,
                                                              PathsPerStart& paths_per_start,
                                                              uint64_t* counted = nullptr);

// The distinct ends of the start's trails, each once with the first of its
// trails in the order above, found by a breadth-first walk over nodes
// instead of trails: for a piece with distinct_ends (one direction of
// travel, min_hops at most 1), where the walk's ends are the trails' ends.
// A level holds the nodes first reached at its hop count (and the start
// again where its shortest cycle closes), each with the last step of its
// first trail: that is the lexicographically least shortest one, so its
// step comes from the level before. No path is enumerated and
// max_paths_per_start does not apply; max_frontier bounds each level's
// nodes and the hop reads. The other errors are those above. With
// `ends_only` each path holds its two end nodes alone (for a reader of the
// ends, such as a binding sink).
Result<std::vector<ExpandedPath>> walk_variable_length_ends(const GraphRowRunContext& cx, StepSourceStats* stats,
                                                            const VariableLengthPathRuntime& piece, bool ends_only,
                                                            const ResolvedNodePattern& far_pattern,
                                                            const GraphBindingRow& row, VariableLengthStart start);

}  // namespace velstrand::query
