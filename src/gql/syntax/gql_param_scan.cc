// The parameter scan: every '$name' a statement references, in UNION
// branches, CALL and EXISTS bodies, row operations, SET actions and schema
// OPTIONS. Expressions are walked with an explicit work stack; clause lists
// recurse only through CALL and EXISTS bodies, whose depth the parser bounds.
#include "gql/syntax/gql_expr_children.h"
#include "gql/syntax/gql_options.h"
#include "gql/syntax/gql_parse.h"

namespace velstrand::gql {

namespace {

// Gathers parameter names into a GqlParamNameSet that the helpers receive by reference and add to.
// collect_gql_statement_params chooses a route by the type of the statement body; clause lists go
// through collect_gql_clause_params, which hands patterns, projections and row operations to the
// small helpers, and these end in collect_gql_expr_params. An EXISTS expression leads from there
// back into subquery_params, so the clause and expression functions call each other. Because the
// set sorts and drops duplicates, the order of the visits does not affect the result.
void subquery_params(const GqlSubquery& q, GqlParamNameSet& out) {
  collect_gql_clause_params(q.clauses, out);
  for (const GqlQueryPart& part : q.unions) collect_gql_clause_params(part.clauses, out);
}

// An absent map adds nothing. Of each entry only the value is scanned, not the key.
void map_params(const std::optional<std::vector<GqlMapEntry>>& map, GqlParamNameSet& out) {
  if (!map) return;
  for (const GqlMapEntry& e : *map) collect_gql_expr_params(e.value, out);
}

void path_params(const GqlPathPattern& path, GqlParamNameSet& out) {
  map_params(path.start.properties, out);
  for (const GqlPatternStep& s : path.steps) {
    map_params(s.relationship.properties, out);
    map_params(s.node.properties, out);
  }
}

void match_params(const GqlMatchClause& m, GqlParamNameSet& out) {
  for (const GqlPathPattern& p : m.patterns) path_params(p, out);
  if (m.where) collect_gql_expr_params(*m.where, out);
}

void item_params(const GqlProjectionItems& items, GqlParamNameSet& out) {
  std::visit(
      [&](const auto& v) {
        // The test runs at compile time, so v.items is not instantiated for Star, which adds no
        // names.
        if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, GqlProjectionItems::Star>) {
          for (const GqlProjectionItem& i : v.items) collect_gql_expr_params(i.expr, out);
        }
      },
      items.v);
}

void row_op_params(const std::vector<GqlOrderItem>& order_by, const std::optional<GqlExpr>& skip,
                   const std::optional<GqlExpr>& limit, GqlParamNameSet& out) {
  for (const GqlOrderItem& o : order_by) collect_gql_expr_params(o.expr, out);
  if (skip) collect_gql_expr_params(*skip, out);
  if (limit) collect_gql_expr_params(*limit, out);
}

void set_params(const GqlSetClause& s, GqlParamNameSet& out) {
  for (const GqlSetItem& i : s.items) {
    std::visit(
        [&](const auto& v) {
          // A Label item adds no names. Any other alternative must have a value member that is an
          // expression, or this stops compiling.
          if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, GqlSetItem::Label>) {
            collect_gql_expr_params(v.value, out);
          }
        },
        i.v);
  }
}

void mutation_params(const GqlMutationStatement& m, GqlParamNameSet& out) {
  // A present read_prefix is scanned in place of leading_matches; the two are never both visited.
  if (m.read_prefix) {
    subquery_params(*m.read_prefix, out);
  } else {
    for (const GqlMatchClause& c : m.leading_matches) match_params(c, out);
  }
  for (const GqlWriteClause& w : m.writes) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // This chain has no final else: a write clause of another type compiles and adds no
          // names, so a new alternative that can hold expressions needs its own branch here.
          if constexpr (std::is_same_v<V, GqlWriteClause::Create>) {
            for (const GqlPathPattern& p : v.patterns) path_params(p, out);
          } else if constexpr (std::is_same_v<V, GqlWriteClause::Merge>) {
            path_params(v.pattern, out);
            if (v.on_create) set_params(*v.on_create, out);
            if (v.on_match) set_params(*v.on_match, out);
          } else if constexpr (std::is_same_v<V, GqlWriteClause::Set>) {
            set_params(v.set, out);
          } else if constexpr (std::is_same_v<V, GqlWriteClause::Delete>) {
            for (const GqlExpr& t : v.targets) collect_gql_expr_params(t, out);
          }
        },
        w.v);
  }
  if (m.returning) {
    item_params(m.returning->items, out);
    row_op_params(m.returning->order_by, m.returning->skip, m.returning->limit, out);
  }
}

}  // namespace

void collect_gql_clause_params(const std::vector<GqlClause>& clauses, GqlParamNameSet& out) {
  for (const GqlClause& c : clauses) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, GqlClause::Match>) {
            for (const GqlMatchClause& m : v.clauses) match_params(m, out);
          } else if constexpr (std::is_same_v<V, GqlShortestPathClause>) {
            path_params(v.pattern, out);
          } else if constexpr (std::is_same_v<V, GqlClause::Call>) {
            subquery_params(*v.subquery, out);
          } else {
            // This branch takes each clause type not named above, so such a type must have items,
            // where, order_by, skip and limit. A new clause without them fails to compile here
            // instead of being passed over.
            item_params(v.items, out);
            if (v.where) collect_gql_expr_params(*v.where, out);
            row_op_params(v.order_by, v.skip, v.limit, out);
          }
        },
        c.v);
  }
}

void collect_gql_expr_params(const GqlExpr& root, GqlParamNameSet& out) {
  // Most expressions met here are a parameter or a literal: no stack then.
  if (const auto* param = std::get_if<GqlExpr::Parameter>(&root.node)) {
    if (!out.contains(param->name)) out.insert(param->name);
    return;
  }
  // A literal or a variable has no name to add, so the scan ends before the vector is created.
  if (std::holds_alternative<GqlExpr::Literal>(root.node) ||
      std::holds_alternative<GqlExpr::Variable>(root.node)) {
    return;
  }
  // The stack holds pointers into the tree, which must stay alive and unchanged during the walk. A
  // deep operator chain grows this vector, not the call stack.
  std::vector<const GqlExpr*> stack{&root};
  while (!stack.empty()) {
    const GqlExpr* e = stack.back();
    stack.pop_back();
    if (const auto* param = std::get_if<GqlExpr::Parameter>(&e->node)) {
      if (!out.contains(param->name)) out.insert(param->name);
    } else if (const auto* exists = std::get_if<GqlExpr::Exists>(&e->node)) {
      // The stack can hold expressions only, so the clauses of an EXISTS body are scanned by a
      // recursive call.
      subquery_params(*exists->body, out);
    }
    // Pushing a child cannot fail.
    (void)gql_expr_walk::for_each_child(*e, [&](const GqlExpr& child) -> Result<void> {
      stack.push_back(&child);
      return {};
    });
  }
}

void collect_gql_map_or_param_params(const GqlMapOrParameter& v, GqlParamNameSet& out) {
  if (const auto* p = std::get_if<GqlMapOrParameter::Parameter>(&v.v)) {
    // A single parameter may stand for the whole map: OPTIONS $opts adds "opts", while a literal
    // such as {a: $x, b: 1} falls through to the loop and adds "x".
    out.insert(p->name);
    return;
  }
  for (const GqlMapEntry& e : std::get<GqlMapLiteral>(v.v).entries) collect_gql_expr_params(e.value, out);
}

GqlParamNameSet collect_gql_schema_params(const GqlSchemaStatement& s) {
  GqlParamNameSet out;
  auto items = [&](const std::vector<GqlSchemaItem>& list, const std::optional<GqlMapOrParameter>& options) {
    for (const GqlSchemaItem& i : list) collect_gql_map_or_param_params(i.value, out);
    if (options) collect_gql_map_or_param_params(*options, out);
  };
  // The variant holds one alternative at a time, so at most one of these two calls runs. A schema
  // statement that is neither Alter nor Check gives an empty set.
  if (const auto* a = std::get_if<GqlSchemaStatement::Alter>(&s.v)) items(a->items, a->options);
  if (const auto* c = std::get_if<GqlSchemaStatement::Check>(&s.v)) items(c->items, c->options);
  return out;
}

std::vector<std::string> collect_gql_statement_params(const GqlStatement& s) {
  GqlParamNameSet names;
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        // A body of a type not tested in this chain leaves names empty, and the result is then an
        // empty list.
        if constexpr (std::is_same_v<B, GqlQuery>) {
          collect_gql_clause_params(b.clauses, names);
          for (const GqlQueryPart& part : b.unions) collect_gql_clause_params(part.clauses, names);
        } else if constexpr (std::is_same_v<B, GqlMutationStatement>) {
          mutation_params(b, names);
        } else if constexpr (std::is_same_v<B, GqlSchemaStatement>) {
          // The assignment replaces the whole set, which loses nothing because names is still
          // empty here.
          names = collect_gql_schema_params(b);
        }
      },
      s.body);
  // Iterating the set gives byte order without duplicates: references to $b, $a, $B and $b come
  // out as B, a, b, since uppercase ASCII sorts before lowercase.
  return std::vector<std::string>(names.begin(), names.end());
}

Result<std::vector<std::string>> collect_gql_query_params(std::string_view text,
                                                          const GqlParseLimits& limits) {
  // A parse error returns from here, so the scan runs only on a complete tree.
  GqlStatement s = VS_TRY(parse_gql(text, limits));
  return collect_gql_statement_params(s);
}

}  // namespace velstrand::gql
