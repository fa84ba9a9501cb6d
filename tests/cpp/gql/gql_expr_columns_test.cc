/*
 * Checks which column requests an expression gives rise to. collect parses the text as a RETURN
 * item, gives collect_expr_columns a fixed set of aliases and binding names, and joins the
 * gathered requests into one line through request_text. The table test compares that line, written
 * in the map's own order, with the expected one, while the last test fills a request map directly
 * to see what a repeated key does.
 */
#include "gql/lower/read/gql_expr_columns.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gql/syntax/gql_parse.h"

namespace gql_expr_columns_test {

using namespace velstrand;
using namespace velstrand::gql;

GqlExpr parse_expr(std::string_view text) {
  auto s = parse_gql("MATCH (n) RETURN " + std::string(text), GqlParseLimits{});
  EXPECT_TRUE(s) << text << ": " << s.error().to_string();
  if (!s) return GqlExpr{};
  auto& q = std::get<GqlQuery>(s->body);
  return std::get<GqlProjectionItems::Items>(q.final_return.items.v).items.at(0).expr;
}

std::string request_text(const GqlColumnRequest& r) {
  using R = GqlColumnRequest;
  // The default takes index 3, EdgeField; a further alternative would make std::get throw there.
  switch (r.v.index()) {
    case 0: {
      const auto& p = std::get<R::NodeProperty>(r.v);
      return fmt::format("node {} .{} {}", p.binding, p.key, p.column);
    }
    case 1: {
      const auto& p = std::get<R::EdgeProperty>(r.v);
      return fmt::format("edge {} .{} {}", p.binding, p.key, p.column);
    }
    case 2: {
      const auto& f = std::get<R::NodeField>(r.v);
      return fmt::format("node {} {}() {}", f.binding, query::graph_node_field_name(f.field), f.column);
    }
    default: {
      const auto& f = std::get<R::EdgeField>(r.v);
      return fmt::format("edge {} {}() {}", f.binding, query::graph_edge_field_name(f.field), f.column);
    }
  }
}

// n and r are bound to other binding names in the lowered read; m is not
// an alias at all.
std::string collect(std::string_view text) {
  GqlAliasBindings aliases;
  for (auto [name, kind] : {std::pair{"n", GraphBindingKind::Node}, {"o", GraphBindingKind::Node},
                            {"r", GraphBindingKind::Edge}, {"p", GraphBindingKind::Path},
                            {"s", GraphBindingKind::Scalar}}) {
    aliases.emplace(name, GqlAliasBinding{name, {}, true, kind});
  }
  // Aliases missing here keep their own name as the binding, as o does: o.name gives "node o
  // .name". The column name is built from the alias in both cases, so n.name reads binding b0 into
  // __gql_n_name.
  const GqlBindingNames binding_names = {{"n", "b0"}, {"r", "b1"}};
  GqlColumnRequests requests;
  collect_expr_columns(parse_expr(text), aliases, binding_names, requests);
  std::string out;
  for (const auto& [key, request] : requests) out += (out.empty() ? "" : "; ") + request_text(request);
  return out;
}

// The function, not the alias kind, picks the request for type and labels: type(n) asks for an
// edge label although n is a node. elementKey on an edge and validFrom on a node ask for nothing.
// A property and a metadata field are separate requests even when they share a column name, as
// n.weight and weight(n) do. The EXISTS body adds none.
TEST(GqlExprColumns, RequestsMirrorTheEvaluator) {
  struct Case {
    const char* expr;
    const char* requests;
  };
  const Case cases[] = {
      {"n.name", "node b0 .name __gql_n_name"},
      {"n.name + 1", "node b0 .name __gql_n_name"},
      {"o.name = n.name", "node b0 .name __gql_n_name; node o .name __gql_o_name"},
      {"n.a = n.a", "node b0 .a __gql_n_a"},
      {"r.since", "edge b1 .since __gql_r_since"},
      {"m.x", ""},
      {"p.x", ""},
      {"s.x", ""},
      {"{a: n}.a.b", ""},
      {"ID(STARTNODE(r))", "edge b1 from() __gql_r_from"},
      {"id(endNode(r))", "edge b1 to() __gql_r_to"},
      {"id(startNode(n))", ""},
      {"type(n)", "edge b0 label() __gql_n_label"},
      {"labels(r)", "node b1 labels() __gql_r_labels"},
      {"n.weight = weight(n)", "node b0 .weight __gql_n_weight; node b0 weight() __gql_n_weight"},
      {"createdAt(n)", "node b0 created_at() __gql_n_created_at"},
      {"elementKey(n)", "node b0 key() __gql_n_key"},
      {"elementKey(r)", ""},
      {"validTo(r)", "edge b1 valid_to() __gql_r_valid_to"},
      {"validFrom(n)", "" },
      {"weight(p)", ""},
      {"size(n)", ""},
      {"size(n.tags)", "node b0 .tags __gql_n_tags"},
      {"count(n.x)", "node b0 .x __gql_n_x"},
      {"count(*)", ""},
      {"CASE n.a WHEN 1 THEN r.b ELSE [o.c, {k: -n.d}] END",
       "node b0 .a __gql_n_a; node b0 .d __gql_n_d; node o .c __gql_o_c; edge b1 .b __gql_r_b"},
      {"n.x IS NULL AND NOT o.y", "node b0 .x __gql_n_x; node o .y __gql_o_y"},
      {"coalesce(n.x, $p, 1)", "node b0 .x __gql_n_x"},
      {"EXISTS { MATCH (n)-[q]->(o) WHERE q.w > 1 RETURN n }", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(collect(c.expr), c.requests) << c.expr;
}

// Both calls give the same alias and field, so they meet under one key and the second binding is
// dropped.
TEST(GqlExprColumns, AKeyKeepsItsFirstRequest) {
  GqlColumnRequests requests;
  register_node_field_column("n", "first", GraphNodeField::Id, requests);
  register_node_field_column("n", "second", GraphNodeField::Id, requests);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(request_text(requests.begin()->second), "node first id() __gql_n_id");
  EXPECT_EQ(find_alias_binding({}, "n"), nullptr);
}

}  // namespace gql_expr_columns_test
