// The limits every part of the graph-row runtime enforces in one message
// form, the frontier check with its peak counter, and the records edge
// sources hand their candidates on in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/labels.h"
#include "engine/access/edge_candidates.h"
#include "query/requests/graph_row_query.h"
#include "util/engine_error.h"
#include "util/result.h"

namespace velstrand::query {

// The variable-length piece a read is made for: its path label and index.
struct GraphRowCapContext {
  std::string path;
  uint64_t piece_index = 0;
};

// A variable-length piece's label: its path alias, else its edge alias,
// else "variable_length_piece_{index}".
std::string variable_length_path_label(const std::optional<std::string>& path_alias,
                                       const std::optional<std::string>& edge_alias, uint64_t piece_index);

// InvalidOperation "graph row {cap} exceeded configured cap {value}", with
// "; path={}; piece_index={}" after it for a variable-length piece's read.
EngineError graph_row_cap_exceeded_error(std::string_view cap, uint64_t value,
                                         const std::optional<GraphRowCapContext>& context = std::nullopt);

// The cap error of more binding rows than `options` allow, naming the
// caller's option(s) behind max_intermediate_bindings.
EngineError bindings_cap_exceeded_error(const GraphRowOptions& options,
                                        const std::optional<GraphRowCapContext>& context = std::nullopt);

// Raises `frontier_peak` to `count` (also when the check then fails); a
// count above `max_frontier` fails with the max_frontier cap error.
Result<void> check_frontier_cap(uint64_t& frontier_peak, uint64_t count, uint64_t max_frontier,
                                const std::optional<GraphRowCapContext>& context = std::nullopt);

// How many ids a read bounded by `max_frontier` asks the store for: one
// past the cap, so that an overflow shows without the rest being read;
// none for the largest cap.
std::optional<uint64_t> frontier_read_limit(uint64_t max_frontier);

// One candidate edge as every source hands it on: the edge's metadata
// record (id, endpoints, times, label, weight).
using EdgeCandidate = EdgeMetadataRecord;

// A candidate with the node ids that bind the step's from and to aliases.
struct OrientedEdgeCandidate {
  EdgeCandidate edge;
  NodeId from_id = 0;
  NodeId to_id = 0;
  bool operator==(const OrientedEdgeCandidate&) const = default;
};

// One edge step's source read: candidates ascending by (from id, to id,
// edge id); `endpoints_verified` when every candidate's endpoints were
// checked visible on the way (by delegated edge queries' streams or by
// verify_graph_row_edges), so that only a constraining node pattern needs
// its endpoints verified again.
struct EdgeSourceRead {
  std::vector<OrientedEdgeCandidate> candidates;
  bool endpoints_verified = false;
};

// Sorts candidates into the order an EdgeSourceRead holds them in.
void sort_oriented_candidates(std::vector<OrientedEdgeCandidate>& candidates);

// The endpoint ids of one edge step's rows, in row order, repeats kept:
// nodes its edges must start at, end at, or may touch at either end.
struct EndpointIdSets {
  std::vector<NodeId> outgoing_ids;
  std::vector<NodeId> incoming_ids;
  std::vector<NodeId> both_ids;
};

}  // namespace velstrand::query
