/*
 * Builds and reads the slot table of a binding row. The add functions validate their input first
 * and then share one append step, which records a slot in creation order and its position in the
 * list of its kind. Reads go the other way: an alias gives a SlotRef, whose kind picks a position
 * list and whose index picks the entry that leads to the slot.
 */
#include "query/expr/graph_binding_schema.h"

#include <type_traits>

#include <fmt/format.h>

namespace velstrand::query {

namespace {

template <typename Schema>
auto* positions_of(Schema& s, GraphBindingKind kind) {
  using List = std::conditional_t<std::is_const_v<Schema>, const std::vector<uint64_t>, std::vector<uint64_t>>;
  // The typed null lets every return deduce the same pointer type, which a bare nullptr would not.
  List* none = nullptr;
  switch (kind) {
    case GraphBindingKind::Node: return &s.node_slots;
    case GraphBindingKind::Edge: return &s.edge_slots;
    case GraphBindingKind::Path: return &s.path_slots;
    case GraphBindingKind::Scalar: return &s.scalar_slots;
    case GraphBindingKind::Hidden: return &s.hidden_slots;
    default: return none;
  }
}

SlotRef append_slot(GraphBindingSchema& s, std::string label, std::optional<std::string> alias,
                    GraphBindingKind kind, bool nullable) {
  // Dereferenced without a check, so callers must pass one of the five real kinds; NoSlot has no
  // list.
  std::vector<uint64_t>& pos = *positions_of(s, kind);
  // The index is the list's length before the push. With three slots of which one is an edge, a
  // new edge gets index 1 and its list gains position 3.
  const SlotRef ref{pos.size(), kind};
  pos.push_back(s.slots.size());
  s.slots.push_back(GraphBindingSlot{std::move(label), std::move(alias), ref.index, nullable, kind});
  return ref;
}

}  // namespace

std::string_view graph_binding_kind_text(GraphBindingKind kind) {
  switch (kind) {
    case GraphBindingKind::Node: return "node";
    case GraphBindingKind::Edge: return "edge";
    case GraphBindingKind::Path: return "path";
    case GraphBindingKind::Scalar: return "scalar";
    case GraphBindingKind::Hidden: return "hidden";
    default: return "none";
  }
}

uint64_t GraphBindingSchema::count(GraphBindingKind kind) const { return positions(kind).size(); }

const std::vector<uint64_t>& GraphBindingSchema::positions(GraphBindingKind kind) const {
  // Static because the function returns a reference, which must outlive the call when the kind has
  // no list.
  static const std::vector<uint64_t> kNone;
  const auto* p = positions_of(*this, kind);
  return p ? *p : kNone;
}

const GraphBindingSlot* GraphBindingSchema::slot(SlotRef ref) const {
  const std::vector<uint64_t>& pos = positions(ref.kind);
  // Two bounds are checked because the lists are public fields: the index within the kind, then
  // the position it yields. A NoSlot reference ends here too, its list being empty.
  if (ref.index >= pos.size() || pos[ref.index] >= slots.size()) return nullptr;
  return &slots[pos[ref.index]];
}

Result<SlotRef> add_binding_slot(GraphBindingSchema& schema, std::string alias, GraphBindingKind kind,
                                 bool nullable) {
  if (alias.empty()) return Err(EngineError::invalid_operation("graph row binding alias must be non-empty"));
  // Rejects Hidden and NoSlot before append_slot, which keeps hidden slots without an alias and
  // its dereference valid.
  if (kind != GraphBindingKind::Node && kind != GraphBindingKind::Edge && kind != GraphBindingKind::Path &&
      kind != GraphBindingKind::Scalar) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph row binding alias '{}' cannot take a {} slot", alias, graph_binding_kind_text(kind))));
  }
  if (schema.alias_slots.contains(alias)) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph row binding alias '{}' is already assigned a slot", alias)));
  }
  // The alias is copied twice here, as label and as alias, because the original is still needed as
  // the map key below.
  const SlotRef ref = append_slot(schema, alias, alias, kind, nullable);
  schema.alias_slots.emplace(std::move(alias), ref);
  return ref;
}

Result<SlotRef> add_internal_scalar_slot(GraphBindingSchema& schema, std::string label, bool nullable) {
  if (label.empty()) {
    return Err(EngineError::invalid_operation("graph row internal scalar slot label must be non-empty"));
  }
  return append_slot(schema, std::move(label), std::nullopt, GraphBindingKind::Scalar, nullable);
}

Result<SlotRef> add_hidden_occurrence_slot(GraphBindingSchema& schema, std::string label, bool nullable) {
  if (label.empty()) {
    return Err(EngineError::invalid_operation("graph row hidden occurrence slot label must be non-empty"));
  }
  return append_slot(schema, std::move(label), std::nullopt, GraphBindingKind::Hidden, nullable);
}

SlotRef lookup_binding_alias(const GraphBindingSchema& schema, std::string_view alias) {
  auto it = schema.alias_slots.find(absl::string_view(alias.data(), alias.size()));
  // Callers must test the kind, not the index: 0 is also the index of the first real slot of each
  // kind.
  if (it == schema.alias_slots.end()) return SlotRef{0, GraphBindingKind::NoSlot};
  return it->second;
}

}  // namespace velstrand::query
