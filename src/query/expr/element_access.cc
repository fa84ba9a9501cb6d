// Slot lookups, the field readers and the entity functions; the functions
// on a value and on a slot share one body over the entry or path they read.
#include "query/expr/element_access.h"

#include <fmt/format.h>

#include "query/expr/scalar_functions.h"
#include "query/expr/shared_helpers.h"

namespace velstrand::query {

namespace {

// The checks of a slot lookup that precede its state: kind, bounds, and
// Unbound.
template <typename Slots>
Result<void> check_slot_lookup(const Slots& slots, uint64_t index, GraphBindingKind kind, GraphBindingKind family) {
  // kind is what the caller says the slot is, family is the kind that slots holds. An index counts
  // within one family, so a mismatch is reported before the index is looked at.
  if (kind != family) {
    return Err(invalid(fmt::format("graph row binding slot has kind {}, expected {}", binding_kind_name(kind),
                                   binding_kind_name(family))));
  }
  // Has to precede the state test, which reads the slot at this index.
  if (index >= slots.size()) {
    return Err(invalid(fmt::format("graph row {} slot {} is out of bounds", graph_binding_kind_text(family), index)));
  }
  // Unbound is an error, but Null passes, so callers must test for Null themselves before they
  // read the slot.
  if (slots.state(index) == SlotState::Unbound) {
    return Err(invalid(fmt::format("graph row {} slot {} is unbound", graph_binding_kind_text(family), index)));
  }
  return {};
}

// Makes the same checks in the same order as check_slot_lookup, for slots stored as a vector of
// structs with a state and a value; the path slots use it.
template <typename Slot>
Result<const decltype(Slot::value)*> lookup_slot(const std::vector<Slot>& slots, uint64_t index, GraphBindingKind kind,
                                                 GraphBindingKind family) {
  if (kind != family) {
    return Err(invalid(fmt::format("graph row binding slot has kind {}, expected {}", binding_kind_name(kind),
                                   binding_kind_name(family))));
  }
  if (index >= slots.size()) {
    return Err(invalid(fmt::format("graph row {} slot {} is out of bounds", graph_binding_kind_text(family), index)));
  }
  const Slot& slot = slots[index];
  if (slot.state == SlotState::Unbound) {
    return Err(invalid(fmt::format("graph row {} slot {} is unbound", graph_binding_kind_text(family), index)));
  }
  // Null is a success that carries a null pointer, so callers have to test the pointer as well as
  // the error.
  if (slot.state == SlotState::Null) return static_cast<const decltype(Slot::value)*>(nullptr);
  // Points into the row's own slot, so it is valid only while that vector is neither changed nor
  // destroyed.
  return &slot.value;
}

EngineError missing_field(const char* element, std::string_view subject, const char* field) {
  return missing_loaded_field_error(element, subject, field);
}

// The loaded field of a record, or the missing-field error.
template <typename Record, typename T>
Result<const T*> loaded(const Record* record, const std::optional<T> Record::*member, const char* element,
                        std::string_view subject, const char* field) {
  // An element without a record and a record without the field fail alike. On success the pointer
  // refers to the value inside the record, which must outlive its use.
  if (record == nullptr || !((*record).*member)) return Err(missing_field(element, subject, field));
  return &*((*record).*member);
}

// Whether `member` reads Null: a staged element lacks it (see
// GraphNodeValue::staged); an element the reader loaded never does.
template <typename Record, typename T>
bool staged_field_absent(const Record* record, const std::optional<T> Record::*member) {
  // A null record is not staged: it answers false here, so element_field_as goes on to the
  // missing-field error instead of reading Null.
  return record != nullptr && record->staged && !((*record).*member);
}

// The field as a value made by `make`: Null where a staged element lacks
// it, the missing-field error where a loaded one does.
template <typename Record, typename T, typename Make>
Result<RowValue> element_field_as(const Record* record, const std::optional<T> Record::*member, const char* element,
                                  std::string_view subject, const char* field, Make make) {
  // Must come before loaded, which would report the same empty field as an error.
  if (staged_field_absent(record, member)) return RowValue::null();
  // make runs only when the field is present, so the field_ helpers take plain values and need no
  // empty case.
  return make(*VS_TRY(loaded(record, member, element, subject, field)));
}

RowValue field_uint(uint64_t v) { return RowValue::uint64(v); }
RowValue field_int(int64_t v) { return RowValue::int64(v); }
RowValue field_float(float v) { return RowValue::float64(v); }
RowValue field_string(const std::string& v) { return RowValue::string(v); }
// Keeps the order of the labels; an element with no labels gives an empty list, not Null.
RowValue field_labels(const std::vector<std::string>& labels) {
  RowValue::List out;
  out.reserve(labels.size());
  for (const auto& l : labels) out.push_back(RowValue::string(l));
  return RowValue::list(std::move(out));
}

// Keeps path order and repeated ids; no ids give an empty list.
RowValue id_list(const std::vector<uint64_t>& ids) {
  RowValue::List out;
  out.reserve(ids.size());
  for (uint64_t id : ids) out.push_back(RowValue::uint64(id));
  return RowValue::list(std::move(out));
}

EngineError expects(FunctionId f, const char* what) {
  return invalid(fmt::format("graph row function {} expects {}", graph_function_name(f), what));
}

// What each entity function accepts, by value kind and by slot kind.
const char* accepted_text(FunctionId f) {
  // Whatever is not Id, Labels or Type gets the path text, so a new function on another kind of
  // element needs its own case here.
  switch (f) {
    case FunctionId::Id: return "a node or edge";
    case FunctionId::Labels: return "a node";
    case FunctionId::Type: return "an edge";
    default: return "a path";
  }
}

// Handles values and slots alike. The fixed subject shows up in errors, as in "graph row node
// value for function argument is missing loaded field 'labels'".
Result<RowValue> on_node(FunctionId f, NodeRef node) {
  if (f == FunctionId::Id) return node_field_value("function argument", node, GraphNodeField::Id);
  if (f == FunctionId::Labels) return node_field_value("function argument", node, GraphNodeField::Labels);
  return Err(expects(f, accepted_text(f)));
}

Result<RowValue> on_edge(FunctionId f, EdgeRef edge) {
  if (f == FunctionId::Id) return edge_field_value("function argument", edge, GraphEdgeField::Id);
  // The type of an edge is its Label field, so a missing one is reported as 'label'.
  if (f == FunctionId::Type) return edge_field_value("function argument", edge, GraphEdgeField::Label);
  return Err(expects(f, accepted_text(f)));
}

Result<RowValue> on_path(FunctionId f, const RowPathValue& path) {
  switch (f) {
    // Counts edge ids rather than edge entries, so it does not depend on path.edges being filled;
    // a path with two edge ids has length 2.
    case FunctionId::Length: return RowValue::uint64(path.edge_ids.size());
    case FunctionId::StartNode:
    case FunctionId::EndNode:
      // front and back are undefined on an empty vector. The test is on the node entries, so a
      // path that has only node_ids fails too.
      if (path.nodes.empty()) {
        return Err(path_without_nodes_error(f));
      }
      // On a path of one node both functions return that same node.
      return RowValue::node(f == FunctionId::StartNode ? path.nodes.front() : path.nodes.back());
    case FunctionId::Nodes: return path_nodes_as_values(path);
    case FunctionId::Relationships: return path_edges_as_values(path);
    default: return Err(expects(f, accepted_text(f)));
  }
}

}  // namespace

// Shared by on_path and labels_of_path_end, so an empty path gives the same message whichever way
// it is reached.
EngineError path_without_nodes_error(FunctionId f) {
  return invalid(fmt::format("graph row function {} received a path with no node ids", graph_function_name(f)));
}

EngineError missing_loaded_field_error(std::string_view element, std::string_view subject, std::string_view field) {
  return invalid(fmt::format("graph row {} value for {} is missing loaded field '{}'", element, subject, field));
}

Result<std::optional<NodeRef>> lookup_node_slot(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind) {
  // Comes first because state, id and node below are read at this index.
  VS_TRY(check_slot_lookup(row.node_slots, index, kind, GraphBindingKind::Node));
  // A Null slot succeeds with an empty optional, which callers turn into a Null result.
  if (row.node_slots.state(index) == SlotState::Null) return std::optional<NodeRef>();
  // Joins the id with the slot's record, through which node_field_value reads every field but the
  // id.
  return std::optional<NodeRef>(NodeRef(row.node_slots.id(index), row.node_slots.node(index)));
}

Result<std::optional<EdgeRef>> lookup_edge_slot(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind) {
  VS_TRY(check_slot_lookup(row.edge_slots, index, kind, GraphBindingKind::Edge));
  // As for nodes, Null is an empty optional and not an error.
  if (row.edge_slots.state(index) == SlotState::Null) return std::optional<EdgeRef>();
  return std::optional<EdgeRef>(EdgeRef(row.edge_slots.id(index), row.edge_slots.edge(index)));
}

Result<const RowPathValue*> lookup_path_slot(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind) {
  // Hands back a pointer into the row instead of a ref: null for a Null slot, otherwise valid only
  // while the row's path slots stay unchanged.
  return lookup_slot(row.path_slots, index, kind, GraphBindingKind::Path);
}

Result<RowValue> node_field_value(std::string_view subject, NodeRef node, GraphNodeField field) {
  using N = GraphNodeValue;
  const N* r = node.node;
  switch (field) {
    // The id comes from the ref, not the record, so it can be read with no record at all and never
    // gives the missing-field error. It is Null only where a staged node lacks its id.
    case GraphNodeField::Id: return staged_field_absent(r, &N::id) ? RowValue::null() : RowValue::uint64(node.id);
    case GraphNodeField::Labels: return element_field_as(r, &N::labels, "node", subject, "labels", field_labels);
    case GraphNodeField::Key: return element_field_as(r, &N::key, "node", subject, "key", field_string);
    case GraphNodeField::Weight: return element_field_as(r, &N::weight, "node", subject, "weight", field_float);
    case GraphNodeField::CreatedAt:
      return element_field_as(r, &N::created_at, "node", subject, "created_at", field_int);
    case GraphNodeField::UpdatedAt:
      return element_field_as(r, &N::updated_at, "node", subject, "updated_at", field_int);
  }
  // Reached only by a field value that matches none of the cases above.
  return Err(invalid("graph row node field is unknown"));
}

Result<RowValue> edge_field_value(std::string_view subject, EdgeRef edge, GraphEdgeField field) {
  using E = GraphEdgeValue;
  const E* r = edge.edge;
  switch (field) {
    // Follows the node rule: the id is taken from the ref, and the record is consulted only to see
    // whether a staged edge lacks one.
    case GraphEdgeField::Id: return staged_field_absent(r, &E::id) ? RowValue::null() : RowValue::uint64(edge.id);
    // Endpoints are ids and read as unsigned, while the time fields below read as signed integers.
    case GraphEdgeField::From: return element_field_as(r, &E::from, "edge", subject, "from", field_uint);
    case GraphEdgeField::To: return element_field_as(r, &E::to, "edge", subject, "to", field_uint);
    case GraphEdgeField::Label: return element_field_as(r, &E::label, "edge", subject, "label", field_string);
    case GraphEdgeField::Weight: return element_field_as(r, &E::weight, "edge", subject, "weight", field_float);
    case GraphEdgeField::CreatedAt:
      return element_field_as(r, &E::created_at, "edge", subject, "created_at", field_int);
    case GraphEdgeField::UpdatedAt:
      return element_field_as(r, &E::updated_at, "edge", subject, "updated_at", field_int);
    case GraphEdgeField::ValidFrom:
      return element_field_as(r, &E::valid_from, "edge", subject, "valid_from", field_int);
    case GraphEdgeField::ValidTo: return element_field_as(r, &E::valid_to, "edge", subject, "valid_to", field_int);
  }
  return Err(invalid("graph row edge field is unknown"));
}

// Cannot report an error, since it reads only the id lists and never the node or edge entries. Any
// other field gives the number of edge ids, the same figure as the Length function.
RowValue path_field_value(const RowPathValue& path, GraphPathField field) {
  switch (field) {
    case GraphPathField::NodeIds: return id_list(path.node_ids);
    case GraphPathField::EdgeIds: return id_list(path.edge_ids);
    default: return RowValue::uint64(path.edge_ids.size());
  }
}

// Built from the node entries and not from node_ids, so a path without entries gives an empty list
// where StartNode and EndNode fail.
RowValue path_nodes_as_values(const RowPathValue& path) {
  RowValue::List out;
  out.reserve(path.nodes.size());
  for (const auto& n : path.nodes) out.push_back(RowValue::node(n));
  return RowValue::list(std::move(out));
}

// Likewise follows path.edges, so its size can differ from Length, which counts edge_ids.
RowValue path_edges_as_values(const RowPathValue& path) {
  RowValue::List out;
  out.reserve(path.edges.size());
  for (const auto& e : path.edges) out.push_back(RowValue::edge(e));
  return RowValue::list(std::move(out));
}

Result<RowValue> apply_entity_function(FunctionId f, const RowValue& value) {
  switch (value.kind()) {
    // Null gives Null for every function, before any check of whether the function suits the
    // value.
    case RowValueKind::Null: return RowValue::null();
    case RowValueKind::Node: return on_node(f, value.as_node());
    case RowValueKind::Edge: return on_edge(f, value.as_edge());
    case RowValueKind::Path: return on_path(f, value.as_path());
    default: return Err(expects(f, accepted_text(f)));
  }
}

Result<RowValue> apply_entity_function_to_slot(FunctionId f, uint64_t index, GraphBindingKind kind,
                                               const GraphBindingRow& row) {
  // Decided from the kinds alone, before the row is touched, so Labels on an edge slot fails even
  // when that slot is Null or Unbound. The value form differs here: a Null value has no kind left
  // to check.
  const bool accepted = f == FunctionId::Id        ? kind == GraphBindingKind::Node || kind == GraphBindingKind::Edge
                        : f == FunctionId::Labels ? kind == GraphBindingKind::Node
                        : f == FunctionId::Type   ? kind == GraphBindingKind::Edge
                                                           : kind == GraphBindingKind::Path;
  // The last arm above accepts a path slot for any function but Id, Labels and Type, so
  // is_element_function has to turn away those that do not belong here.
  if (!accepted || !is_element_function(f)) return Err(expects(f, accepted_text(f)));
  switch (kind) {
    case GraphBindingKind::Node: {
      const std::optional<NodeRef> n = VS_TRY(lookup_node_slot(row, index, kind));
      // The kind test above has already matched the function to a node, so on_node is not reached
      // with one it would refuse.
      return n ? on_node(f, *n) : RowValue::null();
    }
    case GraphBindingKind::Edge: {
      const std::optional<EdgeRef> e = VS_TRY(lookup_edge_slot(row, index, kind));
      return e ? on_edge(f, *e) : RowValue::null();
    }
    // Only path slots arrive here, as the test above lets no kind through but Node, Edge and Path.
    default: {
      const RowPathValue* p = VS_TRY(lookup_path_slot(row, index, kind));
      return p ? on_path(f, *p) : RowValue::null();
    }
  }
}

Result<RowValue> labels_of_path_end(const GraphBindingRow& row, SlotRef path, FunctionId end) {
  // The kind held in the SlotRef is passed on, so a ref to a node or edge slot fails with the kind
  // error instead of reading a path at that index.
  const RowPathValue* p = VS_TRY(lookup_path_slot(row, path.index, path.kind));
  if (p == nullptr) return RowValue::null();
  // Must precede front and back; end is passed so that the message names the function asked for.
  if (p->nodes.empty()) return Err(path_without_nodes_error(end));
  // Anything other than StartNode picks the last node, so callers should pass only StartNode or
  // EndNode. The reference avoids copying the entry.
  const NodeEntry& node = end == FunctionId::StartNode ? p->nodes.front() : p->nodes.back();
  // Reads the labels straight from the entry without making a node value first; the separate
  // subject lets an error be told from one on a direct argument.
  return node_field_value("path-derived function argument", node, GraphNodeField::Labels);
}

}  // namespace velstrand::query
