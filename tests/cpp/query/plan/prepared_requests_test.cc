// Prepared request shapes and their cache: which parts of a request make
// two shapes differ (every part normalization or compilation reads,
// literals by their bits, nested bodies whole), which do not (the values of
// ids and keys of the request's own patterns, the page, the read epoch),
// the bounds on a shape, and the cache's eviction.
#include "query/plan/prepared_requests.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "query/requests/graph_debug_text.h"
#include "query/requests/graph_row_normalize.h"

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
      {"an unused param", [](GraphRowQuery& q) { q.params.emplace("x", PropValue::int64(1)); }},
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

GraphPipelineQuery match_return(std::string key) {
  GraphRowQuery row = one_hop(std::move(key));
  GraphPipelineMatchStage m;
  m.nodes = std::move(row.nodes);
  m.pieces = std::move(row.pieces);
  GraphProjectStage r;
  r.items = GraphReturn::of_items({GraphProjectItem{E::binding("b"), std::string("b")}});
  GraphPipelineQuery q;
  q.stages = {GraphPipelineStage{std::move(m)}, GraphPipelineStage{std::move(r)}};
  return q;
}

// Branches p1 and p2 in a Union, then in a CALL body (`in_call`).
GraphPipelineQuery pipeline(std::string key, bool in_call = false) {
  GraphUnionStage u;
  u.branches = {match_return(key), match_return("p2")};
  GraphPipelineQuery q;
  q.stages = {GraphPipelineStage{std::move(u)}};
  if (!in_call) return q;
  GraphPipelineQuery outer;
  outer.stages = {GraphPipelineStage{GraphSubqueryStage(std::move(q))}};
  return outer;
}

// A statement's key substituted into a node pattern stays among the
// request's parameters, where no expression reads it: its value is no part
// of the shape, while that of a parameter an expression reads is.
TEST(PreparedRequestShape, OnlyReferencedParamValuesCount) {
  const auto row = [](std::string key, PropValue t) {
    GraphRowQuery q = one_hop(key, E::param("t"));
    q.params.emplace("k", PropValue::string(std::move(key)));
    q.params.emplace("t", std::move(t));
    return *graph_row_request_shape(q);
  };
  EXPECT_EQ(row("p1", PropValue::int64(40)), row("p2", PropValue::int64(40)));
  EXPECT_NE(row("p1", PropValue::int64(40)), row("p1", PropValue::int64(41)));
  EXPECT_NE(row("p1", PropValue::int64(40)), row("p1", PropValue::uint64(40)));

  const auto union_of = [](std::string key, PropValue t) {
    GraphPipelineQuery q = pipeline(key);
    auto& branch = std::get<GraphUnionStage>(q.stages[0].v).branches[0];
    std::get<GraphProjectStage>(branch.stages[1].v).where_ =
        E::binary(E::property("b", "age"), GraphBinaryOp::Gt, E::param("t"));
    for (GraphPipelineQuery* p : {&q, &branch}) {
      p->params.emplace("k", PropValue::string(key));
      p->params.emplace("t", t);
    }
    return *graph_pipeline_request_shape(q);
  };
  EXPECT_EQ(union_of("p1", PropValue::int64(40)), union_of("p9", PropValue::int64(40)));
  EXPECT_NE(union_of("p1", PropValue::int64(40)), union_of("p1", PropValue::int64(41)));
}

TEST(PreparedRequestShape, PipelinesLeaveOutKeysOfTheirOwnMatchStagesOnly) {
  const std::string base = *graph_pipeline_request_shape(pipeline("p1"));
  GraphPipelineQuery paged = pipeline("p9");
  paged.page = GraphPageRequest{2, 5, std::string("cursor")};
  paged.at_epoch = 7;
  EXPECT_EQ(*graph_pipeline_request_shape(paged), base);
  // Never the shape of a graph-row request with the same bytes after it.
  EXPECT_NE(base.front(), graph_row_request_shape(one_hop("p1"))->front());
  // A branch's own page and a CALL body's keys and options are kept.
  GraphPipelineQuery branch_page = pipeline("p1");
  std::get<GraphUnionStage>(branch_page.stages[0].v).branches[1].page.skip = 1;
  EXPECT_NE(*graph_pipeline_request_shape(branch_page), base);
  // An edge-distinct Match stage compiles to another query.
  GraphPipelineQuery distinct = pipeline("p1");
  std::get<GraphPipelineMatchStage>(std::get<GraphUnionStage>(distinct.stages[0].v).branches[0].stages[0].v)
      .distinct_edges = true;
  EXPECT_NE(*graph_pipeline_request_shape(distinct), base);
  // So does one whose parts join as a product.
  GraphPipelineQuery product = pipeline("p1");
  std::get<GraphPipelineMatchStage>(std::get<GraphUnionStage>(product.stages[0].v).branches[0].stages[0].v)
      .product_of_parts = true;
  EXPECT_NE(*graph_pipeline_request_shape(product), base);
  const std::string call = *graph_pipeline_request_shape(pipeline("p1", true));
  EXPECT_NE(*graph_pipeline_request_shape(pipeline("p9", true)), call);
  GraphPipelineQuery call_options = pipeline("p1", true);
  std::get<GraphSubqueryStage>(call_options.stages[0].v).query->options.max_rows = 3;
  EXPECT_NE(*graph_pipeline_request_shape(call_options), call);
  // Unions nested past the bound have none.
  GraphPipelineQuery deep = pipeline("p1");
  for (size_t i = 0; i < kMaxPreparedUnionNesting; ++i) {
    GraphUnionStage u;
    u.branches = {deep, match_return("p3")};
    deep.stages = {GraphPipelineStage{std::move(u)}};
  }
  EXPECT_FALSE(graph_pipeline_request_shape(deep).has_value());
}

TEST(PreparedRequestShape, ALongRequestHasNone) {
  GraphRowQuery q = one_hop("p1", E::string(std::string(kMaxPreparedShapeBytes, 'x')));
  EXPECT_FALSE(graph_row_request_shape(q).has_value());
}

TEST(PreparedRequestCache, KeepsTheRecentlyUsedShapesUpToItsBound) {
  PreparedRequestCache cache;
  const auto shape = [](size_t i) { return fmt::format("shape {}", i); };
  for (size_t i = 0; i < kPreparedRequestEntries; ++i) {
    NormalizedGraphRowQuery q;
    q.output_columns = {shape(i)};
    cache.add_graph_row(shape(i), std::make_shared<const PreparedGraphRow>(std::move(q)));
  }
  // Shape 0 used again; one more shape evicts shape 1, the oldest.
  ASSERT_NE(cache.find_graph_row(shape(0)), nullptr);
  cache.add_graph_row(shape(kPreparedRequestEntries),
                      std::make_shared<const PreparedGraphRow>(NormalizedGraphRowQuery{}));
  EXPECT_EQ(cache.find_graph_row(shape(1)), nullptr);
  for (size_t i : {size_t{0}, size_t{2}, kPreparedRequestEntries}) EXPECT_NE(cache.find_graph_row(shape(i)), nullptr) << i;
  EXPECT_EQ(cache.find_graph_row(shape(0))->form.output_columns, std::vector<std::string>{shape(0)});
  // Adding a kept shape keeps the first form.
  cache.add_graph_row(shape(0), std::make_shared<const PreparedGraphRow>(NormalizedGraphRowQuery{}));
  EXPECT_EQ(cache.find_graph_row(shape(0))->form.output_columns, std::vector<std::string>{shape(0)});
  EXPECT_EQ(cache.find_graph_row("shape"), nullptr);
}

// The parts of a normalized form a request brings, as text.
std::string request_parts(const NormalizedGraphRowQuery& f) {
  std::string out;
  for (const GraphNodePattern& n : f.nodes) out += graph_debug_text(n) + ";";
  out += f.requested_where ? graph_debug_text(*f.requested_where) : "-";
  for (const GraphOrderItem& i : f.requested_order_by) out += ";" + graph_debug_text(i);
  out += f.requested_return ? fmt::format(";{}", f.requested_return->size()) : ";star";
  if (f.requested_return) {
    for (const GraphProjectItem& i : *f.requested_return) out += ";" + graph_debug_text(i);
  }
  return out + fmt::format(";{};{};{};{}", graph_debug_text(f.page), f.at_epoch.value_or(-1),
                           f.options.max_cursor_bytes, f.output.compact_rows);
}

// Calls on one thread, one after another and one within another, get what
// a copy of the prepared form would give them, whatever the calls before
// (a failed one among them) left in the thread's reused form.
TEST(PreparedGraphRowCall, EachCallReadsWhatAFreshCopyWouldGive) {
  for (const bool star : {false, true}) {
    const auto request = [star](std::string key, uint64_t limit, std::optional<int64_t> epoch) {
      GraphRowQuery q = one_hop(std::move(key));
      if (!star) q.return_items = GraphReturn::of_items({GraphProjectItem{E::binding("b")}});
      q.page.limit = limit;
      q.at_epoch = epoch;
      return q;
    };
    const auto prepared = std::make_shared<const PreparedGraphRow>(
        prepared_graph_row_form(normalize_graph_row_query(request("p0", 10, std::nullopt)).value()));
    const auto expect_fresh = [&](const GraphRowQuery& q, const NormalizedGraphRowQuery& got) {
      EXPECT_EQ(request_parts(got), request_parts(normalize_prepared_graph_row_query(q, prepared->form).value()))
          << star;
    };
    {
      PreparedGraphRowCall call;
      const GraphRowQuery q = request("p1", 5, 7);
      expect_fresh(q, *call.bind(q, nullptr, prepared).value());
    }
    {
      PreparedGraphRowCall bad;
      EXPECT_FALSE(bad.bind(request("p2", 0, std::nullopt), nullptr, prepared)) << star;  // a zero page limit
    }
    {
      PreparedGraphRowCall outer;
      GraphRowQuery q = request("p3", 9, std::nullopt);
      const GraphRowQuery copy = q;
      const NormalizedGraphRowQuery* held = outer.bind(q, &q, prepared).value();
      {
        PreparedGraphRowCall inner;
        const GraphRowQuery nested = request("p4", 3, 2);
        const NormalizedGraphRowQuery* own = inner.bind(nested, nullptr, prepared).value();
        EXPECT_NE(own, held);
        expect_fresh(nested, *own);
      }
      expect_fresh(copy, *held);
    }
    // Another prepared form of the same shape: its own copy.
    const auto other = std::make_shared<const PreparedGraphRow>(prepared->form);
    PreparedGraphRowCall call;
    const GraphRowQuery q = request("p5", 4, std::nullopt);
    EXPECT_EQ(request_parts(*call.bind(q, nullptr, other).value()),
              request_parts(normalize_prepared_graph_row_query(q, other->form).value()));
  }
}

}  // namespace prepared_requests_test
}  // namespace velstrand::query
