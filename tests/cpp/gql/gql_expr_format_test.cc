/*
 * Pins the text that plans and explanations show for lowered reads. The first two tests run
 * format_graph_expr over parsed expressions and over literals built by hand. The others fill a
 * GqlLoweredRead, and in the last test a pipeline explanation too, and compare the row operation
 * names, residual lines and plan lines rendered from them. The input is assembled in the tests
 * without running a query, so an expected line can be traced to a field set above it.
 */
#include "gql/syntax/gql_expr_format.h"

#include <gtest/gtest.h>

#include "gql/lower/read/gql_read_plan.h"
#include "gql_expr_test_util.h"

namespace gql_expr_format_test {

using namespace velstrand;
using namespace velstrand::gql;
using gql_expr_test_util::parse_expr;

// Wraps a value with an empty span, for values a test wants exactly as given, such as a NaN or a
// string with a nul byte.
GqlExpr literal(GqlLiteral v) { return GqlExpr{GqlExpr::Literal{std::move(v)}, {}}; }

// The text is for reading, not for parsing again: (n.a + n.b) * n.c loses its grouping, 2.0 prints
// as 2, and lists, maps and EXISTS shrink to a word or two. Large and small doubles are written
// out without an exponent.
TEST(FormatGraphExpr, WritesEachVariantWithoutParentheses) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"-42", "-42"},
      {"2.0", "2"},
      {"0.1", "0.1"},
      {"1.5e-7", "0.00000015"},
      {"1e21", "1000000000000000000000"},
      {"$p", "$p"},
      {"n", "n"},
      {"n.age", "n.age"},
      {"NOT n.ok", "NOT n.ok"},
      {"-n.age", "-n.age"},
      {"n.a = 1 AND (n.b < 2 OR n.c >= 3)", "n.a = 1 AND n.b < 2 OR n.c >= 3"},
      {"(n.a + n.b) * n.c / 2 - 1", "n.a + n.b * n.c / 2 - 1"},
      {"n.a <> 1", "n.a <> 1"},
      {"n.a <= 1 OR n.a > 2", "n.a <= 1 OR n.a > 2"},
      {"n.a IN [1, 2]", "n.a IN list"},
      {"n.name STARTS WITH 'A'", "n.name STARTS WITH \"A\""},
      {"n.name ENDS WITH 'z'", "n.name ENDS WITH \"z\""},
      {"n.name CONTAINS 'q'", "n.name CONTAINS \"q\""},
      {"n.a IS NULL", "n.a IS NULL"},
      {"n.a IS NOT NULL", "n.a IS NOT NULL"},
      {"coalesce(n.a, 0, n.b)", "coalesce(n.a, 0, n.b)"},
      {"toString(n.age)", "toString(n.age)"},
      {"count(*)", "count(*)"},
      {"count(DISTINCT n.city)", "count(DISTINCT n.city)"},
      {"avg(n.age)", "avg(n.age)"},
      {"collect(n.name)", "collect(n.name)"},
      {"EXISTS { MATCH (n)-[:KNOWS]->(m) RETURN m }", "EXISTS subquery"},
      {"CASE WHEN n.a = 1 THEN 'one' WHEN n.a = 2 THEN 'two' END",
       "CASE WHEN n.a = 1 THEN \"one\" WHEN n.a = 2 THEN \"two\" END"},
      {"CASE n.a WHEN 1 THEN true ELSE false END", "CASE n.a WHEN 1 THEN true ELSE false END"},
      {"[1, 'a', n]", "list"},
      {"{a: 1, b: [2]}", "map"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(format_graph_expr(parse_expr(text)), want) << text;
}

TEST(FormatGraphExpr, EscapesStringsAndWritesSpecialFloats) {
  const std::pair<GqlLiteral, const char*> cases[] = {
      {std::string("say \"hi\""), R"("say \"hi\"")"},
      {std::string("a\\b"), R"("a\\b")"},
      {std::string("t\tr\rn\n"), R"("t\tr\rn\n")"},
      {std::string("nul\0!", 5), R"("nul\0!")"},
      {std::string("bell\x07 del\x7f"), R"("bell\u{7} del\u{7f}")"},
      {std::string("caf\xc3\xa9 \xc2\x85"), "\"caf\xc3\xa9 \\u{85}\""},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-0.5, "-0.5"},
      {int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(format_graph_expr(literal(value)), want) << want;
}

TEST(GqlGraphRowOps, FollowTheOrderTheyApplyWithProjectionLast) {
  GqlLoweredRead read;
  // Captures read by reference, so each call reports the fields set so far.
  auto names = [&] {
    std::string out;
    for (GqlRowOpCode c : gql_graph_row_ops(read)) {
      out += std::string(out.empty() ? "" : ",") + std::string(gql_row_op_name(c));
    }
    return out;
  };
  EXPECT_EQ(names(), "projection");
  read.limit = literal(int64_t{3});
  // A default item is enough to make the sort step appear. The limit was set first, yet sort is
  // listed before it.
  read.order_items.emplace_back();
  EXPECT_EQ(names(), "sort,limit,projection");
  read.skip = literal(int64_t{1});
  read.residual_filters.push_back(parse_expr("n.a > 1"));
  EXPECT_EQ(names(), "residual_filter,sort,skip,limit,projection");
  EXPECT_EQ(gql_residual_lines(read), std::vector<std::string>{"residual filter: n.a > 1"});
}

TEST(RenderPipelineExplain, WritesStageRowOpAndCursorLinesAndSortsTheRowOpKinds) {
  query::GraphPipelineExplain e;
  e.columns = {"c", "c#2"};
  query::PipelineStageNote match;
  match.index = 0;
  match.kind = "Match";
  match.detail = "graph-row-backed match stage";
  match.notes = {"m note"};
  query::GraphRowExplain g;
  // The child node is missing from the expected lines: the nested plan shows its top node only.
  g.plan = {{"NodeScan", "label Person", {{"Child", "hidden", {}}}}};
  g.row_ops = {{"Where", "n.age > 1"}};
  match.graph_row = query::GraphBox<query::GraphRowExplain>(g);
  query::PipelineStageNote project;
  project.index = 1;
  project.kind = "Project(Return)";
  project.detail = "items=2";
  project.notes = {"b note", "m note"};
  e.stages = {match, project};
  // native_plan repeats these in the given order, while r.row_ops puts the names into a fixed
  // order and ends with projection. Aggregate and ProjectFilter add no name of their own.
  e.row_ops = {{"Limit", "5"}, {"Aggregate", "groups"}, {"Skip", "1"}, {"Sort", "k DESC"}, {"ProjectFilter", "x"}};
  e.cursor.message.clear();
  e.warnings = {"w2", "w1"};
  e.notes = {"a note"};

  GqlLoweredRead read;
  // This filter shows up in r.residual but adds no residual_filter to r.row_ops, which follow the
  // explanation's row_ops; the Filter entry further down does add it.
  read.residual_filters.push_back(parse_expr("n.name = 'x' OR n.age < 3"));
  read.warnings = {"w1", "w0"};
  read.plan_notes = {"b note"};
  // The statement's column names, not the pipeline's internal ones.
  read.analyzed.output_columns.v = GqlProjectionColumns::Names{{"c", "c"}, {}};
  GqlStatementPlan plan = render_gql_pipeline_plan(read, e);
  ASSERT_TRUE(plan.read.has_value());
  const GqlReadPlan& r = *plan.read;
  EXPECT_EQ(r.target, "graph_pipeline_query");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"c", "c"}));
  EXPECT_EQ(*r.native_plan, (std::vector<std::string>{
                                "graph pipeline stage 0: Match: graph-row-backed match stage",
                                "graph pipeline stage note: m note",
                                "nested graph row plan: stage 0: NodeScan: label Person",
                                "nested graph row row op: stage 0: Where: n.age > 1",
                                "graph pipeline stage 1: Project(Return): items=2",
                                "graph pipeline stage note: b note",
                                "graph pipeline stage note: m note",
                                "graph pipeline row op: Limit: 5",
                                "graph pipeline row op: Aggregate: groups",
                                "graph pipeline row op: Skip: 1",
                                "graph pipeline row op: Sort: k DESC",
                                "graph pipeline row op: ProjectFilter: x",
                                "graph pipeline cursor: supplied=false, codec_implemented=true, message=none",
                            }));
  EXPECT_EQ(r.row_ops, (std::vector<std::string>{"sort", "skip", "limit", "projection"}));
  EXPECT_EQ(r.residual, std::vector<std::string>{"residual filter: n.name = \"x\" OR n.age < 3"});
  EXPECT_TRUE(r.projection.empty());
  // Both sources are merged, sorted and stripped of repeats: w2, w1 and w1, w0 give w0, w1, w2.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"w0", "w1", "w2"}));
  EXPECT_EQ(plan.warnings, r.warnings);
  // Stage notes, e.notes and the read's plan notes meet here once each, though the stage lines
  // above keep their repeats.
  EXPECT_EQ(plan.notes, (std::vector<std::string>{"a note", "b note", "m note"}));

  e.row_ops = {{"Filter", "y"}};
  e.cursor = {true, false, "logical graph pipeline cursor"};
  const GqlReadPlan filtered = render_pipeline_explain(read, e);
  EXPECT_EQ(filtered.row_ops, (std::vector<std::string>{"residual_filter", "projection"}));
  EXPECT_EQ(filtered.native_plan->back(),
            "graph pipeline cursor: supplied=true, codec_implemented=false, message=logical graph pipeline cursor");
}

}  // namespace gql_expr_format_test
