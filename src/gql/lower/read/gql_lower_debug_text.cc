// The line-per-part debug text of a lowered read.
#include <fmt/format.h>

#include "gql/lower/read/gql_lower_read.h"
#include "query/requests/graph_debug_text.h"

namespace velstrand::gql {

namespace {

// An empty vector prints as "[]", and the indexes 0 and 2 print as "[0, 2]".
std::string index_list(const std::vector<uint64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

}  // namespace

// Writes the route and its own parts first, then the parts both routes share. Collections keep
// their stored order, and an empty collection or unset optional adds no line, so a missing head
// means there was nothing to show.
std::string gql_lowered_read_debug_text(const GqlLoweredRead& read) {
  std::string out;
  // Copies both views into `out` before returning, so callers may pass a temporary string. Text is
  // not escaped: a newline inside it would split the part over two lines.
  auto line = [&](std::string_view head, std::string_view text) {
    out += head;
    out += ' ';
    out += text;
    out += '\n';
  };
  if (const auto* rows = std::get_if<GqlReadTarget::GraphRows>(&read.target.v)) {
    out += "route graph_rows\n";
    const query::GraphRowQuery& q = rows->query;
    for (const auto& n : q.nodes) line("node", query::graph_debug_text(n));
    for (const auto& p : q.pieces) line("piece", query::graph_debug_text(p));
    if (q.where_) line("where", query::graph_debug_text(*q.where_));
    for (const auto& item : q.return_items.items) line("item", query::graph_debug_text(item));
    // A required `p = (a)-[]->(b)-[]->(c)` whose pieces come first gives "path_scope p scope []
    // nodes [a, b, c] edges [0, 1] after 1".
    for (const FixedPathScope& s : rows->fixed_path_scopes) {
      line("path_scope", fmt::format("{} scope {} nodes [{}] edges {} after {}", s.alias, index_list(s.scope),
                                     fmt::join(s.node_aliases, ", "), index_list(s.edge_pieces), s.after_piece_index));
    }
    for (const auto& [alias, ids] : rows->edge_identities) line("edge_ids", fmt::format("{} {}", alias, index_list(ids)));
    for (const query::GraphEdgeDistinctGroup& g : rows->edge_distinct_groups) {
      line("distinct_edges", fmt::format("scope {} pieces {}", index_list(g.scope), index_list(g.pieces)));
    }
    if (rows->product_of_parts) line("product_of_parts", "true");
  } else {
    out += "route pipeline\n";
    // std::get throws on a mismatch, so a target that is not GraphRows has to hold a Pipeline.
    for (const auto& s : std::get<GqlReadTarget::Pipeline>(read.target.v).query.stages) {
      line("stage", query::graph_debug_text(s));
    }
  }
  for (const GqlExpr& e : read.residual_filters) line("residual", gql_expr_debug_text(e));
  for (const GqlPushdownNote& n : read.pushdown_notes) {
    line(n.on_edge ? "edge_note" : "node_note", fmt::format("{}: {}", n.alias, n.text));
  }
  for (const std::string& w : read.warnings) line("warning", w);
  for (const std::string& p : read.plan_notes) line("plan_note", p);
  for (const GqlOrderItem& o : read.order_items) {
    // Ascending order is left unmarked.
    line("order", fmt::format("{}{}", gql_expr_debug_text(o.expr), o.descending ? " desc" : ""));
  }
  if (read.skip) line("skip", gql_expr_debug_text(*read.skip));
  if (read.limit) line("limit", gql_expr_debug_text(*read.limit));
  return out;
}

}  // namespace velstrand::gql
