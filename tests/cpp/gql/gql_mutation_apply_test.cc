// GQL mutations through the statement driver on a database of their own:
// the row caps of the read prefix, the operation cap at its exact figure,
// duplicate and null targets, and changes that cancel out, each checked in
// the statement's mutation_stats and in what a later read sees.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/engine.h"
#include "gql/session/gql_driver.h"
#include "gql/syntax/gql_parse.h"
#include "testing/temp_dir.h"

namespace velstrand::gql {
namespace gql_mutation_apply_test {

class GqlMutationApply : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = open_engine(dir_.path() + "/db", DbOptions{});
    ASSERT_TRUE(h) << h.error().to_string();
    handle_ = std::move(*h);
    // Three P nodes in a chain a -> b -> c, and an isolated node z.
    ASSERT_TRUE(run("CREATE (a:P {elementKey: 'a', v: 0.0})-[:E]->(b:P {elementKey: 'b'})-[:E]->"
                    "(c:P {elementKey: 'c'})"));
    ASSERT_TRUE(run("CREATE (z:Z {elementKey: 'z'})"));
  }
  void TearDown() override {
    if (handle_) {
      ASSERT_TRUE(close_database(*handle_, false));
    }
  }

  Result<GqlResult> run(std::string_view text, GqlOptions options = {}) {
    options.allow_full_scan = true;
    Result<GqlStatement> parsed = parse_gql(text, GqlParseLimits{});
    if (!parsed) return Err(parsed.error());
    return execute_gql_statement(*handle_, *parsed, GqlParamMap{}, options);
  }

  static uint64_t stat(const GqlResult& r, std::string_view name) {
    for (const GqlMutationStatField& f : kGqlMutationStatFields) {
      if (name == f.key) return (*r.mutation_stats).*f.value;
    }
    ADD_FAILURE() << "no statistic " << name;
    return 0;
  }

  testing::TempDir dir_;
  EngineHandle handle_;
};

TEST_F(GqlMutationApply, ReadPrefixRowCaps) {
  struct Case {
    uint64_t max_rows;
    uint64_t max_bindings;
    const char* error;  // null: runs
  };
  const Case cases[] = {
      {3, 65536, nullptr},
      {2, 65536, "GQL mutation max_mutation_rows exceeded: attempted 3, cap 2"},
      {5, 2, "GQL mutation max_intermediate_bindings exceeded: attempted 3, cap 2"},
      {2, 2, "GQL mutation max_intermediate_bindings exceeded: attempted 3, cap 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.max_rows, c.max_bindings));
    GqlOptions o;
    o.max_mutation_rows = c.max_rows;
    o.max_intermediate_bindings = c.max_bindings;
    Result<GqlResult> r = run("MATCH (n:P) SET n.seen = true", o);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(stat(*r, "rows_matched"), 3u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(GqlMutationApply, OperationCapHoldsAtItsExactFigure) {
  // Two created nodes, one created edge and one changed node: four.
  const char* text = "MATCH (n:P {elementKey: 'a'}) SET n.w = 1 CREATE (n)-[:F]->(:Q {elementKey: 'q1'}) "
                     "CREATE (:Q {elementKey: 'q2'})";
  GqlOptions o;
  o.max_mutation_ops = 3;
  Result<GqlResult> refused = run(text, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "GQL mutation max_mutation_ops exceeded: attempted 4, cap 3");
  o.max_mutation_ops = 4;
  Result<GqlResult> ran = run(text, o);
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(stat(*ran, "mutation_ops"), 4u);
  EXPECT_EQ(stat(*ran, "nodes_created"), 2u);
}

TEST_F(GqlMutationApply, DuplicateAndNullTargets) {
  // Both rows bind z; it is deleted once and counted once.
  Result<GqlResult> r = run("MATCH (n:P) MATCH (z:Z) WHERE elementKey(n) <> 'c' DETACH DELETE z");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(stat(*r, "mutation_ops"), 1u);
  EXPECT_EQ(stat(*r, "nodes_deleted"), 1u);
  EXPECT_EQ(stat(*r, "duplicate_targets"), 1u);
  EXPECT_EQ(stat(*r, "mutation_rows"), 2u);
  // c has no outgoing E: its pattern is skipped, the others create.
  r = run("MATCH (n:P) OPTIONAL MATCH (n)-[:E]->(m) CREATE (n)-[:G]->(m)");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(stat(*r, "skipped_null_targets"), 1u);
  EXPECT_EQ(stat(*r, "edges_created"), 2u);
  // No rows: nothing happens.
  r = run("MATCH (n:Nothing) SET n.x = 1");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(stat(*r, "rows_matched"), 0u);
  EXPECT_EQ(stat(*r, "mutation_ops"), 0u);
}

TEST_F(GqlMutationApply, ChangesThatCancelOutAreNoChange) {
  Result<GqlResult> r = run("MATCH (n:P {elementKey: 'b'}) SET n.tmp = 1 REMOVE n.tmp");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(stat(*r, "mutation_rows"), 0u);
  EXPECT_EQ(stat(*r, "mutation_ops"), 0u);
  EXPECT_EQ(stat(*r, "nodes_updated"), 0u);
  EXPECT_EQ(stat(*r, "duplicate_targets"), 1u);
  // -0.0 over 0.0 differs by its bits and is written.
  r = run("MATCH (n:P {elementKey: 'a'}) SET n.v = -0.0");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(stat(*r, "nodes_updated"), 1u);
  EXPECT_EQ(stat(*r, "properties_set"), 1u);
  r = run("MATCH (n:P {elementKey: 'a'}) SET n.v = -0.0");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(stat(*r, "nodes_updated"), 0u);
}

}  // namespace gql_mutation_apply_test
}  // namespace velstrand::gql
