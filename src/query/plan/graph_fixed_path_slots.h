// The binding slots of a fixed path composition, one item at a time: the
// node slot of each node alias along the path and the occurrence slot of
// each edge piece. The lowering (graph_row_lowering.h) calls them in path
// order and stops at the first error. Both only read their arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "query/plan/graph_row_resolved.h"
#include "util/result.h"

namespace velstrand::query {

// The slot of the node pattern `node_alias` names through `node_index`
// (positions in `nodes`). Fails with "graph row fixed path '{}' references
// missing node alias '{}'" (path alias, node alias) for an alias without a
// node pattern.
Result<BindingSlotRef> resolve_fixed_path_node_slots(std::string_view path_alias, std::string_view node_alias,
                                                     const GraphNodeIndex& node_index,
                                                     std::span<const ResolvedNodePattern> nodes);

// The occurrence slot of Edge piece `edge_piece` of the current piece list:
// its edge alias slot, else its hidden occurrence slot (hidden true).
// Fails, in this order, with "graph row fixed path '{}' references missing
// fixed edge piece {}" (no record for the piece in `piece_edges`), "graph
// row fixed path '{}' references missing runtime edge {}" (a position past
// `edges`) and "graph row fixed path '{}' edge piece {} has no edge
// occurrence slot".
Result<FixedPathEdgeSlot> resolve_fixed_path_edge_slots(std::string_view path_alias, uint64_t edge_piece,
                                                        const GraphPieceEdgeIndex& piece_edges,
                                                        std::span<const ResolvedEdgePattern> edges);

}  // namespace velstrand::query
