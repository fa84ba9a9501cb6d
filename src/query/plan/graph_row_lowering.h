// Lowering of the pattern pieces of a normalized graph-row query against
// one read view: aliases become binding slots, anonymous edge and path
// occurrences take their hidden occurrence slots, edge label names become
// label ids of the view's catalogue (unknown names a plan warning, never an
// error), edge filters are normalized, edge ids bound to edge aliases are
// attached, runs of fixed edges become required segments, and optional
// groups are lowered into queries of their own with the slots they
// introduce and correlate and their bound predicate.
//
// Normalization has checked the query: the refusals here ("graph row edge
// references unknown from alias '{}'", a missing hidden occurrence slot and
// the like) guard the agreement of the two and are returned, never
// asserted. Optional groups nest at most kMaxRequestNesting levels ("graph
// row optional groups nest deeper than {} levels"), however the query was
// built; expression walks keep an explicit stack. Reads only the view's
// label catalogue; the caller's thread, no lock.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "engine/view/read_view.h"
#include "query/plan/graph_row_resolved.h"
#include "query/requests/graph_pattern.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

// The slots bound so far, in BindingSlotRef order.
using BindingSlotSet = std::set<BindingSlotRef>;

// Lowers `pieces`, the piece list that `group_path` selects (the indices of
// the enclosing Optional pieces, outermost first; empty at top level).
// `nodes` and `node_index` (built by the node-pattern resolution) become
// the result's. `hidden_counter` is the next hidden occurrence number and
// `bound` the slots bound before the list; both advance in place, and the
// counter continues through nested groups. On error the outputs hold
// partial state the caller drops.
Result<ResolvedGraphRowQuery> lower_graph_row_pieces(const ReadView& view, const NormalizedGraphRowQuery& query,
                                                     const std::vector<GraphPatternPiece>& pieces,
                                                     std::span<const uint64_t> group_path,
                                                     std::vector<ResolvedNodePattern> nodes, GraphNodeIndex node_index,
                                                     uint64_t& hidden_counter, BindingSlotSet& bound);

// Lowers the query's top-level pieces as the resolution does: an empty
// group path, the counter at 0 and the query's initially bound slots.
Result<ResolvedGraphRowQuery> lower_graph_row_query_pieces(const ReadView& view,
                                                           const NormalizedGraphRowQuery& query,
                                                           std::vector<ResolvedNodePattern> nodes,
                                                           GraphNodeIndex node_index);

}  // namespace velstrand::query
