// The graph-row route: the MATCH clauses of a simple read lowered clause by
// clause and pattern by pattern (node patterns once per alias, later
// occurrences as conjuncts, pieces, OPTIONAL clauses as optional groups,
// fixed path scopes, each clause's edge-distinct group), the
// WHERE conjuncts pushed down, the anchor warning, the query skeleton, and
// finalization (residual conjuncts as WHERE, the final RETURN as items).
#include <fmt/format.h>

#include "gql/lower/read/gql_lower_pushdown.h"
#include "gql/lower/read/gql_lower_read.h"
#include "query/plan/prepared_requests.h"
#include "query/requests/graph_pattern_checks.h"

namespace velstrand::gql {

using query::FilterExpr;
using query::FilterKind;
using query::GraphExpr;
using query::GraphNodePattern;
using query::GraphPatternPiece;

namespace {

// And: one child anchors; Or: every child does (and there is one); a leaf
// by `leaf`.
template <typename Leaf>
bool filter_anchors(const FilterExpr& f, Leaf leaf) {
  if (f.kind == FilterKind::And) {
    for (const FilterExpr& c : f.children) {
      if (filter_anchors(c, leaf)) return true;
    }
    return false;
  }
  if (f.kind == FilterKind::Or) {
    for (const FilterExpr& c : f.children) {
      if (!filter_anchors(c, leaf)) return false;
    }
    return !f.children.empty();
  }
  return leaf(f);
}

// Only the filter no node satisfies (the pushdown's impossible identity).
bool node_filter_anchors(const FilterExpr& f) {
  return filter_anchors(f, [](const FilterExpr& l) {
    return l.kind == FilterKind::UpdatedAtRange && l.ms_lower && l.ms_upper && *l.ms_upper < *l.ms_lower;
  });
}

bool edge_filter_anchors(const FilterExpr& f) {
  return filter_anchors(f, [](const FilterExpr& l) {
    switch (l.kind) {
      case FilterKind::IdRange:
      case FilterKind::WeightRange:
      case FilterKind::UpdatedAtRange:
      case FilterKind::CreatedAtRange:
      case FilterKind::ValidAt:
      case FilterKind::ValidFromRange:
      case FilterKind::ValidToRange:
        return true;
      default:
        return false;
    }
  });
}

// The item of one output column: Element Full for a bare bound variable.
Result<query::GraphProjectItem> graph_row_item(const GqlExpr& expr, const std::string& name,
                                               const GqlAliasScope& scope) {
  query::GraphProjectItem item;
  item.expr = VS_TRY(lower_gql_expr(expr, scope));
  VS_TRY(check_lowered_expr_depth(item.expr, expr.span));
  item.alias = name;
  const auto* v = std::get_if<GqlExpr::Variable>(&expr.node);
  item.projection = v != nullptr && scope.contains(v->name)
                        ? query::GraphItemProjection::element(query::GraphElementDetail::Full)
                        : query::GraphItemProjection::auto_mode();
  return item;
}

// The optional group of an OPTIONAL clause: its pieces under its own
// condition, which holds the checks the clause's node and relationship maps
// left (those from `map_checks_start` on in the residual list, taken out of
// it: on the query's WHERE they would drop the rows the group keeps with
// nulls), then the later occurrences' conjuncts, then the clause's WHERE.
Result<GraphPatternPiece> optional_clause_group(GqlPatternContext& ctx, const GqlAnalyzedMatch& m,
                                                std::vector<GraphPatternPiece> clause_pieces,
                                                std::vector<GqlExpr> occurrence_conjuncts, size_t map_checks_start) {
  auto from = ctx.residual_filters.begin() + static_cast<std::ptrdiff_t>(map_checks_start);
  std::vector<GqlExpr> conjuncts(std::make_move_iterator(from), std::make_move_iterator(ctx.residual_filters.end()));
  ctx.residual_filters.erase(from, ctx.residual_filters.end());
  for (GqlExpr& c : occurrence_conjuncts) conjuncts.push_back(std::move(c));
  if (m.where) conjuncts.push_back(clone_gql_expr(*m.where));
  query::GraphOptionalGroup group;
  group.pieces = std::move(clause_pieces);
  if (std::optional<GqlExpr> filter = fold_and_conjuncts(std::move(conjuncts))) {
    group.where_ = VS_TRY(lower_gql_expr(*filter, ctx.scope));
    VS_TRY(check_lowered_expr_depth(*group.where_, filter->span));
  }
  return GraphPatternPiece(std::move(group));
}

}  // namespace

Result<std::vector<FixedPathScope>> lower_fixed_path_scope(const GqlAnalyzedPathPattern& path,
                                                           const std::vector<GraphPatternPiece>& clause_pieces,
                                                           std::vector<uint64_t> optional_scope,
                                                           uint64_t first_index) {
  std::vector<FixedPathScope> out;
  if (!path.path_alias || path.relationships.size() < 2) return out;
  for (const GqlAnalyzedRelationship& r : path.relationships) {
    if (r.quantifier) {
      SourceSpan span = path.path_alias->span.length > 0 ? path.path_alias->span : path.span;
      return Err(EngineError::gql_unsupported(
          "path assignment",
          "path assignment across multiple relationship patterns with a variable-length segment is not supported; "
          "use one bounded relationship pattern for variable-length path assignment",
          span));
    }
  }
  (void)clause_pieces;  // one Edge piece per relationship, in order
  FixedPathScope scope;
  scope.scope = std::move(optional_scope);
  scope.alias = path.path_alias->name;
  for (const GqlAnalyzedNodePattern& n : path.nodes) scope.node_aliases.push_back(n.alias);
  for (uint64_t i = 0; i < path.relationships.size(); ++i) scope.edge_pieces.push_back(first_index + i);
  scope.after_piece_index = scope.edge_pieces.back();
  out.push_back(std::move(scope));
  return out;
}

query::GraphRowQuery build_gql_graph_row_query(PropMap params, std::vector<GraphNodePattern> nodes,
                                               std::vector<GraphPatternPiece> pieces, const GqlOptions& o) {
  query::GraphRowQuery q;
  q.nodes = std::move(nodes);
  q.pieces = std::move(pieces);
  q.return_items = query::GraphReturn::star();
  q.page = gql_statement_page(o);
  q.output = gql_statement_output(o);
  q.options.allow_full_scan = o.allow_full_scan;
  q.options.max_intermediate_bindings = std::max<uint64_t>(o.max_intermediate_bindings, 1);
  q.options.max_frontier = o.max_frontier;
  q.options.max_path_hops = o.max_path_hops;
  q.options.max_paths_per_start = o.max_paths_per_start;
  q.options.max_page_limit = std::max<uint64_t>(o.max_intermediate_bindings, 1);
  q.options.max_order_materialization = o.max_order_materialization;
  q.options.max_cursor_bytes = o.max_cursor_bytes;
  q.options.max_query_bytes = o.max_query_bytes;
  q.options.include_plan = o.include_plan;
  q.options.profile = o.profile;
  q.params = std::move(params);
  return q;
}

bool graph_pattern_is_anchored(const std::vector<GraphNodePattern>& nodes, const std::vector<GraphPatternPiece>& pieces) {
  for (const GraphNodePattern& n : nodes) {
    if (n.label_filter || !n.ids.empty() || !n.keys.empty() || (n.filter && node_filter_anchors(*n.filter))) {
      return true;
    }
  }
  for (const GraphPatternPiece& p : pieces) {
    const query::GraphEdgePattern* e = p.edge();
    if (e != nullptr && (!e->label_filter.empty() || (e->filter && edge_filter_anchors(*e->filter)))) return true;
  }
  return false;
}

Result<void> finalize_gql_graph_rows(const GqlPatternContext& ctx, const GqlAnalyzedQuery& analyzed,
                                     bool include_plan, GqlReadTarget& target) {
  auto& rows = std::get<GqlReadTarget::GraphRows>(target.v);
  std::optional<GraphExpr> where = VS_TRY(lower_residual_conjuncts(ctx));
  if (where) VS_TRY(check_lowered_expr_depth(*where, gql_conjuncts_span(ctx.residual_filters)));
  std::vector<query::GraphProjectItem> items;
  if (const auto* cols = std::get_if<GqlProjectionColumns::Items>(&analyzed.output_columns.v)) {
    items.reserve(cols->size());
    for (const GqlProjectionColumn& c : *cols) items.push_back(VS_TRY(graph_row_item(c.expr, c.name, ctx.scope)));
  } else {
    const auto& names = std::get<GqlProjectionColumns::Names>(analyzed.output_columns.v);
    for (const std::string& name : names.names) {
      auto it = analyzed.bindings.find(name);
      SourceSpan span = it != analyzed.bindings.end() ? it->second.span : analyzed.query.final_return.span;
      items.push_back(VS_TRY(graph_row_item(GqlExpr{GqlExpr::Variable{name}, span}, name, ctx.scope)));
    }
  }
  rows.query.where_ = std::move(where);
  rows.query.return_items = query::GraphReturn::of_items(std::move(items));
  rows.query.options.include_plan = include_plan;
  return {};
}

// The graph-row route of lower_gql_read_query (gql_lower_read.cc).
Result<GqlLoweredRead> lower_gql_graph_row_route(GqlAnalyzedQuery analyzed, const GqlParamMap& params,
                                                 PropMap graph_params, const GqlOptions& options) {
  GqlPatternContext ctx;
  ctx.params = &params;
  for (const auto& [name, binding] : analyzed.bindings) ctx.scope[name] = binding.kind;

  static const std::vector<GqlAnalyzedMatch> kNone;
  const std::vector<GqlAnalyzedMatch>* matches = &kNone;
  if (!analyzed.analysis.clauses.empty()) {
    if (const auto* g = std::get_if<GqlAnalyzedClause::MatchGroup>(&analyzed.analysis.clauses[0].v)) {
      matches = &g->matches;
    }
  }
  std::vector<GraphNodePattern> nodes;
  std::vector<GraphPatternPiece> pieces;
  std::vector<FixedPathScope> path_scopes;
  // The graph-row engine runs the clauses as one piece list: each clause's
  // pieces are named apart so that only edges within a clause must differ.
  std::vector<query::GraphEdgeDistinctGroup> distinct_groups;
  GqlNodeAliasMap node_aliases;
  // The WHERE conjuncts in push order: the later occurrences' conjuncts
  // (owned here) and the clauses' WHERE (read in place).
  std::vector<std::vector<GqlExpr>> occurrence_conjuncts;
  std::vector<const GqlExpr*> conjuncts;
  size_t pattern_count = 0;
  for (const GqlAnalyzedMatch& m : *matches) pattern_count += m.patterns.size();
  for (const GqlAnalyzedMatch& m : *matches) {
    // The clause's pieces, pattern after pattern; the pieces of an OPTIONAL
    // clause go into its group, those of a required one after the pieces
    // already present.
    std::vector<GraphPatternPiece> clause_pieces;
    const uint64_t first = m.optional ? 0 : pieces.size();
    std::vector<GqlExpr> extra;
    const size_t clause_residual_start = ctx.residual_filters.size();
    for (const GqlAnalyzedPathPattern& path : m.patterns) {
      VS_TRY(check_pure_edge_pattern(*matches, path, params));
      for (const GqlAnalyzedNodePattern& n : path.nodes) {
        if (node_aliases.contains(n.alias)) {
          for (GqlExpr& c : VS_TRY(node_occurrence_conjuncts(n))) extra.push_back(std::move(c));
          continue;
        }
        node_aliases.emplace(n.alias, nodes.size());
        nodes.push_back(VS_TRY(lower_gql_node_pattern(ctx, n)));
      }
      bool zero_hop = m.optional || pattern_count >= 2 || path.path_alias.has_value();
      std::vector<GraphPatternPiece> path_pieces = VS_TRY(lower_gql_relationship_pieces(ctx, path, zero_hop));
      std::vector<uint64_t> optional_scope;
      if (m.optional) optional_scope.push_back(pieces.size());
      for (FixedPathScope& s :
           VS_TRY(lower_fixed_path_scope(path, path_pieces, optional_scope, first + clause_pieces.size()))) {
        path_scopes.push_back(std::move(s));
      }
      for (GraphPatternPiece& p : path_pieces) clause_pieces.push_back(std::move(p));
    }
    if (clause_needs_distinct_edges(clause_pieces)) {
      query::GraphEdgeDistinctGroup group;
      if (m.optional) group.scope.push_back(pieces.size());
      for (uint64_t i = 0; i < clause_pieces.size(); ++i) group.pieces.push_back(first + i);
      distinct_groups.push_back(std::move(group));
    }
    if (m.optional) {
      pieces.push_back(
          VS_TRY(optional_clause_group(ctx, m, std::move(clause_pieces), std::move(extra), clause_residual_start)));
    } else {
      for (GraphPatternPiece& p : clause_pieces) pieces.push_back(std::move(p));
      occurrence_conjuncts.push_back(std::move(extra));
      for (const GqlExpr& c : occurrence_conjuncts.back()) conjuncts.push_back(&c);
      if (m.where) conjuncts.push_back(&*m.where);
    }
  }
  GqlEdgeAliasIndex edge_aliases = build_edge_alias_index(pieces);
  for (const GqlExpr* c : conjuncts) VS_TRY(push_down_where_conjunct(ctx, *c, nodes, pieces, node_aliases, edge_aliases));
  if (options.allow_full_scan && !graph_pattern_is_anchored(nodes, pieces)) {
    ctx.warnings.push_back("full scan explicitly allowed for unanchored graph pattern");
  }
  // Clauses or comma-separated patterns that share no node answer as the
  // product of their parts, as separate MATCH stages would.
  const bool product_of_parts =
      !query::fixed_pattern_is_connected(nodes, pieces, {}) || query::pattern_has_unjoined_parts(pieces, {});
  GqlReadTarget target;
  target.v = GqlReadTarget::GraphRows{
      build_gql_graph_row_query(std::move(graph_params), std::move(nodes), std::move(pieces), options), std::nullopt,
      std::move(path_scopes), ctx.edge_identities, std::move(distinct_groups), product_of_parts,
      std::make_shared<query::PreparedGraphRowSlot>()};
  VS_TRY(finalize_gql_graph_rows(ctx, analyzed, options.include_plan, target));

  GqlLoweredRead out;
  const GqlReturnTail& tail = analyzed.query.final_return;
  out.order_items.reserve(tail.order_by.size());
  for (const GqlOrderItem& o : tail.order_by) out.order_items.push_back(GqlOrderItem{clone_gql_expr(o.expr), o.span, o.descending});
  if (tail.skip) out.skip = clone_gql_expr(*tail.skip);
  if (tail.limit) out.limit = clone_gql_expr(*tail.limit);
  out.analyzed = std::move(analyzed);
  out.target = std::move(target);
  out.residual_filters = std::move(ctx.residual_filters);
  out.pushdown_notes = std::move(ctx.pushdown_notes);
  out.warnings = std::move(ctx.warnings);
  out.plan_notes = std::move(ctx.plan_notes);
  return out;
}

}  // namespace velstrand::gql
