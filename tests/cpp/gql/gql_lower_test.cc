// Expression lowering and MATCH pattern lowering over analysed statements:
// each case is a statement, what is lowered of it and the debug text of the
// result (or the refusal's text).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gql/gql_parse.h"
#include "gql/gql_semantic.h"
#include "gql/lower/gql_filter_operands.h"
#include "gql/lower/gql_lower_expr.h"
#include "gql/lower/gql_lower_match.h"
#include "query/requests/graph_debug_text.h"

namespace gql_lower_test {

using namespace velstrand;
using namespace velstrand::gql;

GqlAnalyzedQuery analyze(std::string_view text, const GqlParamMap& params) {
  auto s = parse_gql(text, GqlParseLimits{});
  EXPECT_TRUE(s) << s.error().to_string();
  auto a = analyze_gql_read_query(std::get<GqlQuery>(std::move(s->body)), params);
  if (!a) {
    ADD_FAILURE() << text << ": " << a.error().to_string();
    return {};
  }
  return std::move(*a);
}

GqlAliasScope scope_of(const GqlAnalyzedQuery& a) {
  GqlAliasScope scope;
  for (const auto& [name, b] : a.bindings) scope[name] = b.kind;
  return scope;
}

std::string error_text(const EngineError& e) {
  return fmt::format("{}:{} {}", e.span().line, e.span().column, e.to_string());
}

// The first RETURN item of the statement, lowered in the scope its query
// leaves.
std::string lower_first_item(std::string_view text, const GqlParamMap& params = {}) {
  GqlAnalyzedQuery a = analyze(text, params);
  if (!std::holds_alternative<GqlProjectionColumns::Items>(a.output_columns.v)) return "not analysed";
  const auto& items = std::get<GqlProjectionColumns::Items>(a.output_columns.v);
  auto r = lower_gql_expr(items.at(0).expr, scope_of(a));
  if (!r) return error_text(r.error());
  return query::graph_debug_text(*r);
}

struct ExprCase {
  const char* query;
  const char* lowered;
};

TEST(GqlLowerExpr, FormsLowerToTheirGraphExpressions) {
  const ExprCase cases[] = {
      {"MATCH (n) RETURN {a: 1, b: 2, a: 3}", R"(Map({"a": Int(3), "b": Int(2)}))"},
      {"MATCH (n) RETURN count(*)", "AggregateCall { function: Count, distinct: false, arg: None }"},
      {"MATCH (n) RETURN count(DISTINCT n.x)",
       R"(AggregateCall { function: Count, distinct: true, arg: Some(Property { alias: "n", key: "x" }) })"},
      {"MATCH (a)-[r]->(b) RETURN ID(startNode(r))", R"(EdgeField { alias: "r", field: From })"},
      {"MATCH (a)-[r]->(b) RETURN id(endNode(r))", R"(EdgeField { alias: "r", field: To })"},
      {"MATCH (n) RETURN weight(n), createdAt(n)", R"(NodeField { alias: "n", field: Weight })"},
      {"MATCH (n) RETURN elementKey(n)", R"(NodeField { alias: "n", field: Key })"},
      {"MATCH (a)-[r]->(b) RETURN validTo(r)", R"(EdgeField { alias: "r", field: ValidTo })"},
      {"MATCH p = (a)-[*1..2]->(b) RETURN length(p)", R"(Function { name: Length, args: [Binding("p")] })"},
      {"MATCH p = (a)-[*1..2]->(b) RETURN NodeIds(p)", R"(PathField { alias: "p", field: NodeIds })"},
      {"MATCH (n) WITH n.m AS m RETURN m.a", R"(MapEntry { expr: Binding("m"), key: "a" })"},
      {"MATCH (n) RETURN NOT (n.x IS NULL)",
       R"(Unary { op: Not, expr: IsNull(Property { alias: "n", key: "x" }) })"},
      {"MATCH (n) RETURN n.x IS NOT NULL", R"(IsNotNull(Property { alias: "n", key: "x" }))"},
      {"MATCH (n) RETURN -n.x <> 2", R"(Binary { left: Unary { op: Neg, expr: Property { alias: "n", key: "x" } }, op: Neq, right: Int(2) })"},
      {"MATCH (n) RETURN n.s STARTS WITH 'a' OR 1 IN [1, 2.5, null, true, $p]",
       R"(Binary { left: Binary { left: Property { alias: "n", key: "s" }, op: StartsWith, right: String("a") }, op: Or, right: Binary { left: Int(1), op: In, right: List([Int(1), Float(2.5), Null, Bool(true), Param("p")]) } })"},
      {"MATCH (n) RETURN CASE n.x WHEN 1 THEN 'a' ELSE toString(n.x) END",
       R"(Case { operand: Some(Property { alias: "n", key: "x" }), branches: [GraphCaseBranch { when: Int(1), then: String("a") }], else_expr: Some(Function { name: ToString, args: [Property { alias: "n", key: "x" }] }) })"},
      {"MATCH (n) RETURN CASE WHEN n.x THEN 1 END",
       R"(Case { operand: None, branches: [GraphCaseBranch { when: Property { alias: "n", key: "x" }, then: Int(1) }], else_expr: None })"},
      // Refusals, at the span of what is wrong.
      {"MATCH (n) RETURN n.a.b",
       "1:18 GQL semantic error InvalidPropertyAccess at line 1, column 18: graph-row lowering supports property "
       "access only on bound aliases"},
  };
  const GqlParamMap params{{"p", PropValue::int64(1)}};
  for (const ExprCase& c : cases) EXPECT_EQ(lower_first_item(c.query, params), c.lowered) << c.query;
}

// Forms the semantic pass refuses before lowering sees them, over a scope
// given directly.
TEST(GqlLowerExpr, ScopeDecidesMetadataAndPropertyForms) {
  auto parse_expr = [](std::string_view text) {
    auto s = parse_gql(fmt::format("MATCH (n) RETURN {}", text), GqlParseLimits{});
    EXPECT_TRUE(s) << s.error().to_string();
    auto& q = std::get<GqlQuery>(s->body);
    return clone_gql_expr(std::get<GqlProjectionItems::Items>(q.final_return.items.v).items.at(0).expr);
  };
  const GqlAliasScope scope{{"n", query::GraphBindingKind::Node},
                            {"r", query::GraphBindingKind::Edge},
                            {"p", query::GraphBindingKind::Path},
                            {"s", query::GraphBindingKind::Scalar}};
  const GqlAliasScope empty;
  struct Case {
    const char* expr;
    const GqlAliasScope* scope;
    const char* lowered;
  };
  const Case cases[] = {
      {"n.name", &empty, R"(Property { alias: "n", key: "name" })"},
      {"id(startNode(n))", &scope,
       R"(Function { name: Id, args: [Function { name: StartNode, args: [Binding("n")] }] })"},
      {"id(startNode(x))", &scope,
       R"(Function { name: Id, args: [Function { name: StartNode, args: [Binding("x")] }] })"},
      {"id(x)", &scope, R"(Function { name: Id, args: [Binding("x")] })"},
      {"id(s)", &scope, R"(Function { name: Id, args: [Binding("s")] })"},
      {"id(p)", &scope, R"(Function { name: Id, args: [Binding("p")] })"},
      {"edgeIds(n)", &scope, R"(PathField { alias: "n", field: EdgeIds })"},
      {"nodeIds(n.x)", &scope,
       "1:26 GQL semantic error InvalidReturnExpression at line 1, column 26: function 'nodeIds' expects a path "
       "alias argument"},
      {"s.k", &scope, R"(MapEntry { expr: Binding("s"), key: "k" })"},
      {"elementKey(r)", &scope, "1:18 GQL semantic error InvalidReturnExpression at line 1, column 18: unsupported GQL scalar function"},
      {"validFrom(n)", &scope, "1:18 GQL semantic error InvalidReturnExpression at line 1, column 18: unsupported GQL scalar function"},
      {"weight(p)", &scope, "1:18 GQL semantic error InvalidReturnExpression at line 1, column 18: unsupported GQL scalar function"},
      {"weight(n)", &empty, "1:18 GQL semantic error InvalidReturnExpression at line 1, column 18: unsupported GQL scalar function"},
      {"p.name", &scope,
       "1:20 GQL semantic error InvalidPropertyAccess at line 1, column 20: paths do not have properties; use "
       "length(p), nodeIds(p), or edgeIds(p) instead of '.name'"},
      {"nodeIds()", &scope,
       "1:18 GQL semantic error InvalidReturnExpression at line 1, column 18: function 'nodeIds' expects exactly one "
       "argument"},
      {"nodeIds(p, p)", &scope,
       "1:18 GQL semantic error InvalidReturnExpression at line 1, column 18: function 'nodeIds' expects exactly one "
       "argument"},
      {"1 + EXISTS { MATCH (m) RETURN m }", &scope,
       "1:22 GQL semantic error InvalidReturnExpression at line 1, column 22: EXISTS subqueries are supported only in "
       "graph pipeline predicate execution"},
  };
  for (const Case& c : cases) {
    GqlExpr e = parse_expr(c.expr);
    auto r = lower_gql_expr(e, *c.scope);
    EXPECT_EQ(r ? query::graph_debug_text(*r) : error_text(r.error()), c.lowered) << c.expr;
  }
}


// The MATCH clauses of the statement lowered clause by clause as the
// graph-row route does (no pushdown): node patterns, pieces, residual
// conjuncts and notes.
std::string lower_matches(std::string_view text, const GqlParamMap& params = {}) {
  GqlAnalyzedQuery a = analyze(text, params);
  if (a.analysis.clauses.empty()) return "not analysed";
  const auto& matches = std::get<GqlAnalyzedClause::MatchGroup>(a.analysis.clauses[0].v).matches;
  GqlPatternContext ctx;
  ctx.params = &params;
  ctx.scope = scope_of(a);
  std::map<std::string, size_t> node_index;
  std::vector<query::GraphNodePattern> nodes;
  std::vector<query::GraphPatternPiece> pieces;
  std::vector<std::string> extra;
  for (const GqlAnalyzedMatch& m : matches) {
    const GqlAnalyzedPathPattern& path = m.patterns.at(0);
    if (auto r = check_pure_edge_pattern(matches, path, params); !r) return error_text(r.error());
    for (const GqlAnalyzedNodePattern& n : path.nodes) {
      if (node_index.contains(n.alias)) {
        auto c = node_occurrence_conjuncts(n);
        if (!c) return error_text(c.error());
        for (const GqlExpr& e : *c) extra.push_back(gql_expr_debug_text(e));
        continue;
      }
      auto lowered = lower_gql_node_pattern(ctx, n);
      if (!lowered) return error_text(lowered.error());
      node_index[n.alias] = nodes.size();
      nodes.push_back(std::move(*lowered));
    }
    bool zero_hop = m.optional || matches.size() > 1 || path.path_alias.has_value();
    auto p = lower_gql_relationship_pieces(ctx, path, zero_hop);
    if (!p) return error_text(p.error());
    for (auto& piece : *p) pieces.push_back(std::move(piece));
  }
  std::string out;
  for (const auto& n : nodes) out += "node " + query::graph_debug_text(n) + "\n";
  for (const auto& p : pieces) out += "piece " + query::graph_debug_text(p) + "\n";
  for (const GqlExpr& e : ctx.residual_filters) out += "residual " + gql_expr_debug_text(e) + "\n";
  for (const std::string& e : extra) out += "conjunct " + e + "\n";
  for (const GqlPushdownNote& n : ctx.pushdown_notes) {
    out += fmt::format("note {} {}{}\n", n.alias, n.text, n.on_edge ? " (edge)" : "");
  }
  for (const auto& [alias, index] : build_edge_alias_index(pieces)) out += fmt::format("edge {} {}\n", alias, index);
  return out;
}

TEST(GqlLowerMatch, PatternsLowerToNodesPiecesAndNotes) {
  const GqlParamMap params{{"a", PropValue::int64(3)}, {"v", PropValue::int64(-5)}};
  struct Case {
    const char* query;
    const char* lowered;
  };
  const Case cases[] = {
      {"MATCH (n:A:B {name: 'x', age: $a}) RETURN n",
       "node GraphNodePattern { alias: \"n\", label_filter: Some(NodeLabelFilter { labels: [\"A\", \"B\"], mode: All }), ids: [], keys: [], filter: Some(And([PropertyEquals { key: \"name\", value: String(\"x\") }, PropertyEquals { key: \"age\", value: Int(3) }])) }\nnote n n.name = String(\"x\")\nnote n n.age = Int(3)\n"},
      {"MATCH (n {age: null, b: 1 + 1, elementKey: 'k1', weight: 1.5}) RETURN n",
       "node GraphNodePattern { alias: \"n\", label_filter: None, ids: [], keys: [], filter: Some(KeyEquals(\"k1\")) }\nresidual (= (. n age) null)\nresidual (= (. n b) (+ 1 1))\nresidual (= (call weight n) 1.5f)\nnote n elementKey(n) = \"k1\"\n"},
      {"MATCH (n {elementKey: 7}) RETURN n",
       "node GraphNodePattern { alias: \"n\", label_filter: None, ids: [], keys: [], filter: None }\nresidual (= (call elementKey n) 7)\n"},
      {"MATCH (n:A) MATCH (n:B {x: 1, weight: 2, elementKey: 'k'}) RETURN n",
       "node GraphNodePattern { alias: \"n\", label_filter: Some(NodeLabelFilter { labels: [\"A\"], mode: All }), ids: [], keys: [], filter: None }\npiece VariableLength(GraphVariableLengthPattern { path_alias: None, edge_alias: None, from_alias: \"n\", to_alias: \"n\", direction: Outgoing, label_filter: [], filter: None, min_hops: 0, max_hops: 0 })\npiece VariableLength(GraphVariableLengthPattern { path_alias: None, edge_alias: None, from_alias: \"n\", to_alias: \"n\", direction: Outgoing, label_filter: [], filter: None, min_hops: 0, max_hops: 0 })\nconjunct (in 'B' (call labels n))\nconjunct (= (. n x) 1)\nconjunct (= (call weight n) 2)\nconjunct (= (call elementKey n) 'k')\n"},
      {"MATCH (a)-[r {weight: 0.1}]->(b)-[s {weight: 0.5, validFrom: $v, validTo: 1.0, createdAt: 5}]->(c) RETURN a",
       "node GraphNodePattern { alias: \"a\", label_filter: None, ids: [], keys: [], filter: None }\nnode GraphNodePattern { alias: \"b\", label_filter: None, ids: [], keys: [], filter: None }\nnode GraphNodePattern { alias: \"c\", label_filter: None, ids: [], keys: [], filter: None }\npiece Edge(GraphEdgePattern { alias: Some(\"r\"), from_alias: \"a\", to_alias: \"b\", direction: Outgoing, label_filter: [], filter: None })\npiece Edge(GraphEdgePattern { alias: Some(\"s\"), from_alias: \"b\", to_alias: \"c\", direction: Outgoing, label_filter: [], filter: Some(And([WeightRange { lower: Some(0.5), upper: Some(0.5) }, ValidFromRange { lower_ms: Some(-5), upper_ms: Some(-5) }, PropertyEquals { key: \"createdAt\", value: Int(5) }])) })\nresidual (= (call weight r) 0.1f)\nresidual (= (call validTo s) 1f)\nnote s weight(s) = Float(0.5) (edge)\nnote s validFrom(s) = Int(-5) (edge)\nnote s s.createdAt = Int(5) (edge)\nedge r 0\nedge s 1\n"},
      {"MATCH (a)-[{weight: 0.5}]->(b)<-[:T {createdAt: 5}]-(c)-[:U|V]-(d) RETURN a",
       "node GraphNodePattern { alias: \"a\", label_filter: None, ids: [], keys: [], filter: None }\nnode GraphNodePattern { alias: \"b\", label_filter: None, ids: [], keys: [], filter: None }\nnode GraphNodePattern { alias: \"c\", label_filter: None, ids: [], keys: [], filter: None }\nnode GraphNodePattern { alias: \"d\", label_filter: None, ids: [], keys: [], filter: None }\npiece Edge(GraphEdgePattern { alias: None, from_alias: \"a\", to_alias: \"b\", direction: Outgoing, label_filter: [], filter: Some(WeightRange { lower: Some(0.5), upper: Some(0.5) }) })\npiece Edge(GraphEdgePattern { alias: None, from_alias: \"b\", to_alias: \"c\", direction: Incoming, label_filter: [\"T\"], filter: Some(PropertyEquals { key: \"createdAt\", value: Int(5) }) })\npiece Edge(GraphEdgePattern { alias: None, from_alias: \"c\", to_alias: \"d\", direction: Both, label_filter: [\"U\", \"V\"], filter: None })\nnote <anonymous relationship> weight(<anonymous relationship>) = Float(0.5) (edge)\nnote <anonymous relationship> <anonymous relationship>.createdAt = Int(5) (edge)\n"},
      {"MATCH (a)-[r {weight: 16777217, validFrom: -5}]->(b) RETURN a",
       "node GraphNodePattern { alias: \"a\", label_filter: None, ids: [], keys: [], filter: None }\nnode GraphNodePattern { alias: \"b\", label_filter: None, ids: [], keys: [], filter: None }\npiece Edge(GraphEdgePattern { alias: Some(\"r\"), from_alias: \"a\", to_alias: \"b\", direction: Outgoing, label_filter: [], filter: None })\nresidual (= (call weight r) 16777217)\nresidual (= (call validFrom r) (neg 5))\nedge r 0\n"},
      {"MATCH p = (a)-[r]->(b) RETURN p",
       "node GraphNodePattern { alias: \"a\", label_filter: None, ids: [], keys: [], filter: None }\nnode GraphNodePattern { alias: \"b\", label_filter: None, ids: [], keys: [], filter: None }\npiece VariableLength(GraphVariableLengthPattern { path_alias: Some(\"p\"), edge_alias: Some(\"r\"), from_alias: \"a\", to_alias: \"b\", direction: Outgoing, label_filter: [], filter: None, min_hops: 1, max_hops: 1 })\n"},
      {"MATCH p = (a)-[r]->(b)-[]->(c) RETURN p",
       "node GraphNodePattern { alias: \"a\", label_filter: None, ids: [], keys: [], filter: None }\nnode GraphNodePattern { alias: \"b\", label_filter: None, ids: [], keys: [], filter: None }\nnode GraphNodePattern { alias: \"c\", label_filter: None, ids: [], keys: [], filter: None }\npiece Edge(GraphEdgePattern { alias: Some(\"r\"), from_alias: \"a\", to_alias: \"b\", direction: Outgoing, label_filter: [], filter: None })\npiece Edge(GraphEdgePattern { alias: None, from_alias: \"b\", to_alias: \"c\", direction: Outgoing, label_filter: [], filter: None })\nedge r 0\n"},
      {"MATCH (a)-[*1..3]->(b) RETURN a",
       "node GraphNodePattern { alias: \"a\", label_filter: None, ids: [], keys: [], filter: None }\nnode GraphNodePattern { alias: \"b\", label_filter: None, ids: [], keys: [], filter: None }\npiece VariableLength(GraphVariableLengthPattern { path_alias: None, edge_alias: None, from_alias: \"a\", to_alias: \"b\", direction: Outgoing, label_filter: [], filter: None, min_hops: 1, max_hops: 3 })\n"},
      {"OPTIONAL MATCH (n) RETURN n",
       "node GraphNodePattern { alias: \"n\", label_filter: None, ids: [], keys: [], filter: None }\npiece VariableLength(GraphVariableLengthPattern { path_alias: None, edge_alias: None, from_alias: \"n\", to_alias: \"n\", direction: Outgoing, label_filter: [], filter: None, min_hops: 0, max_hops: 0 })\n"},
      {"MATCH (n) RETURN n",
       "node GraphNodePattern { alias: \"n\", label_filter: None, ids: [], keys: [], filter: None }\n"},
      {"MATCH ()-[r]->() WHERE type(r) IN ['A', 'A'] RETURN r",
       "node GraphNodePattern { alias: \"__gql_anon_node_0\", label_filter: None, ids: [], keys: [], filter: None }\nnode GraphNodePattern { alias: \"__gql_anon_node_1\", label_filter: None, ids: [], keys: [], filter: None }\npiece Edge(GraphEdgePattern { alias: Some(\"r\"), from_alias: \"__gql_anon_node_0\", to_alias: \"__gql_anon_node_1\", direction: Outgoing, label_filter: [], filter: None })\nedge r 0\n"},
      {"MATCH (a)-[r:A|B]->() RETURN r",
       "node GraphNodePattern { alias: \"a\", label_filter: None, ids: [], keys: [], filter: None }\nnode GraphNodePattern { alias: \"__gql_anon_node_0\", label_filter: None, ids: [], keys: [], filter: None }\npiece Edge(GraphEdgePattern { alias: Some(\"r\"), from_alias: \"a\", to_alias: \"__gql_anon_node_0\", direction: Outgoing, label_filter: [\"A\", \"B\"], filter: None })\nedge r 0\n"},
      {"MATCH ()-[r]->() WHERE type(r) IN ['A', ''] RETURN r",
       "node GraphNodePattern { alias: \"__gql_anon_node_0\", label_filter: None, ids: [], keys: [], filter: None }\nnode GraphNodePattern { alias: \"__gql_anon_node_1\", label_filter: None, ids: [], keys: [], filter: None }\npiece Edge(GraphEdgePattern { alias: Some(\"r\"), from_alias: \"__gql_anon_node_0\", to_alias: \"__gql_anon_node_1\", direction: Outgoing, label_filter: [], filter: None })\nedge r 0\n"},
      // Refusals.
      {"MATCH (n {validTo: 5}) RETURN n",
       "1:11 GQL semantic error InvalidPropertyAccess at line 1, column 11: element map metadata 'validTo' is valid only for relationships"},
      {"MATCH (n) MATCH (n {validFrom: 5}) RETURN n",
       "1:21 GQL semantic error InvalidPropertyAccess at line 1, column 21: element map metadata 'validFrom' is valid only for relationships"},
      {"MATCH (a)-[r {elementKey: 'k'}]->(b) RETURN a",
       "1:15 GQL semantic error InvalidPropertyAccess at line 1, column 15: element map metadata 'elementKey' is valid only for nodes"},
      {"MATCH (a)-[{weight: 0.1}]->(b) RETURN a",
       "1:13 GQL semantic error InvalidPropertyAccess at line 1, column 13: anonymous relationship property constraints must lower to native filters"},
      {"MATCH (a)-[{k: null}]->(b) RETURN a",
       "1:13 GQL semantic error InvalidPropertyAccess at line 1, column 13: anonymous relationship property constraints must lower to native filters"},
      {"MATCH ()-[r:A|B]->() RETURN r",
       "1:9 unsupported GQL feature 'edge label alternatives' at line 1, column 9: relationship type alternatives on a pure edge match require graph-row pure-edge label-alternative support; tracked for a future graph-row pure-edge enhancement so self-loop semantics stay exact"},
      {"MATCH ()-[r]->() WHERE r.x = 1 AND type(r) IN ['A', 'B'] RETURN r",
       "1:24 unsupported GQL feature 'edge label alternatives' at line 1, column 24: type(r) IN with multiple relationship labels on a pure edge match requires graph-row pure-edge label-alternative support; tracked for a future graph-row pure-edge enhancement so self-loop semantics stay exact"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower_matches(c.query, params), c.lowered) << c.query;
}

}  // namespace gql_lower_test
