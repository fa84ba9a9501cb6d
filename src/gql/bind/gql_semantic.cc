// The semantic pass's entry and clause walk: the UNION branches (each from
// the scope the query started with, their columns held against the first
// branch's), then per query part the clauses in order: MATCH groups (their
// patterns, WHERE and property maps, then the alias order rebuilt from the
// patterns), shortest-path MATCH (bound endpoints, then the path alias),
// CALL (the body analysed, its outputs bound) and projections.
#include "gql/bind/gql_semantic.h"

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "util/enum_text.h"

namespace velstrand::gql {

namespace {

// Each clause reads the alias scope the clauses before it left and extends it for those after.
// Whole queries and subquery bodies both go through analyze_parts, which runs analyze_gql_clauses
// once per branch and then compares the branches' final RETURN columns. The clause walk dispatches
// on the clause's variant, and CALL re-enters the pass through analyze_gql_subquery. Names
// declared here go through declare_gql_alias, which keeps `bindings` (lookup) and `aliases`
// (order) in step. Results point into the clause trees passed in, and a failure returns at once,
// leaving the scope as far extended as it got.
constexpr std::string_view kMustEndInReturn = "GQL read pipeline must end in RETURN";

EngineError semantic(GqlSemanticCode code, std::string message, SourceSpan span) {
  return EngineError::gql_semantic(code, std::move(message), span);
}

// ["a", "b"]: each name double-quoted with backslash escapes.
std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += fmt::format("{}{:?}", i > 0 ? ", " : "", names[i]);
  return out + "]";
}

// Searches from the back, so in MATCH, WITH, RETURN it skips no further than the RETURN. A WITH is
// a projection too, hence the is_return test. Null means no RETURN; the pointer is good only while
// `clauses` keeps its elements.
const GqlAnalyzedProjection* last_return(const std::vector<GqlAnalyzedClause>& clauses) {
  // The test compares i before decrementing it, so the body sees size - 1 down to 0 and an empty
  // list never enters it.
  for (size_t i = clauses.size(); i-- > 0;) {
    const auto* p = std::get_if<GqlAnalyzedProjection>(&clauses[i].v);
    if (p != nullptr && p->is_return) return p;
  }
  return nullptr;
}

// Works in two steps per MATCH: all its patterns are analysed first, then WHERE and the property
// maps are checked. A property map may therefore use a variable that a later pattern of the same
// MATCH binds. A later MATCH of the group also sees the aliases of the earlier ones.
Result<GqlAnalyzedClause::MatchGroup> analyze_match_group(GqlSemanticScope& scope,
                                                          const GqlClause::Match& group) {
  // Aliases below this index were there on entry and keep their places; what the patterns add
  // after it is reordered at the end.
  const size_t before = scope.aliases.size();
  GqlAnalyzedClause::MatchGroup out;
  // The defaults refuse both aggregates and EXISTS, so property map values are held tighter than
  // WHERE, which may contain EXISTS.
  const GqlExprCheck no_aggregate_no_exists{};
  for (const GqlMatchClause& m : group.clauses) {
    GqlAnalyzedMatch analysed;
    for (const GqlPathPattern& pattern : m.patterns) {
      analysed.patterns.push_back(VS_TRY(analyze_path_pattern(scope, pattern)));
    }
    // WHERE comes before the property maps, so its error is the one returned when both are wrong.
    if (m.where) VS_TRY(check_gql_expr(scope, *m.where, GqlExprCheck{.allow_exists = true}));
    auto check_map = [&](const std::optional<std::vector<GqlMapEntry>>& props) -> Result<void> {
      if (!props) return {};
      for (const GqlMapEntry& entry : *props) VS_TRY(check_gql_expr(scope, entry.value, no_aggregate_no_exists));
      return {};
    };
    for (const GqlPathPattern& pattern : m.patterns) {
      VS_TRY(check_map(pattern.start.properties));
      for (const GqlPatternStep& step : pattern.steps) {
        VS_TRY(check_map(step.relationship.properties));
        VS_TRY(check_map(step.node.properties));
      }
    }
    if (m.where) analysed.where = &*m.where;
    analysed.span = m.span;
    analysed.optional = m.optional;
    out.matches.push_back(std::move(analysed));
  }
  // The alias order follows the patterns (a relationship before the node
  // after it), which decides the column order of a later `*`.
  std::vector<std::string> rebuilt(std::make_move_iterator(scope.aliases.begin()),
                                   std::make_move_iterator(scope.aliases.begin() + static_cast<ptrdiff_t>(before)));
  // Seeded with the earlier aliases, so a variable reused from a previous clause keeps its old
  // position instead of being listed twice.
  GqlNameSet seen(rebuilt.begin(), rebuilt.end());
  auto add = [&](const std::optional<std::string>& name) {
    if (!name || seen.contains(*name)) return;
    auto it = scope.bindings.find(*name);
    // Generated names of anonymous nodes are bound but not explicit, and so stay out of the alias
    // list.
    if (it == scope.bindings.end() || !it->second.is_explicit) return;
    seen.insert(*name);
    rebuilt.push_back(*name);
  };
  // For p = (a)-[r]->(b) this adds p, a, r, b, whatever order the pattern analysis bound them in.
  for (const GqlAnalyzedMatch& m : out.matches) {
    for (const GqlAnalyzedPathPattern& p : m.patterns) {
      add(p.path_alias ? std::optional<std::string>(p.path_alias->name) : std::nullopt);
      // Relies on each path having at least one node, and one node more than it has relationships,
      // for the i + 1 below.
      add(p.nodes.front().variable);
      for (size_t i = 0; i < p.relationships.size(); ++i) {
        add(p.relationships[i].variable);
        add(p.nodes[i + 1].variable);
      }
    }
  }
  // The old list's leading strings were moved out above, so the scope holds emptied names until
  // this assignment; no early return may come between the two.
  scope.aliases = std::move(rebuilt);
  return out;
}

// The endpoints are resolved before the path alias is declared, so the path's own new name cannot
// serve as an endpoint.
Result<GqlAnalyzedShortestPath> analyze_shortest_path(GqlSemanticScope& scope,
                                                      const GqlShortestPathClause& c) {
  // The record holds a single set of types, direction and hops, and front() below needs a step to
  // exist.
  if (c.pattern.steps.size() != 1) {
    return Err(EngineError::invalid_operation("shortest-path MATCH without exactly one relationship step"));
  }
  const GqlPatternStep& step = c.pattern.steps.front();
  GqlAnalyzedShortestPath out;
  out.start_alias = VS_TRY(resolve_shortest_path_endpoint(scope, c.pattern.start));
  out.end_alias = VS_TRY(resolve_shortest_path_endpoint(scope, step.node));
  out.path_alias = GqlIdent{c.alias, c.alias_span};
  VS_TRY(declare_gql_alias(scope, out.path_alias, GraphBindingKind::Path));
  out.types = step.relationship.types;
  out.direction = step.relationship.direction;
  out.all = c.all;
  out.hops = step.relationship.hops;
  out.optional = c.optional;
  out.span = c.span;
  return out;
}

Result<GqlAnalyzedClause::Call> analyze_call(GqlSemanticScope& scope, const GqlClause::Call& c) {
  // `scope.params` is dereferenced without a test because analyze_gql_clauses has refused a null
  // one before dispatching here.
  GqlSubqueryAnalysis body =
      VS_TRY(analyze_gql_subquery(*c.subquery, scope.aliases, scope.bindings, *scope.params));
  // All columns are compared with the outer scope before any is declared, so a clash gets the CALL
  // wording and leaves no outputs half declared. Two equal names within the body's own output pass
  // this loop; the second is refused by declare_gql_alias below.
  for (const GqlColumnMeta& column : body.output) {
    if (scope.bindings.contains(column.name)) {
      return Err(semantic(GqlSemanticCode::DuplicateAlias,
                          fmt::format("CALL subquery output '{}' collides with an outer alias", column.name),
                          column.span));
    }
  }
  for (const GqlColumnMeta& column : body.output) {
    VS_TRY(declare_gql_alias(scope, GqlIdent{column.name, column.span}, column.kind));
  }
  // Has to come before the return, which moves `body` away.
  merge_gql_param_bookkeeping(scope, body.referenced_params, body.param_spans);
  return GqlAnalyzedClause::Call{Box<GqlSubqueryAnalysis>(std::move(body)), c.span};
}

Result<GqlQueryAnalysis> analyze_parts(GqlSemanticScope& scope, const std::vector<GqlClause>& first,
                                       const std::vector<GqlQueryPart>& unions) {
  // Copied before the first branch runs, because that branch extends `scope` itself. In MATCH (a)
  // RETURN a UNION MATCH (b) RETURN b, the second branch must not see `a`.
  const std::vector<std::string> initial_aliases = scope.aliases;
  const GqlAliasBindings initial_bindings = scope.bindings;
  GqlQueryAnalysis out;
  out.clauses = VS_TRY(analyze_gql_clauses(scope, first));
  const GqlAnalyzedProjection* first_return = last_return(out.clauses);
  if (first_return == nullptr) return Err(EngineError::invalid_operation(std::string(kMustEndInReturn)));
  std::vector<std::string> expected;
  if (!unions.empty()) expected = gql_projection_column_names(first_return->columns);
  for (const GqlQueryPart& part : unions) {
    // Each further branch gets its own scope, with empty parameter records and the anonymous-node
    // counter back at 0; just the parameter records flow back to `scope`.
    GqlSemanticScope branch_scope;
    branch_scope.aliases = initial_aliases;
    branch_scope.bindings = initial_bindings;
    branch_scope.params = scope.params;
    GqlBranchAnalysis branch;
    branch.clauses = VS_TRY(analyze_gql_clauses(branch_scope, part.clauses));
    const GqlAnalyzedProjection* ret = last_return(branch.clauses);
    if (ret == nullptr) return Err(EngineError::invalid_operation(std::string(kMustEndInReturn)));
    std::vector<std::string> names = gql_projection_column_names(ret->columns);
    // The count is compared first, so 2 columns against 3 reports the numbers rather than two
    // lists.
    if (names.size() != expected.size()) {
      return Err(semantic(GqlSemanticCode::InvalidReturnExpression,
                          fmt::format("UNION branch returns {} column(s), expected {}", names.size(),
                                      expected.size()),
                          part.span));
    }
    // The comparison is by position: a branch returning a, b does not match a first branch
    // returning b, a.
    if (names != expected) {
      return Err(semantic(GqlSemanticCode::InvalidReturnExpression,
                          fmt::format("UNION branch columns {} do not match {}", quoted_name_list(names),
                                      quoted_name_list(expected)),
                          part.span));
    }
    // Reached once the branch has passed its checks. For a parameter used in several branches, the
    // span of the last one wins.
    merge_gql_param_bookkeeping(scope, branch_scope.referenced_params, branch_scope.param_spans);
    branch.columns = gql_projection_columns(*ret);
    branch.span = part.span;
    branch.union_span = part.union_span;
    branch.all = part.all;
    out.branches.push_back(std::move(branch));
  }
  return out;
}

}  // namespace

// The match is case-sensitive, and the first two names are compared whole: "__node2" is allowed
// while "__gql_2" is not.
bool is_reserved_gql_alias(std::string_view name) {
  return name == "__node" || name == "__edge" || name.starts_with("__gql_") || name.starts_with("__vl_");
}

std::string_view gql_binding_kind_name(GraphBindingKind kind) {
  static constexpr std::array<std::string_view, 3> kNames = {"Node", "Edge", "Path"};
  return enum_text(kind, kNames, "Scalar");
}

// Names are merged as a set, but an incoming span overwrites a stored one, unlike check_parameter
// in the expression checks, which keeps the first.
void merge_gql_param_bookkeeping(GqlSemanticScope& scope, const GqlNameSet& names,
                                 const GqlParamSpans& spans) {
  scope.referenced_params.insert(names.begin(), names.end());
  for (const auto& [name, span] : spans) scope.param_spans[name] = span;
}

Result<GqlQueryAnalysis> analyze_gql_query(GqlSemanticScope& scope, const GqlQuery& query) {
  return analyze_parts(scope, query.clauses, query.unions);
}

Result<GqlQueryAnalysis> analyze_gql_subquery_body(GqlSemanticScope& scope, const GqlSubquery& body) {
  return analyze_parts(scope, body.clauses, body.unions);
}

Result<std::vector<GqlAnalyzedClause>> analyze_gql_clauses(GqlSemanticScope& scope,
                                                           const std::vector<GqlClause>& clauses) {
  // CALL and EXISTS bodies dereference the parameter map, so a null one is stopped here before any
  // clause runs.
  if (scope.params == nullptr) return Err(EngineError::invalid_operation("GQL semantic scope without parameters"));
  std::vector<GqlAnalyzedClause> out;
  out.reserve(clauses.size());
  for (const GqlClause& clause : clauses) {
    GqlAnalyzedClause analysed;
    if (const auto* m = std::get_if<GqlClause::Match>(&clause.v)) {
      analysed.v = VS_TRY(analyze_match_group(scope, *m));
    } else if (const auto* sp = std::get_if<GqlShortestPathClause>(&clause.v)) {
      analysed.v = VS_TRY(analyze_shortest_path(scope, *sp));
    } else if (const auto* call = std::get_if<GqlClause::Call>(&clause.v)) {
      analysed.v = VS_TRY(analyze_call(scope, *call));
    } else {
      // The last alternative is taken by elimination. A clause kind added to the variant needs its
      // own branch above, or std::get throws here.
      analysed.v = VS_TRY(analyze_gql_projection(scope, std::get<GqlProjection>(clause.v)));
    }
    out.push_back(std::move(analysed));
  }
  return out;
}

// Both refusals come before the first change, so a failed declaration leaves the scope as it was.
Result<void> declare_gql_alias(GqlSemanticScope& scope, const GqlIdent& ident, GraphBindingKind kind) {
  if (is_reserved_gql_alias(ident.name)) {
    return Err(semantic(GqlSemanticCode::DuplicateAlias,
                        fmt::format("'{}' is reserved for internal GQL projection", ident.name), ident.span));
  }
  // Looks in `bindings` rather than `aliases`, so a clash with a generated anonymous-node name is
  // caught as well.
  if (scope.bindings.contains(ident.name)) {
    return Err(semantic(GqlSemanticCode::DuplicateAlias, fmt::format("duplicate alias '{}'", ident.name),
                        ident.span));
  }
  scope.bindings.emplace(ident.name, GqlAliasBinding{ident.name, ident.span, true, kind});
  scope.aliases.push_back(ident.name);
  return {};
}

// Binds nothing: it returns the name of a node that an earlier clause bound. Labels or properties
// are refused first, then a missing variable, then an unbound name, then a wrong kind, so
// (x:Person) is refused for its label even when x is bound.
Result<std::string> resolve_shortest_path_endpoint(const GqlSemanticScope& scope,
                                                   const GqlNodePattern& endpoint) {
  // Tests whether a property map is present, not whether it has entries.
  if (!endpoint.labels.empty() || endpoint.properties) {
    return Err(EngineError::gql_unsupported(
        "shortest-path endpoint lookup",
        "shortest-path endpoints must be bound node aliases; bind label/key endpoints in an earlier MATCH",
        endpoint.span));
  }
  if (!endpoint.variable) {
    return Err(EngineError::gql_unsupported(
        "shortest-path endpoint scan",
        "shortest-path endpoints must be bound node aliases; broad endpoint scans are not supported",
        endpoint.span));
  }
  const std::string& name = *endpoint.variable;
  auto it = scope.bindings.find(name);
  if (it == scope.bindings.end()) {
    return Err(semantic(GqlSemanticCode::UnknownVariable,
                        fmt::format("shortest-path endpoint '{}' must be bound before shortest-path MATCH", name),
                        endpoint.variable_span));
  }
  if (it->second.kind != GraphBindingKind::Node) {
    return Err(semantic(GqlSemanticCode::InvalidReturnExpression,
                        fmt::format("shortest-path endpoint '{}' must be a node alias", name),
                        endpoint.variable_span));
  }
  return name;
}

Result<std::vector<GqlColumnMeta>> final_return_column_meta(const std::vector<GqlAnalyzedClause>& clauses) {
  const GqlAnalyzedProjection* ret = last_return(clauses);
  if (ret == nullptr) return Err(EngineError::invalid_operation(std::string(kMustEndInReturn)));
  return ret->column_meta;
}

// Returns a copy, so the columns do not depend on the analysed clauses staying in place.
GqlProjectionColumns gql_projection_columns(const GqlAnalyzedProjection& projection) {
  return projection.columns;
}

// A bare `*` already carries its names; an item list gives the output name of each item, in order.
std::vector<std::string> gql_projection_column_names(const GqlProjectionColumns& columns) {
  if (const auto* names = std::get_if<GqlProjectionColumns::Names>(&columns.v)) return names->names;
  std::vector<std::string> out;
  for (const GqlProjectionColumn& c : std::get<GqlProjectionColumns::Items>(columns.v)) out.push_back(c.name);
  return out;
}

}  // namespace velstrand::gql
