// The mutation lowering driver, in order: one pattern per leading MATCH of
// the read prefix; the read prefix analysed as a read ending in RETURN *;
// its aliases bound (the leading patterns' in written order, then the rest
// of the final scope), its relationships filed under their endpoints and
// its parameters taken over; each write clause lowered with the scope; no
// RETURN after a DELETE; the RETURN tail and its ORDER BY, SKIP and LIMIT;
// the plan assembled. prepare_gql_mutation adds the parameter limits and the
// executable half.
#include <fmt/format.h>

#include "gql/lower/write/gql_mutation_clauses.h"
#include "gql/bind/gql_param_limits.h"

namespace velstrand::gql {

namespace {

// The MATCH clauses the read prefix opens with, before any other stage.
std::vector<const GqlMatchClause*> leading_match_clauses(const GqlMutationStatement& s) {
  // The pointers refer into the statement, which has to stay in place while they are used.
  // lower_gql_mutation therefore finishes with them before it moves the statement into the plan.
  std::vector<const GqlMatchClause*> out;
  // If the statement lists leading matches of its own, they are the whole answer and the clauses
  // of the read prefix are not scanned.
  if (!s.leading_matches.empty()) {
    for (const GqlMatchClause& m : s.leading_matches) out.push_back(&m);
    return out;
  }
  if (!s.read_prefix) return out;
  for (const GqlClause& c : s.read_prefix->clauses) {
    const auto* group = std::get_if<GqlClause::Match>(&c.v);
    // The first clause of another kind ends the scan: MATCH (a) WITH a MATCH (b) yields the MATCH
    // of a, not that of b. One Match clause can hold a group of several MATCHes, and each is
    // added.
    if (group == nullptr) break;
    for (const GqlMatchClause& m : group->clauses) out.push_back(&m);
  }
  return out;
}

// Needs read_prefix to be set, which the caller checks first. Clauses and unions are cloned
// because the statement is kept whole for the plan.
GqlQuery read_prefix_query(const GqlMutationStatement& s) {
  GqlQuery q;
  q.leading_matches = s.leading_matches;
  q.clauses = clone_gql_clauses(s.read_prefix->clauses);
  q.unions = clone_gql_query_parts(s.read_prefix->unions);
  // The star projection brings the names still in scope at the end of the prefix into the analysis
  // result, where bind_read_prefix picks them up. It is entered twice, as the last clause and as
  // final_return, both carrying the span of the whole statement as there is no written RETURN to
  // point at.
  GqlProjection star;
  star.items.v = GqlProjectionItems::Star{s.span};
  star.span = s.span;
  star.is_return = true;
  q.clauses.push_back(GqlClause{std::move(star)});
  q.final_return.items.v = GqlProjectionItems::Star{s.span};
  q.final_return.span = s.span;
  q.span = s.span;
  return q;
}

void bind_read_prefix(GqlMutationScope& scope, const GqlAnalyzedQuery& analysed,
                      const std::vector<const GqlMatchClause*>& leading) {
  auto bind = [&](const std::string& name, bool optional) {
    auto known = analysed.bindings.find(name);
    // A name unknown to the analysis is skipped, and so is one already bound, so the first
    // occurrence decides both its place and its optional flag. MATCH (a) OPTIONAL MATCH
    // (a)-[r]->(b) binds a, r, b in that order, with r and b optional and a not.
    if (known == analysed.bindings.end() || scope.bindings.contains(name)) return;
    scope.bindings.emplace(name, GqlMutationBinding{name, known->second.span, optional, GqlAliasOrigin::ReadPrefix,
                                                    gql_alias_kind_of(known->second.kind)});
    scope.aliases.push_back(name);
  };
  for (const GqlMatchClause* m : leading) {
    for (const GqlPathPattern& p : m->patterns) {
      if (p.variable) bind(*p.variable, m->optional);
      if (p.start.variable) bind(*p.start.variable, m->optional);
      for (const GqlPatternStep& step : p.steps) {
        if (step.relationship.variable) bind(*step.relationship.variable, m->optional);
        if (step.node.variable) bind(*step.node.variable, m->optional);
      }
    }
  }
  // Adds names the leading patterns did not supply, such as those from later stages. Running after
  // the pattern loop matters: the other way round, optional aliases would be bound here first as
  // not optional.
  for (const std::string& name : analysed.aliases) bind(name, false);
  for (const GqlMatchClause* m : leading) {
    for (const GqlPathPattern& p : m->patterns) {
      const GqlNodePattern* left = &p.start;
      for (const GqlPatternStep& step : p.steps) {
        if (step.relationship.variable) {
          // A named relationship is filed under both of its neighbours, as far as they have names.
          // In (a)-[r]->()-[s]->(b), r is filed under a and s under b.
          for (const GqlNodePattern* end : {left, &step.node}) {
            if (end->variable) scope.incident_relationships[*end->variable].insert(*step.relationship.variable);
          }
        }
        // Moves on even when the relationship has no name. Otherwise (a)-[]->(b)-[r]->(c) would
        // file r under a instead of b.
        left = &step.node;
      }
    }
  }
  scope.parameter_names.insert(analysed.referenced_params.begin(), analysed.referenced_params.end());
  // Assigned, not merged, so whatever spans the scope held are replaced. This has to happen before
  // the write clauses are lowered.
  scope.parameter_spans = analysed.param_spans;
}

// VS_TRY inside the lambda returns the error from the lambda, and std::visit hands it on as this
// function's result. The last branch takes DELETE, the remaining alternative.
Result<GqlMutationOp> lower_write_clause(GqlMutationScope& scope, const GqlWriteClause& w) {
  return std::visit(
      [&](const auto& c) -> Result<GqlMutationOp> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, GqlWriteClause::Create>) {
          return GqlMutationOp{GqlMutationOp::Create{VS_TRY(lower_create_patterns(scope, c.patterns)), w.span}};
        } else if constexpr (std::is_same_v<T, GqlWriteClause::Merge>) {
          return GqlMutationOp{GqlMutationOp::Merge{VS_TRY(lower_merge(scope, c))}};
        } else if constexpr (std::is_same_v<T, GqlWriteClause::Set>) {
          return GqlMutationOp{GqlMutationOp::Set{VS_TRY(lower_set_items(scope, c.set.items, false)), w.span}};
        } else if constexpr (std::is_same_v<T, GqlWriteClause::Remove>) {
          return GqlMutationOp{GqlMutationOp::Remove{VS_TRY(lower_remove_items(scope, c.items)), w.span}};
        } else {
          return GqlMutationOp{VS_TRY(lower_delete(scope, c, w.span))};
        }
      },
      w.v);
}

// Collects names given with AS. RETURN a, b.x AS y gives {y}; a bare star gives an empty set, and
// a star with items adds nothing for the star itself.
GqlNameSet return_item_aliases(const GqlReturnTail& tail) {
  GqlNameSet out;
  const std::vector<GqlProjectionItem>* items = nullptr;
  if (const auto* i = std::get_if<GqlProjectionItems::Items>(&tail.items.v)) items = &i->items;
  if (const auto* i = std::get_if<GqlProjectionItems::StarAndItems>(&tail.items.v)) items = &i->items;
  if (items == nullptr) return out;
  for (const GqlProjectionItem& item : *items) {
    if (item.alias) out.insert(*item.alias);
  }
  return out;
}

}  // namespace

Result<GqlMutationPlan> lower_gql_mutation(GqlMutationStatement statement, const GqlParamMap& params) {
  const std::vector<const GqlMatchClause*> leading = leading_match_clauses(statement);
  for (const GqlMatchClause* m : leading) {
    // An empty pattern list is refused as well as one with several. The test covers the leading
    // MATCH clauses, not those after another stage.
    if (m->patterns.size() != 1) {
      return Err(EngineError::gql_unsupported(
          "comma-separated mutation read-prefix pattern lists",
          "mutation read-prefix MATCH clauses support exactly one pattern; use repeated MATCH clauses instead",
          m->span));
    }
  }
  GqlMutationScope scope;
  scope.params = &params;
  std::optional<GqlAnalyzedQuery> read_prefix;
  if (statement.read_prefix || !statement.leading_matches.empty()) {
    // read_prefix_query dereferences read_prefix, so leading matches without it must stop here.
    if (!statement.read_prefix) {
      return Err(EngineError::invalid_operation("GQL mutation read prefix without its clauses"));
    }
    read_prefix = VS_TRY(analyze_gql_read_query(read_prefix_query(statement), params));
    bind_read_prefix(scope, *read_prefix, leading);
  }
  std::vector<GqlMutationOp> operations;
  bool deletes = false;
  // Clauses are lowered in written order against one shared scope, so a clause can name what an
  // earlier one bound: in MERGE (n:Person {elementKey: 1}) SET n.x = 2, the SET finds n.
  for (const GqlWriteClause& w : statement.writes) {
    operations.push_back(VS_TRY(lower_write_clause(scope, w)));
    // Once set, the flag stays set, so a DELETE anywhere refuses RETURN, even with other write
    // clauses after it. An error within a write clause is reported before that refusal.
    deletes = deletes || std::holds_alternative<GqlMutationOp::Delete>(operations.back().v);
  }
  GqlMutationReturn return_columns{GqlMutationReturn::None{}};
  if (statement.returning) {
    const GqlReturnTail& tail = *statement.returning;
    if (deletes) {
      return Err(EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                           "RETURN after DELETE or DETACH DELETE is not supported", tail.span));
    }
    return_columns = VS_TRY(lower_mutation_return(scope, tail));
    const GqlNameSet as_aliases = return_item_aliases(tail);
    // ORDER BY, SKIP and LIMIT are checked with the AS names at hand, so RETURN a.x AS y ORDER BY
    // y can be resolved although y is no alias of the scope.
    for (const GqlOrderItem& o : tail.order_by) VS_TRY(check_mutation_expr(scope, o.expr, &as_aliases, true));
    if (tail.skip) VS_TRY(check_mutation_expr(scope, *tail.skip, &as_aliases, true));
    if (tail.limit) VS_TRY(check_mutation_expr(scope, *tail.limit, &as_aliases, true));
  }
  GqlMutationPlan plan;
  // `leading` and `tail` point into the statement and must not be used after this move.
  plan.statement = std::move(statement);
  plan.read_prefix = std::move(read_prefix);
  plan.aliases = std::move(scope.aliases);
  plan.operations = std::move(operations);
  plan.parameter_names.assign(scope.parameter_names.begin(), scope.parameter_names.end());
  plan.return_columns = std::move(return_columns);
  plan.bindings = std::move(scope.bindings);
  plan.parameter_spans = std::move(scope.parameter_spans);
  return plan;
}

Result<GqlMutationPlan> prepare_gql_mutation(GqlMutationStatement statement, const GqlParamMap& params,
                                             const GqlOptions& options) {
  GqlMutationPlan plan = VS_TRY(lower_gql_mutation(std::move(statement), params));
  // Reads the names and spans gathered by the first step, so it must come after that step and
  // before the plan is moved on. A parameter over the limits stops preparation before slots are
  // built.
  VS_TRY(check_gql_param_limits(plan.parameter_names, plan.parameter_spans, params, options));
  return lower_gql_with_pipeline(std::move(plan), params, options);
}

}  // namespace velstrand::gql
