/*
 * Pins the exact text and order of the "selected field" lines that explain output prints. Three
 * kinds of input are covered: the property needs gathered for a query, a bare expression, and a
 * projected item resolved against a binding schema. The renderers append to a Lines vector passed
 * in by the test, so a vector used for a second check is cleared first. Comparing whole vectors
 * makes a missing, extra or reordered line fail.
 */
#include "query/explain/graph_row_field_lines.h"

#include <gtest/gtest.h>

namespace graph_row_field_lines_test {

using namespace velstrand;
using namespace velstrand::query;

using Lines = std::vector<std::string>;

TEST(PropertyNeedsLines, FollowMapOrderAndFieldOrder) {
  GraphPropertyNeeds needs;
  // Alias b goes in before a, yet a's lines are expected first, since aliases follow the map's
  // order. The property keys z and a keep the order they were given in, so b.z comes before b.a,
  // between the metadata fields and the vectors.
  needs.nodes["b"] = GraphNodeNeed{PropertySelection::of_keys({"z", "a"}), true, true, GraphVectorSelection::Both};
  needs.nodes["a"] = GraphNodeNeed{PropertySelection::all(), false, false, GraphVectorSelection::Sparse};
  needs.edges["r"] = GraphEdgeNeed{PropertySelection::of_keys({"since"}), true};
  // Path q asks for its nodes' and edges' properties but not for id lists, and no line for q is
  // expected below; p, with both id flags set, gets two.
  GraphPathNeed with_parts;
  with_parts.nodes = GraphNodeNeed{PropertySelection::all()};
  with_parts.edges = GraphEdgeNeed{PropertySelection::all()};
  needs.paths["q"] = with_parts;
  GraphPathNeed ids;
  ids.node_ids = ids.edge_ids = true;
  needs.paths["p"] = ids;
  // Hidden edges and paths have no alias, so their number stands in the line instead, as in
  // hidden_edge[3]. They come after the named nodes, edges and paths.
  needs.hidden_edges[3] = GraphEdgeNeed{PropertySelection::of_keys({"w"}), true};
  needs.hidden_paths[1] = ids;

  Lines lines;
  render_property_needs_lines(lines, "order selected field", needs, false);
  EXPECT_EQ(lines, (Lines{
                       "order selected field: a.props[*]",
                       "order selected field: a.sparse_vector",
                       "order selected field: b.key",
                       "order selected field: b.created_at",
                       "order selected field: b.z",
                       "order selected field: b.a",
                       "order selected field: b.dense_vector",
                       "order selected field: b.sparse_vector",
                       "order selected field: r.created_at",
                       "order selected field: r.since",
                       "order selected field: p.node_ids",
                       "order selected field: p.edge_ids",
                       "order selected field: hidden_edge[3].created_at",
                       "order selected field: hidden_edge[3].w",
                       "order selected field: hidden_path[1].node_ids",
                       "order selected field: hidden_path[1].edge_ids",
                   }));

  GraphPropertyNeeds one;
  // Passing true as the last argument adds a whole-element line after the field lines for this
  // node, whose need includes a vector. The call above passes false and gets no such line,
  // although its nodes select vectors too.
  one.nodes["n"] = GraphNodeNeed{PropertySelection::none(), false, false, GraphVectorSelection::Dense};
  lines.clear();
  render_property_needs_lines(lines, "output selected field", one, true);
  EXPECT_EQ(lines, (Lines{"output selected field: n.dense_vector",
                          "output selected field: node element n (vectors included)"}));

  lines.clear();
  render_output_props_lines(lines, "m", PropertySelection::of_keys({"x", "y"}));
  // An empty selection appends nothing, so the two lines from the call before must be all that is
  // left in the vector.
  render_output_props_lines(lines, "m", PropertySelection::none());
  EXPECT_EQ(lines, (Lines{"output selected field: m.x", "output selected field: m.y"}));
}

GraphExpr binding(std::string alias) { return GraphExpr::Binding{std::move(alias)}; }
GraphExpr call(FunctionId f, std::vector<GraphExpr> args) { return GraphExpr::Function{f, std::move(args)}; }
GraphExpr node_field(std::string alias, GraphNodeField f) { return GraphExpr::NodeField{std::move(alias), f}; }
GraphExpr edge_field(std::string alias, GraphEdgeField f) { return GraphExpr::EdgeField{std::move(alias), f}; }

TEST(ExprSelectedFields, NameTheFieldsAnExpressionReadsDirectly) {
  using F = FunctionId;
  // Conditions and results are visited branch by branch: n.labels, r.from, then r.valid_to. The
  // constant true condition reads no field and adds no line.
  GraphExpr::Case two_branches;
  two_branches.branches.push_back({node_field("n", GraphNodeField::Labels), edge_field("r", GraphEdgeField::From)});
  two_branches.branches.push_back({GraphExpr::boolean(true), edge_field("r", GraphEdgeField::ValidTo)});
  GraphExpr::Map map;
  // Inserted as b then a, but the entries are walked in key order, so p.length from a is expected
  // before n.updated_at from b.
  map.entries.emplace("b", node_field("n", GraphNodeField::UpdatedAt));
  map.entries.emplace("a", GraphExpr::PathField{"p", GraphPathField::Length});
  GraphExpr::AggregateCall agg{GraphAggregateFunction::Max, false,
                               GraphBox<GraphExpr>(node_field("n", GraphNodeField::Weight))};
  // Both operands are walked, left before right, and the negation is looked through: id(a) +
  // -length(p) gives a.id and then p.length.
  GraphExpr::Binary sum{GraphBox<GraphExpr>(call(F::Id, {binding("a")})), GraphBinaryOp::Add,
                        GraphBox<GraphExpr>(GraphExpr::Unary{GraphUnaryOp::Neg,
                                                             GraphBox<GraphExpr>(call(F::Length, {binding("p")}))})};
  // A function adds a line when it reads a field of a binding passed to it directly: labels(n)
  // gives n.labels, and type(r) gives r.label. Arguments of other shapes are not descended into,
  // so labels(startNode(r)) and coalesce(n.key) give nothing. Lists, maps, CASE, aggregates and
  // operators are descended into. A plain property or a bare binding gives no line here.
  const std::pair<GraphExpr, Lines> cases[] = {
      {node_field("n", GraphNodeField::CreatedAt), {"output selected field: n.created_at"}},
      {edge_field("r", GraphEdgeField::Label), {"output selected field: r.label"}},
      {GraphExpr::PathField{"p", GraphPathField::NodeIds}, {"output selected field: p.node_ids"}},
      {call(F::Labels, {binding("n")}), {"output selected field: n.labels"}},
      {call(F::Type, {binding("r")}), {"output selected field: r.label"}},
      {call(F::StartNode, {binding("r")}), {"output selected field: r.start_node"}},
      {call(F::EndNode, {binding("r")}), {"output selected field: r.end_node"}},
      {call(F::Nodes, {binding("p")}), {"output selected field: p.nodes"}},
      {call(F::Relationships, {binding("p")}), {"output selected field: p.relationships"}},
      {call(F::Labels, {call(F::StartNode, {binding("r")})}), {}},
      {call(F::Upper, {GraphExpr::Property{"n", "name"}}), {}},
      {call(F::Coalesce, {node_field("n", GraphNodeField::Key)}), {}},
      {GraphExpr::Property{"n", "name"}, {}},
      {binding("n"), {}},
      {two_branches,
       {"output selected field: n.labels", "output selected field: r.from", "output selected field: r.valid_to"}},
      {map, {"output selected field: p.length", "output selected field: n.updated_at"}},
      {GraphExpr::List{{node_field("n", GraphNodeField::Id), GraphExpr::IsNotNull{GraphBox<GraphExpr>(
                                                                 edge_field("r", GraphEdgeField::Weight))}}},
       {"output selected field: n.id", "output selected field: r.weight"}},
      {agg, {"output selected field: n.weight"}},
      {sum, {"output selected field: a.id", "output selected field: p.length"}},
  };
  for (const auto& [expr, want] : cases) {
    Lines lines;
    render_expr_selected_fields(lines, expr);
    // The first wanted line names the failing case; an empty list needs the guard because front()
    // on an empty vector is undefined.
    EXPECT_EQ(lines, want) << (want.empty() ? "(none)" : want.front());
  }
}

GraphProjectItem item(GraphExpr expr, GraphItemProjection projection) {
  return GraphProjectItem{std::move(expr), std::nullopt, std::move(projection)};
}

TEST(BindingFieldLines, SelectedFieldsInRecordOrderAndWholeElementsByKind) {
  GraphBindingSchema schema;
  for (auto [alias, kind] : {std::pair{"n", GraphBindingKind::Node}, std::pair{"r", GraphBindingKind::Edge},
                             std::pair{"p", GraphBindingKind::Path}, std::pair{"s", GraphBindingKind::Scalar}}) {
    // The kind stored with each alias decides the wording for a whole element, so a slot that
    // fails to register must stop the test before the cases run.
    ASSERT_TRUE(add_binding_slot(schema, alias, kind, false));
  }
  GraphSelectedNodeProjection node;
  // Field lines follow the record's own order, not the order of these assignments: id, key,
  // properties, weight, updated_at, vectors. Inside the properties the given order b, a is kept.
  node.id = node.key = node.weight = node.updated_at = true;
  node.props = PropertySelection::of_keys({"b", "a"});
  node.vectors = GraphVectorSelection::Both;
  GraphSelectedEdgeProjection edge;
  edge.from = edge.label = edge.valid_to = true;
  edge.props = PropertySelection::all();
  GraphSelectedPathProjection path;
  path.edge_ids = true;
  // A projection with no field chosen is still present, and presence alone is enough for the
  // p.relationships line.
  path.edges = GraphSelectedEdgeProjection{};
  const auto element = GraphItemProjection::element(GraphElementDetail::Full);
  // The flag changes the wording for a whole node; the edge line carries no vector note even with
  // true. Vectors named in a selected projection are listed although the flag is false. Id-only
  // items, scalars and an alias absent from the schema give no line. An item that is not a plain
  // binding falls back to the fields its expression reads, as startNode(r) does.
  const std::tuple<GraphProjectItem, bool, Lines> cases[] = {
      {item(binding("n"), GraphItemProjection::selected(node)), false,
       {"output selected field: n.id", "output selected field: n.key", "output selected field: n.b",
        "output selected field: n.a", "output selected field: n.weight", "output selected field: n.updated_at",
        "output selected field: n.dense_vector", "output selected field: n.sparse_vector"}},
      {item(binding("r"), GraphItemProjection::selected(edge)), false,
       {"output selected field: r.from", "output selected field: r.label", "output selected field: r.props[*]",
        "output selected field: r.valid_to"}},
      {item(binding("p"), GraphItemProjection::selected(path)), false,
       {"output selected field: p.edge_ids", "output selected field: p.relationships"}},
      {item(binding("n"), element), false, {"output selected field: node element n (vectors omitted)"}},
      {item(binding("n"), element), true, {"output selected field: node element n (vectors included)"}},
      {item(binding("r"), element), true, {"output selected field: edge element r"}},
      {item(binding("p"), element), false, {"output selected field: path element p"}},
      {item(binding("n"), GraphItemProjection::id_only()), false, {}},
      {item(binding("s"), element), false, {}},
      {item(binding("gone"), element), false, {}},
      {item(call(FunctionId::StartNode, {binding("r")}), element), false,
       {"output selected field: r.start_node"}},
  };
  for (const auto& [it, include_vectors, want] : cases) {
    Lines lines;
    render_binding_field_lines(lines, schema, it, include_vectors);
    EXPECT_EQ(lines, want) << (want.empty() ? "(none)" : want.front());
  }
}

}  // namespace graph_row_field_lines_test
