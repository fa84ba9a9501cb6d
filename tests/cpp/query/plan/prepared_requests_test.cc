// Prepared request shapes and their cache: which parts of a request make
// two shapes differ (every part normalization reads, literals by their
// bits), which do not (the values of ids and keys, the page, the read
// epoch), the bound on a shape's length, and the cache's eviction.
#include "query/plan/prepared_requests.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

namespace velstrand::query {
namespace prepared_requests_test {

using E = GraphExpr;

GraphRowQuery one_hop(std::string key, E literal = E::int64(40)) {
  GraphRowQuery q;
  GraphNodePattern a;
  a.alias = "a";
  a.label_filter = NodeLabelFilter{{"Person"}, NodeLabelFilterMode::All};
  a.keys.push_back(NodeKeyQuery{"Person", std::move(key)});
  GraphNodePattern b;
  b.alias = "b";
  q.nodes = {std::move(a), std::move(b)};
  q.pieces.push_back(GraphEdgePattern{std::nullopt, "a", "b", EdgeDirection::Outgoing, {"KNOWS"}, std::nullopt});
  q.where_ = E::binary(E::property("b", "age"), GraphBinaryOp::Gt, std::move(literal));
  return q;
}

TEST(PreparedRequestShape, ValuesOfIdsKeysPageAndEpochAreSlotsTheRestIsNot) {
  const std::string base = *graph_row_request_shape(one_hop("p1"));
  const std::vector<std::pair<std::string, std::function<void(GraphRowQuery&)>>> same = {
      {"another key", [](GraphRowQuery& q) { q.nodes[0].keys[0].key = "p2"; }},
      {"two keys", [](GraphRowQuery& q) { q.nodes[0].keys.push_back(NodeKeyQuery{"Person", "p3"}); }},
      {"page", [](GraphRowQuery& q) { q.page = GraphPageRequest{3, 7, std::string("cursor")}; }},
      {"epoch", [](GraphRowQuery& q) { q.at_epoch = 5; }},
  };
  for (const auto& [name, change] : same) {
    GraphRowQuery q = one_hop("p1");
    change(q);
    EXPECT_EQ(*graph_row_request_shape(q), base) << name;
  }
  const std::vector<std::pair<std::string, std::function<void(GraphRowQuery&)>>> differ = {
      {"ids given", [](GraphRowQuery& q) { q.nodes[1].ids = {4}; }},
      {"no keys", [](GraphRowQuery& q) { q.nodes[0].keys.clear(); }},
      {"alias", [](GraphRowQuery& q) { q.nodes[1].alias = "c"; }},
      {"label", [](GraphRowQuery& q) { q.nodes[0].label_filter->labels = {"City"}; }},
      {"literal", [](GraphRowQuery& q) { q.where_ = one_hop("p1", E::int64(41)).where_; }},
      {"literal type", [](GraphRowQuery& q) { q.where_ = one_hop("p1", E::uint64(40)).where_; }},
      {"negative zero", [](GraphRowQuery& q) { q.where_ = one_hop("p1", E::float64(-0.0)).where_; }},
      {"return", [](GraphRowQuery& q) { q.return_items = GraphReturn::of_items({GraphProjectItem{E::binding("b")}}); }},
      {"order", [](GraphRowQuery& q) { q.order_by.push_back(GraphOrderItem{E::binding("b")}); }},
      {"compact rows", [](GraphRowQuery& q) { q.output.compact_rows = true; }},
      {"an option", [](GraphRowQuery& q) { q.options.max_cursor_bytes = 100; }},
      {"an unused param", [](GraphRowQuery& q) { q.params.emplace("x", GraphParamValue::int64(1)); }},
  };
  const std::string zero = *graph_row_request_shape(one_hop("p1", E::float64(0.0)));
  for (const auto& [name, change] : differ) {
    GraphRowQuery q = one_hop("p1");
    change(q);
    const std::string shape = *graph_row_request_shape(q);
    EXPECT_NE(shape, base) << name;
    if (name == "negative zero") {
      EXPECT_NE(shape, zero);
    }
  }
}

TEST(PreparedRequestShape, ALongRequestHasNone) {
  GraphRowQuery q = one_hop("p1", E::string(std::string(kMaxPreparedShapeBytes, 'x')));
  EXPECT_FALSE(graph_row_request_shape(q).has_value());
}

TEST(PreparedRequestCache, KeepsTheRecentlyUsedShapesUpToItsBound) {
  PreparedRequestCache cache;
  const auto shape = [](size_t i) { return fmt::format("shape {}", i); };
  for (size_t i = 0; i < kPreparedRequestEntries; ++i) {
    auto q = std::make_shared<NormalizedGraphRowQuery>();
    q->output_columns = {shape(i)};
    cache.add_graph_row(shape(i), q);
  }
  // Shape 0 used again; one more shape evicts shape 1, the oldest.
  ASSERT_NE(cache.find_graph_row(shape(0)), nullptr);
  cache.add_graph_row(shape(kPreparedRequestEntries), std::make_shared<NormalizedGraphRowQuery>());
  EXPECT_EQ(cache.find_graph_row(shape(1)), nullptr);
  for (size_t i : {size_t{0}, size_t{2}, kPreparedRequestEntries}) EXPECT_NE(cache.find_graph_row(shape(i)), nullptr) << i;
  EXPECT_EQ(cache.find_graph_row(shape(0))->output_columns, std::vector<std::string>{shape(0)});
  // Adding a kept shape keeps the first form.
  cache.add_graph_row(shape(0), std::make_shared<NormalizedGraphRowQuery>());
  EXPECT_EQ(cache.find_graph_row(shape(0))->output_columns, std::vector<std::string>{shape(0)});
  EXPECT_EQ(cache.find_graph_row("shape"), nullptr);
}

}  // namespace prepared_requests_test
}  // namespace velstrand::query
