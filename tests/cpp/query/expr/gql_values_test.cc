/*
 * Tests the conversions into GqlValue from stored property values, graph values and scalar
 * bindings, along with the way back to row values. Each test builds a source value, converts it
 * and opens the result's variant `v` with std::get, so a wrong alternative throws instead of
 * comparing unequal. Two properties are checked beyond plain equality: deep nesting must not use
 * stack per level, and a copy or a read of a binding must leave its source intact.
 */
#include "query/expr/gql_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/expr/gql_bridge.h"
#include "testing/small_stack_child.h"

namespace velstrand::query {
namespace gql_values_test {

GraphNodeValue node_with_prop(NodeId id, GraphValue prop) {
  GraphNodeValue n;
  n.id = id;
  // props is optional, so the map has to be created before a key can go in; a node without it
  // counts as not loaded.
  n.props.emplace();
  n.props->emplace("p", std::move(prop));
  return n;
}

TEST(GqlValues, FromPropValues) {
  // The keys are given as z, a, m, while the converted map below is expected to iterate as a, m,
  // z.
  const PropValue stored = PropValue::map({{"z", PropValue::array({PropValue::int64(-1), PropValue::null()})},
                                           {"a", PropValue::bytes({1, 2})},
                                           {"m", PropValue::uint64(7)}});
  const GqlValue g = prop_value_to_gql_value(stored);
  const auto& map = std::get<GqlValue::Map>(g.v);
  ASSERT_EQ(map.size(), 3u);
  // One iterator is stepped through the whole map, so the expectations down to "z" depend on their
  // order and none can be moved alone.
  auto it = map.begin();
  EXPECT_EQ(it->first, "a");
  EXPECT_EQ(std::get<Bytes>(it->second.v), (Bytes{1, 2}));
  EXPECT_EQ((++it)->first, "m");
  EXPECT_EQ(std::get<uint64_t>(it->second.v), 7u);
  EXPECT_EQ((++it)->first, "z");
  const auto& list = std::get<GqlValue::List>(it->second.v);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(list[0].v), -1);
  EXPECT_TRUE(list[1].is_null());

  // A list of scalars converts to row values and back unchanged; one
  // holding a node has no row form.
  const std::optional<RowValue> row = gql_value_to_row_value(g).value();
  ASSERT_TRUE(row);
  EXPECT_TRUE(gql_values_equal(row_value_to_gql_value(*row, {}).value(), g));
  // value() unwraps a Result first, so the conversion itself has to succeed; what is false here is
  // the optional inside it.
  EXPECT_FALSE(gql_value_to_row_value(GqlValue::list({GqlValue::int64(1), GqlValue::node({})})).value());
}

TEST(GqlValues, FromGraphValues) {
  GraphValue::Map m;
  m.emplace("id", GraphValue::node_id(7));
  m.emplace("e", GraphValue::edge_id(8));
  m.emplace("nan", GraphValue::float64(std::numeric_limits<double>::quiet_NaN()));
  const GraphValue source = GraphValue::list({GraphValue::node_id(7), GraphValue::map(std::move(m)),
                                              GraphValue::node(node_with_prop(1, GraphValue::string("x"))),
                                              GraphValue::node(node_with_prop(2, GraphValue::int64(3)))});
  const GqlValue g = graph_value_to_gql_value(source);
  const auto& items = std::get<GqlValue::List>(g.v);
  ASSERT_EQ(items.size(), 4u);
  // Node and edge ids both arrive as plain uint64_t, so the result no longer tells which of the
  // two an id was.
  EXPECT_EQ(std::get<uint64_t>(items[0].v), 7u);
  const auto& map = std::get<GqlValue::Map>(items[1].v);
  EXPECT_EQ(std::get<uint64_t>(map.find("id")->second.v), 7u);
  EXPECT_EQ(std::get<uint64_t>(map.find("e")->second.v), 8u);
  // NaN never equals itself, so the value is tested by its class and not with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(std::get<double>(map.find("nan")->second.v)));
  const auto& first = *std::get<GraphBox<GraphNodeValue>>(items[2].v);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(std::get<std::string>(first.props->find("p")->second.v), "x");
  EXPECT_EQ(std::get<int64_t>(gql_node_property(*std::get<GraphBox<GraphNodeValue>>(items[3].v), "p", {})->v), 3);

  // A path without hydrated elements keeps its id lists and no element lists.
  const GqlValue path = graph_value_to_gql_value(GraphValue::path(GraphPathValue{{1, 2}, {9}, {}, {}}));
  const auto& p = *std::get<GraphBox<GraphPathValue>>(path.v);
  EXPECT_EQ(p.node_ids, (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(p.edge_ids, (std::vector<EdgeId>{9}));
  EXPECT_FALSE(p.nodes);
  EXPECT_FALSE(p.edges);

  // The conversion walks, so a value nests as deep as its source.
  GraphValue deep = GraphValue::int64(1);
  // Each turn moves the value into a new one-element list, so building costs the same at every
  // level; a copy would walk everything nested so far.
  for (int i = 0; i < 100000; ++i) {
    GraphValue::List outer;
    outer.push_back(std::move(deep));
    deep = GraphValue::list(std::move(outer));
  }
  // The lambda reports through its int: 0 means that 100000 lists were opened and the innermost
  // value is still 1. A conversion or destructor that called itself once per level would need
  // 100000 nested frames here.
  EXPECT_EQ(testing::run_in_small_stack_child([&] {
              GqlValue converted = graph_value_to_gql_value(std::move(deep));
              const GqlValue* at = &converted;
              size_t levels = 0;
              while (const auto* l = std::get_if<GqlValue::List>(&at->v)) {
                at = &l->front();
                ++levels;
              }
              return levels == 100000 && std::get<int64_t>(at->v) == 1 ? 0 : 1;
            }),
            0);
}

TEST(GqlValues, ScalarBindingsAndCopies) {
  GqlScalarBindings bindings;
  bindings.emplace("s", GraphValue::list({GraphValue::edge_id(4), GraphValue::string("t")}));
  const GqlValue s = scalar_binding_gql_value("s", bindings);
  EXPECT_EQ(std::get<uint64_t>(std::get<GqlValue::List>(s.v)[0].v), 4u);
  EXPECT_EQ(std::get<GraphValue::List>(bindings.at("s").v).size(), 2u);  // the row keeps its own
  // Names match by exact case, and a name with no binding gives null, not an error.
  EXPECT_TRUE(scalar_binding_gql_value("S", bindings).is_null());

  GqlValue original = GqlValue::list({GqlValue::node(node_with_prop(3, GraphValue::int64(1)))});
  const GqlValue copy = clone_gql_value(original);
  // The change goes through the original's box. If the clone shared that box, its props would be
  // empty too and the size below would be 0.
  std::get<GraphBox<GraphNodeValue>>(std::get<GqlValue::List>(original.v)[0].v)->props->clear();
  EXPECT_EQ(std::get<GraphBox<GraphNodeValue>>(std::get<GqlValue::List>(copy.v)[0].v)->props->size(), 1u);

  // The first number of the braced span, 4, is the offset read back below.
  const EngineError e = unary_input_error({4, 2, 1, 5});
  EXPECT_TRUE(e.is(EngineErrorKind::GqlSemantic));
  EXPECT_EQ(e.message(), "unary scalar expression requires scalar or null input");
  EXPECT_EQ(e.span().offset, 4u);
}

}  // namespace gql_values_test
}  // namespace velstrand::query
