// One WITH or RETURN of a pipeline part as Project stages. The items are
// lowered against the incoming scope; a RETURN gives a repeated column
// name (two `expr` items) a distinct internal alias, since the stage's
// columns are slots named by their aliases, and the statement's columns
// keep the written names. A RETURN * lists the scope's aliases as items,
// elements in full, as a bare variable would return them.
//
// ORDER BY reads what the projection returns first: RETURN aliases stand
// for their items' expressions, and a part of a key that lowers to an
// item's expression reads that item's column. A key left reading the
// incoming rows is, for a plain projection, computed as a hidden column of
// the stage ("__gql_sort_{n}": sorted on, never returned, invisible to
// later clauses). With DISTINCT or an aggregate a key must be a function
// of the columns (and of aggregates), since no one incoming row stands for
// an output row; the stage compile computes grouped keys over the grouping
// row.
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "gql/syntax/gql_expr_children.h"
#include "gql/lower/read/gql_read_tail.h"
#include "gql/lower/read/gql_lower_read.h"
#include "query/plan/pipeline_compile.h"

namespace velstrand::gql {

using query::GraphExpr;

namespace {

EngineError order_needs_columns_error(SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                   "ORDER BY after DISTINCT or an aggregate can use only the projected columns", span);
}

// Each column's alias inside the pipeline: its name, or for a later repeat
// of a name a fresh one no other column has.
std::vector<std::string> internal_column_names(const std::vector<GqlProjectionColumn>& items, bool rename_repeats) {
  GqlNameSet used;
  for (const GqlProjectionColumn& c : items) used.insert(c.name);
  GqlNameSet taken;
  std::vector<std::string> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    std::string name = items[i].name;
    if (rename_repeats && !taken.insert(name).second) {
      name = fmt::format("{}#{}", items[i].name, i + 1);
      while (used.contains(name)) name += '#';
      taken.insert(name);
    }
    used.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

// The number of nodes of each sub-expression, by its address.
using GqlExprSizes = std::unordered_map<const GqlExpr*, uint64_t>;

Result<uint64_t> count_nodes(const GqlExpr& e, GqlExprSizes& sizes) {
  uint64_t n = 1;
  VS_TRY(gql_expr_walk::for_each_child(e, [&](const GqlExpr& c) -> Result<void> {
    n += VS_TRY(count_nodes(c, sizes));
    return {};
  }));
  sizes[&e] = n;
  return n;
}

struct ProjectionLowering {
  const GqlAnalyzedProjection& p;
  const GqlAliasScope& incoming;
  const GqlParamMap& params;
  const GqlOptions& options;
  uint64_t depth;
  std::vector<query::GraphProjectItem> items;
  GqlAliasScope output;  // by the items' internal aliases
  std::set<uint64_t> item_sizes;  // node counts of the items as written
  bool grouped = false;

  Result<GraphExpr> lower(const GqlExpr& e, const GqlAliasScope& s) const {
    GraphExpr lowered = VS_TRY(lower_gql_pipeline_expr(e, s, params, options, depth));
    VS_TRY(check_lowered_expr_depth(lowered, e.span));
    return lowered;
  }

  Result<void> lower_items(const std::vector<GqlProjectionColumn>& columns) {
    std::vector<std::string> names = internal_column_names(columns, p.is_return);
    for (size_t i = 0; i < columns.size(); ++i) {
      query::GraphProjectItem item = VS_TRY(lower_gql_projection_item(columns[i], incoming, params, options, depth));
      VS_TRY(check_lowered_expr_depth(item.expr, columns[i].expr.span));
      item.alias = names[i];
      grouped = grouped || query::expr_contains_aggregate(item.expr);
      GqlExprSizes sizes;
      item_sizes.insert(VS_TRY(count_nodes(columns[i].expr, sizes)));
      output[names[i]] = p.column_meta[i].kind;
      items.push_back(std::move(item));
    }
    return {};
  }

  void star_items(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      auto it = incoming.find(name);
      const query::GraphBindingKind kind = it != incoming.end() ? it->second : query::GraphBindingKind::Scalar;
      query::GraphProjectItem item;
      item.expr = GraphExpr::binding(name);
      item.alias = name;
      item.projection = gql_bare_variable_projection(incoming, name);
      output[name] = kind;
      items.push_back(std::move(item));
    }
    if (!names.empty()) item_sizes.insert(1);
  }

  // Rewrites each part of `e` that lowers to an item's expression into a
  // reference to that item's column, and says whether anything else in `e`
  // still reads the incoming rows. Aggregate calls are answered by
  // grouping. Only a part of an item's size is lowered and compared, so
  // that the walk costs about the size of `e` times the number of items.
  Result<bool> reads_incoming_row(GqlExpr& e, const GqlExprSizes& sizes) const {
    if (std::holds_alternative<GqlExpr::Exists>(e.node)) return true;
    const bool leaf_constant =
        std::holds_alternative<GqlExpr::Literal>(e.node) || std::holds_alternative<GqlExpr::Parameter>(e.node);
    const auto size = sizes.find(&e);
    const bool item_sized = size != sizes.end() && item_sizes.contains(size->second);
    if (!leaf_constant && item_sized && !contains_exists_subquery(e)) {
      if (Result<GraphExpr> lowered = lower_gql_pipeline_expr(e, incoming, params, options, depth)) {
        for (const query::GraphProjectItem& item : items) {
          if (item.expr != *lowered) continue;
          e = GqlExpr{GqlExpr::Variable{*item.alias}, e.span};
          return false;
        }
      }
    }
    if (const auto* v = std::get_if<GqlExpr::Variable>(&e.node)) return incoming.contains(v->name);
    if (std::holds_alternative<GqlExpr::Aggregate>(e.node)) return false;
    bool reads = false;
    VS_TRY(gql_expr_walk::for_each_child(e, [&](GqlExpr& c) -> Result<void> {
      if (VS_TRY(reads_incoming_row(c, sizes))) reads = true;
      return {};
    }));
    return reads;
  }

  // The key of one ORDER BY item, over the stage's output columns; a key
  // of a plain projection that reads the incoming rows goes into `hidden`.
  Result<GraphExpr> order_key(const GqlOrderItem& o, const GqlReturnAliasMap& aliases,
                              std::vector<query::GraphProjectItem>& hidden) const {
    const GqlBindingTest is_binding = [this](std::string_view name) { return incoming.contains(name); };
    const GqlExpr resolved = VS_TRY(substitute_gql_order_aliases(o.expr, aliases, is_binding));
    GqlExpr over_columns = resolved;
    GqlExprSizes sizes;
    VS_TRY(count_nodes(over_columns, sizes));
    const bool reads_row = VS_TRY(reads_incoming_row(over_columns, sizes));
    // A grouped compile takes an alias as the column, and any other ORDER
    // BY expression over the incoming names (one equal to an item as that
    // item's column; the rest as grouping keys, which group no finer than
    // the items do when they are functions of them).
    const bool names_column = std::holds_alternative<GqlExpr::Variable>(o.expr.node) &&
                              std::holds_alternative<GqlExpr::Variable>(over_columns.node);
    if (!reads_row && (!grouped || names_column)) return lower(over_columns, output);
    if (!reads_row) return lower(resolved, incoming);
    if (grouped || p.distinct) return Err(order_needs_columns_error(o.span));
    std::string name = fmt::format("__gql_sort_{}", hidden.size());
    hidden.push_back(query::GraphProjectItem{VS_TRY(lower(resolved, incoming)), name,
                                             query::GraphItemProjection::auto_mode()});
    return GraphExpr::binding(std::move(name));
  }
};

query::GraphOrderDirection direction_of(const GqlOrderItem& o) {
  return o.descending ? query::GraphOrderDirection::Desc : query::GraphOrderDirection::Asc;
}

}  // namespace

Result<void> lower_gql_projection_stage(const GqlAnalyzedProjection& p, GqlAliasScope& scope,
                                         const GqlParamMap& params, const GqlOptions& options, uint64_t depth,
                                         std::vector<query::GraphPipelineStage>& stages) {
  ProjectionLowering l{p, scope, params, options, depth, {}, {}};
  query::GraphProjectStage stage;
  stage.kind = p.is_return ? query::GraphProjectKind::Return : query::GraphProjectKind::With;
  stage.distinct = p.distinct;
  const GqlProjection& written = *p.projection;
  const auto* columns = std::get_if<GqlProjectionColumns::Items>(&p.columns.v);
  const auto* star = std::get_if<GqlProjectionColumns::Names>(&p.columns.v);
  std::vector<query::GraphProjectItem> hidden;
  if (columns != nullptr || (p.is_return && !star->names.empty())) {
    if (columns != nullptr) {
      VS_TRY(l.lower_items(*columns));
    } else {
      l.star_items(star->names);
    }
    for (const GqlOrderItem& o : written.order_by) l.grouped = l.grouped || gql_expr_has_aggregate(o.expr);
    const GqlReturnAliasMap aliases = columns != nullptr ? gql_return_alias_map(*columns) : GqlReturnAliasMap{};
    for (const GqlOrderItem& o : written.order_by) {
      stage.order_by.push_back(query::GraphOrderItem{VS_TRY(l.order_key(o, aliases, hidden)), direction_of(o)});
    }
    stage.items = query::GraphReturn::of_items(l.items);
  } else {
    for (const GqlColumnMeta& col : p.column_meta) l.output[col.name] = col.kind;
    stage.items = query::GraphReturn::star();
    for (const GqlOrderItem& o : written.order_by) {
      stage.order_by.push_back(query::GraphOrderItem{VS_TRY(l.lower(o.expr, l.output)), direction_of(o)});
    }
  }
  if (!p.is_return && written.where) stage.where_ = VS_TRY(l.lower(*written.where, l.output));
  if (written.skip) stage.skip = VS_TRY(l.lower(*written.skip, l.output));
  if (written.limit) stage.limit = VS_TRY(l.lower(*written.limit, l.output));
  for (query::GraphProjectItem& h : hidden) stage.items.items.push_back(std::move(h));
  stages.push_back(query::GraphPipelineStage{std::move(stage)});
  if (!p.is_return) scope = std::move(l.output);
  return {};
}

}  // namespace velstrand::gql
