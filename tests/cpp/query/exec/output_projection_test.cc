// Output value projection and return-item projection as case tables: each
// value under each projection kind and output mode, with the texts of the
// fields a projection needs and does not find.
#include "query/exec/rows/output_projection.h"

#include <gtest/gtest.h>

#include "query/exec/graph_value_text.h"
#include "query/exec/rows/return_item_projection.h"
#include "query/expr/element_access.h"

namespace velstrand::query {
namespace output_projection_test {

using graph_value_text::outcome;
using K = GraphBindingKind;
using P = GraphItemProjection;
using D = GraphElementDetail;
using M = GraphOutputMode;

// Sets each field that the expected texts and the vector cases read. Only the key depends on id,
// so node 2 differs from node 1 in its text by id and key alone. The props map has to be emplaced
// before entries can go in.
GraphNodeValue full_node(NodeId id) {
  GraphNodeValue n;
  n.labels = std::vector<std::string>{"P"};
  n.key = "k" + std::to_string(id);
  n.props.emplace();
  n.props->emplace("a", GraphValue::int64(1));
  n.props->emplace("b", GraphValue::string("x"));
  n.weight = 0.5f;
  n.created_at = 10;
  n.updated_at = 20;
  n.dense_vector = DenseVector{1.0f, 2.0f};
  n.sparse_vector = SparseVector{{3, 0.5f}};
  return n;
}

// The record is the same for any id: from 1, to 2, label R. An edge's id comes from the EdgeEntry
// around it.
GraphEdgeValue full_edge(EdgeId id) {
  GraphEdgeValue e;
  e.from = 1;
  e.to = 2;
  e.label = "R";
  e.props.emplace();
  e.props->emplace("w", GraphValue::float64(2.5));
  e.weight = 1.0f;
  e.created_at = 3;
  e.updated_at = 4;
  e.valid_from = 5;
  e.valid_to = 6;
  (void)id;
  return e;
}

RowValue node(NodeId id) { return RowValue::node(NodeEntry(id, full_node(id))); }
// An entry with an id and no record. Projections that need just the id accept it; those that need
// a loaded field must report that field as missing.
RowValue bare_node(NodeId id) { return RowValue::node(NodeEntry(id)); }
RowValue edge(EdgeId id) { return RowValue::edge(EdgeEntry(id, full_edge(id))); }

// 1 -[5]-> 2, hydrated; `bare_second` leaves node 2 without its record.
RowPathValue path_value(bool bare_second = false) {
  RowPathValue p;
  // Ids and entries are parallel lists: nodes[i] belongs to node_ids[i] and edges[i] to
  // edge_ids[i], with one node more than there are edges.
  p.node_ids = {1, 2};
  p.edge_ids = {5};
  p.nodes = {NodeEntry(1, full_node(1)), bare_second ? NodeEntry(2) : NodeEntry(2, full_node(2))};
  p.edges = {EdgeEntry(5, full_edge(5))};
  return p;
}

RowValue list(std::vector<RowValue> items) { return RowValue::list(std::move(items)); }
RowValue map1(std::string k, RowValue v) {
  RowValue::Map m;
  m.emplace(std::move(k), std::move(v));
  return RowValue::map(std::move(m));
}

// With the defaults neither properties nor vectors are selected, so node_sel(true, false) asks for
// the id alone and works on a bare node. Any further selection can need the record.
GraphSelectedNodeProjection node_sel(bool id, bool labels, PropertySelection props = {},
                                     GraphVectorSelection vectors = GraphVectorSelection::None) {
  GraphSelectedNodeProjection s;
  s.id = id;
  s.labels = labels;
  s.props = std::move(props);
  s.vectors = vectors;
  return s;
}

P selected(GraphSelectedProjection s) { return P::selected(std::move(s)); }

// Holds no vectors, because a full element shows them only when include_vectors is set. In these
// texts a float property value carries an F, as in F2.5, and an integer property value does not;
// weight is printed plain.
const std::string kFullNode1 =
    "Node{id=1 labels=[P] key='k1' props={a: 1, b: 'x'} weight=0.5 created_at=10 updated_at=20}";
const std::string kCompactNode1 = "Node{id=1 labels=[P] key='k1'}";
const std::string kFullEdge5 =
    "Edge{id=5 from=1 to=2 label=R props={w: F2.5} weight=1 created_at=3 updated_at=4 valid_from=5 valid_to=6}";
const std::string kCompactEdge5 = "Edge{id=5 from=1 to=2 label=R}";

// Builds the error for a needed field that was not loaded. The arguments "node", "selected node"
// and "labels" give "graph row node value for selected node is missing loaded field 'labels'".
std::string missing(const char* element, const char* subject, const char* field) {
  return fmt::format("graph row {} value for {} is missing loaded field '{}'", element, subject, field);
}
// Expected when an Auto item that is not null meets Projected mode. Null passes through, and so
// does an empty list, which has no element to refuse.
const std::string kProjectedMode = "graph row projected output mode requires selected return projections";
// Expected when a selected projection meets a value of another kind: an edge, a path or an integer
// under a node selection. Null is exempt, also as an element of a list.
const std::string kKindMismatch = "graph row selected projection kind does not match expression value";

// A row of the table. The value is a builder, so each case projects a value of its own, and
// expected holds either the projected text or the error message, since outcome gives both as one
// string.
struct Case {
  const char* name;
  std::function<RowValue()> value;
  P projection;
  M mode;
  bool include_vectors;
  std::string expected;
};

TEST(OutputProjection, ValuesUnderEveryProjectionAndMode) {
  // Both times are absent but the expected error names created_at, so the order in which fields
  // are checked is part of what the case fixes.
  GraphNodeValue no_times = full_node(1);
  no_times.created_at.reset();
  no_times.updated_at.reset();
  // An edge without valid_to is an error under a full projection; the field is not silently left
  // out of the text.
  GraphEdgeValue open_edge = full_edge(5);
  open_edge.valid_to.reset();
  // An absent property map differs from an empty selection. Selecting all properties fails without
  // the map, while selecting none never asks for it. With the map present, an empty key list gives
  // props={}, and an unknown key such as zz is dropped without an error.
  GraphNodeValue no_props = full_node(1);
  no_props.props.reset();
  GraphSelectedEdgeProjection edge_from;
  edge_from.id = true;
  edge_from.from = true;
  edge_from.props = PropertySelection::of_keys({"w"});
  // Leaves node_ids unset, which prints as an empty list and not as a missing part, and adds no
  // nodes or edges lists to the path.
  GraphSelectedPathProjection edges_only;
  edges_only.edge_ids = true;
  GraphSelectedPathProjection path_nodes;
  path_nodes.node_ids = true;
  // The nested selection asks for ids only, so it also succeeds on the path whose second node has
  // no record.
  path_nodes.nodes = node_sel(true, false);
  // An edge selection with nothing switched on still yields one entry for each edge, printed as
  // Edge{}, while edge_ids stays empty because it was not asked for.
  path_nodes.edges = GraphSelectedEdgeProjection{};

  // Auto takes its shape from the mode: bare ids such as n5 and e7 under Ids, full records under
  // Elements. Scalars pass through element projections unchanged, and lists and maps are projected
  // entry by entry, so one bare node deep inside fails the whole value. Vectors need
  // include_vectors as well as a projection that shows them: Compact leaves them out even with the
  // option set, and a selection of Both on a bare node succeeds without the option but fails with
  // it, because only then is the record needed.
  const std::vector<Case> cases = {
      // Null and the mode of Auto items.
      {"null projected", [] { return RowValue::null(); }, P::auto_mode(), M::Projected, false, "null"},
      {"int projected", [] { return RowValue::int64(1); }, P::auto_mode(), M::Projected, false, kProjectedMode},
      {"node projected", [] { return node(1); }, P::auto_mode(), M::Projected, false, kProjectedMode},
      {"auto ids", [] { return list({bare_node(5), edge(7), RowValue::string("s")}); }, P::auto_mode(), M::Ids,
       false, "[n5, e7, 's']"},
      {"auto elements", [] { return node(1); }, P::auto_mode(), M::Elements, false, kFullNode1},
      {"auto elements vectors", [] { return node(1); }, P::auto_mode(), M::Elements, true,
       "Node{id=1 labels=[P] key='k1' props={a: 1, b: 'x'} weight=0.5 created_at=10 updated_at=20 dense=[1, 2] "
       "sparse=[3:0.5]}"},
      // IdOnly, Element and Selected ignore the mode.
      {"id only projected", [] { return bare_node(5); }, P::id_only(), M::Projected, false, "n5"},
      {"element id only", [] { return bare_node(5); }, P::element(D::IdOnly), M::Projected, false, "Node{id=5}"},
      {"compact bare", [] { return bare_node(5); }, P::element(D::Compact), M::Ids, false,
       missing("node", "compact node element", "element")},
      {"compact", [] { return node(1); }, P::element(D::Compact), M::Ids, true, kCompactNode1},
      {"full without times", [=] { return RowValue::node(NodeEntry(1, no_times)); }, P::element(D::Full), M::Ids,
       false, missing("node", "full node element", "created_at")},
      {"edge compact", [] { return edge(5); }, P::element(D::Compact), M::Ids, false, kCompactEdge5},
      {"edge full", [] { return edge(5); }, P::element(D::Full), M::Ids, false, kFullEdge5},
      {"edge full open", [=] { return RowValue::edge(EdgeEntry(5, open_edge)); }, P::element(D::Full), M::Ids,
       false, missing("edge", "full edge element", "valid_to")},
      {"edge compact bare", [] { return RowValue::edge(EdgeId{5}); }, P::element(D::Compact), M::Ids, false,
       missing("edge", "compact edge element", "element")},
      {"scalar element", [] { return RowValue::string("s"); }, P::element(D::Full), M::Ids, false, "'s'"},
      // Paths.
      {"path ids", [] { return RowValue::path(path_value()); }, P::auto_mode(), M::Ids, false,
       "Path{node_ids=[1, 2] edge_ids=[5]}"},
      {"path element id only", [] { return RowValue::path(path_value(true)); }, P::element(D::IdOnly), M::Ids,
       false, "Path{node_ids=[1, 2] edge_ids=[5]}"},
      {"path compact", [] { return RowValue::path(path_value()); }, P::element(D::Compact), M::Ids, false,
       "Path{node_ids=[1, 2] edge_ids=[5] nodes=[" + kCompactNode1 + ", Node{id=2 labels=[P] key='k2'}] edges=[" +
           kCompactEdge5 + "]}"},
      {"path compact bare entry", [] { return RowValue::path(path_value(true)); }, P::element(D::Compact), M::Ids,
       false, missing("node", "compact node element", "element")},
      // Containers at every depth.
      {"nested compact", [] { return map1("m", list({map1("n", node(1)), RowValue::int64(2)})); },
       P::element(D::Compact), M::Ids, false, "{m: [{n: " + kCompactNode1 + "}, 2]}"},
      {"nested missing", [] { return list({list({node(1), map1("x", bare_node(3))})}); }, P::element(D::Full),
       M::Ids, false, missing("node", "full node element", "element")},
      // Selected projections.
      {"selected on null", [] { return RowValue::null(); }, selected(node_sel(true, true)), M::Ids, false, "null"},
      {"selected list", [] { return list({node(1), RowValue::null(), bare_node(3)}); }, selected(node_sel(true, false)),
       M::Projected, false, "[Node{id=1}, null, Node{id=3}]"},
      {"selected node on edge", [] { return edge(5); }, selected(node_sel(true, false)), M::Ids, false, kKindMismatch},
      {"selected node on path", [] { return RowValue::path(path_value()); }, selected(node_sel(true, false)), M::Ids,
       false, kKindMismatch},
      {"selected node on int", [] { return RowValue::int64(1); }, selected(node_sel(true, false)), M::Ids, false,
       kKindMismatch},
      {"selected labels bare", [] { return bare_node(3); }, selected(node_sel(true, true)), M::Ids, false,
       missing("node", "selected node", "labels")},
      {"selected keys", [] { return node(1); }, selected(node_sel(false, false, PropertySelection::of_keys({"b", "zz"}))),
       M::Ids, false, "Node{props={b: 'x'}}"},
      {"selected empty keys", [] { return node(1); }, selected(node_sel(false, false, PropertySelection::of_keys({}))),
       M::Ids, false, "Node{props={}}"},
      {"selected all without map", [=] { return RowValue::node(NodeEntry(1, no_props)); },
       selected(node_sel(false, false, PropertySelection::all())), M::Ids, false,
       missing("node", "selected node", "props")},
      {"selected none without map", [=] { return RowValue::node(NodeEntry(1, no_props)); },
       selected(node_sel(true, false, PropertySelection::none())), M::Ids, false, "Node{id=1}"},
      {"vectors without include", [] { return bare_node(3); },
       selected(node_sel(true, false, {}, GraphVectorSelection::Both)), M::Ids, false, "Node{id=3}"},
      {"vectors bare", [] { return bare_node(3); }, selected(node_sel(true, false, {}, GraphVectorSelection::Both)),
       M::Ids, true, missing("node", "selected node", "element")},
      {"dense only", [] { return node(1); }, selected(node_sel(false, false, {}, GraphVectorSelection::Dense)), M::Ids,
       true, "Node{dense=[1, 2]}"},
      {"selected edge", [] { return edge(5); }, selected(edge_from), M::Ids, false,
       "Edge{id=5 from=1 props={w: F2.5}}"},
      {"selected edge bare", [] { return RowValue::edge(EdgeId{5}); }, selected(edge_from), M::Ids, false,
       missing("edge", "selected edge", "from")},
      {"selected path edge ids", [] { return RowValue::path(path_value()); }, selected(edges_only), M::Ids, false,
       "Path{node_ids=[] edge_ids=[5]}"},
      {"selected path entries", [] { return RowValue::path(path_value(true)); }, selected(path_nodes), M::Ids, false,
       "Path{node_ids=[1, 2] edge_ids=[] nodes=[Node{id=1}, Node{id=2}] edges=[Edge{}]}"},
  };
  for (const Case& c : cases) {
    GraphOutputOptions options;
    options.mode = c.mode;
    options.include_vectors = c.include_vectors;
    // Results and errors are compared through the same text, so a case expecting an error also
    // fails if the projection succeeds.
    EXPECT_EQ(outcome(project_row_value(c.value(), c.projection, options)), c.expected) << c.name;
  }
}

// Nesting far deeper than a recursive walk's stack would take.
TEST(OutputProjection, DeepListsProjectWithoutRecursion) {
  // The single node at the bottom shows that the projection is applied at the last level and not
  // merely that the lists are copied.
  RowValue v = node(1);
  constexpr int kDepth = 200000;
  for (int i = 0; i < kDepth; ++i) {
    RowValue::List one;
    one.push_back(std::move(v));  // an initializer list would copy the whole tree
    v = RowValue::list(std::move(one));
  }
  GraphOutputOptions options;
  // Compact decides the shape by itself, so Elements does not turn the innermost node into a full
  // record.
  options.mode = GraphOutputMode::Elements;
  auto out = project_row_value(std::move(v), P::element(D::Compact), options);
  // Has to stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(out);
  // Points into out and moves down with a loop, since a recursive check would run into the same
  // stack limit. Leaving the test destroys the result at this depth too, so cleanup of the value
  // is exercised along with projection.
  const GraphValue* at = &*out;
  int depth = 0;
  while (at->kind() == GraphValueKind::List) {
    // Each level was built with exactly one element, so front() exists and following it visits the
    // whole chain.
    at = &std::get<GraphValue::List>(at->v).front();
    ++depth;
  }
  // The count has to equal the number of wraps, so a level that is lost or added shows up even
  // when the innermost node is right.
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(graph_value_text::text(*at), kCompactNode1);
}

// Return items over a row binding nodes a and b, paths p (1 -[5]-> 2),
// q (Null), r (three node ids, no entries) and s (1 -> 2 -> 1).
struct ItemFixture {
  GraphBindingSchema schema;
  GraphBindingRow row;
  SlotRef a, b, p, q, r, s;
  ItemFixture() {
    a = add_binding_slot(schema, "a", K::Node, false).value();
    b = add_binding_slot(schema, "b", K::Node, false).value();
    p = add_binding_slot(schema, "p", K::Path, true).value();
    q = add_binding_slot(schema, "q", K::Path, true).value();
    r = add_binding_slot(schema, "r", K::Path, true).value();
    s = add_binding_slot(schema, "s", K::Path, true).value();
    // The row is made from the schema, so all six slots are added before this point; binding then
    // goes by the index that each add returned.
    row = new_binding_row(schema);
    EXPECT_TRUE(bind_node_slot(row.node_slots, a.index, K::Node, NodeEntry(1, full_node(1))));
    EXPECT_TRUE(bind_node_slot(row.node_slots, b.index, K::Node, NodeEntry(2, full_node(2))));
    EXPECT_TRUE(bind_path_slot(row.path_slots, p.index, K::Path, path_value()));
    EXPECT_TRUE(bind_null_slot(row, schema, q.index, K::Path));
    // Has ids but no entries. The cases show which of the two a function reads: nodes() gives an
    // empty list, and endNode fails although node_ids holds three ids.
    RowPathValue no_entries;
    no_entries.node_ids = {1, 2, 3};
    no_entries.edge_ids = {5, 6};
    EXPECT_TRUE(bind_path_slot(row.path_slots, r.index, K::Path, std::move(no_entries)));
    // Extends 1 -> 2 back to node 1, giving a path that visits a node twice. nodes() has to return
    // [n1, n2, n1], with neither the repeat removed nor the order changed, and the length is 2,
    // the number of edges.
    RowPathValue loop = path_value();
    loop.node_ids.push_back(1);
    loop.edge_ids.push_back(6);
    // The entries grow together with the ids so that the lists stay parallel. The record of edge 6
    // still says from 1 to 2, which does not show because the cases print the edges of this path
    // by id.
    loop.nodes.push_back(NodeEntry(1, full_node(1)));
    loop.edges.push_back(EdgeEntry(6, full_edge(6)));
    EXPECT_TRUE(bind_path_slot(row.path_slots, s.index, K::Path, std::move(loop)));
  }
};

BoundGraphExpr slot_of(SlotRef ref) { return BoundGraphExpr::Binding{ref}; }
// Wraps one argument, which is all that evaluate reads: it looks at args.front() and no further.
BoundGraphExpr call(FunctionId f, BoundGraphExpr arg) {
  BoundGraphExpr::Function fn;
  fn.id = f;
  fn.args.push_back(std::move(arg));
  return fn;
}

// What the evaluator gives for what the cell hands to it: slots, integer
// literals and entity functions over evaluated values.
Result<RowValue> evaluate(const BoundGraphExpr& e, const GraphBindingRow& row) {
  if (const auto* b = e.as<BoundGraphExpr::Binding>()) return binding_value_at(row, b->slot.index, b->slot.kind);
  if (const auto* i = e.as<BoundGraphExpr::Int>()) return RowValue::int64(i->value);
  if (const auto* f = e.as<BoundGraphExpr::Function>()) {
    // The argument is evaluated first, so a function receives the bound path or null itself and
    // decides what to do with it.
    RowValue arg = VS_TRY(evaluate(f->args.front(), row));
    return apply_entity_function(f->id, arg);
  }
  // List and map literals end up here. The literal cases therefore pass only if
  // project_return_item takes a literal apart and hands over its elements one at a time.
  return Err(EngineError::invalid_operation("test evaluator: unexpected expression"));
}

TEST(ReturnItemProjection, LiteralsAndPathFunctionsProjectEachElement) {
  ItemFixture f;
  using F = FunctionId;
  BoundGraphExpr::List pair;
  pair.items = {slot_of(f.a), slot_of(f.b)};
  // Under the node selection the integer element makes the whole list fail with a kind mismatch.
  // The map literal below also holds an integer, but under Compact it passes through unchanged.
  BoundGraphExpr::List with_number;
  with_number.items = {slot_of(f.a), BoundGraphExpr::Int{1}};
  BoundGraphExpr::Map keyed;
  // y goes in before x, yet the expected text lists x first: map entries come out in key order,
  // not in the order of insertion.
  keyed.entries.emplace("y", BoundGraphExpr::Int{1});
  keyed.entries.emplace("x", slot_of(f.a));
  // Asks for id and labels, so it needs loaded records. Applied to a list literal it describes
  // each element, not the list.
  const auto sel = selected(node_sel(true, true));
  struct ItemCase {
    const char* name;
    BoundGraphExpr expr;
    P projection;
    M mode;
    std::string expected;
  };
  // A function's result is projected like any other value. startNode of the null path is null even
  // in Projected mode, whereas nodes and length under Auto are refused there unless the list is
  // empty. Under Id only a plain binding still works in that mode. Errors raised by the functions
  // themselves, such as startNode on a node, come through with their own message.
  const std::vector<ItemCase> cases = {
      {"list of selected", pair, sel, M::Ids, "[Node{id=1 labels=[P]}, Node{id=2 labels=[P]}]"},
      {"list with number", with_number, sel, M::Ids, kKindMismatch},
      {"map literal", keyed, P::element(D::Compact), M::Ids, "{x: " + kCompactNode1 + ", y: 1}"},
      {"startNode of null path", call(F::StartNode, slot_of(f.q)), sel, M::Projected, "null"},
      {"startNode", call(F::StartNode, slot_of(f.p)), P::auto_mode(), M::Elements, kFullNode1},
      {"endNode", call(F::EndNode, slot_of(f.p)), P::element(D::Compact), M::Ids, "Node{id=2 labels=[P] key='k2'}"},
      {"endNode without entries", call(F::EndNode, slot_of(f.r)), P::auto_mode(), M::Ids,
       "graph row function endNode received a path with no node ids"},
      {"nodes without entries", call(F::Nodes, slot_of(f.r)), P::auto_mode(), M::Projected, "[]"},
      {"nodes keep order", call(F::Nodes, slot_of(f.s)), P::auto_mode(), M::Ids, "[n1, n2, n1]"},
      {"nodes compact", call(F::Nodes, slot_of(f.p)), P::element(D::Compact), M::Ids,
       "[" + kCompactNode1 + ", Node{id=2 labels=[P] key='k2'}]"},
      {"nodes projected auto", call(F::Nodes, slot_of(f.p)), P::auto_mode(), M::Projected, kProjectedMode},
      {"relationships", call(F::Relationships, slot_of(f.s)), P::auto_mode(), M::Ids, "[e5, e6]"},
      {"length ids", call(F::Length, slot_of(f.s)), P::auto_mode(), M::Ids, "2u"},
      {"length projected", call(F::Length, slot_of(f.p)), P::auto_mode(), M::Projected, kProjectedMode},
      {"startNode of a node", call(F::StartNode, slot_of(f.a)), P::auto_mode(), M::Ids,
       "graph row function startNode expects a path"},
      {"plain binding", slot_of(f.a), P::id_only(), M::Projected, "n1"},
  };
  for (const ItemCase& c : cases) {
    GraphOutputOptions options;
    // Only the mode varies between these cases; the other options keep their defaults, and the
    // expected node texts show no vectors.
    options.mode = c.mode;
    EXPECT_EQ(outcome(project_return_item(c.expr, c.projection, options, f.row, evaluate)), c.expected) << c.name;
  }
}

}  // namespace output_projection_test
}  // namespace velstrand::query
