// GraphBindingSchema: the slot table of a binding row. Every alias of a
// graph-row query or pipeline stage, every internal scalar column and every
// unnamed edge or path occurrence of a pattern gets a slot, addressed by its
// kind and its index within the kind (0, 1, 2 ... per kind, in creation
// order). Rows hold one value vector per kind, sized by the schema's
// counts.
//
// Invariants kept by the add operations: an alias has at most one slot, of
// whatever kind; internal scalar and hidden slots have no alias and are
// never found by lookup_binding_alias, so no expression can name them; for
// every kind, entry i of the kind's position list points at the slot of
// that kind with index i. A schema is built once and not changed after;
// copies are deep and independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "util/result.h"

namespace velstrand::query {

// 255 (NoSlot) is what a lookup reports for an alias without a slot.
enum class GraphBindingKind : uint8_t { Node = 0, Edge = 1, Path = 2, Scalar = 3, Hidden = 4, NoSlot = 255 };

// "node", "edge", "path", "scalar", "hidden" (and "none" for NoSlot).
std::string_view graph_binding_kind_text(GraphBindingKind kind);

// A slot: its kind and its index within the kind.
struct SlotRef {
  uint64_t index = 0;
  GraphBindingKind kind = GraphBindingKind::NoSlot;
  bool operator==(const SlotRef&) const = default;
  auto operator<=>(const SlotRef& o) const {
    if (kind != o.kind) return static_cast<uint8_t>(kind) <=> static_cast<uint8_t>(o.kind);
    return index <=> o.index;
  }
};

struct GraphBindingSlot {
  std::string label;  // the alias of a named slot; the given label otherwise
  std::optional<std::string> alias;  // absent for internal scalar and hidden slots
  uint64_t index = 0;  // within the kind
  bool nullable = false;
  GraphBindingKind kind = GraphBindingKind::Node;
  bool operator==(const GraphBindingSlot&) const = default;
};

struct GraphBindingSchema {
  std::vector<GraphBindingSlot> slots;  // creation order
  // For index i of a kind, the position of that slot in `slots`.
  std::vector<uint64_t> node_slots;
  std::vector<uint64_t> edge_slots;
  std::vector<uint64_t> path_slots;
  std::vector<uint64_t> scalar_slots;  // named and internal
  std::vector<uint64_t> hidden_slots;  // hidden index n: the n-th unnamed occurrence
  absl::flat_hash_map<std::string, SlotRef> alias_slots;  // named slots only

  // The next index of a kind: the length of its position list. 0 for
  // NoSlot.
  uint64_t count(GraphBindingKind kind) const;
  // The position list of a kind; empty for NoSlot.
  const std::vector<uint64_t>& positions(GraphBindingKind kind) const;
  // The slot of (index, kind), or null when the schema has none.
  const GraphBindingSlot* slot(SlotRef ref) const;

  bool operator==(const GraphBindingSchema&) const = default;
};

// Adds a named slot of kind Node, Edge, Path or Scalar. Fails, schema
// unchanged, with "graph row binding alias must be non-empty" or "graph row
// binding alias '{}' is already assigned a slot" (whatever the kinds).
Result<SlotRef> add_binding_slot(GraphBindingSchema& schema, std::string alias, GraphBindingKind kind,
                                 bool nullable);
// Adds an unnamed scalar slot (unnamed outer bindings, hidden pipeline
// columns). Fails with "graph row internal scalar slot label must be
// non-empty".
Result<SlotRef> add_internal_scalar_slot(GraphBindingSchema& schema, std::string label, bool nullable);
// Adds the slot of an unnamed edge or path occurrence. Fails with "graph
// row hidden occurrence slot label must be non-empty".
Result<SlotRef> add_hidden_occurrence_slot(GraphBindingSchema& schema, std::string label, bool nullable);

// The slot of a named alias, or kind NoSlot (index 0) when the schema has
// none: internal scalar and hidden slots are never found.
SlotRef lookup_binding_alias(const GraphBindingSchema& schema, std::string_view alias);

}  // namespace velstrand::query
