// Expression lowering and MATCH pattern lowering over analysed statements:
// each case is a statement, what is lowered of it and the debug text of the
// result (or the refusal's text).
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "gql_test_engine.h"
#include "gql/syntax/gql_deep_stack.h"
#include "gql/session/gql_driver.h"
#include "gql/bind/gql_param_limits.h"
#include "gql/syntax/gql_parse.h"
#include "gql/bind/gql_semantic.h"
#include "gql/lower/read/gql_filter_operands.h"
#include "gql/lower/read/gql_lower_expr.h"
#include "gql/lower/read/gql_lower_match.h"
#include "gql/lower/read/gql_lower_read.h"
#include "query/expr/nesting.h"
#include "query/requests/graph_debug_text.h"

namespace gql_lower_test {

using namespace velstrand;
using namespace velstrand::gql;

// Parses with the default limits and runs the semantic pass. The text must parse, since the body
// is read straight after a check that does not stop the test. A refusal by the semantic pass is
// recorded as a test failure and gives an empty analysis, which the callers look for before they
// read on. ADD_FAILURE is used because the fatal ASSERT macros need a function that returns void.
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
  // Of a binding only the kind is kept. It decides what a form lowers to: with n a node, weight(n)
  // becomes a NodeField, and with no entry for n it is refused.
  for (const auto& [name, b] : a.bindings) scope[name] = b.kind;
  return scope;
}

std::string error_text(const EngineError& e) {
  // The span goes in front so that a case also pins where the error points, apart from what the
  // error's own text says.
  return fmt::format("{}:{} {}", e.span().line, e.span().column, e.to_string());
}

// The first RETURN item of the statement, lowered in the scope its query
// leaves.
std::string lower_first_item(std::string_view text, const GqlParamMap& params = {}) {
  GqlAnalyzedQuery a = analyze(text, params);
  if (!std::holds_alternative<GqlProjectionColumns::Items>(a.output_columns.v)) return "not analysed";
  // Later items are analysed but not lowered: for RETURN weight(n), createdAt(n) the expected text
  // holds the weight alone.
  const auto& items = std::get<GqlProjectionColumns::Items>(a.output_columns.v);
  // The scope holds the bindings as the analysis leaves them, so after WITH n.m AS m the name m is
  // a value and m.a lowers to a MapEntry, not to a Property.
  auto r = lower_gql_expr(items.at(0).expr, scope_of(a));
  if (!r) return error_text(r.error());
  return query::graph_debug_text(*r);
}

struct ExprCase {
  const char* query;
  const char* lowered;
};

// A repeated map key keeps its last value: {a: 1, b: 2, a: 3} lowers to a = 3 and b = 2. id over
// startNode or endNode of a relationship becomes one edge field read, From or To, with no function
// call left. NOT (n.x IS NULL) is not simplified: it stays a Not around an IsNull rather than
// turning into IsNotNull. A missing ELSE and a missing CASE operand are kept as None.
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
  // The parameter has a value, yet the lowered text keeps Param("p") and does not put the value
  // in.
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
    // The tree belongs to s, which ends with this lambda, so a clone is handed out.
    return clone_gql_expr(std::get<GqlProjectionItems::Items>(q.final_return.items.v).items.at(0).expr);
  };
  // The name x, used by two cases, is missing here: id(x) and id(startNode(x)) still lower, as
  // plain function calls over a binding.
  const GqlAliasScope scope{{"n", query::GraphBindingKind::Node},
                            {"r", query::GraphBindingKind::Edge},
                            {"p", query::GraphBindingKind::Path},
                            {"s", query::GraphBindingKind::Scalar}};
  // Without an entry n.name still lowers to a Property, but weight(n) is refused, since nothing
  // says which kind of element n is.
  const GqlAliasScope empty;
  struct Case {
    const char* expr;
    const GqlAliasScope* scope;
    const char* lowered;
  };
  // The alias kind steers the result. s.k on a scalar is a map lookup, p.name on a path is
  // refused, and id(startNode(n)) stays a function call because n is a node, not a relationship.
  // nodeIds and edgeIds want one bare alias but do not look at its kind: edgeIds(n) lowers even
  // for a node. Columns count from the start of the statement, whose prefix takes 17: a wrong
  // argument count points at the call, column 18, while nodeIds(n.x) points at the argument, 17 +
  // 8 + 1 = 26.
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
  // Only the first clause is read, and it must be a MATCH group. Neighbouring MATCH clauses share
  // one group, as in MATCH (n:A) MATCH (n:B).
  const auto& matches = std::get<GqlAnalyzedClause::MatchGroup>(a.analysis.clauses[0].v).matches;
  GqlPatternContext ctx;
  // ctx gathers residual filters and notes over all the lowering calls below, so a single one
  // serves the whole statement. It holds a pointer to params, which therefore has to outlive it.
  ctx.params = &params;
  ctx.scope = scope_of(a);
  std::map<std::string, size_t> node_index;
  std::vector<query::GraphNodePattern> nodes;
  std::vector<query::GraphPatternPiece> pieces;
  std::vector<std::string> extra;
  for (const GqlAnalyzedMatch& m : matches) {
    // Only the first pattern of each MATCH is lowered here, so a case should not put two patterns,
    // separated by a comma, into one MATCH.
    const GqlAnalyzedPathPattern& path = m.patterns.at(0);
    // Runs before the nodes and relationships of the path are lowered, so its refusal comes first.
    // It turns down type alternatives between two anonymous nodes: ()-[r:A|B]->() fails and
    // (a)-[r:A|B]->() passes. A type(r) IN list in the WHERE counts too, but ['A', 'A'] names one
    // type and passes.
    if (auto r = check_pure_edge_pattern(matches, path, params); !r) return error_text(r.error());
    for (const GqlAnalyzedNodePattern& n : path.nodes) {
      // A node seen before gets no second pattern. Its labels and map entries turn into conditions
      // on the existing binding instead: the second n of MATCH (n:A) MATCH (n:B {x: 1}) gives (in
      // 'B' (call labels n)) and (= (. n x) 1), and the pattern keeps label A alone.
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
    // Asks for a zero-length piece for a path without relationships when the match is optional,
    // stands beside other matches or has a path alias. OPTIONAL MATCH (n) yields a piece from n to
    // n with 0 hops, whereas a lone MATCH (n) yields no piece and rests on its node pattern.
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
  // Lists Edge pieces that have an alias. MATCH p = (a)-[r]->(b) gets no edge line, since r then
  // sits in a VariableLength piece.
  for (const auto& [alias, index] : build_edge_alias_index(pieces)) out += fmt::format("edge {} {}\n", alias, index);
  return out;
}

TEST(GqlLowerMatch, PatternsLowerToNodesPiecesAndNotes) {
  // Unlike in expression lowering, a parameter in a pattern map is replaced by its value: age: $a
  // becomes a PropertyEquals with Int(3). So validFrom: $v with -5 becomes a range, while the
  // written validFrom: -5 is a negation of 5 and stays a residual.
  const GqlParamMap params{{"a", PropValue::int64(3)}, {"v", PropValue::int64(-5)}};
  struct Case {
    const char* query;
    const char* lowered;
  };
  // A map entry whose value does not suit a native filter stays a residual. elementKey takes a
  // string, so 7 is left over, as are null and 1 + 1. An edge weight of 0.5 goes native and has an
  // exact 32-bit float form; 0.1 and 16777217, which is 2^24 + 1, have none and stay behind. A
  // node weight stays residual even at 1.5. On an edge createdAt is matched as an ordinary
  // property. An anonymous relationship has no alias that a residual could name, so the same 0.1
  // is refused there.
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

// The statement through the semantic pass, its budgets and lowering, on the
// deep stack as the drivers run it.
Result<GqlLoweredRead> lower_statement(const std::string& text, const GqlParamMap& params = {},
                                       const GqlOptions& o = {}) {
  auto s = parse_gql(text, gql_parse_limits(o));
  if (!s) return Err(s.error());
  return run_gql_walk(s->height, [&]() -> Result<GqlLoweredRead> {
    GqlAnalyzedQuery a = VS_TRY(analyze_gql_read_query(std::get<GqlQuery>(s->body), params));
    // Has to run before lowering: the referenced names and their spans live in a, which the next
    // line moves away. An oversized parameter is thus refused before its value can reach a
    // request.
    VS_TRY(check_gql_param_limits(a.referenced_params, a.param_spans, params, o));
    return lower_gql_read_query(std::move(a), params, o);
  });
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The parser accepts trees up to max_ast_depth (256) levels; a graph request
// nests at most kMaxRequestNesting (64). A statement between the two lowers
// to a clear refusal at the expression that is too deep, never to a request
// a later walk refuses or overflows on.
TEST(GqlLowerRead, RequestsDeeperThanTheNestingCapAreRefusedAtTheExpression) {
  const size_t cap = query::kMaxRequestNesting;
  // 1 + 1 + ... with k additions lowers to k + 1 levels.
  auto item = [](size_t additions) { return "MATCH (n:A) RETURN 1" + repeat(" + 1", additions) + " AS v"; };
  // k residual conjuncts of two levels fold to k + 1 levels.
  auto where = [](size_t conjuncts) {
    // The first condition is written out, so conjuncts must be at least 1; at 0 the unsigned
    // subtraction would wrap around. A single condition is two levels deep, and each further one
    // adds a level for its AND: 2 + (k - 1) = k + 1.
    return "MATCH (n:A) WHERE n.x <> 0" + repeat(" AND n.x <> 0", conjuncts - 1) + " RETURN n";
  };
  auto with_item = [](size_t additions) { return "MATCH (n:A) WITH 1" + repeat(" + 1", additions) + " AS v RETURN v"; };
  for (const auto& make : {std::function<std::string(size_t)>(item), std::function<std::string(size_t)>(where),
                           std::function<std::string(size_t)>(with_item)}) {
    // Both sides of the boundary are tried for each shape: with a cap of 64, 63 additions or
    // conjuncts reach 64 levels and pass, and one more reaches 65 and is refused.
    auto fits = lower_statement(make(cap - 1));
    EXPECT_TRUE(fits) << make(cap - 1) << ": " << fits.error().to_string();
    auto deeper = lower_statement(make(cap));
    ASSERT_FALSE(deeper) << make(cap);
    EXPECT_TRUE(deeper.error().is(EngineErrorKind::GqlUnsupported));
    EXPECT_EQ(deeper.error().feature(), "deep expression nesting");
    EXPECT_EQ(deeper.error().message(),
              "the lowered statement nests deeper than 64 levels, the most a graph request may nest");
    EXPECT_EQ(deeper.error().span().line, 1u);
    EXPECT_GT(deeper.error().span().column, 1u);  // the expression's, not the statement's
  }
  // Far deeper, up to what the parser takes: still a refusal.
  GqlOptions wide;
  // Raised above the default of 256 so that the 901 levels of item(900) are not turned down by the
  // ordinary limit. Either refusal is accepted below, as the parser may still stop the text before
  // lowering sees it.
  wide.max_ast_depth = 1024;
  auto deepest = lower_statement(item(900), {}, wide);
  ASSERT_FALSE(deepest);
  EXPECT_TRUE(deepest.error().is(EngineErrorKind::GqlUnsupported) ||
              deepest.error().is(EngineErrorKind::GqlParse))
      << deepest.error().to_string();
  // Both drivers give the same refusal.
  auto parsed = parse_gql(item(cap), GqlParseLimits{});
  ASSERT_TRUE(parsed);
  // item(64) passes the parser's limits, as the assertion above shows, so the refusal has to come
  // from the lowering inside each driver.
  EXPECT_EQ(execute_gql_statement(gql_test_engine(), *parsed, {}, {}).error().feature(), "deep expression nesting");
  EXPECT_EQ(explain_gql_statement(gql_test_engine(), *parsed, {}, {}).error().feature(), "deep expression nesting");
}

TEST(GqlLowerRead, ParameterValuesCountTowardTheNestingCap) {
  const size_t cap = query::kMaxRequestNesting;
  // Wraps the integer 1 in one-element arrays: nested(0) is 1 and nested(2) is [[1]].
  auto nested = [](size_t levels) {
    PropValue v = PropValue::int64(1);
    for (size_t i = 0; i < levels; ++i) v = PropValue::array({v});
    return v;
  };
  // n.x IN $l: one level for the IN, the value's own levels for $l.
  auto fits = lower_statement("MATCH (n:A) WHERE n.x IN $l RETURN n", {{"l", nested(cap - 2)}});
  EXPECT_TRUE(fits) << fits.error().to_string();
  // The 64 arrays use up the cap by themselves and the IN adds one more level. The refusal may
  // come from lowering or from the parameter check, and the test takes both kinds.
  auto deeper = lower_statement("MATCH (n:A) WHERE n.x IN $l RETURN n", {{"l", nested(cap)}});
  ASSERT_FALSE(deeper);
  EXPECT_TRUE(deeper.error().is(EngineErrorKind::GqlUnsupported) || deeper.error().is(EngineErrorKind::GqlParameter))
      << deeper.error().to_string();
}

TEST(GqlLowerRead, TheGraphRowSkeletonTakesItsLimitsFromTheOptions) {
  GqlOptions o;
  // This zero and the next come out as 1 in the request: page.limit, max_page_limit and
  // max_intermediate_bindings are all expected to be 1, while the other options pass through
  // unchanged.
  o.max_rows = 0;
  o.max_intermediate_bindings = 0;
  o.cursor = "c";
  o.max_frontier = 7;
  o.max_path_hops = 3;
  o.include_plan = true;
  o.compact_rows = true;
  // A parameter the statement never uses is still handed to the request, as params.size() below
  // shows. A plain MATCH and RETURN takes the GraphRows target.
  auto r = lower_statement("MATCH (n:A) RETURN n", {{"unused", PropValue::string("x")}}, o);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& q = std::get<GqlReadTarget::GraphRows>(r->target.v).query;
  EXPECT_EQ(q.page.limit, 1u);
  EXPECT_EQ(q.page.cursor, std::optional<std::string>("c"));
  EXPECT_EQ(q.options.max_intermediate_bindings, 1u);
  EXPECT_EQ(q.options.max_page_limit, 1u);
  EXPECT_EQ(q.options.max_frontier, 7u);
  EXPECT_EQ(q.options.max_path_hops, 3u);
  EXPECT_TRUE(q.options.include_plan);
  EXPECT_TRUE(q.output.compact_rows);
  EXPECT_EQ(q.params.size(), 1u);
  // The statement's LIMIT is kept apart from the page limit: with none written it stays unset
  // although page.limit is 1.
  EXPECT_FALSE(std::get<GqlReadTarget::GraphRows>(r->target.v).limit);

  // The same options object is changed further, so the cursor set earlier still applies to the
  // next statement, which its EXISTS condition sends to the Pipeline target.
  o.max_rows = 5;
  o.max_subquery_depth = 4;
  o.include_vectors = true;
  auto p = lower_statement("MATCH (n:A) WHERE EXISTS { MATCH (n)-->(m) RETURN m } RETURN n ORDER BY n SKIP 1 LIMIT 2",
                           {}, o);
  ASSERT_TRUE(p) << p.error().to_string();
  const auto& pq = std::get<GqlReadTarget::Pipeline>(p->target.v).query;
  EXPECT_EQ(pq.page.limit, 5u);
  EXPECT_EQ(pq.page.cursor, std::optional<std::string>("c"));
  EXPECT_EQ(pq.options, gql_pipeline_options(o));
  EXPECT_TRUE(pq.output.include_vectors);
  // The statement has ORDER BY, SKIP 1 and LIMIT 2, but in pipeline form the read's own fields
  // stay empty, so code that looks there must not conclude that the statement had none.
  EXPECT_TRUE(p->order_items.empty());
  EXPECT_FALSE(p->skip);
  EXPECT_FALSE(p->limit);
  // The EXISTS body: one row is enough, whatever max_rows is.
  const auto& with = std::get<query::GraphProjectStage>(pq.stages.at(1).v);
  // The WHERE sits on stage 1, a project stage, and its subquery carries a whole request with its
  // own page, output and options. The cursor and include_vectors of the outer request do not pass
  // down to it.
  const auto& body = *with.where_->as<query::GraphExpr::ExistsSubquery>()->subquery.query;
  EXPECT_EQ(body.page.limit, 1u);
  EXPECT_FALSE(body.page.cursor);
  EXPECT_FALSE(body.output.include_vectors);
  // With max_rows 0 the outer request keeps 0 in its options, yet the body still gets 1, since it
  // needs one row to show that a match exists.
  o.max_rows = 0;
  auto zero = lower_statement("MATCH (n:A) WHERE EXISTS { MATCH (n)-->(m) RETURN m } RETURN n", {}, o);
  ASSERT_TRUE(zero);
  const auto& zq = std::get<GqlReadTarget::Pipeline>(zero->target.v).query;
  const auto& zbody = *std::get<query::GraphProjectStage>(zq.stages.at(1).v).where_->as<query::GraphExpr::ExistsSubquery>()->subquery.query;
  EXPECT_EQ(zbody.options.max_rows, 1u);
  EXPECT_EQ(zq.options.max_rows, 0u);
}

TEST(GqlLowerRead, OutputColumnsNameTheFinalReturn) {
  auto items = lower_statement("MATCH (n:A)-[r]->(m) RETURN n.x AS x, m");
  ASSERT_TRUE(items);
  auto cols = gql_output_columns(*items);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].name, "x");
  EXPECT_EQ(gql_expr_debug_text(cols[0].expr), "(. n x)");
  EXPECT_EQ(cols[1].name, "m");
  // RETURN * gives one column for each of n, r and m. Such a column has no item of its own in the
  // text, so its expression is the bare alias and its span is the place of the binding: in MATCH
  // (n:A)-[r]-> the r is at column 14.
  auto star = lower_statement("MATCH (n:A)-[r]->(m) RETURN *");
  ASSERT_TRUE(star);
  cols = gql_output_columns(*star);
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[1].name, "r");
  EXPECT_EQ(gql_expr_debug_text(cols[1].expr), "r");
  EXPECT_EQ(cols[1].span.column, 14u);  // where r is bound
}

TEST(GqlLowerRead, ParameterBudgetsRunInNameOrderAcrossValues) {
  GqlOptions o;
  o.max_literal_items = 3;
  GqlParamMap params{{"a", PropValue::map({{"k1", PropValue::int64(1)}, {"k2", PropValue::int64(2)}})},
                     {"b", PropValue::array({PropValue::int64(1), PropValue::int64(2)})},
                     {"c", PropValue::string("zz")}};
  auto r = check_gql_param_limits({"a", "b"}, {}, params, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "GQL parameter error for $b at line 1, column 1 (expected max_literal_items <= 3): referenced GQL "
            "parameters contain more than max_literal_items=3 total list/map items");
  EXPECT_TRUE(check_gql_param_limits({"a"}, {}, params, o));
  o.max_param_bytes = 3;
  // Map keys count as bytes: k1 and k2 make 4, more than 3, though the integer values add none.
  r = check_gql_param_limits({"a"}, {}, params, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "referenced GQL parameters contain more than max_param_bytes=3 total string/bytes/map-key bytes");
  // A referenced name without a value is refused at its recorded span, here column 5.
  r = check_gql_param_limits({"missing"}, {{"missing", SourceSpan{4, 8, 1, 5}}}, params, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "GQL parameter error for $missing at line 1, column 5 (expected a value in params): missing parameter '$missing'");
  // Budgets look at referenced names only, so an empty set passes even though params holds values
  // that would exceed them.
  EXPECT_TRUE(check_gql_param_limits({}, {}, params, o));
}

TEST(GqlStrings, DedupDropsOnlyRepeatsOfThePredecessor) {
  using Texts = std::vector<std::string>;
  // Only neighbours are compared, so a, a, b, a keeps its last a. To be left with distinct values
  // the list has to be sorted first, as sort_dedup_strings does below: b, a, b, a, c gives a, b,
  // c.
  const std::pair<Texts, Texts> cases[] = {
      {{"a", "a", "b", "a"}, {"a", "b", "a"}}, {{}, {}}, {{"x"}, {"x"}}, {{"b", "b", "b"}, {"b"}}};
  for (const auto& [in, want] : cases) {
    Texts t = in;
    dedup_strings(t);
    EXPECT_EQ(t, want);
  }
  Texts t = {"b", "a", "b", "a", "c"};
  sort_dedup_strings(t);
  EXPECT_EQ(t, (Texts{"a", "b", "c"}));
}

}  // namespace gql_lower_test
