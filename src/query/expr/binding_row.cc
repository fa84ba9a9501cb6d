// The binding-row operations: slot addressing and reads, the three binders
// (one shape: kind, bounds, normalization of the element, then the slot's
// state), null extension, slot copies, id collection and the path checks.
#include "query/expr/binding_row.h"
#include "query/expr/element_fields.h"
#include "query/expr/shared_helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace velstrand::query {

// One word buffer holds the n ids followed by the state bytes, so changing n moves the states and
// the buffer has to be rebuilt. Added slots start with a zero id and a zero state byte, and the
// side entries of dropped slots are removed at the end.
template <typename Side>
void PackedSlots<Side>::resize(size_t n) {
  std::vector<uint64_t> words(words_for(n), 0);
  const size_t keep = std::min(n, size_);
  std::copy_n(words_.begin(), keep, words.begin());
  // states() still has to read the old buffer, so this copy comes before words_ and size_ are
  // replaced. Growing from 2 to 3 slots, the state bytes move from behind word 1 to behind word 2.
  if (keep > 0) std::memcpy(reinterpret_cast<uint8_t*>(words.data() + n), states(), keep);
  words_ = std::move(words);
  size_ = n;
  while (!sides_.empty() && sides_.back().first >= n) sides_.pop_back();
}

// Gives a position in sides_, not a slot index, and sides_.size() when the slot has no side
// content. The binary search depends on sides_ being sorted by slot index, which store keeps up.
template <typename Side>
size_t PackedSlots<Side>::side_at(size_t i) const {
  auto it = std::lower_bound(sides_.begin(), sides_.end(), i,
                             [](const auto& e, size_t index) { return e.first < index; });
  return it != sides_.end() && it->first == i ? static_cast<size_t>(it - sides_.begin()) : sides_.size();
}

// Null means that the slot has no side content; it says nothing about the slot's state, since a
// Bound slot may hold just an id. The box keeps ownership of what is returned.
template <typename Side>
const Side* PackedSlots<Side>::side(size_t i) const {
  if (sides_.empty()) return nullptr;
  const size_t p = side_at(i);
  return p == sides_.size() ? nullptr : sides_[p].second.get();
}

// The writable form lets bind_element merge into the stored content in place.
template <typename Side>
Side* PackedSlots<Side>::side(size_t i) {
  if (sides_.empty()) return nullptr;
  const size_t p = side_at(i);
  return p == sides_.size() ? nullptr : sides_[p].second.get();
}

// Overwrites whatever the slot held and makes it Bound. An empty side is an instruction too: it
// removes the content stored earlier, so a caller that wants to keep that content must not come
// here with an empty box.
template <typename Side>
void PackedSlots<Side>::store(size_t i, uint64_t id, GraphBox<Side> side) {
  words_[i] = id;
  states()[i] = static_cast<uint8_t>(SlotState::Bound);
  const size_t p = side_at(i);
  if (!side) {
    if (p != sides_.size()) sides_.erase(sides_.begin() + static_cast<ptrdiff_t>(p));
  } else if (p != sides_.size()) {
    sides_[p].second = std::move(side);
  } else {
    // side_at reported that there is no entry but not where one belongs, so the search is repeated
    // for the insertion point. Inserting there keeps sides_ in ascending order; appending would
    // break later lookups.
    auto it = std::lower_bound(sides_.begin(), sides_.end(), i,
                               [](const auto& e, size_t index) { return e.first < index; });
    sides_.emplace(it, static_cast<uint32_t>(i), std::move(side));
  }
}

// Meant for Unbound and Null. The id is zeroed and the side content dropped, so nothing of an
// earlier binding remains in the slot.
template <typename Side>
void PackedSlots<Side>::set_state_empty(size_t i, SlotState state) {
  words_[i] = 0;
  states()[i] = static_cast<uint8_t>(state);
  if (sides_.empty()) return;
  const size_t p = side_at(i);
  if (p != sides_.size()) sides_.erase(sides_.begin() + static_cast<ptrdiff_t>(p));
}

// Moves the content out and removes its entry, but leaves the id and the state alone: a Bound slot
// stays Bound and from then on reads as a bare id.
template <typename Side>
GraphBox<Side> PackedSlots<Side>::take_side(size_t i) {
  if (sides_.empty()) return {};
  const size_t p = side_at(i);
  if (p == sides_.size()) return {};
  GraphBox<Side> out = std::move(sides_[p].second);
  sides_.erase(sides_.begin() + static_cast<ptrdiff_t>(p));
  return out;
}

// Replaces the target slot whatever its state, and carries over the source's state, be it Bound,
// Null or Unbound.
template <typename Side>
void PackedSlots<Side>::copy_slot(size_t to, const PackedSlots& src, size_t from) {
  const Side* content = src.side(from);
  // The content is copied before store or set_state_empty changes sides_, because content points
  // into src, which may be this same list.
  GraphBox<Side> box = content != nullptr ? GraphBox<Side>(*content) : GraphBox<Side>();
  if (src.state(from) == SlotState::Bound) {
    store(to, src.id(from), std::move(box));
  } else {
    set_state_empty(to, src.state(from));
  }
}

// The member templates are defined in this source file, so the types used elsewhere are
// instantiated here. A new side type needs a line of its own, or its users fail to link.
template class PackedSlots<GraphNodeValue>;
template class PackedSlots<GraphEdgeValue>;
template class PackedSlots<PathOccurrence>;

namespace {

// Growing by one rebuilds the whole buffer in resize, so appending many slots costs far more than
// sizing the list once, as new_binding_row does.
template <typename List, typename Slot>
void push_slot(List& list, Slot slot) {
  list.resize(list.size() + 1);
  list.set(list.size() - 1, std::move(slot));
}

template <typename Value>
GraphBox<Value> side_copy(const Value* v) {
  return v != nullptr ? GraphBox<Value>(*v) : GraphBox<Value>();
}

// The two overloads give the node and edge members one name, so that the templates below can serve
// both entry types.
GraphBox<GraphNodeValue>& entry_box(NodeEntry& e) { return e.node; }
GraphBox<GraphEdgeValue>& entry_box(EdgeEntry& e) { return e.edge; }

}  // namespace

// Copies the side content and does not look at the state. Callers check for Bound first; on an
// empty slot this would give an entry with id 0.
template <typename Value, typename Entry>
Entry ElementSlots<Value, Entry>::entry(size_t i) const {
  return Entry(this->id(i), side_copy(this->side(i)));
}

// The slot is assembled by value from the packed parts, so changing the returned object leaves the
// list as it was; set writes a slot back.
template <typename Value, typename Entry>
BindingSlot<Entry> ElementSlots<Value, Entry>::operator[](size_t i) const {
  const SlotState state = this->state(i);
  return BindingSlot<Entry>{state, state == SlotState::Bound ? entry(i) : Entry()};
}

// The id and the box are stored apart, and an entry without a box also clears the content the slot
// had before.
template <typename Value, typename Entry>
void ElementSlots<Value, Entry>::set(size_t i, BindingSlot<Entry> slot) {
  if (slot.state == SlotState::Bound) {
    this->store(i, slot.value.id, std::move(entry_box(slot.value)));
  } else {
    this->set_state_empty(i, slot.state);
  }
}

template <typename Value, typename Entry>
void ElementSlots<Value, Entry>::push_back(BindingSlot<Entry> slot) {
  push_slot(*this, std::move(slot));
}

template class ElementSlots<GraphNodeValue, NodeEntry>;
template class ElementSlots<GraphEdgeValue, EdgeEntry>;

// An occurrence's type is not recorded separately: a Bound slot with side content is a path, and
// one without is an edge whose id is in the id word. The path must be asked for first, because the
// id word of a path is 0.
HiddenSlot HiddenSlotList::operator[](size_t i) const {
  if (state(i) != SlotState::Bound) return HiddenSlot{state(i), {}};
  if (const PathOccurrence* p = path(i)) return HiddenSlot{SlotState::Bound, *p};
  return HiddenSlot{SlotState::Bound, EdgeOccurrence{id(i)}};
}
void HiddenSlotList::set(size_t i, HiddenSlot slot) {
  if (slot.state != SlotState::Bound) {
    set_state_empty(i, slot.state);
  } else if (auto* e = std::get_if<EdgeOccurrence>(&slot.value)) {
    // The empty box removes a path stored here earlier; if it stayed, operator[] would go on
    // reporting the path instead of this edge.
    store(i, e->edge_id, {});
  } else {
    store(i, 0, GraphBox<PathOccurrence>(std::move(std::get<PathOccurrence>(slot.value))));
  }
}
void HiddenSlotList::push_back(HiddenSlot slot) { push_slot(*this, std::move(slot)); }

namespace {

EngineError out_of_bounds(GraphBindingKind kind, uint64_t index) {
  return invalid(fmt::format("graph row {} slot {} is out of bounds", graph_binding_kind_text(kind), index));
}

EngineError wrong_kind(GraphBindingKind given, GraphBindingKind expected) {
  return invalid(fmt::format("graph row binding slot has kind {}, expected {}", binding_kind_name(given),
                             binding_kind_name(expected)));
}

EngineError not_in_schema(GraphBindingKind kind, uint64_t index) {
  return invalid(fmt::format("graph row slot {}:{} is not part of the binding schema", binding_kind_name(kind), index));
}

// The number of slots of `kind` in the row; none for NoSlot.
std::optional<size_t> slot_count(const GraphBindingRow& row, GraphBindingKind kind) {
  switch (kind) {
    case GraphBindingKind::Node: return row.node_slots.size();
    case GraphBindingKind::Edge: return row.edge_slots.size();
    case GraphBindingKind::Path: return row.path_slots.size();
    case GraphBindingKind::Scalar: return row.scalar_slots.size();
    case GraphBindingKind::Hidden: return row.hidden_slots.size();
    default: return std::nullopt;
  }
}

Result<void> check_in_bounds(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind) {
  auto n = slot_count(row, kind);
  // A kind without a slot list fails here as out of bounds, so code after this check can treat its
  // default case as the one list kind it has not named.
  if (!n || index >= *n) return Err(out_of_bounds(kind, index));
  return {};
}

// Indexes without checking, so check_in_bounds has to come first. The default case reads the
// hidden slots.
SlotState state_of(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind) {
  switch (kind) {
    case GraphBindingKind::Node: return row.node_slots.state(index);
    case GraphBindingKind::Edge: return row.edge_slots.state(index);
    case GraphBindingKind::Path: return row.path_slots[index].state;
    case GraphBindingKind::Scalar: return row.scalar_slots[index].state;
    default: return row.hidden_slots.state(index);
  }
}

// The element's own id against the entry's: a mismatch fails, an absent one
// is filled in.
template <typename Value>
Result<void> normalize_element_id(GraphBox<Value>& value, uint64_t entry_id, const char* element) {
  // A bare entry has no element whose id could disagree.
  if (!value) return {};
  if (value->id && *value->id != entry_id) {
    return Err(invalid(fmt::format("graph row {} element id {} does not match binding id {}", element, *value->id, entry_id)));
  }
  // From here on the element and its entry carry the same id, whether the element came with one or
  // not.
  value->id = entry_id;
  return {};
}

Result<void> normalize_entry(NodeEntry& e) { return normalize_element_id(e.node, e.id, "node"); }
Result<void> normalize_entry(EdgeEntry& e) { return normalize_element_id(e.edge, e.id, "edge"); }

// Overloads chosen by element type, which let bind_element and absorb_value call one name for
// nodes and edges.
void merge_into(GraphNodeValue& bound, GraphNodeValue incoming) { merge_node_value(bound, std::move(incoming)); }
void merge_into(GraphEdgeValue& bound, GraphEdgeValue incoming) { merge_edge_value(bound, std::move(incoming)); }

// The stored entry absorbs a new one of the same element: a hydrated value
// onto a bare entry is taken whole, onto a hydrated one merged.
template <typename Value>
void absorb_value(GraphBox<Value>& stored, GraphBox<Value> incoming) {
  if (!incoming) return;
  if (!stored) {
    stored = std::move(incoming);
  } else {
    merge_into(*stored, std::move(*incoming));
  }
}

void absorb(NodeEntry& stored, NodeEntry incoming) { absorb_value(stored.node, std::move(incoming.node)); }
void absorb(EdgeEntry& stored, EdgeEntry incoming) { absorb_value(stored.edge, std::move(incoming.edge)); }

// The node and edge binders, which share one shape.
template <typename List, typename Entry>
Result<void> bind_element(List& slots, uint64_t index, GraphBindingKind kind, GraphBindingKind expected, Entry entry,
                          const char* element) {
  // Kind, bounds and the entry's own id are all checked before the slot is touched, so a failed
  // bind leaves the slot as it was.
  if (kind != expected) return Err(wrong_kind(kind, expected));
  if (index >= slots.size()) return Err(out_of_bounds(expected, index));
  VS_TRY(normalize_entry(entry));
  switch (slots.state(index)) {
    case SlotState::Unbound:
      slots.store(index, entry.id, std::move(entry_box(entry)));
      return {};
    // Null is a final state for the binders: a slot set by null extension takes no element
    // afterwards.
    case SlotState::Null: return Err(invalid(fmt::format("graph row null {} binding cannot be rebound", element)));
    case SlotState::Bound: {
      // Binding the same id again is allowed and may add content; a different id is a conflict and
      // changes nothing.
      if (slots.id(index) != entry.id) return Err(invalid(fmt::format("graph row conflicting {} binding", element)));
      auto& incoming = entry_box(entry);
      // Returning here protects hydrated content: calling store with the empty box of a bare entry
      // would erase it.
      if (!incoming) return {};
      // Content meets content by merging, where the values already bound win. A slot with a bare
      // id has nothing to merge and takes the box whole.
      if (auto* stored = slots.side(index)) {
        merge_into(*stored, std::move(*incoming));
      } else {
        slots.store(index, entry.id, std::move(incoming));
      }
      return {};
    }
  }
  return {};
}

// With {a: 1} bound and {a: 2, b: 3} incoming, the result is {a: 1, b: 3}. An absent incoming map
// changes nothing, and an absent bound map takes the incoming one whole.
void merge_props(std::optional<GraphValueMap>& bound, std::optional<GraphValueMap>& incoming) {
  if (!incoming) return;
  if (!bound) {
    bound = std::move(incoming);
    return;
  }
  // try_emplace leaves a present key's bound value alone.
  for (auto& [k, v] : *incoming) bound->try_emplace(k, std::move(v));
}

// At least one node id and one more node id than edge ids.
Result<void> check_path_id_counts(size_t node_ids, size_t edge_ids) {
  if (node_ids == 0) return Err(invalid("graph row path must contain at least one node id"));
  // A single node with no edges passes, as do three nodes with two edges. Adding to the edge count
  // avoids subtracting from an unsigned node count.
  if (node_ids != edge_ids + 1) {
    return Err(invalid(fmt::format(
        "graph row path must have exactly one more node id than edge id, got {} node id(s) and {} edge id(s)",
        node_ids, edge_ids)));
  }
  return {};
}

// A field that is already set is kept even when the incoming value differs; no conflict is
// reported.
template <typename T>
void take_if_absent(std::optional<T>& bound, std::optional<T>& incoming) {
  if (!bound && incoming) bound = std::move(incoming);
}

}  // namespace

// These names appear in the wrong-kind and not-in-schema errors; the out-of-bounds and unbound
// texts use graph_binding_kind_text instead.
std::string_view binding_kind_name(GraphBindingKind kind) {
  switch (kind) {
    case GraphBindingKind::Node: return "Node";
    case GraphBindingKind::Edge: return "Edge";
    case GraphBindingKind::Path: return "Path";
    case GraphBindingKind::Scalar: return "Scalar";
    case GraphBindingKind::Hidden: return "HiddenOccurrence";
    default: return "None";
  }
}

// The lists get their full size from the schema here. The binders do not grow them, so an index
// past the schema's count is an error and not a new slot.
GraphBindingRow new_binding_row(const GraphBindingSchema& schema) {
  GraphBindingRow row;
  row.node_slots.resize(schema.count(GraphBindingKind::Node));
  row.edge_slots.resize(schema.count(GraphBindingKind::Edge));
  row.path_slots.resize(schema.count(GraphBindingKind::Path));
  row.scalar_slots.resize(schema.count(GraphBindingKind::Scalar));
  row.hidden_slots.resize(schema.count(GraphBindingKind::Hidden));
  return row;
}

// Unbound and Null differ here: an Unbound slot is an error, while a Null slot is a valid read
// that gives the Null value. The result is a copy, and the row is unchanged.
Result<RowValue> binding_value_at(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind) {
  if (kind == GraphBindingKind::Hidden) {
    return Err(invalid("graph row hidden occurrence slots are not expression bindings"));
  }
  VS_TRY(check_in_bounds(row, index, kind));
  const SlotState state = state_of(row, index, kind);
  if (state == SlotState::Unbound) {
    return Err(invalid(fmt::format("graph row {} slot {} is unbound", graph_binding_kind_text(kind), index)));
  }
  if (state == SlotState::Null) return RowValue::null();
  switch (kind) {
    case GraphBindingKind::Node: return RowValue::node(row.node_slots.entry(index));
    case GraphBindingKind::Edge: return RowValue::edge(row.edge_slots.entry(index));
    case GraphBindingKind::Path: return RowValue::path(row.path_slots[index].value);
    // This is Scalar: Hidden was refused at the top, and a kind without slots failed the bounds
    // check.
    default: return row.scalar_slots[index].value;
  }
}

// For the last read of a slot, as the content is moved out instead of copied. The state stays
// Bound: a second read of a node or edge slot gives just its id, and a path or scalar slot is left
// with a moved-from value.
Result<RowValue> take_binding_value_at(GraphBindingRow& row, uint64_t index, GraphBindingKind kind) {
  // Every failure, and a Null slot, as binding_value_at gives them.
  if (kind == GraphBindingKind::Hidden || !check_in_bounds(row, index, kind) ||
      state_of(row, index, kind) != SlotState::Bound) {
    return binding_value_at(row, index, kind);
  }
  switch (kind) {
    case GraphBindingKind::Node:
      return RowValue::node(NodeEntry(row.node_slots.id(index), row.node_slots.take_side(index)));
    case GraphBindingKind::Edge:
      return RowValue::edge(EdgeEntry(row.edge_slots.id(index), row.edge_slots.take_side(index)));
    case GraphBindingKind::Path: return RowValue::path(std::move(row.path_slots[index].value));
    default: return std::move(row.scalar_slots[index].value);
  }
}

// An Unbound slot gives false here, not an error. Hidden slots may be asked about too, although
// binding_value_at refuses to read them.
Result<bool> binding_slot_is_null(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind) {
  VS_TRY(check_in_bounds(row, index, kind));
  return state_of(row, index, kind) == SlotState::Null;
}

Result<void> bind_node_slot(NodeSlotList& slots, uint64_t index, GraphBindingKind kind, NodeEntry entry) {
  return bind_element(slots, index, kind, GraphBindingKind::Node, std::move(entry), "node");
}

// Tells from the ids alone whether both ends can be bound, without changing the row. A Null slot
// does not fit. If both ends name one Unbound slot with ids 4 and 7, each fits by itself, and the
// last test turns the pair down.
bool node_ends_bind(const GraphBindingRow& row, SlotRef from_slot, NodeId from, SlotRef to_slot, NodeId to) {
  const auto fits = [&](SlotRef s, NodeId id) {
    // Kind and bounds come first, because the state read below does no checking of its own.
    if (s.kind != GraphBindingKind::Node || s.index >= row.node_slots.size()) return false;
    const SlotState state = row.node_slots.state(s.index);
    return state == SlotState::Unbound || (state == SlotState::Bound && row.node_slots.id(s.index) == id);
  };
  if (!fits(from_slot, from) || !fits(to_slot, to)) return false;
  // One slot at both ends: the second binding must match the first.
  return !(from_slot == to_slot) || from == to;
}

Result<void> bind_edge_slot(EdgeSlotList& slots, uint64_t index, GraphBindingKind kind, EdgeEntry entry) {
  return bind_element(slots, index, kind, GraphBindingKind::Edge, std::move(entry), "edge");
}

Result<void> bind_path_slot(std::vector<PathSlot>& slots, uint64_t index, GraphBindingKind kind, RowPathValue path) {
  if (kind != GraphBindingKind::Path) return Err(wrong_kind(kind, GraphBindingKind::Path));
  if (index >= slots.size()) return Err(out_of_bounds(GraphBindingKind::Path, index));
  // Fills in missing element ids in `path` itself and ties the entries to the id lists by
  // position. The merge further down relies on that. The number of node ids against edge ids is
  // not checked here.
  VS_TRY(validate_path_entries(path));
  PathSlot& slot = slots[index];
  switch (slot.state) {
    case SlotState::Unbound:
      slot.value = std::move(path);
      slot.state = SlotState::Bound;
      return {};
    case SlotState::Null: return Err(invalid("graph row null path binding cannot be rebound"));
    case SlotState::Bound: {
      RowPathValue& stored = slot.value;
      // Identity is the two id lists; differing entries are no conflict and are merged below.
      if (stored.node_ids != path.node_ids || stored.edge_ids != path.edge_ids) {
        return Err(invalid("graph row conflicting path binding"));
      }
      // A path first bound by its ids alone takes the entries a later
      // binding (its hydration) brings.
      for (size_t i = 0; i < path.nodes.size(); ++i) {
        // The id lists are equal, so position i means the same node on both sides. With one stored
        // entry and three incoming, entry 0 is merged and entries 1 and 2 are appended in order.
        if (i < stored.nodes.size()) {
          absorb(stored.nodes[i], std::move(path.nodes[i]));
        } else {
          stored.nodes.push_back(std::move(path.nodes[i]));
        }
      }
      for (size_t i = 0; i < path.edges.size(); ++i) {
        if (i < stored.edges.size()) {
          absorb(stored.edges[i], std::move(path.edges[i]));
        } else {
          stored.edges.push_back(std::move(path.edges[i]));
        }
      }
      return {};
    }
  }
  return {};
}

// The schema is consulted before the row: the slot must be declared there and be nullable, and the
// label in the messages comes from it. Setting an already Null slot to Null again succeeds.
Result<void> bind_null_slot(GraphBindingRow& row, const GraphBindingSchema& schema, uint64_t index,
                            GraphBindingKind kind) {
  const GraphBindingSlot* binding = schema.slot(SlotRef{index, kind});
  if (binding == nullptr) return Err(not_in_schema(kind, index));
  if (!binding->nullable) return Err(invalid(fmt::format("graph row binding '{}' is not nullable", binding->label)));
  VS_TRY(check_in_bounds(row, index, kind));
  switch (state_of(row, index, kind)) {
    case SlotState::Bound:
      return Err(invalid(fmt::format("graph row binding '{}' is already bound and cannot be set to null", binding->label)));
    // Unbound and Null both go on to the write below.
    default: break;
  }
  switch (kind) {
    case GraphBindingKind::Node: row.node_slots.set_state_empty(index, SlotState::Null); break;
    case GraphBindingKind::Edge: row.edge_slots.set_state_empty(index, SlotState::Null); break;
    // Replacing the whole slot also drops whatever value it held.
    case GraphBindingKind::Path: row.path_slots[index] = PathSlot{SlotState::Null, {}}; break;
    case GraphBindingKind::Scalar: row.scalar_slots[index] = ScalarSlot{SlotState::Null, {}}; break;
    default: row.hidden_slots.set_state_empty(index, SlotState::Null); break;
  }
  return {};
}

// Source and target use the same index, so the rows must agree on what the listed slots mean.
// Unlike the binders, this overwrites a Bound or Null target without a conflict check. A failure
// part way leaves the slots already copied in place.
Result<void> copy_binding_slots(GraphBindingRow& dst, const GraphBindingRow& src, std::span<const SlotRef> slots) {
  for (const SlotRef& ref : slots) {
    VS_TRY(check_in_bounds(src, ref.index, ref.kind));
    VS_TRY(check_in_bounds(dst, ref.index, ref.kind));
    switch (ref.kind) {
      case GraphBindingKind::Node: dst.node_slots.copy_slot(ref.index, src.node_slots, ref.index); break;
      case GraphBindingKind::Edge: dst.edge_slots.copy_slot(ref.index, src.edge_slots, ref.index); break;
      case GraphBindingKind::Path: dst.path_slots[ref.index] = src.path_slots[ref.index]; break;
      case GraphBindingKind::Scalar: dst.scalar_slots[ref.index] = src.scalar_slots[ref.index]; break;
      default: dst.hidden_slots.copy_slot(ref.index, src.hidden_slots, ref.index); break;
    }
  }
  return {};
}

namespace {

// The ascending distinct ids of the Bound slots at `index` of one kind.
template <typename List>
Result<std::vector<uint64_t>> collect_slot_ids(std::span<const GraphBindingRow> rows, uint64_t index,
                                               GraphBindingKind kind, GraphBindingKind family,
                                               List GraphBindingRow::*member) {
  std::vector<uint64_t> ids;
  // Without rows the result is empty before the kind is checked, so a wrong kind goes unreported
  // here.
  if (rows.empty()) return ids;
  if (kind != family) return Err(wrong_kind(kind, family));
  ids.reserve(rows.size());
  for (const GraphBindingRow& row : rows) {
    const List& slots = row.*member;
    // The index is checked in every row, since nothing here ensures that the rows have the same
    // slot counts.
    if (index >= slots.size()) return Err(out_of_bounds(family, index));
    // Empty slots keep 0 in their id word, so without the state test they would add a false id 0.
    if (slots.state(index) == SlotState::Bound) ids.push_back(slots.id(index));
  }
  // unique drops equal neighbours only, so the sort has to come first: 7, 3, 7 becomes 3, 7, 7 and
  // then 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

Result<std::vector<NodeId>> collect_node_slot_ids(std::span<const GraphBindingRow> rows, uint64_t index,
                                                  GraphBindingKind kind) {
  // The member pointer selects the list to read in each row, which lets nodes and edges share one
  // collector.
  return collect_slot_ids(rows, index, kind, GraphBindingKind::Node, &GraphBindingRow::node_slots);
}

Result<std::vector<EdgeId>> collect_edge_slot_ids(std::span<const GraphBindingRow> rows, uint64_t index,
                                                  GraphBindingKind kind) {
  return collect_slot_ids(rows, index, kind, GraphBindingKind::Edge, &GraphBindingRow::edge_slots);
}

// Changes its argument: every entry's element gets the entry's id if it had none. An error may
// therefore leave the earlier entries already filled in.
Result<void> validate_path_entries(RowPathValue& path) {
  for (NodeEntry& e : path.nodes) VS_TRY(normalize_entry(e));
  for (EdgeEntry& e : path.edges) VS_TRY(normalize_entry(e));
  // Positions present in both lists are compared, so a path known by its ids alone passes with no
  // entries, and a partly hydrated one passes if its entries follow the ids from the start.
  const size_t nodes = std::min(path.node_ids.size(), path.nodes.size());
  for (size_t i = 0; i < nodes; ++i) {
    if (path.nodes[i].id != path.node_ids[i]) return Err(invalid("graph row path node values must match node id order"));
  }
  const size_t edges = std::min(path.edge_ids.size(), path.edges.size());
  for (size_t i = 0; i < edges; ++i) {
    if (path.edges[i].id != path.edge_ids[i]) return Err(invalid("graph row path edge values must match edge id order"));
  }
  return {};
}

// Stricter than validate_path_entries: every id needs its entry. Two node ids with one edge id
// call for exactly two node entries and one edge entry, in the same order.
Result<RowPathValue> build_synthetic_path(std::vector<NodeId> node_ids, std::vector<EdgeId> edge_ids,
                                          std::vector<NodeEntry> nodes, std::vector<EdgeEntry> edges) {
  VS_TRY(check_path_id_counts(node_ids.size(), edge_ids.size()));
  // The loops below index the id lists by entry position, so the counts must be equal before they
  // run.
  if (nodes.size() != node_ids.size()) {
    return Err(invalid(
        fmt::format("graph row synthetic path has {} node ids but {} node values", node_ids.size(), nodes.size())));
  }
  if (edges.size() != edge_ids.size()) {
    return Err(invalid(
        fmt::format("graph row synthetic path has {} edge ids but {} edge values", edge_ids.size(), edges.size())));
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].id != node_ids[i]) return Err(invalid("graph row synthetic path node values must match node id order"));
  }
  for (size_t i = 0; i < edges.size(); ++i) {
    if (edges[i].id != edge_ids[i]) return Err(invalid("graph row synthetic path edge values must match edge id order"));
  }
  RowPathValue path{std::move(node_ids), std::move(edge_ids), std::move(nodes), std::move(edges)};
  // The order is already proven at this point; what this adds is the check and filling in of the
  // ids inside the elements.
  VS_TRY(validate_path_entries(path));
  return path;
}

// Builds one bare entry per id, so counts and order match by construction and no further
// validation is needed. A later bind_path_slot with the same ids can then merge hydrated content
// into these entries.
Result<RowPathValue> validate_path_ids(std::vector<NodeId> node_ids, std::vector<EdgeId> edge_ids) {
  VS_TRY(check_path_id_counts(node_ids.size(), edge_ids.size()));
  RowPathValue path;
  path.nodes.reserve(node_ids.size());
  for (NodeId id : node_ids) path.nodes.emplace_back(id);
  path.edges.reserve(edge_ids.size());
  for (EdgeId id : edge_ids) path.edges.emplace_back(id);
  // The id lists are moved after both loops have read them; doing it sooner would leave the
  // entries empty.
  path.node_ids = std::move(node_ids);
  path.edge_ids = std::move(edge_ids);
  return path;
}

namespace {

// Nodes and edges alike: a loaded field fills an absent one, and the
// property maps merge key by key.
template <typename Element>
void merge_element_value(Element& bound, Element& incoming) {
  // Plain fields are taken whole or not at all. The properties are handled apart because two
  // present maps have to be combined key by key.
  for_each_plain_field(bound, incoming, [](auto& to, auto& from) { take_if_absent(to, from); });
  merge_props(bound.props, incoming.props);
}

}  // namespace

// The incoming value is taken by value so that its fields can be moved into `bound`; whatever
// `bound` already has stays.
void merge_node_value(GraphNodeValue& bound, GraphNodeValue incoming) { merge_element_value(bound, incoming); }

void merge_edge_value(GraphEdgeValue& bound, GraphEdgeValue incoming) { merge_element_value(bound, incoming); }

}  // namespace velstrand::query
