/*
 * Moves values between binding rows at two levels: carry_row copies whole slots together with
 * their state, while carry_values reads a value out and binds it again, so the target's kind
 * decides what fits. Binding ends in one of two slot writers, one for packed node and edge lists
 * and one for plain vectors of slots. Correlation keys likewise have two forms, canonical values
 * and packed bytes, and the byte form turns to the canonical one for its errors. Nothing is rolled
 * back: a caller's row keeps what was written before a failure.
 */
#include "query/exec/stages/pipeline_rows.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "query/exec/rows/binding_hydration.h"

namespace velstrand::query {

namespace {

// The kind named is the slot's, not the value's, and the same text serves a wrong kind and an
// index past the list.
EngineError cannot_bind_error(GraphBindingKind kind) {
  return EngineError::invalid_operation(
      fmt::format("graph pipeline cannot bind value to {} slot", binding_kind_name(kind)));
}

// Writes state and value together, so a slot made Null also drops the value it held before.
template <typename Slot, typename Value>
Result<void> set_slot(std::vector<Slot>& slots, uint64_t index, GraphBindingKind kind, std::optional<Value> value) {
  if (index >= slots.size()) return Err(cannot_bind_error(kind));
  Slot& s = slots[index];
  if (value) {
    s.state = SlotState::Bound;
    s.value = std::move(*value);
  } else {
    s.state = SlotState::Null;
    s.value = Value{};
  }
  return {};
}

// A packed list's slot takes the entry whole, or becomes Null.
template <typename List, typename Entry>
Result<void> set_packed_slot(List& slots, uint64_t index, GraphBindingKind kind, std::optional<Entry> value) {
  if (index >= slots.size()) return Err(cannot_bind_error(kind));
  if (value) {
    slots.set(index, BindingSlot<Entry>{SlotState::Bound, std::move(*value)});
  } else {
    slots.set_state_empty(index, SlotState::Null);
  }
  return {};
}

// The source is tested first, so a carry with both ends out of bounds reports the source. Both
// tests run before the copy, which leaves the target untouched on failure.
template <typename Slots>
Result<void> check_copy_slots(const Slots& dst, uint64_t to, const Slots& src, uint64_t from, GraphBindingKind kind) {
  if (from >= src.size()) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph pipeline source slot {}:{} is missing", binding_kind_name(kind), from)));
  }
  if (to >= dst.size()) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph pipeline target slot {}:{} is missing", binding_kind_name(kind), to)));
  }
  return {};
}

// Overload for the packed node and edge lists; the one below serves path, scalar and hidden slots,
// which are plain vectors.
template <typename Side>
Result<void> copy_slot(PackedSlots<Side>& dst, uint64_t to, const PackedSlots<Side>& src, uint64_t from,
                       GraphBindingKind kind) {
  VS_TRY(check_copy_slots(dst, to, src, from, kind));
  dst.copy_slot(to, src, from);
  return {};
}

template <typename Slot>
Result<void> copy_slot(std::vector<Slot>& dst, uint64_t to, const std::vector<Slot>& src, uint64_t from,
                       GraphBindingKind kind) {
  VS_TRY(check_copy_slots(dst, to, src, from, kind));
  // The whole slot is assigned, state included, so an Unbound source stays Unbound instead of
  // turning Null.
  dst[to] = src[from];
  return {};
}

}  // namespace

std::vector<GraphBindingRow> clone_binding_rows(std::span<const GraphBindingRow> rows) {
  return std::vector<GraphBindingRow>(rows.begin(), rows.end());
}

Result<void> bind_value_to_slot(GraphBindingRow& row, SlotRef slot, RowValue value) {
  // Read before the switch because the cases below move the value away. A Null passes the kind
  // tests and reaches the slot writer as nullopt.
  const bool null = value.is_null();
  switch (slot.kind) {
    case GraphBindingKind::Node:
      if (!null && value.kind() != RowValueKind::Node) return Err(cannot_bind_error(slot.kind));
      return set_packed_slot<NodeSlotList, NodeEntry>(row.node_slots, slot.index, slot.kind,
                                           null ? std::nullopt : std::optional(std::move(value).take_node()));
    case GraphBindingKind::Edge:
      if (!null && value.kind() != RowValueKind::Edge) return Err(cannot_bind_error(slot.kind));
      return set_packed_slot<EdgeSlotList, EdgeEntry>(row.edge_slots, slot.index, slot.kind,
                                           null ? std::nullopt : std::optional(std::move(value).take_edge()));
    case GraphBindingKind::Path:
      if (!null && value.kind() != RowValueKind::Path) return Err(cannot_bind_error(slot.kind));
      return set_slot<PathSlot, RowPathValue>(row.path_slots, slot.index, slot.kind,
                                              null ? std::nullopt : std::optional(std::move(value).take_path()));
    case GraphBindingKind::Scalar:
      return set_slot<ScalarSlot, RowValue>(row.scalar_slots, slot.index, slot.kind,
                                            null ? std::nullopt : std::optional(std::move(value)));
    // Hidden slots end here, even for a Null value; carry_row can copy them, but no value can be
    // bound into one.
    default: return Err(cannot_bind_error(slot.kind));
  }
}

Result<void> bind_scalar_slot(GraphBindingRow& row, uint64_t index, RowValue value) {
  return bind_value_to_slot(row, SlotRef{index, GraphBindingKind::Scalar}, std::move(value));
}

// Compares each pair once. Sources Node 0, Node 1, Node 0 give false when the first meets the
// third; an empty list or a single carry gives true. The cost is quadratic in the number of
// carries.
bool carries_read_distinct_slots(std::span<const SlotCarry> carries) {
  for (size_t i = 0; i < carries.size(); ++i) {
    for (size_t j = i + 1; j < carries.size(); ++j) {
      if (carries[i].from == carries[j].from) return false;
    }
  }
  return true;
}

// Kinds may differ here, unlike in carry_row: a node value can go into a scalar slot. An error
// leaves the earlier carries bound in the target and, with take, already moved out of the source.
Result<void> carry_values(GraphBindingRow& to, GraphBindingRow& from, std::span<const SlotCarry> carries, bool take,
                          const SlotRef* skip) {
  for (const SlotCarry& c : carries) {
    // Tested before the source is read, so a skipped carry neither moves its value out nor fails
    // on it.
    if (skip != nullptr && c.to == *skip) continue;
    VS_TRY(bind_value_to_slot(to, c.to,
                              take ? VS_TRY(take_binding_value_at(from, c.from.index, c.from.kind))
                                   : VS_TRY(binding_value_at(from, c.from.index, c.from.kind))));
  }
  return {};
}

// Works on slots without building values. Target slots that no carry names keep the state
// new_binding_row gave them.
Result<GraphBindingRow> carry_row(const GraphBindingRow& row, const GraphBindingSchema& target,
                                  std::span<const SlotCarry> carries) {
  GraphBindingRow out = new_binding_row(target);
  for (const SlotCarry& c : carries) {
    // Once the kinds are equal, switching on the source kind alone selects the matching list in
    // both rows.
    if (c.from.kind != c.to.kind) {
      return Err(EngineError::invalid_operation(fmt::format("graph pipeline slot kind mismatch for carry {}:{}",
                                                            binding_kind_name(c.from.kind), c.from.index)));
    }
    switch (c.from.kind) {
      case GraphBindingKind::Node: VS_TRY(copy_slot(out.node_slots, c.to.index, row.node_slots, c.from.index, c.from.kind)); break;
      case GraphBindingKind::Edge: VS_TRY(copy_slot(out.edge_slots, c.to.index, row.edge_slots, c.from.index, c.from.kind)); break;
      case GraphBindingKind::Path: VS_TRY(copy_slot(out.path_slots, c.to.index, row.path_slots, c.from.index, c.from.kind)); break;
      case GraphBindingKind::Scalar:
        VS_TRY(copy_slot(out.scalar_slots, c.to.index, row.scalar_slots, c.from.index, c.from.kind));
        break;
      case GraphBindingKind::Hidden:
        VS_TRY(copy_slot(out.hidden_slots, c.to.index, row.hidden_slots, c.from.index, c.from.kind));
        break;
      default: return Err(cannot_bind_error(c.from.kind));
    }
  }
  return out;
}

Result<std::vector<GraphBindingRow>> carry_rows_into_schema(std::vector<GraphBindingRow> rows,
                                                            const GraphBindingSchema& target,
                                                            std::span<const SlotCarry> carries) {
  std::vector<GraphBindingRow> out;
  out.reserve(rows.size());
  for (GraphBindingRow& r : rows) {
    out.push_back(VS_TRY(carry_row(r, target, carries)));
    // Drops each source row as soon as its copy exists, so the two full row sets need not be held
    // together.
    r = GraphBindingRow{};
  }
  return out;
}

// Needs are filtered by alias and slot kind. A node need whose alias sits in a scalar slot is left
// out; the hidden needs are passed on unfiltered.
GraphPropertyNeeds slot_hydration_needs(const GraphPropertyNeeds& needs, const GraphBindingSchema& schema) {
  GraphPropertyNeeds out;
  out.hidden_edges = needs.hidden_edges;
  out.hidden_paths = needs.hidden_paths;
  const auto keep = [&](const auto& from, auto& to, GraphBindingKind kind) {
    for (const auto& [alias, need] : from) {
      if (lookup_binding_alias(schema, alias).kind == kind) to.emplace(alias, need);
    }
  };
  keep(needs.nodes, out.nodes, GraphBindingKind::Node);
  keep(needs.edges, out.edges, GraphBindingKind::Edge);
  keep(needs.paths, out.paths, GraphBindingKind::Path);
  return out;
}

Result<void> hydrate_pipeline_rows(const ReadView& view, std::span<GraphBindingRow> rows,
                                   const GraphBindingSchema& schema, const GraphPropertyNeeds& needs) {
  if (needs.empty() || rows.empty()) return {};
  const GraphPropertyNeeds served = slot_hydration_needs(needs, schema);
  // The filter can remove everything: if the only need is for a node alias held in a scalar slot,
  // no hydration call is made.
  if (served.empty()) return {};
  return hydrate_binding_rows(view, rows, schema, served);
}

// The key is positional, with a Null taking its place like any other value, so keys compare
// meaningfully only when built from the same slot list.
Result<GraphCanonicalKey> correlation_key(const GraphBindingRow& row, std::span<const SlotRef> slots) {
  GraphCanonicalKey key;
  key.reserve(slots.size());
  for (SlotRef s : slots) {
    RowValue v = VS_TRY(binding_value_at(row, s.index, s.kind));
    key.push_back(VS_TRY(build_canonical_value(v)));
  }
  return key;
}

// True for an empty list, for which id_correlation_key writes no bytes, matching the empty
// canonical key.
bool id_keyed_slots(std::span<const SlotRef> slots) {
  return std::all_of(slots.begin(), slots.end(), [](SlotRef s) {
    return s.kind == GraphBindingKind::Node || s.kind == GraphBindingKind::Edge;
  });
}

// The leading byte fixes each entry's length, one byte or nine, so entries cannot run into each
// other. A node with id 5 followed by a Null edge gives 10 bytes: one, the eight of the id, zero.
// Kinds are not written, so keys from different slot lists must not be mixed. On failure the
// buffer may hold the entries already written.
Result<void> id_correlation_key(std::string& out, const GraphBindingRow& row, std::span<const SlotRef> slots) {
  out.clear();
  for (SlotRef s : slots) {
    const auto put = [&out](const auto& list, uint64_t index) {
      // The branches below have ruled out Unbound and a bad index, so a slot that is not Null has
      // an id to read.
      if (list.state(index) == SlotState::Null) {
        out.push_back('\0');
        return;
      }
      const uint64_t id = list.id(index);
      char bytes[sizeof id];
      // Copies the id in the machine's own byte order, which is enough for equality; the bytes
      // promise no ordering by id.
      std::memcpy(bytes, &id, sizeof id);
      out.push_back('\1');
      out.append(bytes, sizeof bytes);
    };
    // The bounds test must come before the state read, which would otherwise index past the list.
    if (s.kind == GraphBindingKind::Node && s.index < row.node_slots.size() &&
        row.node_slots.state(s.index) != SlotState::Unbound) {
      put(row.node_slots, s.index);
    } else if (s.kind == GraphBindingKind::Edge && s.index < row.edge_slots.size() &&
               row.edge_slots.state(s.index) != SlotState::Unbound) {
      put(row.edge_slots, s.index);
    } else {
      // An unbound slot, or one past the row: the full key's error, which
      // the slots before this one, read alike, do not change.
      Result<GraphCanonicalKey> full = correlation_key(row, slots);
      if (!full) return Err(std::move(full.error()));
      // Reached when the canonical key can be built after all, as for a bound scalar slot passed
      // against the precondition.
      return Err(EngineError::invalid_operation(
          fmt::format("graph pipeline id key slot {}:{} is not a node or edge slot", graph_binding_kind_text(s.kind),
                      s.index)));
    }
  }
  return {};
}

}  // namespace velstrand::query
