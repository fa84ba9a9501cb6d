// Schema statement compilation seen from its output: the regrouped set
// operations, drop operations as written, the option defaults of each kind,
// the referenced parameters with the span of each one's first use, and the
// parameter-only value kinds (unsigned and bytes values, non-finite floats).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gql/syntax/gql_parse.h"
#include "gql/lower/ddl/gql_schema.h"

namespace gql_schema_compile_test {

using namespace velstrand;
using namespace velstrand::gql;

// Compiles ALTER and CHECK graph type statements from text and inspects the result, with no
// database involved. Text is parsed first, then compiled together with a parameter map, and the
// tests read either the Alter or Check alternative of the result or its error. Small helpers cut
// the results down to comparable values: kind and label pairs for operations, and one string for
// success or refusal. Parameter schemas are built as nested one-key maps, so a value can be placed
// exactly where the compiler must judge it.
Result<CompiledGqlSchemaStatement> compile(std::string_view text, const GqlParamMap& params = {}) {
  auto parsed = parse_gql(text, gql_parse_limits(GqlOptions{}));
  EXPECT_TRUE(parsed.has_value()) << text;
  return compile_gql_schema_statement(std::get<GqlSchemaStatement>(parsed->body), params);
}

// Reads the Alter alternative, so std::get would throw on a compiled CHECK statement.
std::vector<std::pair<GraphSchemaAlterKind, std::string>> ops_of(const CompiledGqlSchemaStatement& c) {
  std::vector<std::pair<GraphSchemaAlterKind, std::string>> out;
  for (const auto& op : std::get<CompiledGqlSchemaStatement::Alter>(c.v).operations) out.emplace_back(op.kind, op.label);
  return out;
}

TEST(GqlSchemaCompile, SetOperationsGroupNodesFirstAndDropsKeepTheirOrder) {
  using K = GraphSchemaAlterKind;
  // Edges and nodes alternate here so that grouping shows: R, A, S, B becomes A, B, R, S, with
  // text order kept inside each group.
  auto add = compile("ALTER CURRENT GRAPH TYPE ADD { EDGE R = {}, NODE A = {}, EDGE S = {}, NODE B = {} }");
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(ops_of(*add), (std::vector<std::pair<K, std::string>>{
                              {K::SetNode, "A"}, {K::SetNode, "B"}, {K::SetEdge, "R"}, {K::SetEdge, "S"}}));
  const auto& alter = std::get<CompiledGqlSchemaStatement::Alter>(add->v);
  ASSERT_TRUE(alter.spec.has_value());
  EXPECT_EQ(alter.spec->edge_schemas.size(), 2u);
  EXPECT_EQ(alter.spec->edge_schemas[0].first, "R");
  // With no OPTIONS clause an ALTER stops at 1 violation, while the CHECK below defaults to 100.
  EXPECT_EQ(alter.options.max_violations, 1u);
  EXPECT_EQ(alter.options.chunk_size, 4096u);
  EXPECT_FALSE(alter.options.scan_limit.has_value());

  // A is both an edge and a node label, so only the kind tells the first two drops apart.
  auto drop = compile("ALTER CURRENT GRAPH TYPE DROP { EDGE A, NODE A, EDGE B }");
  ASSERT_TRUE(drop.has_value());
  EXPECT_EQ(ops_of(*drop), (std::vector<std::pair<K, std::string>>{
                               {K::DropEdge, "A"}, {K::DropNode, "A"}, {K::DropEdge, "B"}}));
  EXPECT_FALSE(std::get<CompiledGqlSchemaStatement::Alter>(drop->v).spec.has_value());

  // An empty SET still carries a spec, one with no schemas, whereas DROP carries none.
  auto set = compile("ALTER CURRENT GRAPH TYPE SET {}");
  ASSERT_TRUE(set.has_value());
  const auto& empty = std::get<CompiledGqlSchemaStatement::Alter>(set->v);
  EXPECT_TRUE(empty.operations.empty());
  ASSERT_TRUE(empty.spec.has_value());
  EXPECT_TRUE(empty.spec->node_schemas.empty() && empty.spec->edge_schemas.empty());

  auto check = compile("CHECK CURRENT GRAPH TYPE SET { NODE A = {} } OPTIONS {scan_limit: 0}");
  ASSERT_TRUE(check.has_value());
  const auto& c = std::get<CompiledGqlSchemaStatement::Check>(check->v);
  EXPECT_EQ(c.options.max_violations, 100u);
  // An explicit 0 must stay a set limit, distinct from the unset default seen on the ALTER above.
  EXPECT_EQ(c.options.scan_limit, std::optional<uint64_t>(0));
}

TEST(GqlSchemaCompile, ReferencedParametersAreListedOnceWithTheirFirstUse) {
  GqlParamMap params{{"b", PropValue::map({})}, {"a", PropValue::map({})}, {"o", PropValue::map({})}};
  auto c = compile("ALTER CURRENT GRAPH TYPE ADD { NODE X = $b, NODE Y = $a, EDGE Z = $b } OPTIONS $o", params);
  ASSERT_TRUE(c.has_value());
  const auto& alter = std::get<CompiledGqlSchemaStatement::Alter>(c->v);
  // The list is in name order, though the text uses b, a, b, o.
  EXPECT_EQ(alter.referenced_parameters, (std::vector<std::string>{"a", "b", "o"}));
  // Columns count from 1. $b appears at 41 and again at 67, and the earlier one is kept.
  EXPECT_EQ(alter.parameter_spans.at("b").column, 41u);
  EXPECT_EQ(alter.parameter_spans.at("a").column, 54u);

  auto missing = compile("ALTER CURRENT GRAPH TYPE ADD { NODE X = {properties: $p} }");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "GQL parameter error for $p at line 1, column 54 (expected literal-compatible schema value): "
            "missing parameter '$p'");
}

// Gives one string for both outcomes, so a case that should compile and one that should fail are
// compared the same way.
std::string refusal(std::string_view text, const GqlParamMap& params) {
  auto c = compile(text, params);
  return c.has_value() ? "ok" : c.error().message();
}

PropMap rule(std::string key, PropValue value) { return PropMap{{std::move(key), std::move(value)}}; }

TEST(GqlSchemaCompile, ParameterOnlyValueKinds) {
  // 2^63 is one more than the largest int64, so it and the value just below it test both sides of
  // the limit.
  constexpr uint64_t kAboveI64 = uint64_t{1} << 63;
  // The whole edge schema comes from $e, as {validity: {valid_from_min: v}}, which lets a case
  // supply values such as NaN directly.
  auto validity = [](PropValue v) {
    return GqlParamMap{{"e", PropValue::map(rule("validity", PropValue::map(rule("valid_from_min", std::move(v)))))}};
  };
  const char* edge = "ALTER CURRENT GRAPH TYPE ADD { EDGE R = $e }";
  EXPECT_EQ(refusal(edge, validity(PropValue::uint64(kAboveI64))), "valid_from_min must fit in i64");
  EXPECT_EQ(refusal(edge, validity(PropValue::uint64(kAboveI64 - 1))), "ok");
  EXPECT_EQ(refusal(edge, validity(PropValue::float64(std::nan("")))), "schema parameter floats must be finite");

  // A bytes value and an unsigned one are enumeration values as they are.
  PropMap prop = rule("enum_values", PropValue::array({PropValue::bytes({0, 255}), PropValue::uint64(kAboveI64)}));
  GqlParamMap node{{"n", PropValue::map(rule("properties", PropValue::map(rule("x", PropValue::map(prop)))))}};
  auto c = compile("ALTER CURRENT GRAPH TYPE ADD { NODE A = $n }", node);
  ASSERT_TRUE(c.has_value());
  // The reference points into c, which must stay alive while the values are read.
  const auto& values =
      std::get<CompiledGqlSchemaStatement::Alter>(c->v).spec->node_schemas[0].second.properties.at("x").enum_values;
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].as_bytes(), (PropBytes{0, 255}));
  // The same 2^63 that valid_from_min refuses is kept unsigned here.
  EXPECT_EQ(values[1].as_uint(), kAboveI64);

  // Bytes elements of a tagged literal may be unsigned parameter values.
  GqlParamMap b{{"b", PropValue::uint64(255)}};
  // Here the parameter is a single element inside a literal, not a whole schema; 255 is the
  // largest byte and 256 below is the first value refused.
  EXPECT_EQ(refusal("ALTER CURRENT GRAPH TYPE ADD { NODE A = {properties: {x: {enum_values: "
                    "[{type: 'bytes', value: [$b]}]}}} }",
                    b),
            "ok");
  GqlParamMap big{{"b", PropValue::uint64(256)}};
  EXPECT_EQ(refusal("ALTER CURRENT GRAPH TYPE ADD { NODE A = {properties: {x: {enum_values: "
                    "[{type: 'bytes', value: [$b]}]}}} }",
                    big),
            "tagged bytes values must be integers in [0, 255]");
}

}  // namespace gql_schema_compile_test
