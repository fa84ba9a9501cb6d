// Binding rows: one partial match of a graph-row query or pipeline stage,
// holding what has been bound so far for every slot of its
// GraphBindingSchema, and the operations that bind, null-extend, read and
// copy slots.
//
// A row has one slot list per kind, sized by the schema's counts when the
// row is made (the node, edge and hidden lists packed: PackedSlots); a slot
// is addressed by (index within its kind, kind). Every
// slot is Unbound, Null (an optional match found nothing; it reads as null
// and never takes a value again) or Bound. Binding the same element again
// only adds loaded fields (merge_node_value); a different element is a
// conflict. Every binder checks before it changes anything, so a failing
// call leaves the slot as it was; the entry it was given is consumed
// whatever the outcome. Rows own their contents and share nothing: forking
// a row is copying it. All failures are InvalidOperation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::query {

enum class SlotState : uint8_t { Unbound = 0, Null, Bound };

template <typename T>
struct BindingSlot {
  SlotState state = SlotState::Unbound;
  T value{};  // meaningful when Bound
};

// An anonymous edge or variable-length path that a row matched.
struct EdgeOccurrence {
  EdgeId edge_id = 0;
};
struct PathOccurrence {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
};
using HiddenOccurrenceValue = std::variant<EdgeOccurrence, PathOccurrence>;

// A slot unpacked: what a row's slot lists take and hand out by value.
using NodeSlot = BindingSlot<NodeEntry>;
using EdgeSlot = BindingSlot<EdgeEntry>;
using PathSlot = BindingSlot<RowPathValue>;
using ScalarSlot = BindingSlot<RowValue>;
using HiddenSlot = BindingSlot<HiddenOccurrenceValue>;

// The node, edge or hidden slots of one row, packed. A run holds up to
// max_intermediate_bindings rows of every slot of its pattern, twice while
// a step turns one batch into the next, so a slot costs one word (the
// element's id; for a hidden slot, the edge's) and one state byte in a
// single allocation. The heavy contents, rare in the rows of a run (a
// hydrated value; a hidden slot's path occurrence), are kept on the side by
// slot index.
template <typename Side>
class PackedSlots {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Grows or shrinks the list; new slots are Unbound.
  void resize(size_t n);

  SlotState state(size_t i) const { return static_cast<SlotState>(states()[i]); }
  // The id a Bound slot holds (0 for any other).
  uint64_t id(size_t i) const { return words_[i]; }
  // The content kept on the side, or null.
  const Side* side(size_t i) const;
  Side* side(size_t i);

  // The slot becomes Bound to `id`, with `side` (possibly empty) on the side.
  void store(size_t i, uint64_t id, GraphBox<Side> side);
  // The slot becomes Null or Unbound; its side content goes.
  void set_state_empty(size_t i, SlotState state);
  // Takes the side content out, leaving the slot without one.
  GraphBox<Side> take_side(size_t i);
  // Slot `to` becomes a copy of slot `from` of `src`, whatever its state.
  void copy_slot(size_t to, const PackedSlots& src, size_t from);

 private:
  // The words, then the state bytes, in one vector of words.
  const uint8_t* states() const { return reinterpret_cast<const uint8_t*>(words_.data() + size_); }
  uint8_t* states() { return reinterpret_cast<uint8_t*>(words_.data() + size_); }
  static size_t words_for(size_t n) { return n + (n + sizeof(uint64_t) - 1) / sizeof(uint64_t); }
  // Position of slot i's side entry in sides_, or sides_.size().
  size_t side_at(size_t i) const;

  std::vector<uint64_t> words_;
  size_t size_ = 0;
  std::vector<std::pair<uint32_t, GraphBox<Side>>> sides_;  // ascending slot index, boxes never empty
};

// A node or edge list: slots unpacked into entries (the hydrated value
// copied) and packed from them.
template <typename Value, typename Entry>
class ElementSlots : public PackedSlots<Value> {
 public:
  BindingSlot<Entry> operator[](size_t i) const;
  Entry entry(size_t i) const;
  void set(size_t i, BindingSlot<Entry> slot);
  void push_back(BindingSlot<Entry> slot);
};

class NodeSlotList : public ElementSlots<GraphNodeValue, NodeEntry> {
 public:
  // The hydrated value of a Bound slot, or null.
  const GraphNodeValue* node(size_t i) const { return side(i); }
};

class EdgeSlotList : public ElementSlots<GraphEdgeValue, EdgeEntry> {
 public:
  const GraphEdgeValue* edge(size_t i) const { return side(i); }
};

class HiddenSlotList : public PackedSlots<PathOccurrence> {
 public:
  // The path occurrence of a Bound slot; null for an edge occurrence.
  const PathOccurrence* path(size_t i) const { return side(i); }
  HiddenSlot operator[](size_t i) const;
  void set(size_t i, HiddenSlot slot);
  void push_back(HiddenSlot slot);
};

struct GraphBindingRow {
  NodeSlotList node_slots;
  EdgeSlotList edge_slots;
  std::vector<PathSlot> path_slots;
  std::vector<ScalarSlot> scalar_slots;
  HiddenSlotList hidden_slots;
};

// The kind as messages print it: "Node", "Edge", "Path", "Scalar",
// "HiddenOccurrence".
std::string_view binding_kind_name(GraphBindingKind kind);

// Every slot Unbound, as many per kind as the schema has.
GraphBindingRow new_binding_row(const GraphBindingSchema& schema);

// The slot as a value: Null for a Null slot, a copy of the content for a
// Bound one (a node's hydrated value included). Fails with "graph row hidden
// occurrence slots are not expression bindings" for any hidden slot, "graph
// row {} slot {} is out of bounds" and "graph row {} slot {} is unbound"
// (kind word, index).
Result<RowValue> binding_value_at(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind);
// binding_value_at with the content of a Bound slot moved out instead of
// copied: the slot is left Bound to an emptied value, so the row is only
// fit to be dropped.
Result<RowValue> take_binding_value_at(GraphBindingRow& row, uint64_t index, GraphBindingKind kind);

// Whether the slot is Null; out of bounds fails as above (all five kinds).
Result<bool> binding_slot_is_null(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind);

// Bind one element into a slot of `slots`, the row's vector of the kind the
// binder names: "graph row binding slot has kind {}, expected {}" for
// another kind, then out of bounds, then an element id that differs from
// the entry's ("graph row node element id {} does not match binding id {}";
// an absent one is set), then by state: Null fails ("graph row null node
// binding cannot be rebound"), Bound with the same element merges, Bound
// with another fails ("graph row conflicting node binding"). The edge and
// path binders read likewise; two paths are the same element when their
// node and edge ids are.
Result<void> bind_node_slot(NodeSlotList& slots, uint64_t index, GraphBindingKind kind, NodeEntry entry);
// Whether binding bare entries of `from` at `from_slot` and then of `to` at
// `to_slot` into a copy of `row` would both succeed.
bool node_ends_bind(const GraphBindingRow& row, SlotRef from_slot, NodeId from, SlotRef to_slot, NodeId to);
Result<void> bind_edge_slot(EdgeSlotList& slots, uint64_t index, GraphBindingKind kind, EdgeEntry entry);
Result<void> bind_path_slot(std::vector<PathSlot>& slots, uint64_t index, GraphBindingKind kind, RowPathValue path);

// Makes an unmatched optional binding Null: "graph row slot {}:{} is not
// part of the binding schema" (kind name, index), then "graph row binding
// '{}' is not nullable", then out of bounds, then "graph row binding '{}' is
// already bound and cannot be set to null" for a Bound slot. A Null slot
// stays Null.
Result<void> bind_null_slot(GraphBindingRow& row, const GraphBindingSchema& schema, uint64_t index,
                            GraphBindingKind kind);

// Each listed slot of `dst` becomes a copy of the same slot of `src`, in
// whatever state that is, in list order. Stops at the first slot out of
// bounds in `src`, then in `dst`; slots copied before it stay copied.
Result<void> copy_binding_slots(GraphBindingRow& dst, const GraphBindingRow& src, std::span<const SlotRef> slots);

// The ids of the Bound node slots at `index` over the rows, ascending and
// distinct. No rows: empty, unchecked.
Result<std::vector<NodeId>> collect_node_slot_ids(std::span<const GraphBindingRow> rows, uint64_t index,
                                                  GraphBindingKind kind);
// The same for the Bound edge slots at `index` (kind Edge).
Result<std::vector<EdgeId>> collect_edge_slot_ids(std::span<const GraphBindingRow> rows, uint64_t index,
                                                  GraphBindingKind kind);

// Fills absent element ids of the path's entries from their own entry ids
// (an id that differs fails, as for binding), then checks that the entries
// follow the path's ids over their common length ("graph row path node
// values must match node id order", then the edge form).
Result<void> validate_path_entries(RowPathValue& path);

// A path the engine assembles from ids and entries it put together: at
// least one node id, one more node id than edge ids, one entry per id, each
// with its id's position ("graph row synthetic path ..." texts).
Result<RowPathValue> build_synthetic_path(std::vector<NodeId> node_ids, std::vector<EdgeId> edge_ids,
                                          std::vector<NodeEntry> nodes, std::vector<EdgeEntry> edges);

// A path of bare entries, one holding only its id per node id and per edge
// id; the ids stay as given (repeats included). Fails like
// build_synthetic_path's first two checks.
Result<RowPathValue> validate_path_ids(std::vector<NodeId> node_ids, std::vector<EdgeId> edge_ids);

// The merge of a second value of the same element into the bound one: every
// field the bound value has stays, each absent one is taken from the new
// value; property maps merge key by key with the bound value winning, and a
// bound value without a map takes the new one whole.
void merge_node_value(GraphNodeValue& bound, GraphNodeValue incoming);
void merge_edge_value(GraphEdgeValue& bound, GraphEdgeValue incoming);

}  // namespace velstrand::query
