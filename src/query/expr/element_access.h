// How expressions read graph elements: typed lookups of node, edge and path
// slots, the field readers, and the entity functions (id, labels, type,
// length, startNode, endNode, nodes, relationships) on a value or directly
// on a slot.
//
// A node or edge is often only partly loaded. Reading a field that was not
// loaded fails ("graph row node value for {subject} is missing loaded field
// '{field}'", or the edge form), never gives a silent Null; the id is always
// there. The subject names the reader's caller in that message ("bound
// node", "function argument", an alias). All failures are InvalidOperation.
#pragma once

#include <string_view>

#include "query/expr/binding_row.h"
#include "query/expr/graph_expr.h"
#include "util/result.h"

namespace velstrand::query {

// A node or edge as a slot or a value holds it: its id and its hydrated
// value, null when none was loaded. It points into what holds it.
struct NodeRef {
  NodeId id = 0;
  const GraphNodeValue* node = nullptr;
  NodeRef(NodeId id_, const GraphNodeValue* node_) : id(id_), node(node_) {}
  NodeRef(const NodeEntry& e) : id(e.id), node(e.node.get()) {}  // NOLINT: implicit
};
struct EdgeRef {
  EdgeId id = 0;
  const GraphEdgeValue* edge = nullptr;
  EdgeRef(EdgeId id_, const GraphEdgeValue* edge_) : id(id_), edge(edge_) {}
  EdgeRef(const EdgeEntry& e) : id(e.id), edge(e.edge.get()) {}  // NOLINT: implicit
};

// The bound content of the slot, absent for a Null slot. Fails with "graph
// row binding slot has kind {}, expected {}", "graph row {} slot {} is out
// of bounds" and "graph row {} slot {} is unbound". The pointers live as
// long as the row is not changed.
Result<std::optional<NodeRef>> lookup_node_slot(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind);
Result<std::optional<EdgeRef>> lookup_edge_slot(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind);
Result<const RowPathValue*> lookup_path_slot(const GraphBindingRow& row, uint64_t index, GraphBindingKind kind);

// "graph row {element} value for {subject} is missing loaded field
// '{field}'" (element "node" or "edge").
EngineError missing_loaded_field_error(std::string_view element, std::string_view subject, std::string_view field);

// "graph row function {} received a path with no node ids" (startNode or
// endNode).
EngineError path_without_nodes_error(FunctionId f);

// Id as a UInt; labels a List of String; key a String; weight the 32-bit
// weight widened to a Float; times Int.
Result<RowValue> node_field_value(std::string_view subject, NodeRef node, GraphNodeField field);
// Id, from and to as UInt; label a String; weight widened; times Int.
Result<RowValue> edge_field_value(std::string_view subject, EdgeRef edge, GraphEdgeField field);
// The id lists as lists of UInt; length the number of edge ids.
RowValue path_field_value(const RowPathValue& path, GraphPathField field);

// The entries as Node (Edge) values in path order, records included.
RowValue path_nodes_as_values(const RowPathValue& path);
RowValue path_edges_as_values(const RowPathValue& path);

// An entity function on an evaluated value: Null gives Null; id takes a
// node or edge, labels a node, type an edge, the others a path ("graph row
// function {} expects {}" with "a node or edge", "a node", "an edge" or "a
// path"). startNode and endNode of a path without node entries fail with
// "graph row function {} received a path with no node ids".
Result<RowValue> apply_entity_function(FunctionId f, const RowValue& value);

// The same on a slot read in place: the slot's kind decides what is
// accepted (a scalar slot never is), before the slot is read; a Null slot
// gives Null.
Result<RowValue> apply_entity_function_to_slot(FunctionId f, uint64_t index, GraphBindingKind kind,
                                               const GraphBindingRow& row);

// labels(startNode(p)) or labels(endNode(p)) of the path slot p (`end` is
// StartNode or EndNode), read in place: Null for a Null slot, "graph row
// function {end} received a path with no node ids" for a path without node
// entries, else the labels of its first or last node entry (subject
// "path-derived function argument").
Result<RowValue> labels_of_path_end(const GraphBindingRow& row, SlotRef path, FunctionId end);

}  // namespace velstrand::query
