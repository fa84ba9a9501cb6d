/*
 * Checks that cursor validation accepts or refuses a sort-key atom by the kind of result its ORDER
 * BY expression can give. Each case wraps an expression as an order, puts an atom into a cursor
 * whose row key already fits, and reads the verdict of validate_cursor_position as text. Because
 * the row key stays good throughout, a refusal here comes from the sort key or the order
 * expression, not from the rest of the cursor.
 */
#include "query/exec/page/cursor_position.h"

#include <gtest/gtest.h>

namespace velstrand::query {
namespace cursor_position_test {

using E = GraphExpr;
using A = CursorSortAtom;

// Slots: n (node), m (node, optional), e (edge), p (path), s (scalar), a
// hidden occurrence.
GraphBindingSchema schema() {
  // The order of the calls below fixes what each row-key position must hold. cursor_with lists its
  // six atoms in the same order, so a slot added or moved here needs the same change there.
  GraphBindingSchema s;
  (void)add_binding_slot(s, "n", GraphBindingKind::Node, false).value();
  (void)add_binding_slot(s, "m", GraphBindingKind::Node, true).value();
  (void)add_binding_slot(s, "e", GraphBindingKind::Edge, false).value();
  (void)add_binding_slot(s, "p", GraphBindingKind::Path, false).value();
  (void)add_binding_slot(s, "s", GraphBindingKind::Scalar, false).value();
  (void)add_hidden_occurrence_slot(s, "edge#1", false).value();
  return s;
}

A number(int64_t v) { return row_value_order_atom(RowValue::int64(v)).value(); }

// A cursor whose row key fits the schema's slots.
GraphRowCursor cursor_with(SortAtomList sort_key) {
  GraphRowCursor c;
  c.sort_key = std::move(sort_key);
  // One atom per slot in slot order: null may stand second because m is the optional slot, and the
  // hidden occurrence takes an edge id.
  c.logical_row_key = {A::node_id(1), A::null(), A::edge_id(2), A::path({1, 2}, {3}), A::string("x"), A::edge_id(4)};
  return c;
}

std::string check(const std::vector<GraphOrderItem>& order, const GraphRowCursor& c) {
  NormalizedGraphRowQuery q;
  q.schema = schema();
  q.order_by = order;
  auto r = validate_cursor_position(q, c);
  return r ? "ok" : r.error().to_string();
}

std::vector<GraphOrderItem> by(E e) { return {{std::move(e), GraphOrderDirection::Asc}}; }

TEST(OrderResultKind, SortKeyAtomsFitTheOrderExpressions) {
  // Each atom of fit and misfit is tried in a cursor of its own, not joined into one key. An empty
  // misfit list marks an expression whose result kind is open, such as coalesce or a CASE.
  struct Case {
    const char* what;
    E expr;
    std::vector<A> fit;
    std::vector<A> misfit;
  };
  const A null = A::null(), yes = A::boolean(true), one = number(1), str = A::string("a"), bytes = A::bytes({1}),
          node = A::node_id(1), edge = A::edge_id(1), list = A::list({});
  // List-valued fields and list literals fit null alone, so even a list atom is refused there. The
  // scalar alias is the reverse: it takes a list but no null, because its slot was declared not
  // nullable. The same flag parts the two node aliases, m accepting null and n refusing it.
  const Case cases[] = {
      {"property", E::property("n", "k"), {yes, str, null, one, bytes}, {node, list, edge}},
      {"node key", E::node_field("n", GraphNodeField::Key), {str, null}, {one, yes}},
      {"node labels", E::node_field("n", GraphNodeField::Labels), {null}, {str, list}},
      {"edge label", E::edge_field("e", GraphEdgeField::Label), {str}, {one}},
      {"edge weight", E::edge_field("e", GraphEdgeField::Weight), {one, null}, {str}},
      {"path length", E::path_field("p", GraphPathField::Length), {one}, {edge}},
      {"optional node alias", E::binding("m"), {null, node}, {edge}},
      {"node alias", E::binding("n"), {node}, {null, one}},
      {"scalar alias", E::binding("s"), {one, list}, {null, node}},
      {"startNode", E::function(FunctionId::StartNode, {E::binding("e")}), {node, null}, {edge}},
      {"toString", E::function(FunctionId::ToString, {E::int64(1)}), {str}, {one}},
      {"coalesce", E::function(FunctionId::Coalesce, {E::int64(1)}), {node, list, one}, {}},
      {"nodes", E::function(FunctionId::Nodes, {E::binding("p")}), {null}, {list}},
      {"not", E::unary(GraphUnaryOp::Not, E::boolean(true)), {yes, null}, {one}},
      {"neg", E::unary(GraphUnaryOp::Neg, E::int64(1)), {one}, {yes}},
      {"sum", E::binary(E::int64(1), GraphBinaryOp::Add, E::int64(1)), {one}, {str}},
      {"comparison", E::binary(E::int64(1), GraphBinaryOp::Lt, E::int64(1)), {yes}, {one}},
      {"is null", E::is_null(E::binding("n")), {yes}, {node}},
      {"null literal", E::null(), {yes, node, list}, {}},
      {"bytes literal", E::bytes({1}), {bytes, null}, {str}},
      {"list literal", E::list({}), {null}, {list}},
      {"case", E::case_of(std::nullopt, {}, std::nullopt), {edge, str}, {}},
  };
  for (const Case& c : cases) {
    for (const A& a : c.fit) EXPECT_EQ(check(by(c.expr), cursor_with({a})), "ok") << c.what;
    for (const A& a : c.misfit) {
      EXPECT_EQ(check(by(c.expr), cursor_with({a})),
                "invalid cursor: cursor order key atom 1 does not match order expression result kind")
          << c.what << " " << static_cast<int>(a.kind());
    }
  }
  // The position counts from 1, and the first misfit is reported.
  std::vector<GraphOrderItem> two = by(E::binding("n"));
  // The node atom fits the alias in first place, while the number meets a key that wants a string,
  // so the message must name atom 2.
  two.push_back({E::node_field("n", GraphNodeField::Key), GraphOrderDirection::Desc});
  EXPECT_EQ(check(two, cursor_with({node, one})),
            "invalid cursor: cursor order key atom 2 does not match order expression result kind");
  // An alias the schema does not hold is an error of its own, though the atom would fit a node
  // alias.
  EXPECT_EQ(check(by(E::binding("nobody")), cursor_with({node})),
            "invalid cursor: cursor order binding slot is not in schema");
}

}  // namespace cursor_position_test
}  // namespace velstrand::query
