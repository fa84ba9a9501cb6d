// The write side of GQL mutations below the clause handlers: stored
// property values from evaluated ones, endpoint resolution and the
// operation budget, and the transaction operations of created elements and
// deletions, committed through a real transaction.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "engine/engine.h"
#include "engine/read/read_point.h"
#include "engine/txn/txn.h"
#include "engine/write/write_path.h"
#include "core/value_keys.h"
#include "query/exec/mutate/mutation_exec.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace gql_mutation_exec_test {

// The executor under test lives in query/exec/mutate.
using namespace velstrand::query;

using query::GraphValue;
using query::GraphValueList;
using query::GraphValueMap;

// Float cases that care about the sign of zero check it separately with signbit.
bool same(const PropValue& a, const PropValue& b) { return prop_values_structurally_equal(a, b); }

GraphValue list(GraphValueList items) { return GraphValue::list(std::move(items)); }
// Takes a vector so that a case can list its entries out of key order, as the nested map and the
// cases with two entries below do.
GraphValue map(std::vector<std::pair<std::string, GraphValue>> entries) {
  GraphValueMap m;
  for (auto& [k, v] : entries) m.emplace(k, std::move(v));
  return GraphValue::map(std::move(m));
}

TEST(GqlStoredValues, ConvertScalarsContainersAndIds) {
  // Shared by the nested map case, whose input lists b before a and must still give this value.
  const PropValue expected_map = PropValue::map(
      {{"a", PropValue::array({PropValue::float64(1.5), PropValue::int64(2)})}, {"b", PropValue::null()}});
  struct Case {
    std::string name;
    GraphValue in;
    PropValue out;
  };
  std::vector<Case> cases;
  cases.push_back({"negative int", GraphValue::int64(-1), PropValue::int64(-1)});
  // 2^63 is one more than the largest int64, so the value survives only if it stays unsigned.
  cases.push_back({"large uint", GraphValue::uint64(uint64_t{1} << 63), PropValue::uint64(uint64_t{1} << 63)});
  cases.push_back({"negative zero", GraphValue::float64(-0.0), PropValue::float64(-0.0)});
  cases.push_back({"text", GraphValue::string("x"), PropValue::string("x")});
  cases.push_back({"bytes", GraphValue::bytes({1, 2}), PropValue::bytes({1, 2})});
  // Ids are stored as plain uint64 numbers; the stored value no longer tells that it was a node or
  // edge id.
  cases.push_back({"node id in a list", list({GraphValue::node_id(7)}), PropValue::array({PropValue::uint64(7)})});
  cases.push_back({"edge id", GraphValue::edge_id(9), PropValue::uint64(9)});
  cases.push_back({"nested map",
                   map({{"b", GraphValue::null()},
                        {"a", list({GraphValue::float64(1.5), GraphValue::int64(2)})}}),
                   expected_map});
  cases.push_back({"empty list", list({}), PropValue::array({})});
  cases.push_back({"empty map", map({}), PropValue::map({})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = graph_value_to_prop_value(c.in);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(same(*got, c.out));
    // 0.0 and -0.0 compare equal as numbers, so the sign bit is compared on its own to show that a
    // negative zero is kept.
    if (c.out.tag() == PropTag::Float) {
      EXPECT_EQ(std::signbit(std::get<4>(got->v)), std::signbit(std::get<4>(c.out.v)));
    }
  }
}

TEST(GqlStoredValues, RefuseNonFiniteFloatsAndElementsAtAnyDepth) {
  // to_string() puts "invalid operation: " before the text, whereas message(), used in the weight
  // and replacement tests, gives the text alone.
  const std::string floats = "invalid operation: GQL CREATE property floats must be finite";
  const std::string elements = "invalid operation: GQL CREATE properties cannot store graph elements or paths";
  struct Case {
    std::string name;
    GraphValue in;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"nan", GraphValue::float64(std::nan("")), floats});
  // The bad value sits one level down and after a good item, so checking the top value or the
  // first item would not find it.
  cases.push_back({"infinity in a list",
                   list({GraphValue::int64(1), GraphValue::float64(-std::numeric_limits<double>::infinity())}),
                   floats});
  // Entry a is converted before entry b: its node is reported, not b's NaN.
  cases.push_back({"first bad entry by key",
                   map({{"b", GraphValue::float64(std::nan(""))}, {"a", list({GraphValue::node(query::GraphNodeValue{})})}}),
                   elements});
  // Here a converts without trouble, so the conversion goes on to b and reports its NaN.
  cases.push_back({"map with nan after a good entry",
                   map({{"b", GraphValue::float64(std::nan(""))}, {"a", GraphValue::int64(1)}}), floats});
  // An empty edge is enough: the refusal depends on the kind of value, not on its contents.
  cases.push_back({"edge", GraphValue::edge(query::GraphEdgeValue{}), elements});
  cases.push_back({"path", GraphValue::path(query::GraphPathValue{{1}, {}, {}, {}}), elements});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = graph_value_to_prop_value(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

TEST(GqlStoredValues, DeepNestingConvertsWithoutRecursion) {
  // Wraps 1 in 200000 one-item lists, moving the value outwards at each step so that the growing
  // nest is not copied.
  GraphValue value = GraphValue::int64(1);
  for (int i = 0; i < 200000; ++i) {
    GraphValueList items;
    items.push_back(std::move(value));
    value = GraphValue::list(std::move(items));
  }
  auto got = graph_value_to_prop_value(value);
  ASSERT_TRUE(got) << got.error().to_string();
  int depth = 0;
  // Walks down by pointer, since copying a level would copy everything nested in it.
  const PropValue* at = &*got;
  while (at->tag() == PropTag::Array) {
    at = &std::get<7>(at->v).at(0);
    ++depth;
  }
  EXPECT_EQ(depth, 200000);
  EXPECT_TRUE(same(*at, PropValue::int64(1)));
  // PropValue's destructor recurses: take the result apart level by level,
  // or its destruction alone can overflow the stack.
  PropValue rest = std::move(*got);
  while (rest.tag() == PropTag::Array) {
    // The inner value is moved out to a variable of its own first, because it lives inside the
    // array that the assignment to rest destroys. Each pass thus drops one level that is already
    // hollow.
    PropValue inner = std::move(std::get<7>(rest.v).at(0));
    rest = std::move(inner);
  }
}

// Resolving an endpoint has three results: a reference to an existing or created node, success
// with nothing for an alias bound to null, and an error for an alias that neither map of the row
// holds.
TEST(GqlMutationState, EndpointsAndBudget) {
  std::vector<GqlCreatedNode> created(1);
  created[0].local = txn_alias("__gql_create_node_0");
  GqlMutationRow row;
  // The row covers one situation per alias: a is bound by the read, n is bound to null, c is in
  // both maps, and bad names position 3 of a list that holds one node. z is left out on purpose.
  row.node_bindings["a"] = NodeId{4};
  row.node_bindings["n"] = std::nullopt;
  row.node_bindings["c"] = NodeId{5};
  row.created_node_bindings["c"] = 0;
  row.created_node_bindings["bad"] = 3;

  EXPECT_EQ(*resolve_create_endpoint(row, "a", created), std::optional<TxnNodeRef>(NodeId{4}));
  // A created node wins over the read prefix's binding of the same alias.
  EXPECT_EQ(*resolve_create_endpoint(row, "c", created),
            std::optional<TxnNodeRef>(TxnNodeRef(txn_alias("__gql_create_node_0"))));
  // A null binding is not an error; the caller gets an empty endpoint and can tell it from the
  // missing alias z on the next line.
  EXPECT_EQ(*resolve_create_endpoint(row, "n", created), std::nullopt);
  EXPECT_EQ(resolve_create_endpoint(row, "z", created).error().to_string(),
            "invalid operation: GQL CREATE endpoint alias 'z' was not materialized");
  EXPECT_EQ(resolve_create_endpoint(row, "bad", created).error().to_string(),
            "invalid operation: GQL created mutation target is missing");

  // The fields are the cap and the amount used. Charging 3 attempts 3 + 3 = 6 against 5 and is
  // refused without being counted, so the later charge of 2 still fits and lands exactly on the
  // cap.
  GqlMutationBudget budget{5, 3};
  EXPECT_EQ(budget.charge(3).error().to_string(),
            "invalid operation: GQL mutation max_mutation_ops exceeded: attempted 6, cap 5");
  EXPECT_EQ(budget.used, 3u);
  EXPECT_TRUE(budget.charge(2));
  EXPECT_EQ(budget.used, 5u);
  // A full budget accepts a charge of zero, even at the largest value the counter can hold.
  GqlMutationBudget full{UINT64_MAX, UINT64_MAX};
  EXPECT_TRUE(full.charge(0));
  // Added in 64 bits, 8 + UINT64_MAX wraps round to 7, which is below the cap of 10. The charge
  // must be refused all the same.
  EXPECT_FALSE(GqlMutationBudget({10, 8}).charge(UINT64_MAX));
}

TEST(GqlMutationOps, BuildersOrderAndRefuseMissingTargets) {
  std::vector<GqlCreatedNode> nodes(2);
  nodes[0].local = txn_alias("__gql_create_node_0");
  nodes[0].labels = {"A"};
  nodes[0].key = "k0";
  nodes[1].local = txn_alias("__gql_create_node_1");
  // edges[1] keeps no local; the deletion cases near the end need an edge that cannot be named in
  // the transaction.
  std::vector<GqlCreatedEdge> edges(2);
  edges[0].local = txn_alias("__gql_create_edge_0");
  edges[0].from = TxnNodeRef(nodes[0].local);
  edges[0].to = NodeId{3};
  edges[0].label = "R";
  edges[0].valid_to = 99;

  EXPECT_TRUE(build_created_upserts({}, {}).empty());
  EXPECT_TRUE(build_delete_operations({}, {}, {})->empty());
  // Nodes come before edges, because the edge's from end names the local that the first node
  // operation introduces.
  auto upserts = build_created_upserts(nodes, {edges[0]});
  ASSERT_EQ(upserts.size(), 3u);
  EXPECT_EQ(std::get<TxnUpsertNode>(upserts[0]).alias, "__gql_create_node_0");
  EXPECT_EQ(std::get<TxnUpsertNode>(upserts[0]).key, "k0");
  EXPECT_EQ(std::get<TxnUpsertNode>(upserts[1]).alias, "__gql_create_node_1");
  const auto& edge = std::get<TxnUpsertEdge>(upserts[2]);
  EXPECT_EQ(edge.alias, "__gql_create_edge_0");
  EXPECT_EQ(edge.from, TxnNodeRef(nodes[0].local));
  EXPECT_EQ(edge.valid_to, 99);

  // The created positions are indexes into nodes and edges: node position 1 means nodes[1], and
  // edge position 0 means edges[0].
  GqlDeleteTargets targets;
  targets.node_ids = {8, 2};
  targets.edge_ids = {5, 1, 7};
  targets.excluded_edge_ids = {7};
  targets.created_node_positions = {1};
  targets.created_edge_positions = {0};
  auto deletes = build_delete_operations(nodes, edges, targets);
  ASSERT_TRUE(deletes) << deletes.error().to_string();
  // Edges go before nodes, and within each kind existing ids come in ascending order before
  // created locals. Edge ids {5, 1, 7} without the excluded 7 give 1, 5 and then the local of
  // edges[0]; node ids {8, 2} give 2, 8 and then the local of nodes[1].
  std::vector<TxnOp> expected = {
      TxnDeleteEdge{TxnEdgeRef(EdgeId{1})}, TxnDeleteEdge{TxnEdgeRef(EdgeId{5})},
      TxnDeleteEdge{TxnEdgeRef(*edges[0].local)}, TxnDeleteNode{TxnNodeRef(NodeId{2})},
      TxnDeleteNode{TxnNodeRef(NodeId{8})}, TxnDeleteNode{TxnNodeRef(nodes[1].local)}};
  ASSERT_EQ(deletes->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // Compared before the std::get below, which throws when the operation is of the other kind, so
    // the report names the kinds that differ.
    EXPECT_EQ((*deletes)[i].index(), expected[i].index());
    if (const auto* d = std::get_if<TxnDeleteNode>(&expected[i])) {
      EXPECT_EQ(std::get<TxnDeleteNode>((*deletes)[i]).target, d->target);
    } else {
      EXPECT_EQ(std::get<TxnDeleteEdge>((*deletes)[i]).target, std::get<TxnDeleteEdge>(expected[i]).target);
    }
  }

  // A created edge can be deleted only through its local, and edges[1] has none, so the whole
  // build is refused.
  GqlDeleteTargets unaliased;
  unaliased.created_edge_positions = {1};
  EXPECT_EQ(build_delete_operations(nodes, edges, unaliased).error().to_string(),
            "invalid operation: GQL DELETE of a created edge requires an aliased transaction local");
  // Excluding the position takes the edge out before its local is needed, so the same target now
  // gives an empty list instead of an error.
  unaliased.excluded_created_edge_positions = {1};
  EXPECT_TRUE(build_delete_operations(nodes, edges, unaliased)->empty());
  // Both lists hold two elements, so position 2 is the first one outside, whether it is a node or
  // an edge position.
  for (bool node_side : {false, true}) {
    GqlDeleteTargets outside;
    (node_side ? outside.created_node_positions : outside.created_edge_positions) = {2};
    EXPECT_EQ(build_delete_operations(nodes, edges, outside).error().to_string(),
              "invalid operation: GQL created mutation target is missing");
  }
}

// Each case: the statement's staged state after its clauses, and the net
// counts it must report.
TEST(GqlMutationStats, CountTheNetEffectOfTheStatement) {
  // Two labels and three properties: the "created" case must report them as labels_added 2 and
  // properties_set 3, with no node counted as updated.
  GqlCreatedNode created;
  created.local = txn_alias("__gql_create_node_0");
  created.labels = {"A", "B"};
  created.props = {{"x", PropValue::int64(1)}, {"y", PropValue::int64(2)}, {"z", PropValue::int64(3)}};
  GqlCachedNode base;
  base.labels = {"A"};
  base.props = {{"p", PropValue::int64(2)}, {"f", PropValue::float64(0.0)}};
  GqlCachedEdge edge_base;
  edge_base.props = {{"q", PropValue::int64(1)}};
  // Builds a cache with one node, number 1, whose base and staged states start equal. The change
  // touches only the staged copy, so a case states exactly the difference that is to be counted.
  auto node_entry = [&](std::function<void(GqlCachedNode&)> change) {
    GqlNodeCacheEntry e{base, base, 0};
    change(e.staged);
    return GqlNodeCache{{NodeId{1}, e}};
  };
  auto edge_entry = [&](std::function<void(GqlCachedEdge&)> change) {
    GqlEdgeCacheEntry e{edge_base, edge_base, 0};
    change(e.staged);
    return GqlEdgeCache{{EdgeId{1}, e}};
  };
  using Target = MutationTarget;
  // Apart from the name and the expected counts, the fields hold the statement state that the loop
  // passes to tally_mutation_stats.
  struct Case {
    std::string name;
    std::vector<GqlCreatedNode> nodes;
    // In the cases below the first list holds existing nodes, the second positions of created
    // nodes and the third existing edges.
    GqlStatementDeletes deletes;
    GqlNodeCache node_cache;
    GqlEdgeCache edge_cache;
    // How often the statement touched each target. Edge 4 touched twice and edge 5 once give one
    // duplicate target.
    std::map<MutationTarget, uint64_t> touches;
    GqlMutationCounts expected;
  };
  // Starts from fresh counts and sets only those named, so a case also asserts that the other
  // counts keep their initial values.
  auto counts = [](std::function<void(GqlMutationCounts&)> set) {
    GqlMutationCounts c;
    set(c);
    return c;
  };
  // Counts come from comparing base with staged, not from adding up clauses. Labels are compared
  // without regard to order: {A} against {C, A} is one label added. Setting p from 2 to 2 changes
  // nothing, and only its two touches show, as a duplicate target.
  std::vector<Case> cases = {
      {"created then deleted", {created}, {{}, {0}, {}, {}}, {}, {}, {}, {}},
      {"created", {created}, {}, {}, {}, {},
       counts([](auto& c) { c.nodes_created = 1, c.labels_added = 2, c.properties_set = 3; })},
      {"label already there", {}, {}, node_entry([](auto& n) { n.labels = {"A"}; }), {}, {}, {}},
      {"labels reordered and one added", {}, {},
       node_entry([](auto& n) { n.labels = {"C", "A"}; }), {}, {},
       counts([](auto& c) { c.nodes_updated = 1, c.labels_added = 1; })},
      {"set back to the old value", {}, {}, node_entry([](auto& n) { n.props["p"] = PropValue::int64(2); }),
       {}, {{Target{Target::Kind::ExistingNode, 1}, 2}}, counts([](auto& c) { c.duplicate_targets = 1; })},
      {"negative zero over zero", {}, {}, node_entry([](auto& n) { n.props["f"] = PropValue::float64(-0.0); }),
       {}, {}, counts([](auto& c) { c.nodes_updated = 1, c.properties_set = 1; })},
      {"property removed and label swapped", {}, {},
       node_entry([](auto& n) {
         // One removed property and the swap of A for B count separately, as one property removed,
         // one label added and one removed, but the node is updated once.
         n.props.erase("p");
         n.labels = {"B"};
       }),
       {}, {}, counts([](auto& c) { c.nodes_updated = 1, c.properties_removed = 1, c.labels_added = 1, c.labels_removed = 1; })},
      {"vector added", {}, {}, node_entry([](auto& n) { n.dense_vector = DenseVector{1.0f}; }), {}, {},
       counts([](auto& c) { c.nodes_updated = 1; })},
      {"deleted node changes count only as deleted", {}, {{1}, {}, {4, 5}, {}},
       node_entry([](auto& n) { n.props.clear(); }), {},
       {{Target{Target::Kind::ExistingEdge, 4}, 2}, {Target{Target::Kind::ExistingEdge, 5}, 1}},
       counts([](auto& c) { c.nodes_deleted = 1, c.edges_deleted = 2, c.duplicate_targets = 1; })},
      {"edge set and removed again", {}, {}, {}, edge_entry([](auto&) {}), {}, {}},
      {"edge validity", {}, {}, {}, edge_entry([](auto& e) { e.valid_to = 5; }), {},
       counts([](auto& c) { c.edges_updated = 1; })},
      {"edge property", {}, {}, {}, edge_entry([](auto& e) { e.props["q"] = PropValue::uint64(1); }), {},
       counts([](auto& c) { c.edges_updated = 1, c.properties_set = 1; })},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GqlMutationCounts got =
        tally_mutation_stats(k.nodes, {}, k.deletes, k.node_cache, k.edge_cache, k.touches, 3);
    GqlMutationCounts expected = k.expected;
    // The tally was given 3 skipped targets and must hand that number on unchanged, whatever else
    // the case holds.
    expected.skipped_null_targets = 3;
    EXPECT_EQ(got, expected);
  }
}

TEST(GqlMutationWeights, AcceptFiniteNumbersWithinTheFloatRange) {
  EXPECT_EQ(*mutation_weight_to_f32(GraphValue::int64(-3), "node weight"), -3.0f);
  // UINT64_MAX is 2^64 - 1, which a float cannot hold; it rounds to 2^64 and is accepted, so
  // losing precision is no reason to refuse.
  EXPECT_EQ(*mutation_weight_to_f32(GraphValue::uint64(UINT64_MAX), "edge weight"), 18446744073709551616.0f);
  // 1e-50 is smaller than the smallest positive float and becomes 0. Underflow is accepted,
  // whereas overflow is refused below.
  EXPECT_EQ(*mutation_weight_to_f32(GraphValue::float64(1e-50), "node weight"), 0.0f);
  struct Case {
    GraphValue in;
    std::string error;
  };
  // Three refusals are told apart: a value that is not a number, a number that is not finite, and
  // a finite double too large for a float. The string "1" is of the first kind, as text is not
  // read as a number. The second argument only names the weight in the message.
  std::vector<Case> cases;
  cases.push_back({GraphValue::string("1"), "GQL SET node weight must be a finite number"});
  cases.push_back({GraphValue::null(), "GQL SET node weight must be a finite number"});
  cases.push_back({GraphValue::float64(std::nan("")), "GQL SET node weight must be finite"});
  cases.push_back({GraphValue::float64(-std::numeric_limits<double>::infinity()), "GQL SET node weight must be finite"});
  // Finite as a double but above the largest float, about 3.4e38, so it gets the range message and
  // not the one for non-finite values.
  cases.push_back({GraphValue::float64(1e39), "GQL SET node weight is out of f32 range"});
  for (const Case& c : cases) {
    auto got = mutation_weight_to_f32(c.in, "node weight");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// The operations of one statement committed in one transaction: created
// nodes and edges reach each other through their locals, a node created and
// deleted by the same statement leaves nothing.
TEST(GqlMutationOps, StagedOperationsCommitAsTheStatementsEffect) {
  testing::TempDir dir;
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  auto db = open_engine(dir.path(), o);
  ASSERT_TRUE(db) << db.error().to_string();
  NodeInput in;
  in.labels = {"A"};
  in.key = "old";
  NodeId old = *upsert_node(**db, in);
  // An edge from the old node to itself: the statement deletes it by id while the node stays.
  EdgeInput e;
  e.from_id = old;
  e.to_id = old;
  e.label = "SELF";
  EdgeId self = *upsert_edge(**db, e);

  std::vector<GqlCreatedNode> nodes(2);
  nodes[0].local = txn_alias("__gql_create_node_0");
  nodes[0].labels = {"A"};
  nodes[0].key = "new";
  // Goes through the conversion so that an id inside a list is also checked after storage, where
  // it must read back as a uint64.
  nodes[0].props["v"] = *graph_value_to_prop_value(list({GraphValue::node_id(old)}));
  nodes[1].local = txn_alias("__gql_create_node_1");
  nodes[1].labels = {"A"};
  nodes[1].key = "gone";
  std::vector<GqlCreatedEdge> edges(1);
  edges[0].local = txn_alias("__gql_create_edge_0");
  // The new edge uses both forms of endpoint: a local for a node that has no id yet, and an id for
  // a stored one.
  edges[0].from = TxnNodeRef(nodes[0].local);
  edges[0].to = NodeId{old};
  edges[0].label = "R";
  GqlDeleteTargets targets;
  targets.edge_ids = {self};
  // Position 1 is the node with key "gone", which the same statement creates above.
  targets.created_node_positions = {1};

  auto txn = begin_write_txn(*db);
  ASSERT_TRUE(txn);
  std::vector<TxnOp> ops = build_created_upserts(nodes, edges);
  auto deletes = build_delete_operations(nodes, edges, targets);
  ASSERT_TRUE(deletes);
  // Deletions are appended after the upserts, because the deletion of nodes[1] names a local that
  // its upsert must introduce first.
  for (TxnOp& op : *deletes) ops.push_back(std::move(op));
  ASSERT_TRUE(stage_txn_ops(*txn, std::move(ops)));
  auto committed = commit_write_txn(*txn);
  ASSERT_TRUE(committed) << committed.error().to_string();
  // The ids of created elements are known only from the commit result, looked up by the locals
  // that the operations used.
  NodeId created = committed->node_locals.at(nodes[0].local);
  EdgeId edge = committed->edge_locals.at(*edges[0].local);

  auto guard = begin_read(**db);
  auto fresh = get_node_by_key(guard->view(), "A", "new");
  // The outer value says that the lookup worked, the inner one that a node was found; both are
  // needed before the node is read.
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->id, created);
  EXPECT_TRUE(same((*fresh)->props.at("v"), PropValue::array({PropValue::uint64(old)})));
  EXPECT_FALSE(*get_node_by_key(guard->view(), "A", "gone"));
  EXPECT_FALSE(*get_edge(guard->view(), self));
  auto r = get_edge(guard->view(), edge);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->from_id, created);
  EXPECT_EQ((*r)->to_id, old);
}

}  // namespace gql_mutation_exec_test
}  // namespace velstrand

namespace velstrand {
namespace gql_mutation_exec_test {

// Changed existing elements become replacements that the commit applies:
// unchanged ones cost nothing, the budget counts the rest, and a key
// membership moves from one node to another in one statement.
TEST(GqlMutationReplacements, OnlyChangedSurvivorsAreReplacedAndCommit) {
  testing::TempDir dir;
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  auto db = open_engine(dir.path(), o);
  ASSERT_TRUE(db) << db.error().to_string();
  // Gives all four nodes the same key k under different labels, so that a node can take over
  // another's label and key pair merely by changing labels.
  auto stored = [&](std::string label) {
    NodeInput in;
    in.labels = {std::move(label)};
    in.key = "k";
    in.props["p"] = PropValue::float64(0.0);
    return *upsert_node(**db, in);
  };
  // From here on same is a node id and hides the comparison function of that name, so this test
  // compares values directly.
  NodeId a = stored("A"), b = stored("B"), same = stored("C"), gone = stored("D");
  EdgeInput ein;
  ein.from_id = a;
  ein.to_id = b;
  ein.label = "R";
  EdgeId e = *upsert_edge(**db, ein);

  auto guard = begin_read(**db);
  // Reads the stored node and enters it twice, as base and as staged, so that it counts as
  // unchanged until a line below edits the staged copy.
  auto cached = [&](NodeId id) {
    NodeView v = **get_node(guard->view(), id);
    GqlCachedNode n{id, v.labels, v.key, v.props, v.weight, v.created_at, v.dense_vector, v.sparse_vector};
    return GqlNodeCacheEntry{n, n, v.updated_at};
  };
  GqlReplacementAdapters adapters;
  for (NodeId id : {a, b, same, gone}) adapters.nodes[id] = cached(id);
  // b stands before a, and the replacements come out in that order. 99 has no cache entry and must
  // give no replacement, no charge and no error.
  adapters.touched_nodes = {b, same, a, gone, 99};
  adapters.deleted_nodes = {gone};
  adapters.nodes[b].staged.labels = {"B", "A"};  // takes (A, k) from a
  // a gives up label A, which frees the pair (A, k) for b. As b's replacement comes first, the
  // commit has to accept a pair that a still holds in the stored state.
  adapters.nodes[a].staged.labels = {"E"};
  adapters.nodes[a].staged.props["p"] = PropValue::float64(-0.0);
  // Writes the value that is already stored, so the node is touched but not changed and costs
  // nothing.
  adapters.nodes[same].staged.props["p"] = PropValue::float64(0.0);
  // A change on a node listed as deleted is dropped: it gives no replacement and is not charged.
  adapters.nodes[gone].staged.weight = 4.0f;
  EdgeView ev = **get_edge(guard->view(), e);
  GqlCachedEdge ce{e, "R", ev.from_id, ev.to_id, ev.props, ev.weight, ev.created_at, ev.valid_from, ev.valid_to};
  adapters.edges[e] = GqlEdgeCacheEntry{ce, ce, ev.updated_at};
  adapters.edges[e].staged.weight = 0.25f;
  adapters.touched_edges = {e};

  // One operation is used already and the changed survivors are b, a and e. Charged one at a time
  // they reach 2 and 3, and the next attempt, 4, breaks the cap. The refused one is not counted,
  // so used stays at 3.
  GqlMutationBudget tight{3, 1};
  EXPECT_EQ(collect_by_id_replacements(adapters, tight).error().message(),
            "GQL mutation max_mutation_ops exceeded: attempted 4, cap 3");
  EXPECT_EQ(tight.used, 3u);

  GqlMutationBudget budget{10, 1};
  auto replacements = collect_by_id_replacements(adapters, budget);
  ASSERT_TRUE(replacements) << replacements.error().to_string();
  ASSERT_EQ(replacements->size(), 3u);
  // 1 + 3 = 4: only the replacements returned are charged, not the five touched nodes.
  EXPECT_EQ(budget.used, 4u);
  EXPECT_EQ(std::get<TxnReplaceNode>((*replacements)[0]).id, b);
  EXPECT_EQ(std::get<TxnReplaceNode>((*replacements)[1]).id, a);
  EXPECT_EQ(std::get<TxnReplaceEdge>((*replacements)[2]).id, e);

  auto txn = begin_write_txn(*db);
  ASSERT_TRUE(txn);
  // Replacements are set on the transaction itself and do not pass through stage_txn_ops.
  txn->replacements = std::move(*replacements);
  auto committed = commit_write_txn(*txn);
  ASSERT_TRUE(committed) << committed.error().to_string();
  // guard was opened before the commit, so the result is read through a new read point.
  auto after = begin_read(**db);
  EXPECT_EQ((*get_node_by_key(after->view(), "A", "k"))->id, b);
  NodeView na = **get_node(after->view(), a);
  EXPECT_EQ(na.labels, std::vector<std::string>{"E"});
  // The sign bit shows that -0.0 reached storage in place of the 0.0 that a was created with.
  EXPECT_TRUE(std::signbit(std::get<4>(na.props.at("p").v)));
  EXPECT_EQ((**get_edge(after->view(), e)).weight, 0.25f);
  // The weight of 4 never reached storage. The node itself is still there, because this test
  // commits replacements only and no deletion.
  EXPECT_EQ((**get_node(after->view(), gone)).weight, 1.0f);
}

}  // namespace gql_mutation_exec_test
}  // namespace velstrand
