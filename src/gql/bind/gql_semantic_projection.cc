// Projection checks (WITH, RETURN): the items first, each checked and
// named; then the columns and, for a WITH, the output scope that replaces
// the incoming one; then aggregates next to `*`; then ORDER BY, SKIP and
// LIMIT (which see the column aliases) and the WHERE of a WITH.

#include <fmt/format.h>

#include "gql/syntax/gql_expr_children.h"
#include "gql/syntax/gql_expr_format.h"
#include "gql/bind/gql_semantic.h"

namespace velstrand::gql {

namespace {

EngineError reserved_alias(std::string_view name, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::DuplicateAlias,
                                   fmt::format("'{}' is reserved for internal GQL projection", name), span);
}

// The output scope of a WITH while it is built.
struct ProjectionOutput {
  // Column names in output order, the `*` names before the written ones; they become
  // `scope.aliases` once the WITH is checked.
  std::vector<std::string> aliases;
  GqlAliasBindings bindings;
  // Names taken so far, from `*` and from written items alike, so that a clash between the two is
  // found.
  GqlNameSet projected;
  // The one field that a RETURN fills too; the other three serve a WITH.
  std::vector<GqlColumnMeta> column_meta;
};

// Adds one WITH column to all four parts of the output, or to none of them when the name is
// reserved or taken. A RETURN does not come through here, so `RETURN a, a` meets no duplicate
// check in this file.
Result<void> bind_projected_column(ProjectionOutput& out, const std::string& name, GraphBindingKind kind,
                                   SourceSpan span) {
  if (is_reserved_gql_alias(name)) return Err(reserved_alias(name, span));
  // With `a` in scope, `WITH *, a` fails here: the star has already inserted `a` when the written
  // item arrives.
  if (!out.projected.insert(name).second) {
    return Err(EngineError::gql_semantic(GqlSemanticCode::DuplicateAlias,
                                         fmt::format("duplicate projection alias '{}'", name), span));
  }
  // The binding is explicit, so a later `*` lists this column whatever kind it has.
  out.bindings.emplace(name, GqlAliasBinding{name, span, true, kind});
  out.aliases.push_back(name);
  out.column_meta.push_back(GqlColumnMeta{name, span, kind});
  return {};
}

// Null when the expression is more than a bare variable, and also when the variable is unbound.
// The pointer leads into `scope.bindings`, so it must not be kept past the point where a WITH
// replaces them.
const GqlAliasBinding* bound_variable(const GqlSemanticScope& scope, const GqlExpr& e) {
  const auto* v = std::get_if<GqlExpr::Variable>(&e.node);
  if (v == nullptr) return nullptr;
  auto it = scope.bindings.find(v->name);
  return it == scope.bindings.end() ? nullptr : &it->second;
}

// Treats a binding that is not explicit, such as a generated node name, like a missing one; the
// star expansion relies on this to leave such names out.
const GqlAliasBinding* explicit_binding(const GqlSemanticScope& scope, std::string_view name) {
  auto it = scope.bindings.find(name);
  return it == scope.bindings.end() || !it->second.is_explicit ? nullptr : &it->second;
}

// Part of a recursion: clauses lead to expressions, an EXISTS expression leads to a subquery, and
// that leads back to clauses. It ends because each step goes down into a smaller piece of the
// parsed query.
bool clauses_contain_aggregate(const std::vector<GqlClause>& clauses) {
  for (const GqlClause& c : clauses) {
    if (gql_clause_contains_aggregate(c)) return true;
  }
  return false;
}

bool subquery_contains_aggregate(const GqlSubquery& s) {
  if (clauses_contain_aggregate(s.clauses)) return true;
  for (const GqlQueryPart& part : s.unions) {
    if (clauses_contain_aggregate(part.clauses)) return true;
  }
  return false;
}

bool map_contains_aggregate(const std::optional<std::vector<GqlMapEntry>>& props) {
  if (!props) return false;
  for (const GqlMapEntry& entry : *props) {
    if (gql_expr_contains_aggregate(entry.value)) return true;
  }
  return false;
}

// Null stands for a bare `*`, which differs from a list that is present; `analyze_gql_projection`
// picks its column form by this and reads the star span without a further test.
const std::vector<GqlProjectionItem>* written_items(const GqlProjectionItems& items) {
  if (const auto* s = std::get_if<GqlProjectionItems::StarAndItems>(&items.v)) return &s->items;
  if (const auto* i = std::get_if<GqlProjectionItems::Items>(&items.v)) return &i->items;
  return nullptr;
}

const SourceSpan* star_span(const GqlProjectionItems& items) {
  if (const auto* s = std::get_if<GqlProjectionItems::Star>(&items.v)) return &s->star_span;
  if (const auto* s = std::get_if<GqlProjectionItems::StarAndItems>(&items.v)) return &s->star_span;
  return nullptr;
}

}  // namespace

// Builds the name of a RETURN column that has no alias, so changing a text here renames result
// columns. It recurses through properties, calls and aggregates: property `x` of variable `a`
// gives `a.x`. Lists, maps and the kinds without a branch of their own get one fixed word, so
// `RETURN [1], [2]` names both columns `list`.
std::string gql_expr_text(const GqlExpr& e) {
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Literal>) {
          const GqlLiteral& v = n.value;
          if (std::holds_alternative<GqlNull>(v)) return "null";
          if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
          if (const int64_t* i = std::get_if<int64_t>(&v)) return fmt::format("{}", *i);
          if (const double* d = std::get_if<double>(&v)) return gql_float_text(*d);
          // What remains is a string, returned without quotes: the literal 'abc' names its column
          // `abc`.
          return std::get<std::string>(v);
        } else if constexpr (std::is_same_v<T, GqlExpr::Parameter>) {
          return "$" + n.name;
        } else if constexpr (std::is_same_v<T, GqlExpr::Variable>) {
          return n.name;
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          return gql_expr_text(*n.base) + "." + n.key;
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          return gql_call_text(n, [](const GqlExpr& a) { return gql_expr_text(a); });
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          // An aggregate without an argument is written with `*` between the brackets.
          return fmt::format("{}({}{})", gql_aggregate_name(n.kind), n.distinct ? "DISTINCT " : "",
                             n.arg ? gql_expr_text(*n.arg) : std::string("*"));
        } else if constexpr (std::is_same_v<T, GqlExpr::List>) {
          return "list";
        } else if constexpr (std::is_same_v<T, GqlExpr::Map>) {
          return "map";
        } else {
          // Operators, CASE and EXISTS end here, so `a.x + 1` is named `expr`.
          return "expr";
        }
      },
      e.node);
}

// An EXISTS body consists of clauses and not of expressions, so the predicate opens it itself; an
// aggregate anywhere inside the body counts for the enclosing expression.
bool gql_expr_contains_aggregate(const GqlExpr& e) {
  return gql_expr_walk::any_expr(e, [](const GqlExpr& x) {
    if (std::holds_alternative<GqlExpr::Aggregate>(x.node)) return true;
    const auto* exists = std::get_if<GqlExpr::Exists>(&x.node);
    return exists != nullptr && subquery_contains_aggregate(*exists->body);
  });
}

// Looks at each place where a clause can hold an expression: property maps and WHERE of a MATCH,
// the body of a CALL, and the items, ORDER BY, WHERE, SKIP and LIMIT of a projection. An
// expression slot added to a clause has to be added here as well, or its aggregates go unnoticed.
bool gql_clause_contains_aggregate(const GqlClause& c) {
  if (const auto* m = std::get_if<GqlClause::Match>(&c.v)) {
    for (const GqlMatchClause& mc : m->clauses) {
      if (mc.where && gql_expr_contains_aggregate(*mc.where)) return true;
      for (const GqlPathPattern& p : mc.patterns) {
        if (map_contains_aggregate(p.start.properties)) return true;
        for (const GqlPatternStep& s : p.steps) {
          if (map_contains_aggregate(s.relationship.properties) || map_contains_aggregate(s.node.properties)) {
            return true;
          }
        }
      }
    }
    return false;
  }
  if (const auto* call = std::get_if<GqlClause::Call>(&c.v)) return subquery_contains_aggregate(*call->subquery);
  const auto* p = std::get_if<GqlProjection>(&c.v);
  if (p == nullptr) return false;  // a shortest-path MATCH holds none
  if (const auto* items = written_items(p->items)) {
    for (const GqlProjectionItem& item : *items) {
      if (gql_expr_contains_aggregate(item.expr)) return true;
    }
  }
  for (const GqlOrderItem& o : p->order_by) {
    if (gql_expr_contains_aggregate(o.expr)) return true;
  }
  return (p->where && gql_expr_contains_aggregate(*p->where)) || (p->skip && gql_expr_contains_aggregate(*p->skip)) ||
         (p->limit && gql_expr_contains_aggregate(*p->limit));
}

// Keeps the order of `scope.aliases`. Name and alias are both set, so these columns count as
// aliased when ORDER BY, SKIP and LIMIT are checked, and each one carries the span of the star.
std::vector<GqlProjectionColumn> expand_projection_star(const GqlSemanticScope& scope, SourceSpan star) {
  std::vector<GqlProjectionColumn> out;
  for (const std::string& name : scope.aliases) {
    if (explicit_binding(scope, name) == nullptr) continue;
    out.push_back(GqlProjectionColumn{name, name, GqlExpr{GqlExpr::Variable{name}, star}, star});
  }
  return out;
}

namespace {

// Checks each written item and names its column: the alias, the variable
// it reads, or (RETURN only) its expression's text.
Result<void> name_written_items(GqlSemanticScope& scope, const std::vector<GqlProjectionItem>& items,
                                bool is_return, std::vector<GqlProjectionColumn>& item_columns,
                                std::vector<GqlColumnMeta>& item_meta) {
  item_columns.reserve(items.size());
  item_meta.reserve(items.size());
  for (const GqlProjectionItem& item : items) {
    // Runs against the incoming scope, before a WITH replaces it, so an item can't refer to the
    // alias of an item beside it.
    VS_TRY(check_gql_expr(scope, item.expr, GqlExprCheck{.allow_aggregate = true}));
    const GqlAliasBinding* variable = bound_variable(scope, item.expr);
    std::string name;
    SourceSpan column_span = item.span;
    if (item.alias) {
      // Also covers RETURN, whose columns never reach the same test in `bind_projected_column`.
      if (is_reserved_gql_alias(*item.alias)) return Err(reserved_alias(*item.alias, item.alias_span));
      name = *item.alias;
      // An error about the name, such as a duplicate, then points at the alias and not at the
      // whole item.
      column_span = item.alias_span;
    } else if (variable != nullptr) {
      name = variable->name;
    } else if (!is_return) {
      return Err(EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                           "non-variable WITH projections require an explicit AS alias",
                                           item.span));
    } else {
      name = gql_expr_text(item.expr);
    }
    // A plain variable keeps its kind under a new name. After `WITH n AS m, n.age AS a`, with `n`
    // a node, a later pattern can join on `(m)`, while `(a)` is refused because `a` is a scalar.
    GraphBindingKind kind = variable != nullptr ? variable->kind : GraphBindingKind::Scalar;
    // Must come before the next statement, which moves `name` away.
    item_meta.push_back(GqlColumnMeta{name, column_span, kind});
    item_columns.push_back(GqlProjectionColumn{std::move(name), item.alias, item.expr, item.span});
  }
  return {};
}

// A projection with `*` may not aggregate, in its items or its ORDER BY.
Result<void> refuse_aggregates_beside_star(const GqlProjection& projection,
                                           const std::vector<GqlProjectionItem>* items) {
  bool aggregate = false;
  if (items != nullptr) {
    for (const GqlProjectionItem& item : *items) aggregate = aggregate || gql_expr_contains_aggregate(item.expr);
  }
  // SKIP, LIMIT and WHERE are not looked at here; they are checked later without aggregates being
  // allowed by their options.
  for (const GqlOrderItem& o : projection.order_by) aggregate = aggregate || gql_expr_contains_aggregate(o.expr);
  if (aggregate) {
    return Err(EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                         "* projections cannot be mixed with aggregate calls", projection.span));
  }
  return {};
}

}  // namespace

// For a WITH, `scope` is both input and output: it is read up to step 4 and replaced in step 5. An
// error before that leaves its aliases and bindings as they were; one from the later checks comes
// after the replacement. For a RETURN they stay in place throughout.
Result<GqlAnalyzedProjection> analyze_gql_projection(GqlSemanticScope& scope, const GqlProjection& projection) {
  const bool is_return = projection.is_return;
  const std::vector<GqlProjectionItem>* items = written_items(projection.items);
  const SourceSpan* star = star_span(projection.items);

  // 1. The written items, each checked and named.
  std::vector<GqlProjectionColumn> item_columns;
  // Runs parallel to `item_columns`, one entry for each written item. Step 3 reads only this one,
  // since step 2 moves the columns away.
  std::vector<GqlColumnMeta> item_meta;
  if (items != nullptr) VS_TRY(name_written_items(scope, *items, is_return, item_columns, item_meta));

  // 2. The columns.
  GqlAnalyzedProjection out;
  std::vector<GqlProjectionColumn> star_columns;
  if (items != nullptr && star != nullptr) star_columns = expand_projection_star(scope, *star);
  if (items == nullptr) {
    // The aliases are copied, because step 3 still walks `scope.aliases`.
    out.columns.v = GqlProjectionColumns::Names{scope.aliases, *star};
  } else {
    GqlProjectionColumns::Items columns;
    if (star_columns.empty()) {
      columns = std::move(item_columns);
    } else {
      columns.reserve(star_columns.size() + item_columns.size());
      // Copied and not moved, since step 3 looks up the names again. With `a` and `b` in scope,
      // `*, a.x AS c` gives the columns a, b, c.
      columns.insert(columns.end(), star_columns.begin(), star_columns.end());
      for (GqlProjectionColumn& c : item_columns) columns.push_back(std::move(c));
    }
    out.columns.v = std::move(columns);
  }

  // 3. The column metadata and, for a WITH, the output scope.
  ProjectionOutput output;
  if (is_return) {
    if (items == nullptr) {
      for (const std::string& name : scope.aliases) {
        const GqlAliasBinding* b = explicit_binding(scope, name);
        if (b != nullptr) output.column_meta.push_back(GqlColumnMeta{name, b->span, b->kind});
      }
    } else {
      // Star columns first and written ones after, the same order as in `out.columns`, so that
      // metadata and columns match by position.
      for (const GqlProjectionColumn& c : star_columns) {
        const GqlAliasBinding* b = explicit_binding(scope, c.name);
        if (b != nullptr) output.column_meta.push_back(GqlColumnMeta{c.name, b->span, b->kind});
      }
      if (output.column_meta.empty()) {
        output.column_meta = std::move(item_meta);
      } else {
        for (GqlColumnMeta& m : item_meta) output.column_meta.push_back(std::move(m));
      }
    }
  } else {
    // One loop serves a bare `*` and a `*` with items; for the bare one `item_meta` is empty and
    // the loop after it does nothing.
    if (star != nullptr) {
      for (const std::string& name : scope.aliases) {
        const GqlAliasBinding* b = explicit_binding(scope, name);
        if (b != nullptr) VS_TRY(bind_projected_column(output, name, b->kind, b->span));
      }
    }
    for (const GqlColumnMeta& m : item_meta) VS_TRY(bind_projected_column(output, m.name, m.kind, m.span));
  }

  // 4. Aggregates next to `*`.
  if (star != nullptr) VS_TRY(refuse_aggregates_beside_star(projection, items));

  // 5. After a WITH only the projected names are visible.
  if (!is_return) {
    // Names that were not projected are gone from here on: `MATCH (a) WITH a.x AS x` leaves only
    // `x`. The anonymous node counter is not reset, so generated names go on from where they were.
    scope.aliases = std::move(output.aliases);
    scope.bindings = std::move(output.bindings);
  }

  // 6. to 9. ORDER BY, SKIP or OFFSET, LIMIT, then the WHERE of a WITH.
  GqlNameSet alias_names;
  if (const auto* columns = std::get_if<GqlProjectionColumns::Items>(&out.columns.v)) {
    for (const GqlProjectionColumn& c : *columns) {
      // Takes the alias and not the name: the text of an unaliased RETURN item, such as `a.x`,
      // does not become a name that ORDER BY can use. A bare `*` adds nothing here.
      if (c.alias) alias_names.insert(*c.alias);
    }
  }
  // A WITH's key sees its columns, by name or by a part written as an item
  // is (an aggregate too); the lowering reads such a part from the column.
  const auto* columns = std::get_if<GqlProjectionColumns::Items>(&out.columns.v);
  // Holds pointers to `alias_names` and into `out.columns`, so neither may be changed or moved
  // until the checks are done.
  const GqlExprCheck order_check{
      .extra_names = &alias_names, .allow_aggregate = true, .item_columns = is_return ? nullptr : columns};
  // A RETURN still has its incoming scope here, so its keys see old variables and new aliases
  // together; `RETURN a.x AS x ORDER BY x` finds `x` through the extra names.
  for (const GqlOrderItem& o : projection.order_by) VS_TRY(check_gql_expr(scope, o.expr, order_check));
  if (projection.skip) VS_TRY(check_gql_expr(scope, *projection.skip, GqlExprCheck{.extra_names = &alias_names}));
  if (projection.limit) VS_TRY(check_gql_expr(scope, *projection.limit, GqlExprCheck{.extra_names = &alias_names}));
  if (!is_return && projection.where) {
    // Needs no extra names, as the columns are the scope by now: in `WITH a.x AS x WHERE x > 1`,
    // `x` is an ordinary binding.
    VS_TRY(check_gql_expr(scope, *projection.where, GqlExprCheck{.allow_exists = true}));
  }

  // Kept as a pointer, so the parsed projection must outlive the analysis.
  out.projection = &projection;
  out.column_meta = std::move(output.column_meta);
  out.is_return = is_return;
  out.distinct = projection.distinct;
  return out;
}

}  // namespace velstrand::gql
