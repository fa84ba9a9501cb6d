// One variable-length relationship piece over the binding rows of a
// graph-row run: every trail of min_hops to max_hops edges between each
// row's from and to nodes becomes one output row carrying the endpoints,
// the path and, for a one-hop pattern, the edge. Rows with a null endpoint
// take no part; a pattern of exactly one hop runs as a fixed edge step
// over all rows at once (rows that bind neither end read it from the
// starts a search would take); rows with the same endpoint bindings share one
// search; a search with neither endpoint bound starts from node query
// candidates of the smaller endpoint side (variable_length_expand.h walks
// each start).
//
// Caps fail the run, never shorten it: max_frontier (start lists, frontiers,
// hop reads), max_paths_per_start (paths per first node of a row) and
// max_intermediate_bindings (the piece's output rows). Runs on the
// caller's thread against the caller's view; the search cache lives for
// one execution of the piece.
#pragma once

#include <cstdint>
#include <vector>

#include "query/exec/rows/variable_length_expand.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/expr/binding_row.h"
#include "query/plan/graph_row_resolved.h"
#include "util/result.h"

namespace velstrand::query {

// The piece's rows from `rows` (its input, possibly empty). Pushes the
// piece's VariableLengthPathRuntime entry when the run keeps a record, and
// raises the run's frontier peak and paths_enumerated. In exists mode it
// stops at the first output row. With `sink`, a piece of more than one hop
// hands its bindings to it and returns no rows.
Result<std::vector<GraphBindingRow>> run_variable_length_piece(const GraphRowRunContext& cx,
                                                               const ResolvedGraphRowQuery& resolved,
                                                               const VariableLengthPathRuntime& piece,
                                                               std::vector<GraphBindingRow> rows, bool exists_mode,
                                                               GraphRowBindingSink* sink = nullptr);

// The starts of one search for `row`: its bound from node (forward), else
// its bound to node (reversed), else the node query candidates of the
// endpoint sides that constrain their node (or of both with
// allow_full_scan), the to side only when its list is strictly shorter. A
// side whose search fails is dropped with InvalidOperation only while the
// other side yields a list; every other error is returned. Neither side
// searchable: "graph row variable-length pattern requires an anchor or
// allow_full_scan=true".
Result<std::vector<VariableLengthStart>> select_variable_length_starts(const GraphRowRunContext& cx,
                                                                       const VariableLengthPathRuntime& piece,
                                                                       const ResolvedNodePattern& from_pattern,
                                                                       const ResolvedNodePattern& to_pattern,
                                                                       const GraphBindingRow& row);

// The node ids (ascending) the endpoint's node query finds, at most
// max_frontier of them (more is the max_frontier cap error).
Result<std::vector<NodeId>> collect_endpoint_start_candidates(const GraphRowRunContext& cx,
                                                              const VariableLengthPathRuntime& piece,
                                                              const ResolvedNodePattern& pattern);

}  // namespace velstrand::query
