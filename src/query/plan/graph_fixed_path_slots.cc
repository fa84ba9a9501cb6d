// The slots of a fixed path composition.
#include "query/plan/graph_fixed_path_slots.h"

#include <fmt/format.h>

namespace velstrand::query {

// Turns the positions held in two lookup maps into binding slots, checking each position against
// its span before reading, so a bad entry ends in an InvalidOperation error that names the path.
Result<BindingSlotRef> resolve_fixed_path_node_slots(std::string_view path_alias, std::string_view node_alias,
                                                     const GraphNodeIndex& node_index,
                                                     std::span<const ResolvedNodePattern> nodes) {
  auto it = node_index.find(node_alias);
  // The index is built from the same list; a position past it counts as a
  // missing alias rather than a read out of bounds.
  if (it == node_index.end() || it->second >= nodes.size()) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph row fixed path '{}' references missing node alias '{}'", path_alias, node_alias)));
  }
  return nodes[it->second].slot;
}

// Goes from piece number to position in `edges`, then to that pattern's slot; the two lookups fail
// with different messages.
Result<FixedPathEdgeSlot> resolve_fixed_path_edge_slots(std::string_view path_alias, uint64_t edge_piece,
                                                        const GraphPieceEdgeIndex& piece_edges,
                                                        std::span<const ResolvedEdgePattern> edges) {
  auto it = piece_edges.find(edge_piece);
  if (it == piece_edges.end()) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph row fixed path '{}' references missing fixed edge piece {}", path_alias, edge_piece)));
  }
  // Must come before the indexing below, which is unchecked: with three edges, position 2 passes
  // and 3 fails.
  if (it->second >= edges.size()) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph row fixed path '{}' references missing runtime edge {}", path_alias, it->second)));
  }
  const ResolvedEdgePattern& e = edges[it->second];
  // A slot that is present but of kind NoSlot counts as absent, so the hidden slot still gets its
  // turn.
  if (e.edge_slot && e.edge_slot->kind != GraphBindingKind::NoSlot) return FixedPathEdgeSlot{false, *e.edge_slot};
  if (e.hidden_slot && e.hidden_slot->kind != GraphBindingKind::NoSlot) return FixedPathEdgeSlot{true, *e.hidden_slot};
  // Reached when each of the two slots is either absent or NoSlot.
  return Err(EngineError::invalid_operation(
      fmt::format("graph row fixed path '{}' edge piece {} has no edge occurrence slot", path_alias, edge_piece)));
}

}  // namespace velstrand::query
