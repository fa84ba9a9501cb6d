// CALL and EXISTS bodies: the outer aliases the body refers to (its
// imports, in the outer binding order), the body analysed in a scope that
// sees every outer alias, and the body's columns with their kinds (a column
// whose kind differs between the body's UNION branches is scalar).
#include "gql/bind/gql_semantic.h"

namespace velstrand::gql {

namespace {

// A variable that is absent or unknown outside adds nothing, and as `found` is a set, repeated
// mentions count once.
void add_if_outer(const std::optional<std::string>& name, const GqlAliasBindings& outer, GqlNameSet& found) {
  if (name && outer.contains(*name)) found.insert(*name);
}

void collect_map(const std::optional<std::vector<GqlMapEntry>>& props, const GqlAliasBindings& outer,
                 GqlNameSet& found) {
  if (!props) return;
  // Only the values can refer to aliases; the keys are not looked at.
  for (const GqlMapEntry& entry : *props) collect_outer_expr_references(entry.value, outer, found);
}

void collect_subquery(const GqlSubquery& s, const GqlAliasBindings& outer, GqlNameSet& found) {
  for (const GqlClause& c : s.clauses) collect_outer_references(c, outer, found);
  for (const GqlQueryPart& part : s.unions) {
    for (const GqlClause& c : part.clauses) collect_outer_references(c, outer, found);
  }
}

// A variable written in a pattern counts as a reference, not just one read in an expression: with
// `a` bound outside, `(a)` in the body stands for that outer node and has to be imported.
void collect_path(const GqlPathPattern& p, const GqlAliasBindings& outer, GqlNameSet& found) {
  add_if_outer(p.variable, outer, found);
  add_if_outer(p.start.variable, outer, found);
  collect_map(p.start.properties, outer, found);
  for (const GqlPatternStep& step : p.steps) {
    add_if_outer(step.relationship.variable, outer, found);
    collect_map(step.relationship.properties, outer, found);
    add_if_outer(step.node.variable, outer, found);
    collect_map(step.node.properties, outer, found);
  }
}

void collect_items(const GqlProjectionItems& items, const GqlAliasBindings& outer, GqlNameSet& found) {
  const std::vector<GqlProjectionItem>* list = nullptr;
  if (const auto* s = std::get_if<GqlProjectionItems::StarAndItems>(&items.v)) list = &s->items;
  if (const auto* i = std::get_if<GqlProjectionItems::Items>(&items.v)) list = &i->items;
  // A bare `*` names nothing, so it adds no import by itself.
  if (list == nullptr) return;
  for (const GqlProjectionItem& item : *list) collect_outer_expr_references(item.expr, outer, found);
}

}  // namespace

// Goes by name alone and keeps no track of what the body binds: with an outer `a`, the body `WITH
// 1 AS a RETURN a` still reports `a`. The names are collected before any analysis, from the parsed
// clauses.
void collect_outer_references(const GqlClause& c, const GqlAliasBindings& outer, GqlNameSet& found) {
  if (const auto* m = std::get_if<GqlClause::Match>(&c.v)) {
    for (const GqlMatchClause& mc : m->clauses) {
      for (const GqlPathPattern& p : mc.patterns) collect_path(p, outer, found);
      if (mc.where) collect_outer_expr_references(*mc.where, outer, found);
    }
  } else if (const auto* sp = std::get_if<GqlShortestPathClause>(&c.v)) {
    collect_path(sp->pattern, outer, found);
  } else if (const auto* call = std::get_if<GqlClause::Call>(&c.v)) {
    collect_subquery(*call->subquery, outer, found);
  } else {
    // Everything not matched above is taken to be a projection, and `std::get` throws on another
    // kind, so a new clause kind needs its own branch before this one.
    const auto& p = std::get<GqlProjection>(c.v);
    collect_items(p.items, outer, found);
    if (p.where) collect_outer_expr_references(*p.where, outer, found);
    for (const GqlOrderItem& o : p.order_by) collect_outer_expr_references(o.expr, outer, found);
    if (p.skip) collect_outer_expr_references(*p.skip, outer, found);
    if (p.limit) collect_outer_expr_references(*p.limit, outer, found);
  }
}

// Literals and parameters have no branch because they name no alias. There is no final `else`, so
// a new expression kind with operands compiles without a branch, but its references would be
// missed.
void collect_outer_expr_references(const GqlExpr& e, const GqlAliasBindings& outer, GqlNameSet& found) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Variable>) {
          if (outer.contains(n.name)) found.insert(n.name);
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          collect_outer_expr_references(*n.base, outer, found);
        } else if constexpr (std::is_same_v<T, GqlExpr::Unary> || std::is_same_v<T, GqlExpr::IsNull>) {
          collect_outer_expr_references(*n.operand, outer, found);
        } else if constexpr (std::is_same_v<T, GqlExpr::Binary>) {
          collect_outer_expr_references(*n.left, outer, found);
          collect_outer_expr_references(*n.right, outer, found);
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          for (const GqlExpr& a : n.args) collect_outer_expr_references(a, outer, found);
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          if (n.arg) collect_outer_expr_references(*n.arg, outer, found);
        } else if constexpr (std::is_same_v<T, GqlExpr::Exists>) {
          // The names are still compared with the same outer bindings, so an alias used only in a
          // nested EXISTS is imported by the enclosing body too.
          collect_subquery(*n.body, outer, found);
        } else if constexpr (std::is_same_v<T, GqlExpr::Case>) {
          if (n.operand) collect_outer_expr_references(*n.operand, outer, found);
          for (const GqlCaseBranch& b : n.branches) {
            collect_outer_expr_references(b.when, outer, found);
            collect_outer_expr_references(b.then, outer, found);
          }
          if (n.else_expr) collect_outer_expr_references(*n.else_expr, outer, found);
        } else if constexpr (std::is_same_v<T, GqlExpr::List>) {
          for (const GqlExpr& a : n.items) collect_outer_expr_references(a, outer, found);
        } else if constexpr (std::is_same_v<T, GqlExpr::Map>) {
          for (const GqlMapEntry& entry : n.map.entries) collect_outer_expr_references(entry.value, outer, found);
        }
      },
      e.node);
}

// Collects the imports first, then analyses the body on copies of the outer aliases and bindings,
// so a WITH inside the body can't change the caller's scope.
Result<GqlSubqueryAnalysis> analyze_gql_subquery(const GqlSubquery& body,
                                                 const std::vector<std::string>& outer_aliases,
                                                 const GqlAliasBindings& outer_bindings,
                                                 const GqlParamMap& params) {
  GqlNameSet found;
  collect_subquery(body, outer_bindings, found);
  GqlSubqueryAnalysis out;
  for (const std::string& name : outer_aliases) {
    // Erasing keeps the outer order and prevents repeats: with a, b, c outside and a body that
    // mentions `c` and then `a`, the imports are a, c.
    if (found.erase(name) > 0) out.imports.push_back(name);
  }
  // What is left is bound outside but not listed in `outer_aliases`; it follows in the order of
  // the set.
  out.imports.insert(out.imports.end(), found.begin(), found.end());

  GqlSemanticScope scope;
  scope.aliases = outer_aliases;
  // The copy includes generated node names. The outer counter is not carried over, so it is the
  // lookup in `analyze_node_pattern` that keeps the body's anonymous nodes from reusing them.
  scope.bindings = outer_bindings;
  scope.params = &params;
  out.analysis = VS_TRY(analyze_gql_subquery_body(scope, body));
  out.output = VS_TRY(final_return_column_meta(out.analysis.clauses));
  for (const GqlBranchAnalysis& branch : out.analysis.branches) {
    std::vector<GqlColumnMeta> meta = VS_TRY(final_return_column_meta(branch.clauses));
    // Stops at the shorter list; a difference in column count is not reported here. Names and
    // spans stay those of the first part.
    for (size_t i = 0; i < out.output.size() && i < meta.size(); ++i) {
      // Once scalar, a column stays scalar: with node, edge, node over three branches, the second
      // makes it scalar and the third differs from that and sets scalar again.
      if (meta[i].kind != out.output[i].kind) out.output[i].kind = GraphBindingKind::Scalar;
    }
  }
  // Moved out last, because the body analysis works on this scope.
  out.referenced_params = std::move(scope.referenced_params);
  out.param_spans = std::move(scope.param_spans);
  return out;
}

}  // namespace velstrand::gql
