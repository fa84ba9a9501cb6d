// Publication of node and edge schemas through the coordinator, the checks
// of existing data that guard it, and the write checks that follow.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "engine/engine.h"
#include "engine/labels/label_manifest.h"
#include "engine/schema/graph_schema.h"
#include "engine/schema/schema_publish.h"
#include "engine_test_helpers.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"

namespace velstrand {
namespace schema_publish_test {

using testing::node_input;
using testing::TempDir;

// The schema that most cases here publish: age must be present and an integer. It is built afresh
// on each call, and the first test also compares it with what a reopened database returns.
NodeSchemaSpec required_age() {
  NodeSchemaSpec s;
  PropertySchemaManifestRule rule;
  rule.required = true;
  rule.types = {SchemaValueType::Int};
  s.properties.emplace("age", rule);
  return s;
}

// Without an age the property is left out altogether, which is what breaks the required rule; no
// null is stored in its place.
NodeInput person(std::string key, std::optional<int64_t> age) {
  NodeInput n = node_input("Person", std::move(key));
  if (age) n.props.emplace("age", PropValue::int64(*age));
  return n;
}

// Follows one schema through its life: refused while stored nodes break it, published once they
// are mended, enforced on writes, kept across a reopen and finally dropped.
TEST(SchemaPublish, SetChecksExistingDataThenGuardsWritesAndSurvivesReopen) {
  TempDir dir;
  std::string path = dir.file("db");
  {
    auto h = open_engine(path, DbOptions{});
    ASSERT_TRUE(h);
    DatabaseEngine& e = **h;
    ASSERT_TRUE(upsert_node(e, person("a", 1)));
    // Accepted because no schema exists yet. The id it returns is the one the refusal below must
    // name.
    auto bad = upsert_node(e, person("b", std::nullopt));
    ASSERT_TRUE(bad);

    auto refused = set_node_schema(e, "Person", required_age(), SchemaScanOptions{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("invalid operation: schema publication rejected: schema violation: node id "
                          "{} label 'Person' (id 1) path properties.age expected required property; "
                          "actual missing",
                          *bad));
    // With no violations kept for the report the set is still refused, only without the details of
    // a node.
    SchemaScanOptions zero_kept;
    zero_kept.max_violations = 0;
    EXPECT_EQ(set_node_schema(e, "Person", required_age(), zero_kept).error().to_string(),
              "invalid operation: schema publication rejected: existing data violates schema");
    SchemaScanOptions limited;
    // Two Person nodes are stored, so a limit of one ends the scan early. An incomplete scan must
    // refuse the schema rather than let it pass unchecked.
    limited.scan_limit = 1;
    EXPECT_EQ(set_node_schema(e, "Person", required_age(), limited).error().to_string(),
              "invalid operation: schema publication rejected: existing data scan limit exceeded");
    SchemaScanOptions no_chunk;
    no_chunk.chunk_size = 0;
    EXPECT_EQ(set_node_schema(e, "Person", required_age(), no_chunk).error().to_string(),
              "invalid operation: invalid schema: options.chunk_size must be positive");
    // A refused set creates no label.
    EXPECT_FALSE(*get_node_schema(e, "Fresh"));
    // The lambda adds a constraint to the usual spec in place. The set fails since neither stored
    // Person carries Fresh and node b has no age.
    ASSERT_FALSE(set_node_schema(e, "Person", [] {
                   auto s = required_age();
                   s.label_constraints = SchemaLabelNames{{"Fresh"}, {}, {}};
                   return s;
                 }(), SchemaScanOptions{}));

    // Writes to the key b again, which updates the node already there. With its age filled in, the
    // same schema can be published.
    ASSERT_TRUE(upsert_node(e, person("b", 2)));
    auto info = set_node_schema(e, "Person", required_age(), SchemaScanOptions{});
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->label, "Person");

    auto w = upsert_node(e, person("c", std::nullopt));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message().starts_with("schema violation: node id "));
    NodeInput wrong = person("d", std::nullopt);
    wrong.props.emplace("age", PropValue::string("old"));
    EXPECT_TRUE(upsert_node(e, wrong).error().message().ends_with(
        "path properties.age expected type in [Int]; actual string"));
    // The rejected writes gave their ids back.
    auto next = upsert_node(e, person("e", 3));
    ASSERT_TRUE(next);
    // Node b took the id *bad and its second write took none, so the next new node gets *bad + 1
    // if the two refused writes used up nothing.
    EXPECT_EQ(*next, *bad + 1);

    EdgeSchemaSpec knows;
    knows.from = SchemaLabelNames{{"Person"}, {}, {}};
    ASSERT_TRUE(set_edge_schema(e, "KNOWS", knows, SchemaScanOptions{}));
    // A Robot needs no age, because the node schema applies to the label Person.
    NodeId other = *upsert_node(e, node_input("Robot", "r"));
    // The edge schema constrains the from end alone: an edge out of the Robot is refused, while
    // the reverse one into it passes.
    EXPECT_FALSE(upsert_edge(e, EdgeInput{other, *next, "KNOWS"}));
    EXPECT_TRUE(upsert_edge(e, EdgeInput{*next, other, "KNOWS"}));
    ASSERT_TRUE(close_database(e, false));
  }
  auto h = open_engine(path, DbOptions{});
  ASSERT_TRUE(h);
  DatabaseEngine& e = **h;
  auto nodes = list_node_schemas(e);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].schema, required_age());
  // The write that was refused before the close is still refused, so the reopened engine enforces
  // the schema and does not merely list it.
  EXPECT_FALSE(upsert_node(e, person("f", std::nullopt)));
  // True means that a schema was removed. A second drop and a label that was never used both give
  // false without an error.
  EXPECT_TRUE(*drop_node_schema(e, "Person"));
  EXPECT_FALSE(*drop_node_schema(e, "Person"));
  EXPECT_FALSE(*drop_node_schema(e, "Never"));
  EXPECT_TRUE(upsert_node(e, person("f", std::nullopt)));
  // Dropping the node schema leaves the edge schema in place, and its constraint comes back as
  // label names.
  auto edge = get_edge_schema(e, "KNOWS");
  ASSERT_TRUE(edge && *edge);
  EXPECT_EQ((*edge)->schema.from->all_of, std::vector<std::string>{"Person"});
  ASSERT_TRUE(close_database(e, false));
}

// Node and edge schemas draw ids from one counter: A gets 1, R gets 2 and B gets 3. Setting A
// again keeps its id and raises its revision to 2, so the next id is 4.
TEST(SchemaPublish, SchemaIdsAreConsecutiveAndRevisionsCount) {
  TempDir dir;
  auto h = open_engine(dir.file("db"), DbOptions{});
  ASSERT_TRUE(h);
  DatabaseEngine& e = **h;
  ASSERT_TRUE(set_node_schema(e, "A", NodeSchemaSpec{}, SchemaScanOptions{}));
  ASSERT_TRUE(set_edge_schema(e, "R", EdgeSchemaSpec{}, SchemaScanOptions{}));
  ASSERT_TRUE(set_node_schema(e, "B", NodeSchemaSpec{}, SchemaScanOptions{}));
  ASSERT_TRUE(set_node_schema(e, "A", NodeSchemaSpec{}, SchemaScanOptions{}));
  ReadGuard g = *begin_read(e);
  const auto& nodes = g.view().schemas->node_schemas;
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].schema_id, 1u);
  EXPECT_EQ(nodes[0].revision, 2u);
  EXPECT_EQ(nodes[1].schema_id, 3u);
  EXPECT_EQ(g.view().schemas->edge_schemas[0].schema_id, 2u);
  EXPECT_EQ(g.view().schemas->next_schema_id, 4u);
  g.end();
  ASSERT_TRUE(close_database(e, false));
}

TEST(SchemaPublish, GraphSchemaIdsFollowTheRequestOrderAndRefusalsUseNone) {
  TempDir dir;
  auto h = open_engine(dir.file("db"), DbOptions{});
  ASSERT_TRUE(h);
  DatabaseEngine& e = **h;
  ASSERT_TRUE(set_node_schema(e, "Old", NodeSchemaSpec{}, SchemaScanOptions{}));  // id 1
  ASSERT_TRUE(upsert_node(e, person("p", std::nullopt)));
  GraphSchemaSpec refused;
  // Person fails on the stored node without an age, and that refuses the whole request, X
  // included. Had it used up ids, B below would not get 2.
  refused.node_schemas = {{"X", NodeSchemaSpec{}}, {"Person", required_age()}};
  ASSERT_FALSE(set_graph_schema(e, refused, SchemaScanOptions{}));

  GraphSchemaSpec spec;
  // B is named before A to show that new ids follow the request, 2 and then 3. Old already has a
  // schema, so it keeps id 1 and moves to revision 2; the edge schema comes after the nodes with
  // 4.
  spec.node_schemas = {{"B", NodeSchemaSpec{}}, {"A", NodeSchemaSpec{}}, {"Old", NodeSchemaSpec{}}};
  spec.edge_schemas = {{"R", EdgeSchemaSpec{}}};
  auto r = set_graph_schema(e, spec, SchemaScanOptions{});
  ASSERT_TRUE(r) << r.error().to_string();
  ReadGuard g = *begin_read(e);
  using IdRev = std::pair<uint64_t, uint64_t>;  // schema id, revision
  // Keyed by label name, so the checks do not depend on the order in which the catalog holds its
  // entries.
  std::map<std::string, IdRev> got;
  for (const auto& n : g.view().schemas->node_schemas) {
    got[*g.view().labels->node_label_name(n.label_id)] = {n.schema_id, n.revision};
    // New schemas are stamped once, with the time the scan passed.
    if (n.revision == 1) {
      EXPECT_EQ(n.created_at_ms, n.updated_at_ms);
    }
    EXPECT_LE(n.created_at_ms, n.updated_at_ms);
  }
  EXPECT_EQ(got["B"], (IdRev{2, 1}));
  EXPECT_EQ(got["A"], (IdRev{3, 1}));
  EXPECT_EQ(got["Old"], (IdRev{1, 2}));
  EXPECT_EQ(g.view().schemas->edge_schemas[0].schema_id, 4u);
  EXPECT_EQ(g.view().schemas->next_schema_id, 5u);
  EXPECT_FALSE(g.view().labels->node_by_name.contains("X"));
  g.end();
  ASSERT_TRUE(close_database(e, false));
}

TEST(SchemaPublish, FailedManifestWriteLeavesEverythingAsItWas) {
  TempDir dir;
  // Declared before the handle and therefore destroyed after it, so the engine never outlives the
  // environment it writes through.
  FaultInjectionEnv env;
  auto h = open_engine(dir.file("db"), DbOptions{}, env);
  ASSERT_TRUE(h);
  DatabaseEngine& e = **h;
  NodeSchemaSpec constrained;
  constrained.label_constraints = SchemaLabelNames{{"Fresh"}, {}, {}};
  GraphSchemaSpec graph;
  graph.node_schemas = {{"G", constrained}};
  // The rounds go through the three ways to publish: a single set, a whole graph and an
  // alteration. Each must fail on the rename and leave no trace.
  for (int round = 0; round < 3; ++round) {
    env.fail_at(FsOp::Rename, 0);
    std::optional<EngineError> failed;
    // Generic because the three calls return different result types; the error is all that is
    // kept.
    auto note = [&](const auto& r) {
      if (!r) failed = r.error();
    };
    if (round == 0) note(set_node_schema(e, "A", constrained, SchemaScanOptions{}));
    if (round == 1) note(set_graph_schema(e, graph, SchemaScanOptions{}));
    if (round == 2) {
      GraphSchemaAlteration add;
      add.operations.push_back({GraphSchemaAlterKind::SetNode, "G", constrained, std::nullopt});
      note(alter_graph_schema(e, add, SchemaScanOptions{}));
    }
    ASSERT_TRUE(failed) << round;
    EXPECT_EQ(failed->kind(), EngineErrorKind::IoError) << failed->to_string();
    EXPECT_NE(failed->to_string().find("manifest"), std::string::npos) << failed->to_string();
    // The fault has to be lifted here, or it could also hit the writes that follow.
    env.clear_all();
    ReadGuard g = *begin_read(e);
    EXPECT_TRUE(g.view().schemas->node_schemas.empty());
    EXPECT_FALSE(g.view().labels->node_by_name.contains("Fresh"));
    g.end();
    // Writes are not checked against a schema that was never published.
    NodeInput n = node_input("A", fmt::format("k{}", round));
    // The node now carries both A and G, the labels of the failed schemas, but not Fresh. If
    // either schema were in force, this write would be refused.
    n.labels.push_back("G");
    auto written = upsert_node(e, n);
    ASSERT_TRUE(written);
    // A stored G node without Fresh would make the final set_graph_schema fail its check of
    // existing data.
    ASSERT_TRUE(delete_node(e, *written));
  }
  ASSERT_TRUE(set_graph_schema(e, graph, SchemaScanOptions{}));
  ReadGuard g = *begin_read(e);
  ASSERT_EQ(g.view().schemas->node_schemas.size(), 1u);
  // Id 1 is still free after three failed attempts, so none of them used up an id.
  EXPECT_EQ(g.view().schemas->node_schemas[0].schema_id, 1u);
  g.end();
  ASSERT_TRUE(close_database(e, false));
}

// Person is in the registry, and Named is unknown to it but stays because a stored constraint
// refers to id 3. Gone has neither support and is removed.
TEST(SchemaLabelTokens, CopyKeepsTokensThatStoredSchemasReference) {
  ManifestState m;
  m.node_label_tokens = {{"Person", 1}, {"Gone", 2}, {"Named", 3}};
  m.edge_label_tokens = {{"KNOWS", 1}};
  NodeSchemaManifestEntry node;
  node.label_id = 1;
  node.label_constraints = NodeLabelConstraintManifestRule{{3}, {}, {}};
  m.node_schemas.push_back(node);
  EdgeSchemaManifestEntry edge;
  edge.label_id = 1;
  m.edge_schemas.push_back(edge);
  LabelTokens registry;  // knows only Person, under the same id
  ASSERT_TRUE(register_node_label_token(registry, "Person", 1, std::nullopt));
  registry.next_node_label_id = 2;
  copy_label_tokens_into_manifest(registry, m);
  EXPECT_EQ(m.node_label_tokens, (LabelTokenMap{{"Person", 1}, {"Named", 3}}));
  EXPECT_EQ(m.edge_label_tokens, (LabelTokenMap{{"KNOWS", 1}}));
  // The registry's own counter says 2, but id 3 was kept, so the next id must be 4 or a new label
  // would collide with Named.
  EXPECT_EQ(m.next_node_label_id, 4u);
  EXPECT_EQ(m.next_edge_label_id, 2u);
}

}  // namespace schema_publish_test
}  // namespace velstrand
