// A mutation's RETURN stage over a row set built as the apply loop builds
// it, on a real database: ORDER BY, SKIP, LIMIT and DISTINCT against a
// model, the values the staged copies give before the commit and the
// committed view after it, committed ids equal to key lookups, and the
// errors before and after the commit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/engine.h"
#include "engine/read/read_point.h"
#include "engine/txn/txn.h"
#include "engine/write/write_path.h"
#include "gql/lower/write/gql_mutation_return_tail.h"
#include "query/exec/mutate/mutation_return.h"
#include "gql/syntax/gql_parse.h"
#include <fmt/format.h>
#include "testing/temp_dir.h"

namespace velstrand::gql {
namespace gql_mutation_return_test {

// The executor under test lives in query/exec/mutate.
using namespace velstrand::query;

using query::GraphValue;

// Members are destroyed in reverse order, so the engine handle goes before the directory its files
// are in. The constructor aborts on failure because the fatal gtest assertions need a function
// returning void and cannot be used in a constructor.
struct Db {
  testing::TempDir dir;
  EngineHandle engine;
  Db() {
    DbOptions o;
    o.wal_sync_mode = WalImmediate{};
    auto h = open_engine(dir.path() + "/db", o);
    if (!h) std::abort();
    engine = std::move(*h);
  }
};

GqlOptions options() {
  GqlOptions o;
  o.allow_full_scan = true;
  return o;
}

// Parse, kind and planning errors all come back as the Result instead of failing the test here,
// which lets the refusal test accept an error from whichever step finds it. The parse limits are
// taken from the same options as the plan.
Result<GqlMutationPlan> plan_of(std::string_view text, const GqlParamMap& params, const GqlOptions& o) {
  GqlStatement s = VS_TRY(parse_gql(text, gql_parse_limits(o)));
  auto* m = std::get_if<GqlMutationStatement>(&s.body);
  if (m == nullptr) return Err(EngineError::invalid_operation("not a mutation"));
  return prepare_gql_mutation(std::move(*m), params, o);
}

// The RETURN stage of `plan` as the driver makes it; null without RETURN.
Result<std::unique_ptr<MutationReturnStage>> begin_return(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                          const GqlOptions& o) {
  // Lowering needs no rows, so a tail that is wrong for every row set, such as SKIP n.age, can be
  // refused here. Callers have to test two things: that the Result holds a value, and that the
  // pointer in it is not null.
  std::optional<MutationReturnPlan> tail = VS_TRY(lower_mutation_return(plan, params, o));
  if (!tail) return std::unique_ptr<MutationReturnStage>();
  return std::make_unique<MutationReturnStage>(plan, std::move(*tail), o);
}

// The ages of the nodes P/k0.. (absent: no property), with repeats, a
// Float equal to an Int and a missing value.
const std::vector<std::optional<double>> kAges = {30, std::nullopt, 25, 30, 41, 25, std::nullopt, 30, 7, 41};

// Position i means the same thing throughout: ids[i] is the node with key k{i}, name n{i} and age
// kAges[i]. The tests compare model indexes with returned names and ages, so the insertion order
// must stay as it is.
struct Graph {
  Db db;
  std::vector<NodeId> ids;
  Graph() {
    for (size_t i = 0; i < kAges.size(); ++i) {
      NodeInput in;
      in.labels = {"P"};
      in.key = "k" + std::to_string(i);
      in.props["name"] = PropValue::string("n" + std::to_string(i));
      if (kAges[i]) {
        // Node 3 stores its 30 as a Float while nodes 0 and 7 store an Int. Sorting must treat the
        // three as ties and DISTINCT must put them in one group. A missing age leaves the property
        // out altogether.
        in.props["age"] = i == 3 ? PropValue::float64(*kAges[i]) : PropValue::int64(static_cast<int64_t>(*kAges[i]));
      }
      ids.push_back(*upsert_node(*db.engine, in));
    }
  }
};

// One row per node of the graph, bound to `n`, each node cached with a
// staged copy that has seen = 1.
GqlMutationRowSet existing_rows(const Graph& g, const ReadView& view) {
  // The row at position i binds ids[i], which keeps row numbers equal to kAges indexes. The view
  // has to contain every node of the graph, since each lookup is dereferenced at once.
  GqlMutationRowSet set;
  for (NodeId id : g.ids) {
    GqlMutationRow row;
    row.node_bindings["n"] = id;
    set.rows.push_back(std::move(row));
    auto node = get_node(view, id);
    GqlCachedNode c;
    c.id = id;
    c.labels = {"P"};
    c.key = (*node)->key;
    c.props = (*node)->props;
    c.weight = (*node)->weight;
    c.created_at = (*node)->created_at;
    // Both copies start out equal, and only the staged one then gets seen. Nothing is written to
    // the database here, so a read through the view still shows the node without that property.
    GqlNodeCacheEntry e{c, c, 0};
    e.staged.props["seen"] = PropValue::int64(1);
    set.node_cache.emplace(id, std::move(e));
  }
  return set;
}

// The rows the model returns: order by age (missing last, both ways; ties
// by row), the window, DISTINCT on the item values.
std::vector<size_t> model(std::optional<bool> descending, uint64_t skip, std::optional<uint64_t> limit,
                          bool distinct_age) {
  // The order of the steps matters: sort, then drop repeats, then cut the window. With ages
  // ascending the rows are 8, 2, 5, 0, 3, 7, 4, 9, 1, 6, so SKIP 2 LIMIT 4 leaves 5, 0, 3, 7.
  std::vector<size_t> rows(kAges.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  if (descending) {
    std::stable_sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
      // This test comes before the direction is looked at, which puts missing ages last for DESC
      // as well. Two missing ages compare false both ways, so they are a tie and the stable sort
      // leaves them in row order.
      if (!kAges[a] || !kAges[b]) return kAges[a].has_value() && !kAges[b].has_value();
      return *descending ? *kAges[a] > *kAges[b] : *kAges[a] < *kAges[b];
    });
  }
  // DISTINCT keeps the first row of each age in order, before the window.
  if (distinct_age) {
    std::vector<size_t> kept;
    std::vector<std::optional<double>> seen;
    for (size_t r : rows) {
      // Two empty optionals compare equal, so the missing ages of rows 1 and 6 form one group.
      // Ascending, the kept rows are 8, 2, 0, 4, 1, and LIMIT 3 then returns the ages 7, 25 and
      // 30.
      if (std::find(seen.begin(), seen.end(), kAges[r]) != seen.end()) continue;
      seen.push_back(kAges[r]);
      kept.push_back(r);
    }
    rows = std::move(kept);
  }
  std::vector<size_t> out;
  // A skip past the end, such as 20 over ten rows, never enters the loop, and a limit of 0 stops
  // it at once. An absent limit sets no bound.
  for (size_t k = skip; k < rows.size() && (!limit || out.size() < *limit); ++k) out.push_back(rows[k]);
  return out;
}

// Int and Float both become double and other values become an empty optional, the form kAges uses
// for a missing age. Results can then be compared with kAges directly, whichever number type a
// node stored.
std::optional<double> number(const GraphValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v.v)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<double>(&v.v)) return *f;
  return std::nullopt;
}

TEST(GqlMutationReturn, OrderSkipLimitDistinctMatchTheModel) {
  Graph g;
  struct Case {
    std::string tail;
    // Empty means the tail has no ORDER BY, and the rows then stay in row set order.
    std::optional<bool> descending;
    uint64_t skip;
    std::optional<uint64_t> limit;
    bool distinct;
  };
  const std::vector<Case> cases = {
      {"RETURN n.name AS name, n.age AS age", std::nullopt, 0, std::nullopt, false},
      {"RETURN n.name AS name, n.age AS age ORDER BY age", false, 0, std::nullopt, false},
      {"RETURN n.name AS name, n.age AS age ORDER BY n.age DESC", true, 0, std::nullopt, false},
      {"RETURN n.name AS name, n.age AS age ORDER BY age SKIP 2 LIMIT 4", false, 2, 4, false},
      {"RETURN n.name AS name, n.age AS age ORDER BY age DESC SKIP $s", true, 3, std::nullopt, false},
      {"RETURN n.name AS name, n.age AS age SKIP 20", std::nullopt, 20, std::nullopt, false},
      {"RETURN n.name AS name, n.age AS age ORDER BY age LIMIT 0", false, 0, 0, false},
      {"RETURN DISTINCT n.age AS age", std::nullopt, 0, std::nullopt, true},
      {"RETURN DISTINCT n.age AS age ORDER BY age DESC SKIP 1", true, 1, std::nullopt, true},
      {"RETURN DISTINCT n.age AS age ORDER BY age LIMIT 3", false, 0, 3, true},
  };
  // This value has to agree with the skip of 3 in the case that uses $s, because the model reads
  // the struct and not the parameter.
  GqlParamMap params{{"s", PropValue::int64(3)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    auto plan = plan_of("MATCH (n:P) SET n.seen = 1 " + c.tail, params, options());
    ASSERT_TRUE(plan) << plan.error().to_string();
    auto stage = begin_return(*plan, params, options());
    ASSERT_TRUE(stage && *stage) << (stage ? "" : stage.error().to_string());
    // One view serves both prepare and project. The statement is never applied, so the view also
    // stands in for the committed one, and an empty commit result is enough because no row binds a
    // created element.
    auto guard = begin_read(*g.db.engine);
    GqlMutationRowSet set = existing_rows(g, guard->view());
    ASSERT_TRUE((*stage)->prepare(set, guard->view()));
    std::vector<size_t> expected = model(c.descending, c.skip, c.limit, c.distinct);
    // With no rows left, as for SKIP 20 or LIMIT 0, there is nothing to read back, and the stage
    // must not ask for a view.
    EXPECT_EQ((*stage)->needs_committed_view(), !expected.empty());
    auto rows = (*stage)->project(set, TxnCommitResult{}, &guard->view());
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const std::vector<GraphValue>& row = (*rows)[i];
      // Age is the last column in both shapes of the tail, and the only one under DISTINCT.
      EXPECT_EQ(number(row.back()), kAges[expected[i]]);
      if (!c.distinct) {
        // Ages alone cannot tell ties apart. The name shows that the rows aged 30 come out as 0,
        // 3, 7 in either direction.
        EXPECT_EQ(std::get<std::string>(row[0].v), fmt::format("n{}", expected[i]));
      }
    }
    // Existing elements the returned rows read are the read-back set.
    if (!expected.empty() && !c.distinct) {
      EXPECT_FALSE((*stage)->observed_node_ids().empty());
    }
  }
}

TEST(GqlMutationReturn, StagedValuesBeforeAndCommittedIdsAfterTheCommit) {
  Graph g;
  GqlParamMap params;
  auto plan = plan_of("CREATE (c:C {elementKey: 'c0', v: 2}) RETURN c.v AS v, id(c) AS id, c", params, options());
  ASSERT_TRUE(plan) << plan.error().to_string();
  auto stage = begin_return(*plan, params, options());
  ASSERT_TRUE(stage && *stage);
  // The set is built by hand the way a CREATE leaves it: the node sits at position 0 of
  // created_nodes, and the row binds c to that position, since no id exists yet.
  GqlMutationRowSet set;
  GqlCreatedNode created;
  created.local = txn_alias("c");
  created.labels = {"C"};
  created.key = "c0";
  created.props["v"] = PropValue::int64(2);
  set.created_nodes.push_back(created);
  GqlMutationRow row;
  row.created_node_bindings["c"] = 0;
  row.created_node_positions.insert(0);
  set.rows.push_back(row);
  {
    auto guard = begin_read(*g.db.engine);
    // Preparation has to work before the commit, while c has neither an id nor a stored record.
    // The guard ends with this block, so that view is not reused for the projection.
    ASSERT_TRUE((*stage)->prepare(set, guard->view()));
  }
  auto txn = begin_write_txn(g.db.engine);
  ASSERT_TRUE(txn);
  // The writes are built from the same created_nodes the stage prepared on, so the staged and the
  // stored values of c describe one node.
  ASSERT_TRUE(stage_txn_ops(*txn, build_created_upserts(set.created_nodes, set.created_edges)));
  auto commit = commit_write_txn(*txn);
  ASSERT_TRUE(commit) << commit.error().to_string();

  EXPECT_TRUE((*stage)->needs_committed_view());
  // A null view is refused when returned rows need one. The stage survives the refusal, because
  // the same object projects successfully just below.
  EXPECT_FALSE((*stage)->project(set, *commit, nullptr));
  // The view must be opened after the commit, as one taken earlier would not contain c0.
  auto guard = begin_read(*g.db.engine);
  auto rows = (*stage)->project(set, *commit, &guard->view());
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  auto by_key = get_node_by_key(guard->view(), "C", "c0");
  ASSERT_TRUE(by_key && *by_key);
  // The id in the row has to come from the commit, so it is checked against an independent lookup
  // by label and key.
  EXPECT_EQ((*rows)[0][1].as_uint(), (*by_key)->id);
  EXPECT_EQ(std::get<int64_t>((*rows)[0][0].v), 2);
  const auto& node = std::get<query::GraphBox<query::GraphNodeValue>>((*rows)[0][2].v);
  EXPECT_EQ(node->id, (*by_key)->id);
  // The row set never fills in created_at for this node, so a value here shows that the returned
  // node was read from the committed view.
  EXPECT_TRUE(node->created_at.has_value());
}

TEST(GqlMutationReturn, RefusalsBeforeTheCommit) {
  Graph g;
  GqlParamMap params{{"nan", PropValue::float64(std::nan(""))}};
  struct Case {
    std::string statement;
    std::string message;
    // True when planning and lowering must both succeed and only the rows bring out the error. A
    // case marked false that gets as far as prepare fails the expectation there.
    bool at_prepare;
    // The default is well above the ten rows of the graph, so only the case that sets 9 meets this
    // cap.
    uint64_t max_order = 100;
  };
  const std::vector<Case> cases = {
      {"CREATE (c:C {elementKey: 'x'}) RETURN id(c) + 1 AS x", "commit-assigned created alias metadata", false},
      {"CREATE (c:C {elementKey: 'x'}) RETURN c.v ORDER BY id(c)", "ORDER BY keys must be null", false},
      {"MATCH (n:P) SET n.seen = 1 RETURN n.name ORDER BY n", "ORDER BY keys must be null", false},
      {"MATCH (n:P) SET n.seen = 1 RETURN n.name SKIP n.age", "SKIP must be a row-independent", false},
      {"MATCH (n:P) SET n.seen = 1 RETURN n.name ORDER BY updatedAt(n) LIMIT 3", "ORDER BY keys must be null", true},
      {"MATCH (n:P) SET n.seen = 1 RETURN DISTINCT updatedAt(n)", "same-mutation updatedAt", true},
      {"MATCH (n:P) SET n.seen = 1 RETURN n.name ORDER BY [n.age]", "ORDER BY keys must be null", false},
      {"MATCH (n:P) SET n.seen = 1 RETURN n.name ORDER BY n.age, $nan LIMIT 3", "ORDER BY keys must be null", true},
      {"MATCH (n:P) SET n.seen = 1 RETURN n.name LIMIT 8", "GQL mutation max_rows exceeded: attempted 8, cap 7", true},
      {"MATCH (n:P) SET n.seen = 1 RETURN n.name ORDER BY n.age", "max_order_materialization exceeded: attempted 10",
       true, 9},
      {"MATCH (n:P) SET n.seen = 1 RETURN DISTINCT n.name", "max_groups exceeded: attempted 4, cap 3", true},
  };
  GqlOptions o = options();
  // Ten rows match, so these caps are within reach. LIMIT 8 exceeds 7, while the LIMIT 3 cases
  // stay below it and fail on their keys instead. The ten names are all different, so DISTINCT
  // n.name is stopped at its fourth group.
  o.max_rows = 7;
  o.max_groups = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    o.max_order_materialization = c.max_order;
    auto plan = plan_of(c.statement, params, o);
    // Holds the result of whichever step ends the case, so that the checks after the branches are
    // the same for all three.
    Result<void> outcome;
    if (!plan) {
      outcome = Err(plan.error());
    } else if (auto stage = begin_return(*plan, params, o); !stage) {
      outcome = Err(stage.error());
    } else {
      EXPECT_TRUE(c.at_prepare);
      auto guard = begin_read(*g.db.engine);
      GqlMutationRowSet set = existing_rows(g, guard->view());
      outcome = (*stage)->prepare(set, guard->view());
    }
    ASSERT_FALSE(outcome);
    // Only a part of the text is compared, which lets one check serve errors from different steps
    // whatever else their full text carries.
    EXPECT_NE(outcome.error().to_string().find(c.message), std::string::npos) << outcome.error().to_string();
  }
}

TEST(GqlMutationReturn, ProjectionFailsWhenTheCommittedViewLacksAnElement) {
  Graph g;
  GqlParamMap params;
  auto plan = plan_of("MATCH (n:P) SET n.seen = 1 RETURN n.name", params, options());
  ASSERT_TRUE(plan);
  auto stage = begin_return(*plan, params, options());
  ASSERT_TRUE(stage && *stage);
  // Declared outside the block because the rows must outlive the guard they were read under. The
  // deletes that follow then run with no read view held by this test.
  GqlMutationRowSet set;
  {
    auto guard = begin_read(*g.db.engine);
    set = existing_rows(g, guard->view());
    ASSERT_TRUE((*stage)->prepare(set, guard->view()));
  }
  // Node 4 is deleted before node 2, yet the error must name ids[2]. This shows that the report
  // does not follow the order of deletion.
  ASSERT_TRUE(delete_node(*g.db.engine, g.ids[4]));
  ASSERT_TRUE(delete_node(*g.db.engine, g.ids[2]));
  auto guard = begin_read(*g.db.engine);
  auto rows = (*stage)->project(set, TxnCommitResult{}, &guard->view());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(),
            fmt::format("GQL mutation RETURN node {} was not visible in the projection view", g.ids[2]));
}

}  // namespace gql_mutation_return_test
}  // namespace velstrand::gql

namespace velstrand::gql {
namespace gql_mutation_return_test {

TEST(GqlMutationReturn, DistinctKeysByElementIdentity) {
  Graph g;
  GqlParamMap params;
  auto guard = begin_read(*g.db.engine);
  {
    // The same existing node twice, another one, and unbound rows that
    // collapse into one null.
    auto plan = plan_of("MATCH (n:P) SET n.seen = 1 RETURN DISTINCT n", params, options());
    ASSERT_TRUE(plan) << plan.error().to_string();
    // The helper fills the cache for the whole graph and the rows are then cut to five. They bind
    // node 0, node 0, node 1, null and null, so the rows kept are 0, 2 and 3, the first of each
    // group.
    GqlMutationRowSet set = existing_rows(g, guard->view());
    set.rows.resize(5);
    set.rows[1].node_bindings["n"] = g.ids[0];
    set.rows[2].node_bindings["n"] = g.ids[1];
    set.rows[3].node_bindings["n"] = std::nullopt;
    set.rows[4].node_bindings["n"] = std::nullopt;
    auto stage = begin_return(*plan, params, options());
    ASSERT_TRUE(stage && *stage);
    auto prepared = (*stage)->prepare(set, guard->view());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    const MutationReturnProjection* p = &(*stage)->projection();
    EXPECT_EQ(p->row_indexes, (std::vector<uint64_t>{0, 2, 3}));
  }
  {
    // Created nodes with equal content are distinct by their position;
    // numbers of different types with one value are one key.
    auto plan = plan_of("CREATE (c:C {elementKey: $k, v: 1}) RETURN DISTINCT c, c.v AS v", {{"k", PropValue::string("x")}},
                        options());
    ASSERT_TRUE(plan) << plan.error().to_string();
    GqlMutationRowSet set;
    // Rows 0, 1 and 2 bind positions 0, 1 and 0. Row 2 repeats row 0 and is dropped, while row 1
    // stays although its node has the same label and key. Position 2 is bound by no row, so it is
    // missing from the created nodes to read. Nothing is committed, and the shared key does no
    // harm.
    for (size_t i = 0; i < 3; ++i) {
      GqlCreatedNode n;
      n.local = txn_slot(static_cast<uint32_t>(i));
      n.labels = {"C"};
      n.key = "k";
      n.props["v"] = i == 1 ? PropValue::float64(1.0) : PropValue::int64(1);
      set.created_nodes.push_back(n);
      GqlMutationRow row;
      row.created_node_bindings["c"] = i == 2 ? 0 : i;
      set.rows.push_back(row);
    }
    auto stage = begin_return(*plan, {{"k", PropValue::string("x")}}, options());
    ASSERT_TRUE(stage && *stage);
    auto prepared = (*stage)->prepare(set, guard->view());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    const MutationReturnProjection* p = &(*stage)->projection();
    EXPECT_EQ(p->row_indexes, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(p->created_nodes, (std::set<size_t>{0, 1}));
    // Created nodes are tracked by position, and this set only names elements that existed before
    // the mutation.
    EXPECT_TRUE(p->observed.nodes.empty());
  }
}

TEST(GqlMutationReturn, EdgesAndPathsReadBackOnTheCommittedView) {
  Graph g;
  EdgeInput e;
  e.from_id = g.ids[0];
  e.to_id = g.ids[1];
  e.label = "K";
  e.props["w"] = PropValue::int64(5);
  // The edge is stored before the read guard is opened, so the view that prepare uses already
  // contains it.
  EdgeId edge = *upsert_edge(*g.db.engine, e);
  GqlParamMap params;
  auto plan = plan_of(
      "MATCH p = (a:P)-[r:K]->(b:P) SET a.seen = 1 "
      "RETURN r.w AS w, type(r) AS t, id(startNode(r)) AS s, length(p) AS l, nodes(p) AS ns, a.seen AS seen",
      params, options());
  ASSERT_TRUE(plan) << plan.error().to_string();
  auto stage = begin_return(*plan, params, options());
  ASSERT_TRUE(stage && *stage) << (stage ? "" : stage.error().to_string());
  auto guard = begin_read(*g.db.engine);
  GqlMutationRowSet set = existing_rows(g, guard->view());
  // One of the ten rows is kept and given the bindings of the MATCH. The cache still covers all
  // the nodes, and so has staged copies for both a and b.
  set.rows.resize(1);
  set.rows[0].node_bindings["a"] = g.ids[0];
  set.rows[0].node_bindings["b"] = g.ids[1];
  set.rows[0].edge_bindings["r"] = edge;
  // A path binding is its node ids followed by its edge ids, with one node more than edges. Two
  // nodes and one edge give a length of 1.
  set.rows[0].path_bindings["p"] = std::pair{std::vector<NodeId>{g.ids[0], g.ids[1]}, std::vector<EdgeId>{edge}};
  ASSERT_TRUE((*stage)->prepare(set, guard->view()));
  EXPECT_EQ((*stage)->observed_edge_ids(), (std::set<EdgeId>{edge}));
  // The RETURN never names b, so its id can only be here because nodes(p) reads it.
  EXPECT_TRUE((*stage)->observed_node_ids().contains(g.ids[1]));
  // The committed view shows the write the staged copy announced.
  NodeInput in;
  in.labels = {"P"};
  // Label P and key k0 are those of ids[0], so the upsert changes that node. It is given all the
  // staged properties, name and age included, and not just seen.
  in.key = "k0";
  in.props = set.node_cache.at(g.ids[0]).staged.props;
  ASSERT_TRUE(upsert_node(*g.db.engine, in));
  // A second guard is needed because the first still shows the database as it was before seen was
  // written.
  auto committed = begin_read(*g.db.engine);
  auto rows = (*stage)->project(set, TxnCommitResult{}, &committed->view());
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  const std::vector<GraphValue>& row = (*rows)[0];
  EXPECT_EQ(std::get<int64_t>(row[0].v), 5);
  EXPECT_EQ(std::get<std::string>(row[1].v), "K");
  EXPECT_EQ(row[2].as_uint(), g.ids[0]);
  EXPECT_EQ(std::get<int64_t>(row[3].v), 1);
  const auto& nodes = std::get<GraphValue::List>(row[4].v);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(std::get<query::GraphBox<query::GraphNodeValue>>(nodes[1].v)->id, g.ids[1]);
  EXPECT_EQ(std::get<int64_t>(row[5].v), 1);
}

}  // namespace gql_mutation_return_test
}  // namespace velstrand::gql
