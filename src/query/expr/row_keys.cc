/*
 * Builds sort keys from binding rows, one atom per slot. The public functions differ in where the
 * slot list comes from, explicit items or schema references, and both pass each slot through the
 * same per-kind dispatch. That dispatch checks the index against the row, then the slot's state,
 * and only then reads the value. A positional stage without order items skips the slots and keys
 * by row position.
 */
#include "query/expr/row_keys.h"

#include <fmt/format.h>

namespace velstrand::query {

namespace {

EngineError unbound_in_key(std::string_view alias) {
  return EngineError::invalid_operation(fmt::format("graph row binding '{}' is unbound in final logical row key", alias));
}

Result<void> check_slot_index(size_t slots, uint64_t index, GraphBindingKind kind) {
  if (index >= slots) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph row {} slot {} is out of bounds", graph_binding_kind_text(kind), index)));
  }
  return {};
}

// The pointer borrows from the row's own vector, so it holds only while the row is alive and its
// slots are not resized.
template <typename Slot>
Result<const Slot*> slot_at(const std::vector<Slot>& slots, uint64_t index, GraphBindingKind kind) {
  VS_TRY(check_slot_index(slots.size(), index, kind));
  return &slots[index];
}

// A node or edge slot's atom: the id as `id_atom` makes it, or Null.
template <typename Slots, typename Id>
Result<CursorSortAtom> element_slot_atom(const Slots& slots, uint64_t index, GraphBindingKind kind,
                                         std::string_view alias, CursorSortAtom (*id_atom)(Id)) {
  // The index must be checked before state() and id() are asked for it.
  VS_TRY(check_slot_index(slots.size(), index, kind));
  const SlotState state = slots.state(index);
  // Unbound and Null differ: an unbound slot has nothing to order by and fails the key, whereas
  // Null is a value with an atom of its own.
  if (state == SlotState::Unbound) return Err(unbound_in_key(alias));
  if (state == SlotState::Null) return CursorSortAtom::null();
  return id_atom(slots.id(index));
}

Result<CursorSortAtom> slot_atom(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind,
                                 std::string_view alias) {
  switch (kind) {
    case GraphBindingKind::Node:
      return element_slot_atom(row.node_slots, index, kind, alias, &CursorSortAtom::node_id);
    case GraphBindingKind::Edge:
      return element_slot_atom(row.edge_slots, index, kind, alias, &CursorSortAtom::edge_id);
    case GraphBindingKind::Path: {
      const PathSlot* s = VS_TRY(slot_at(row.path_slots, index, kind));
      if (s->state == SlotState::Unbound) return Err(unbound_in_key(alias));
      if (s->state == SlotState::Null) return CursorSortAtom::null();
      return CursorSortAtom::path(s->value.node_ids, s->value.edge_ids);
    }
    case GraphBindingKind::Scalar: {
      const ScalarSlot* s = VS_TRY(slot_at(row.scalar_slots, index, kind));
      if (s->state == SlotState::Unbound) {
        // Scalars report the slot index instead of the alias, unlike the other kinds.
        return Err(EngineError::invalid_operation(fmt::format("graph row scalar slot {} is unbound", index)));
      }
      if (s->state == SlotState::Null) return CursorSortAtom::null();
      return row_value_key_atom(s->value);
    }
    case GraphBindingKind::Hidden: {
      const HiddenSlotList& slots = row.hidden_slots;
      VS_TRY(check_slot_index(slots.size(), index, kind));
      if (slots.state(index) == SlotState::Unbound) return Err(unbound_in_key(alias));
      if (slots.state(index) == SlotState::Null) return CursorSortAtom::null();
      // A hidden slot holds either a path or an edge id. A null path pointer is what selects the
      // edge reading, so the path must be asked for first.
      if (const PathOccurrence* p = slots.path(index)) return CursorSortAtom::path(p->node_ids, p->edge_ids);
      return CursorSortAtom::edge_id(slots.id(index));
    }
    // A kind without a case above has no slot list to index here, so every index counts as out of
    // bounds.
    default:
      return Err(EngineError::invalid_operation(
          fmt::format("graph row {} slot {} is out of bounds", graph_binding_kind_text(kind), index)));
  }
}

}  // namespace

Result<SortAtomList> slot_key_atoms(const GraphBindingRow& row, std::span<const GraphRowKeyItem> items) {
  SortAtomList atoms;
  atoms.reserve(items.size());
  // VS_TRY leaves the function at the first failing slot, so a caller never sees a partial key.
  for (const auto& item : items) atoms.push_back(VS_TRY(slot_atom(row, item.index, item.kind, item.alias)));
  return atoms;
}

Result<SortAtomList> slot_ref_key_atoms(const GraphBindingRow& row, const GraphBindingSchema& schema,
                                        std::span<const SlotRef> slots) {
  SortAtomList atoms;
  atoms.reserve(slots.size());
  for (const SlotRef& ref : slots) {
    // Being in the schema does not prove the row has the slot: slot_atom still checks the index
    // against the row's own lists.
    const GraphBindingSlot* binding = schema.slot(ref);
    if (binding == nullptr) {
      return Err(EngineError::invalid_operation(fmt::format("graph row slot {}:{} is not part of the binding schema",
                                                            binding_kind_name(ref.kind), ref.index)));
    }
    // The schema label stands in as the alias, and is used only to name an unbound slot in the
    // error.
    atoms.push_back(VS_TRY(slot_atom(row, ref.index, ref.kind, binding->label)));
  }
  return atoms;
}

Result<SortAtomList> logical_row_key(const StageKeyDescription& description, uint64_t position,
                                     const GraphBindingRow& row) {
  // Both conditions matter: a positional stage that has order items still keys by its items, and
  // position is then ignored.
  if (description.positional && description.order_item_count == 0) {
    Bytes bytes(8);
    // Most significant byte first, so that comparing bytes compares positions: 255 ends in 00 FF
    // and 258 in 01 02, which sorts after it. With the low byte first, 258 would start with 02 and
    // sort before 255.
    for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(position >> (56 - 8 * i));
    SortAtomList atoms;
    atoms.push_back(CursorSortAtom::bytes(std::move(bytes)));
    return atoms;
  }
  return slot_key_atoms(row, description.items);
}

}  // namespace velstrand::query
