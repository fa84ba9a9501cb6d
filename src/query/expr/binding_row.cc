// The binding-row operations: slot addressing and reads, the three binders
// (one shape: kind, bounds, normalization of the element, then the slot's
// state), null extension, slot copies, id collection and the path checks.
#include "query/expr/binding_row.h"
#include "query/expr/shared_helpers.h"

#include <fmt/format.h>

#include <algorithm>

namespace velstrand::query {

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
  if (!n || index >= *n) return Err(out_of_bounds(kind, index));
  return {};
}

SlotState state_of(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind) {
  switch (kind) {
    case GraphBindingKind::Node: return row.node_slots[index].state;
    case GraphBindingKind::Edge: return row.edge_slots[index].state;
    case GraphBindingKind::Path: return row.path_slots[index].state;
    case GraphBindingKind::Scalar: return row.scalar_slots[index].state;
    default: return row.hidden_slots[index].state;
  }
}

// The element's own id against the entry's: a mismatch fails, an absent one
// is filled in.
template <typename Value>
Result<void> normalize_element_id(GraphBox<Value>& value, uint64_t entry_id, const char* element) {
  if (!value) return {};
  if (value->id && *value->id != entry_id) {
    return Err(invalid(fmt::format("graph row {} element id {} does not match binding id {}", element, *value->id, entry_id)));
  }
  value->id = entry_id;
  return {};
}

Result<void> normalize_entry(NodeEntry& e) { return normalize_element_id(e.node, e.id, "node"); }
Result<void> normalize_entry(EdgeEntry& e) { return normalize_element_id(e.edge, e.id, "edge"); }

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

// The node and edge binders: A.1 to A.4 of the one shape.
template <typename Entry>
Result<void> bind_element(std::vector<BindingSlot<Entry>>& slots, uint64_t index, GraphBindingKind kind,
                          GraphBindingKind expected, Entry entry, const char* element) {
  if (kind != expected) return Err(wrong_kind(kind, expected));
  if (index >= slots.size()) return Err(out_of_bounds(expected, index));
  VS_TRY(normalize_entry(entry));
  BindingSlot<Entry>& slot = slots[index];
  switch (slot.state) {
    case SlotState::Unbound:
      slot.value = std::move(entry);
      slot.state = SlotState::Bound;
      return {};
    case SlotState::Null: return Err(invalid(fmt::format("graph row null {} binding cannot be rebound", element)));
    case SlotState::Bound:
      if (slot.value.id != entry.id) return Err(invalid(fmt::format("graph row conflicting {} binding", element)));
      absorb(slot.value, std::move(entry));
      return {};
  }
  return {};
}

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
  if (node_ids != edge_ids + 1) {
    return Err(invalid(fmt::format(
        "graph row path must have exactly one more node id than edge id, got {} node id(s) and {} edge id(s)",
        node_ids, edge_ids)));
  }
  return {};
}

template <typename T>
void take_if_absent(std::optional<T>& bound, std::optional<T>& incoming) {
  if (!bound && incoming) bound = std::move(incoming);
}

}  // namespace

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

GraphBindingRow new_binding_row(const GraphBindingSchema& schema) {
  GraphBindingRow row;
  row.node_slots.resize(schema.count(GraphBindingKind::Node));
  row.edge_slots.resize(schema.count(GraphBindingKind::Edge));
  row.path_slots.resize(schema.count(GraphBindingKind::Path));
  row.scalar_slots.resize(schema.count(GraphBindingKind::Scalar));
  row.hidden_slots.resize(schema.count(GraphBindingKind::Hidden));
  return row;
}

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
    case GraphBindingKind::Node: return RowValue::node(row.node_slots[index].value);
    case GraphBindingKind::Edge: return RowValue::edge(row.edge_slots[index].value);
    case GraphBindingKind::Path: return RowValue::path(row.path_slots[index].value);
    default: return row.scalar_slots[index].value;
  }
}

Result<RowValue> take_binding_value_at(GraphBindingRow& row, uint64_t index, GraphBindingKind kind) {
  // Every failure, and a Null slot, as binding_value_at gives them.
  if (kind == GraphBindingKind::Hidden || !check_in_bounds(row, index, kind) ||
      state_of(row, index, kind) != SlotState::Bound) {
    return binding_value_at(row, index, kind);
  }
  switch (kind) {
    case GraphBindingKind::Node: return RowValue::node(std::move(row.node_slots[index].value));
    case GraphBindingKind::Edge: return RowValue::edge(std::move(row.edge_slots[index].value));
    case GraphBindingKind::Path: return RowValue::path(std::move(row.path_slots[index].value));
    default: return std::move(row.scalar_slots[index].value);
  }
}

Result<bool> binding_slot_is_null(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind) {
  VS_TRY(check_in_bounds(row, index, kind));
  return state_of(row, index, kind) == SlotState::Null;
}

Result<void> bind_node_slot(std::vector<NodeSlot>& slots, uint64_t index, GraphBindingKind kind, NodeEntry entry) {
  return bind_element(slots, index, kind, GraphBindingKind::Node, std::move(entry), "node");
}

bool node_ends_bind(const GraphBindingRow& row, SlotRef from_slot, NodeId from, SlotRef to_slot, NodeId to) {
  const auto fits = [&](SlotRef s, NodeId id) {
    if (s.kind != GraphBindingKind::Node || s.index >= row.node_slots.size()) return false;
    const NodeSlot& slot = row.node_slots[s.index];
    return slot.state == SlotState::Unbound || (slot.state == SlotState::Bound && slot.value.id == id);
  };
  if (!fits(from_slot, from) || !fits(to_slot, to)) return false;
  // One slot at both ends: the second binding must match the first.
  return !(from_slot == to_slot) || from == to;
}

Result<void> bind_edge_slot(std::vector<EdgeSlot>& slots, uint64_t index, GraphBindingKind kind, EdgeEntry entry) {
  return bind_element(slots, index, kind, GraphBindingKind::Edge, std::move(entry), "edge");
}

Result<void> bind_path_slot(std::vector<PathSlot>& slots, uint64_t index, GraphBindingKind kind, RowPathValue path) {
  if (kind != GraphBindingKind::Path) return Err(wrong_kind(kind, GraphBindingKind::Path));
  if (index >= slots.size()) return Err(out_of_bounds(GraphBindingKind::Path, index));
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
      if (stored.node_ids != path.node_ids || stored.edge_ids != path.edge_ids) {
        return Err(invalid("graph row conflicting path binding"));
      }
      // A path first bound by its ids alone takes the entries a later
      // binding (its hydration) brings.
      for (size_t i = 0; i < path.nodes.size(); ++i) {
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

Result<void> bind_null_slot(GraphBindingRow& row, const GraphBindingSchema& schema, uint64_t index,
                            GraphBindingKind kind) {
  const GraphBindingSlot* binding = schema.slot(SlotRef{index, kind});
  if (binding == nullptr) return Err(not_in_schema(kind, index));
  if (!binding->nullable) return Err(invalid(fmt::format("graph row binding '{}' is not nullable", binding->label)));
  VS_TRY(check_in_bounds(row, index, kind));
  switch (state_of(row, index, kind)) {
    case SlotState::Bound:
      return Err(invalid(fmt::format("graph row binding '{}' is already bound and cannot be set to null", binding->label)));
    default: break;
  }
  switch (kind) {
    case GraphBindingKind::Node: row.node_slots[index] = NodeSlot{SlotState::Null, {}}; break;
    case GraphBindingKind::Edge: row.edge_slots[index] = EdgeSlot{SlotState::Null, {}}; break;
    case GraphBindingKind::Path: row.path_slots[index] = PathSlot{SlotState::Null, {}}; break;
    case GraphBindingKind::Scalar: row.scalar_slots[index] = ScalarSlot{SlotState::Null, {}}; break;
    default: row.hidden_slots[index] = HiddenSlot{SlotState::Null, {}}; break;
  }
  return {};
}

Result<void> copy_binding_slots(GraphBindingRow& dst, const GraphBindingRow& src, std::span<const SlotRef> slots) {
  for (const SlotRef& ref : slots) {
    VS_TRY(check_in_bounds(src, ref.index, ref.kind));
    VS_TRY(check_in_bounds(dst, ref.index, ref.kind));
    switch (ref.kind) {
      case GraphBindingKind::Node: dst.node_slots[ref.index] = src.node_slots[ref.index]; break;
      case GraphBindingKind::Edge: dst.edge_slots[ref.index] = src.edge_slots[ref.index]; break;
      case GraphBindingKind::Path: dst.path_slots[ref.index] = src.path_slots[ref.index]; break;
      case GraphBindingKind::Scalar: dst.scalar_slots[ref.index] = src.scalar_slots[ref.index]; break;
      default: dst.hidden_slots[ref.index] = src.hidden_slots[ref.index]; break;
    }
  }
  return {};
}

namespace {

// The ascending distinct ids of the Bound slots at `index` of one kind.
template <typename Slot>
Result<std::vector<uint64_t>> collect_slot_ids(std::span<const GraphBindingRow> rows, uint64_t index,
                                               GraphBindingKind kind, GraphBindingKind family,
                                               std::vector<Slot> GraphBindingRow::*member) {
  std::vector<uint64_t> ids;
  if (rows.empty()) return ids;
  if (kind != family) return Err(wrong_kind(kind, family));
  ids.reserve(rows.size());
  for (const GraphBindingRow& row : rows) {
    const std::vector<Slot>& slots = row.*member;
    if (index >= slots.size()) return Err(out_of_bounds(family, index));
    if (slots[index].state == SlotState::Bound) ids.push_back(slots[index].value.id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

Result<std::vector<NodeId>> collect_node_slot_ids(std::span<const GraphBindingRow> rows, uint64_t index,
                                                  GraphBindingKind kind) {
  return collect_slot_ids(rows, index, kind, GraphBindingKind::Node, &GraphBindingRow::node_slots);
}

Result<std::vector<EdgeId>> collect_edge_slot_ids(std::span<const GraphBindingRow> rows, uint64_t index,
                                                  GraphBindingKind kind) {
  return collect_slot_ids(rows, index, kind, GraphBindingKind::Edge, &GraphBindingRow::edge_slots);
}

Result<void> validate_path_entries(RowPathValue& path) {
  for (NodeEntry& e : path.nodes) VS_TRY(normalize_entry(e));
  for (EdgeEntry& e : path.edges) VS_TRY(normalize_entry(e));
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

Result<RowPathValue> build_synthetic_path(std::vector<NodeId> node_ids, std::vector<EdgeId> edge_ids,
                                          std::vector<NodeEntry> nodes, std::vector<EdgeEntry> edges) {
  VS_TRY(check_path_id_counts(node_ids.size(), edge_ids.size()));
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
  VS_TRY(validate_path_entries(path));
  return path;
}

Result<RowPathValue> validate_path_ids(std::vector<NodeId> node_ids, std::vector<EdgeId> edge_ids) {
  VS_TRY(check_path_id_counts(node_ids.size(), edge_ids.size()));
  RowPathValue path;
  path.nodes.reserve(node_ids.size());
  for (NodeId id : node_ids) path.nodes.emplace_back(id);
  path.edges.reserve(edge_ids.size());
  for (EdgeId id : edge_ids) path.edges.emplace_back(id);
  path.node_ids = std::move(node_ids);
  path.edge_ids = std::move(edge_ids);
  return path;
}

void merge_node_value(GraphNodeValue& bound, GraphNodeValue incoming) {
  take_if_absent(bound.id, incoming.id);
  take_if_absent(bound.labels, incoming.labels);
  take_if_absent(bound.key, incoming.key);
  merge_props(bound.props, incoming.props);
  take_if_absent(bound.weight, incoming.weight);
  take_if_absent(bound.created_at, incoming.created_at);
  take_if_absent(bound.updated_at, incoming.updated_at);
  take_if_absent(bound.dense_vector, incoming.dense_vector);
  take_if_absent(bound.sparse_vector, incoming.sparse_vector);
}

void merge_edge_value(GraphEdgeValue& bound, GraphEdgeValue incoming) {
  take_if_absent(bound.id, incoming.id);
  take_if_absent(bound.from, incoming.from);
  take_if_absent(bound.to, incoming.to);
  take_if_absent(bound.label, incoming.label);
  merge_props(bound.props, incoming.props);
  take_if_absent(bound.weight, incoming.weight);
  take_if_absent(bound.created_at, incoming.created_at);
  take_if_absent(bound.updated_at, incoming.updated_at);
  take_if_absent(bound.valid_from, incoming.valid_from);
  take_if_absent(bound.valid_to, incoming.valid_to);
}

}  // namespace velstrand::query
