// Resolution of a normalized graph-row query against one read view, the
// step before anchor planning, execution and explain: every node pattern
// becomes a normalized node query (label names to label ids, its filter
// normalized, its keys turned into the ids they name in the view's
// sources, no limit and no continuation) tied to its node slot, and the
// pattern pieces are lowered into edge steps and runtime pieces
// (graph_row_lowering.h).
//
// Unknown labels are no error: a pattern whose labels match no node, or
// whose keys were given and found no node while it lists no id, gets the
// always-false filter and the UnknownNodeLabel warning where a name is
// unknown. A key whose label is unknown adds no id, like a key no node
// has. Reads the label catalogue and, for keys, the view's sources like
// any point read (one batched lookup per pattern); the caller's thread.
#pragma once

#include "engine/view/read_view.h"
#include "query/plan/graph_row_resolved.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

// Fails with InvalidOperation "graph row node alias '{}' is missing from
// binding schema" or "graph row node alias '{}' resolved to a non-node
// binding slot", and returns the errors of label and filter normalization,
// key lookups and lowering unchanged. Warnings: the lowering's first, then
// the node patterns' in node order, each once.
Result<ResolvedGraphRowQuery> resolve_graph_row_query(const ReadView& view, const NormalizedGraphRowQuery& query);

}  // namespace velstrand::query
