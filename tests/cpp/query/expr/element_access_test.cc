/*
 * Checks how expressions read parts of graph elements: fields of nodes, edges and paths, entity
 * functions such as id and labels applied to values and to binding row slots, and the conversion
 * of graph and property values into row values. Nearly all checks go through one text form that
 * covers results and errors alike, so a case is an input and a string. The recurring distinction
 * is between an element that is just an id, one with a partly loaded record, and a staged one: a
 * missing field is an error for the first two and Null for the third.
 */
#include "query/expr/element_access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/expr/row_value_conversions.h"
#include "query/expr/row_value_outcome.h"

namespace velstrand::query {
namespace element_access_test {

using V = RowValue;
using F = FunctionId;
using K = GraphBindingKind;

// Scalars come out as kind and value, such as UInt 5, nodes and lists as the bare kind, Null as
// null, and an error as its message. One string comparison therefore checks both success and
// failure.
std::string outcome(const Result<V>& r) { return row_value_test_util::row_value_outcome(r); }

// The path has ids and no records. The id lists must be valid, one more node than edges, because
// the validation result is unwrapped unchecked.
V bare_path(std::vector<NodeId> nodes, std::vector<EdgeId> edges) {
  return V::path(validate_path_ids(std::move(nodes), std::move(edges)).value());
}

TEST(ElementAccess, FieldsNeedTheirLoadedField) {
  // The id belongs to the entry itself, so it can be read without a record; labels cannot.
  const NodeEntry bare(5);
  EXPECT_EQ(outcome(node_field_value("bound node", bare, GraphNodeField::Id)), "UInt 5");
  EXPECT_EQ(outcome(node_field_value("bound node", bare, GraphNodeField::Labels)),
            "graph row node value for bound node is missing loaded field 'labels'");
  // Fields are loaded one by one: key and weight are readable here while updated_at, left unset in
  // the same record, is still an error.
  GraphNodeValue partial;
  partial.key = "k";
  partial.weight = 0.1f;
  const NodeEntry node(5, partial);
  EXPECT_EQ(outcome(node_field_value("n", node, GraphNodeField::Key)), "String 'k'");
  // The single-precision weight widened, not 0.1.
  EXPECT_EQ(node_field_value("n", node, GraphNodeField::Weight).value().as_float(), static_cast<double>(0.1f));
  EXPECT_EQ(outcome(node_field_value("n", node, GraphNodeField::UpdatedAt)),
            "graph row node value for n is missing loaded field 'updated_at'");
  // Ids read as unsigned and times as signed integers, which the expected texts below tell apart.
  GraphEdgeValue e;
  e.from = 1;
  e.valid_to = 99;
  const EdgeEntry edge(7, e);
  EXPECT_EQ(outcome(edge_field_value("bound edge", edge, GraphEdgeField::From)), "UInt 1");
  EXPECT_EQ(outcome(edge_field_value("bound edge", edge, GraphEdgeField::ValidTo)), "Int 99");
  EXPECT_EQ(outcome(edge_field_value("bound edge", edge, GraphEdgeField::To)),
            "graph row edge value for bound edge is missing loaded field 'to'");
  // Length counts edges, not nodes: two nodes joined by edge 9 give 1.
  const RowPathValue path = validate_path_ids({1, 2}, {9}).value();
  EXPECT_EQ(path_field_value(path, GraphPathField::Length).as_uint(), 1u);
  EXPECT_EQ(path_field_value(path, GraphPathField::NodeIds).as_list()[1].as_uint(), 2u);
}

// A mutation's own element lacks what only the commit gives it: those
// fields read Null, through the field readers and id() alike, while what
// it has reads as usual.
TEST(ElementAccess, StagedElementsReadAbsentFieldsAsNull) {
  GraphNodeValue created;
  created.labels = std::vector<std::string>{"T"};
  // This flag turns a missing field from an error into Null. The record has no id of its own, so
  // Id reads Null although the entry was made with 77.
  created.staged = true;
  const NodeEntry node(77, created);
  EXPECT_EQ(outcome(node_field_value("n", node, GraphNodeField::Id)), "null");
  EXPECT_EQ(outcome(apply_entity_function(F::Id, V::node(node))), "null");
  EXPECT_EQ(outcome(node_field_value("n", node, GraphNodeField::UpdatedAt)), "null");
  EXPECT_EQ(node_field_value("n", node, GraphNodeField::Labels).value().as_list().size(), 1u);
  GraphEdgeValue staged;
  // This staged record does carry its id, so 6 is read back, while the unset far end gives Null.
  staged.id = 6;
  staged.from = 1;
  staged.staged = true;
  const EdgeEntry edge(6, staged);
  EXPECT_EQ(outcome(edge_field_value("e", edge, GraphEdgeField::Id)), "UInt 6");
  EXPECT_EQ(outcome(edge_field_value("e", edge, GraphEdgeField::From)), "UInt 1");
  EXPECT_EQ(outcome(edge_field_value("e", edge, GraphEdgeField::To)), "null");
  EXPECT_EQ(outcome(edge_field_value("e", edge, GraphEdgeField::CreatedAt)), "null");
}

TEST(ElementAccess, EntityFunctionsOnValues) {
  GraphNodeValue labelled;
  labelled.labels = std::vector<std::string>{"A", "B"};
  // A cycle through nodes 1, 2 and 1 again. Just the first entry gets a record, so the start and
  // the end share an id but differ in what can be read from them.
  RowPathValue hydrated = validate_path_ids({1, 2, 1}, {8, 9}).value();
  hydrated.nodes[0] = NodeEntry(1, labelled);
  const V path = V::path(hydrated);
  // The first field names the case in a failure message; the last is the text that outcome must
  // give.
  struct Case {
    const char* what;
    F f;
    V value;
    const char* expected;
  };
  // Null passes through id as Null, while an argument of the wrong kind is refused with the
  // function's name. The path has two edges and so length 2; a path of a single node has length 0,
  // which is valid.
  Case cases[] = {
      {"id of a bare node", F::Id, V::node(5), "UInt 5"},
      {"id of an edge", F::Id, V::edge(6), "UInt 6"},
      {"id of null", F::Id, V::null(), "null"},
      {"id of a path", F::Id, path, "graph row function id expects a node or edge"},
      {"labels of a bare node", F::Labels, V::node(5),
       "graph row node value for function argument is missing loaded field 'labels'"},
      {"labels of an int", F::Labels, V::int64(5), "graph row function labels expects a node"},
      {"type without label", F::Type, V::edge(6), "graph row edge value for function argument is missing loaded field 'label'"},
      {"type of a node", F::Type, V::node(1), "graph row function type expects an edge"},
      {"length", F::Length, path, "UInt 2"},
      {"length of one node", F::Length, bare_path({4}, {}), "UInt 0"},
      {"length of a list", F::Length, V::list({}), "graph row function length expects a path"},
      {"start node", F::StartNode, path, "Node"},
      {"nodes", F::Nodes, path, "List"},
      {"relationships of a node", F::Relationships, V::node(1), "graph row function relationships expects a path"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(apply_entity_function(c.f, c.value)), c.expected) << c.what;
  // startNode keeps the entry's record; endNode of a cycle is the same id.
  const V start = apply_entity_function(F::StartNode, path).value();
  EXPECT_EQ(outcome(apply_entity_function(F::Labels, start)), "List");
  EXPECT_EQ(apply_entity_function(F::EndNode, path).value().as_node().id, 1u);
  // The last entry is node 1 as well but has no record. The labels loaded at the start of the
  // cycle are not looked up by id, so this is an error.
  EXPECT_EQ(outcome(apply_entity_function(F::Labels, apply_entity_function(F::EndNode, path).value())),
            "graph row node value for function argument is missing loaded field 'labels'");
  // In a path of one node, the start and the end are that node.
  const V one = bare_path({4}, {});
  EXPECT_EQ(apply_entity_function(F::StartNode, one).value().as_node().id, 4u);
  EXPECT_EQ(apply_entity_function(F::EndNode, one).value().as_node().id, 4u);
  // Built without validate_path_ids, which is how a path with no nodes can reach the function. It
  // must refuse, as there is no last id to return.
  RowPathValue empty;
  EXPECT_EQ(outcome(apply_entity_function(F::EndNode, V::path(empty))),
            "graph row function endNode received a path with no node ids");
  // Edges are listed in path order, so the second one is 9.
  const V rels = apply_entity_function(F::Relationships, path).value();
  ASSERT_EQ(rels.as_list().size(), 2u);
  EXPECT_EQ(rels.as_list()[1].as_edge().id, 9u);
}

TEST(ElementAccess, EntityFunctionsOnSlots) {
  // Slots are numbered separately for each kind, so all four of these are slot 0 of their own
  // kind, and an index means nothing without its kind.
  GraphBindingSchema schema;
  (void)add_binding_slot(schema, "n", K::Node, true).value();
  (void)add_binding_slot(schema, "e", K::Edge, false).value();
  (void)add_binding_slot(schema, "p", K::Path, false).value();
  (void)add_binding_slot(schema, "s", K::Scalar, false).value();
  GraphBindingRow row = new_binding_row(schema);
  // The node slot is bound to Null, the edge slot to edge 3 and the scalar slot to a node. The
  // path slot stays unbound, which must be an error and not Null.
  ASSERT_TRUE(bind_null_slot(row, schema, 0, K::Node));
  ASSERT_TRUE(bind_edge_slot(row.edge_slots, 0, K::Edge, EdgeEntry(3)));
  row.scalar_slots[0] = ScalarSlot{SlotState::Bound, V::node(9)};
  EXPECT_EQ(outcome(apply_entity_function_to_slot(F::Id, 0, K::Node, row)), "null");
  EXPECT_EQ(outcome(apply_entity_function_to_slot(F::Id, 0, K::Edge, row)), "UInt 3");
  // The slot's kind decides, whatever a scalar holds.
  EXPECT_EQ(outcome(apply_entity_function_to_slot(F::Id, 0, K::Scalar, row)), "graph row function id expects a node or edge");
  EXPECT_EQ(outcome(apply_entity_function_to_slot(F::Labels, 0, K::Edge, row)), "graph row function labels expects a node");
  EXPECT_EQ(outcome(apply_entity_function_to_slot(F::Length, 0, K::Path, row)), "graph row path slot 0 is unbound");
  EXPECT_EQ(outcome(apply_entity_function_to_slot(F::Id, 7, K::Node, row)), "graph row node slot 7 is out of bounds");
  // Coalesce is no entity function. It is refused here with the wording for functions that take a
  // path.
  EXPECT_EQ(outcome(apply_entity_function_to_slot(F::Coalesce, 0, K::Node, row)), "graph row function coalesce expects a path");
  // Edge slot 0 exists and is bound, but the kind passed in says Node, and the mismatch is refused
  // before the slot is used.
  EXPECT_EQ(lookup_edge_slot(row, 0, K::Node).error().message(), "graph row binding slot has kind Node, expected Edge");
}

TEST(RowValueConversions, GraphAndPropValues) {
  GraphValue::List items;
  items.push_back(GraphValue::node_id(4));
  // The second item is a node record without an id. One such item fails the conversion of the
  // whole list, though the first item is fine.
  items.push_back(GraphValue::node(GraphNodeValue{}));
  EXPECT_EQ(outcome(graph_value_to_row_value(GraphValue::list(std::move(items)))),
            "graph row synthetic node values used in expressions must include id");
  EXPECT_EQ(outcome(graph_value_to_row_value(GraphValue::edge(GraphEdgeValue{}))),
            "graph row synthetic edge values used in expressions must include id");
  // A NodeId has no record: id works, labels does not.
  const V bare = graph_value_to_row_value(GraphValue::node_id(4)).value();
  EXPECT_EQ(outcome(apply_entity_function(F::Id, bare)), "UInt 4");
  EXPECT_EQ(outcome(apply_entity_function(F::Labels, bare)),
            "graph row node value for function argument is missing loaded field 'labels'");
  // One edge needs two nodes, so a single node id breaks the rule on counts.
  GraphPathValue bad;
  bad.node_ids = {1};
  bad.edge_ids = {2};
  EXPECT_EQ(outcome(graph_value_to_row_value(GraphValue::path(bad))),
            "graph row path must have exactly one more node id than edge id, got 1 node id(s) and 1 edge id(s)");
  // A path's records are dropped; a cycle stays as it is.
  GraphPathValue cycle;
  cycle.node_ids = {1, 2, 1};
  cycle.edge_ids = {5, 6};
  GraphNodeValue labelled;
  labelled.labels = std::vector<std::string>{"A"};
  // Each node gets labels here, so the missing field error below shows that the records were
  // dropped in conversion and not that they were absent.
  cycle.nodes = std::vector<GraphNodeValue>(3, labelled);
  const V path = graph_value_to_row_value(GraphValue::path(cycle)).value();
  EXPECT_EQ(path.as_path().node_ids, (std::vector<NodeId>{1, 2, 1}));
  EXPECT_EQ(outcome(apply_entity_function(F::Labels, apply_entity_function(F::StartNode, path).value())),
            "graph row node value for function argument is missing loaded field 'labels'");
  // Unlike the nodes of a path, a node converted on its own keeps its record, key included.
  GraphNodeValue record;
  record.id = 8;
  record.key = "k";
  const V node = graph_value_to_row_value(GraphValue::node(record)).value();
  EXPECT_EQ(*node.as_node().node->key, "k");
  // The borrowed form leaves its source as it was.
  const GraphValue text = GraphValue::string("kept");
  EXPECT_EQ(graph_value_copy_to_row_value(text).value().as_string(), "kept");
  EXPECT_EQ(std::get<std::string>(text.v), "kept");
  EXPECT_EQ(outcome(graph_value_copy_to_row_value(GraphValue::node(GraphNodeValue{}))),
            "graph row synthetic node values used in expressions must include id");
  // Maps keep their keys, NaN passes through.
  GraphValueMap m;
  // The later key goes in first; the row map still starts with a.
  m.emplace("b", GraphValue::float64(std::nan("")));
  m.emplace("a", GraphValue::string("x"));
  const V map = graph_value_to_row_value(GraphValue::map(std::move(m))).value();
  EXPECT_EQ(map.as_map().begin()->first, "a");
  EXPECT_TRUE(std::isnan(map.as_map().find("b")->second.as_float()));

  PropMap pm;
  pm.emplace("k", PropValue::array({PropValue::uint64(1), PropValue::float64(std::nan(""))}));
  // This conversion gives the row value directly and not a result to unwrap.
  const V from_prop = prop_value_to_row_value(PropValue::map(std::move(pm)));
  EXPECT_EQ(from_prop.as_map().find("k")->second.as_list()[0].as_uint(), 1u);
  EXPECT_TRUE(std::isnan(from_prop.as_map().find("k")->second.as_list()[1].as_float()));
  // Deep values convert without recursion (a PropValue as deep as a
  // stored one may nest; it drops itself recursively).
  PropValue deep = PropValue::int64(1);
  for (int i = 0; i < 2000; ++i) {
    // The old value is moved in with push_back. A braced list would copy the whole nested value on
    // each round.
    PropArray a;
    a.push_back(std::move(deep));
    deep = PropValue::array(std::move(a));
  }
  // A GraphValue is nested fifty times deeper than the PropValue above, and is moved into the
  // conversion so that no copy of it is made for the call.
  GraphValue gdeep = GraphValue::int64(1);
  for (int i = 0; i < 100000; ++i) {
    GraphValue::List l;
    l.push_back(std::move(gdeep));
    gdeep = GraphValue::list(std::move(l));
  }
  EXPECT_EQ(prop_value_to_row_value(deep).kind(), RowValueKind::List);
  EXPECT_EQ(graph_value_to_row_value(std::move(gdeep)).value().kind(), RowValueKind::List);
}

}  // namespace element_access_test
}  // namespace velstrand::query
