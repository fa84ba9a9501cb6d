// Pipelines over rows bound to real nodes whose records live in two
// segments and the memtable, with updates and deletes between them and,
// in the second run, a reopen: grouping by a property, aggregates over
// properties, nodes collected into lists (no slot holds them, so the page
// fetches them for its cells), ordered element output and a Union whose
// branches project the same column differently. Every answer equals a
// model of the newest visible records.
#include <gtest/gtest.h>

#include <map>

#include "engine/engine.h"
#include "query/exec/rows/binding_hydration.h"
#include "query/exec/graph_value_text.h"
#include "query/exec/stages/pipeline_rows.h"
#include "query/exec/stages/pipeline_run.h"
#include "query/node_query_test_util.h"
#include "query/plan/pipeline_compile.h"
#include "query/plan/pipeline_schema.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace pipeline_graph_test {

using E = GraphExpr;
using F = GraphAggregateFunction;
using K = GraphBindingKind;

// One node's newest state in the model; an empty city means the node has no such property, not
// that the property is an empty string.
struct Person {
  std::optional<std::string> city;
  int64_t age = 0;
};

// Nodes k0..k11 in a first segment; a second segment moves k1 and k2 to
// "oslo" and deletes k3; the memtable gives k4 an age of 99, takes k5's
// city away, deletes k6 and adds k12.
struct Fixture {
  // Declared before db so that it is destroyed after it: members go in reverse order, and the
  // engine handle is gone before the directory's destructor runs.
  testing::TempDir dir;
  EngineHandle db;
  std::map<NodeId, Person> visible;  // the model: the newest live records
  // Keeps the ids of removed nodes too, so visible is the map to ask whether a node still lives.
  std::map<int64_t, NodeId> ids;

  explicit Fixture(bool reopen) {
    db = node_query_test_util::open_unattended_engine(dir.path());
    const char* cities[] = {"rome", "lima", "oslo"};
    // The city follows i % 3 and is left out when i % 4 is 3, and the age is 20 + i % 5. So k4
    // starts in lima aged 24, while k3, k7 and k11 have no city.
    for (int64_t i = 0; i < 12; ++i) put(i, i % 4 == 3 ? std::nullopt : std::optional(std::string(cities[i % 3])), 20 + i % 5);
    EXPECT_TRUE(flush_database(*db));
    put(1, "oslo", 21);
    put(2, "oslo", 22);
    remove(3);
    EXPECT_TRUE(flush_database(*db));
    // The model treats a put as replacing the whole record, so k4's city has to be passed again to
    // survive the change of age.
    put(4, visible[ids[4]].city, 99);
    put(5, std::nullopt, visible[ids[5]].age);
    remove(6);
    put(12, "lima", 40);
    // Comes after the last writes, which have had no explicit flush, so the reopened engine must
    // still answer with k4, k5, k6 and k12 as they stand here.
    if (reopen) {
      EXPECT_TRUE(close_database(*db, false));
      db = node_query_test_util::open_unattended_engine(dir.path());
    }
  }

  void put(int64_t i, std::optional<std::string> city, int64_t age) {
    NodeInput n;
    n.labels = {"P"};
    n.key = "k" + std::to_string(i);
    // A missing city is left out of the input rather than written as a null value.
    if (city) n.props.emplace("city", PropValue::string(*city));
    n.props.emplace("age", PropValue::int64(age));
    const NodeId id = upsert_node(*db, std::move(n)).value();
    ids[i] = id;
    // The city may be moved only at this point, because the property value above is built from it.
    visible[id] = Person{std::move(city), age};
  }
  void remove(int64_t i) {
    EXPECT_TRUE(delete_node(*db, ids[i]));
    visible.erase(ids[i]);
  }
};

GraphItemProjection selected_node(std::vector<std::string> keys) {
  GraphSelectedNodeProjection p;
  // With the id selected, two nodes with equal properties still give different texts.
  p.id = true;
  p.props = PropertySelection::of_keys(std::move(keys));
  return GraphItemProjection::selected(p);
}

GraphProjectItem item(E e, std::optional<std::string> alias = std::nullopt,
                      GraphItemProjection projection = GraphItemProjection::auto_mode()) {
  return GraphProjectItem{std::move(e), std::move(alias), std::move(projection)};
}

GraphProjectStage project(GraphProjectKind kind, std::vector<GraphProjectItem> items) {
  GraphProjectStage p;
  p.kind = kind;
  p.items = GraphReturn::of_items(std::move(items));
  return p;
}

GraphPipelineQuery pipeline(std::vector<GraphPipelineStage> stages) {
  GraphPipelineQuery q;
  q.stages = std::move(stages);
  // Far above the 22 rows of the largest answer here, so one page holds it and no cursor has to be
  // followed.
  q.page.limit = 1000;
  return q;
}
GraphPipelineStage stage(GraphProjectStage s) { return GraphPipelineStage{std::move(s)}; }

// Renders an expected node through the same text function that run() applies to real cells, so a
// comparison turns on ids and properties, not on formatting.
std::string node_text(NodeId id, const std::vector<std::pair<std::string, PropValue>>& props) {
  GraphNodeValue v;
  v.id = id;
  PropMap m;
  for (const auto& [k, p] : props) m.emplace(k, p);
  v.props = convert_property_map(m);
  return graph_value_text::text(v);
}

class PipelineGraph : public ::testing::TestWithParam<bool> {
 protected:
  // The fixture is complete before the slots are added, and both slots must exist before rows()
  // binds through their indexes.
  PipelineGraph() : f(GetParam()) {
    n = add_binding_slot(schema, "n", K::Node, false).value();
    key = ensure_pipeline_cursor_key(schema).value();
  }

  // One row per visible node, in id order.
  std::vector<GraphBindingRow> rows() const {
    std::vector<GraphBindingRow> out;
    for (const auto& [id, p] : f.visible) {
      GraphBindingRow r = new_binding_row(schema);
      EXPECT_TRUE(bind_node_slot(r.node_slots, n.index, K::Node, NodeEntry(id)));
      Bytes k;
      // Big-endian bytes sort as the ids do: 255 ends in 00 ff and 256 in 01 00, so a bytewise
      // comparison of keys keeps id order.
      put_be<uint64_t>(k, id);
      EXPECT_TRUE(bind_scalar_slot(r, key.index, RowValue::bytes(std::move(k))));
      out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<std::string> run(const GraphPipelineQuery& q) {
    auto compiled = compile_graph_pipeline(q, schema, 0);
    EXPECT_TRUE(compiled) << compiled.error().message();
    if (!compiled) return {};
    // The view is taken from this guard, which therefore stays in scope while the page is built
    // and rendered.
    ReadGuard guard = begin_read(*f.db).value();
    auto page = run_pipeline_page_over_rows(guard.view(), *compiled, PipelinePageState{}, nullptr, rows());
    EXPECT_TRUE(page) << page.error().message();
    std::vector<std::string> out;
    if (!page) return out;
    for (const auto& r : page->result.rows) {
      std::string line;
      // The separator is added once the line holds text, which gives for example 'lima' | 3u | 159
      // | 99.
      for (const GraphValue& c : r) line += (line.empty() ? "" : " | ") + graph_value_text::text(c);
      out.push_back(line);
    }
    return out;
  }

  Fixture f;
  GraphBindingSchema schema;
  SlotRef n, key;
};

TEST_P(PipelineGraph, GroupByAPropertyWithAggregatesOverProperties) {
  GraphPipelineQuery q = pipeline(
      {stage(project(GraphProjectKind::With, {item(E::binding("n")), item(E::property("n", "city"), "c")})),
       stage(project(GraphProjectKind::Return,
                     {item(E::binding("c")), item(E::aggregate(F::Count, false, std::nullopt), "k"),
                      item(E::aggregate(F::Sum, false, E::property("n", "age")), "s"),
                      item(E::aggregate(F::Max, false, E::property("n", "age")), "m")}))});
  // An empty optional is a key of its own, so nodes without a city form one group. The live nodes
  // give lima (k4, k10, k12) a count of 3, a sum of 159 and a maximum of 99, and the null group
  // (k5, k7, k11) 3, 63 and 22.
  std::map<std::optional<std::string>, std::tuple<uint64_t, int64_t, int64_t>> model;
  for (const auto& [id, p] : f.visible) {
    auto& [k, s, m] = model[p.city];
    ++k;
    s += p.age;
    m = std::max(m, p.age);
  }
  std::vector<std::string> want;
  for (const auto& [city, v] : model) {
    // The count is unsigned and prints with a u suffix; the sum and maximum are signed and print
    // without one.
    want.push_back((city ? "'" + *city + "'" : std::string("null")) + " | " + std::to_string(std::get<0>(v)) + "u | " +
                   std::to_string(std::get<1>(v)) + " | " + std::to_string(std::get<2>(v)));
  }
  std::vector<std::string> got = run(q);
  // Both sides are sorted, so the order in which groups come out is not part of the check.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_P(PipelineGraph, CollectedNodesAreFetchedForTheirCells) {
  GraphPipelineQuery q = pipeline({stage(project(
      GraphProjectKind::Return, {item(E::aggregate(F::Collect, false, E::binding("n")), "ns", selected_node({"age"}))}))});
  std::string want = "[";
  for (const auto& [id, p] : f.visible) want += (want.size() > 1 ? ", " : "") + node_text(id, {{"age", PropValue::int64(p.age)}});
  want += "]";
  // Without a grouping key the rows fold into a single one, and its list must follow the id order
  // in which rows() supplies them.
  EXPECT_EQ(run(q), (std::vector<std::string>{want}));
}

TEST_P(PipelineGraph, OrderedElementsCarryWhatTheirProjectionSelects) {
  GraphProjectStage ret = project(GraphProjectKind::Return, {item(E::binding("n"), std::nullopt, selected_node({"age", "city"}))});
  ret.order_by.push_back({E::property("n", "age"), GraphOrderDirection::Desc});
  std::vector<std::pair<NodeId, Person>> model(f.visible.begin(), f.visible.end());
  std::stable_sort(model.begin(), model.end(), [](const auto& a, const auto& b) { return a.second.age > b.second.age; });
  const std::vector<std::string> got = run(pipeline({stage(ret)}));
  // Stops the test on a mismatch, since the loop below indexes got by positions of the model.
  ASSERT_EQ(got.size(), model.size());
  std::map<int64_t, std::multiset<std::string>> by_age_want, by_age_got;
  for (size_t i = 0; i < model.size(); ++i) {
    std::vector<std::pair<std::string, PropValue>> props{{"age", PropValue::int64(model[i].second.age)}};
    if (model[i].second.city) props.emplace_back("city", PropValue::string(*model[i].second.city));
    by_age_want[model[i].second.age].insert(node_text(model[i].first, props));
    // Files the actual row under the age the model has at that position. Rows of equal age, such
    // as k0, k5 and k10 at 20, may swap places, but a row standing among another age lands in the
    // wrong set and fails.
    by_age_got[model[i].second.age].insert(got[i]);
  }
  EXPECT_EQ(by_age_got, by_age_want);
}

TEST_P(PipelineGraph, UnionBranchesKeepTheirOwnProjections) {
  GraphPipelineQuery ages = pipeline({stage(project(GraphProjectKind::Return, {item(E::binding("n"), "v", selected_node({"age"}))}))});
  GraphPipelineQuery cities = pipeline({stage(project(GraphProjectKind::Return, {item(E::binding("n"), "v", selected_node({"city"}))}))});
  GraphUnionStage u;
  u.all = true;
  u.branches = {ages, cities};
  // Compared unsorted: the 11 rows of the first branch come before the 11 of the second, each
  // branch in id order.
  const std::vector<std::string> got = run(pipeline({GraphPipelineStage{std::move(u)}}));
  std::vector<std::string> want;
  for (const auto& [id, p] : f.visible) want.push_back(node_text(id, {{"age", PropValue::int64(p.age)}}));
  for (const auto& [id, p] : f.visible) {
    std::vector<std::pair<std::string, PropValue>> props;
    // A node without a city still yields its row, with the id and no properties.
    if (p.city) props.emplace_back("city", PropValue::string(*p.city));
    want.push_back(node_text(id, props));
  }
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Reopen, PipelineGraph, ::testing::Bool());

}  // namespace pipeline_graph_test
}  // namespace velstrand::query
