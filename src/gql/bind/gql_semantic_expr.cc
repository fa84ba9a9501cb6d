// Expression checks: names resolved against the scope (or a projection's
// column aliases), parameters found and recorded, aggregates and EXISTS
// placed, function calls checked (scalar functions by argument count, graph
// functions by the binding kind of their one alias argument). The walk order
// fixes which error a statement gets when several apply.
#include <array>

#include <fmt/format.h>

#include "gql/syntax/gql_names.h"
#include "gql/bind/gql_semantic.h"

namespace velstrand::gql {

namespace {

// Walks an expression tree depth first and returns the first error it meets. check_gql_expr
// handles a node and recurses with a GqlExprCheck that says what is allowed at that point;
// aggregates and graph function arguments pass a changed copy down. Function calls go through
// check_gql_call_expr, which wraps the scope in two callbacks, to check_gql_function_call, which
// calls back for the arguments. The scope's aliases and bindings are only read here, while its
// parameter records grow as references are found.
EngineError invalid_return(std::string message, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

std::string_view endpoint_display_name(GqlEndpoint e) { return e == GqlEndpoint::Start ? "startNode" : "endNode"; }

Result<void> check_parameter(GqlSemanticScope& scope, const std::string& name, SourceSpan span) {
  // Looks for the name alone, not the value. A scope without a parameter map reports the parameter
  // as missing.
  if (scope.params == nullptr || !scope.params->contains(name)) {
    return Err(EngineError::gql_missing_parameter(name, span));
  }
  scope.referenced_params.insert(name);
  // try_emplace keeps the span already stored, so when $x occurs twice in one part the first place
  // is recorded.
  scope.param_spans.try_emplace(name, span);
  return {};
}

// The binding kind a graph function accepts, or the refusal's text.
Result<void> check_graph_function_kind(const GqlExpr::FunctionCall& call, const GqlAliasBinding& b, SourceSpan span) {
  GraphBindingKind k = b.kind;
  bool node = k == GraphBindingKind::Node, edge = k == GraphBindingKind::Edge, path = k == GraphBindingKind::Path;
  // The function picks the rule and the rule tests the kind: metadata fields first, then
  // startNode/endNode, type and labels, with the path functions as the remainder.
  if (auto field = gql_metadata_field(call.function)) {
    std::string_view display = gql_metadata_function_name(*field);
    switch (*field) {
      case GqlMetadataField::ElementKey:
        if (!node) return Err(invalid_return(fmt::format("{}() expects {}", display, "a node alias"), span));
        return {};
      case GqlMetadataField::ValidFrom:
      case GqlMetadataField::ValidTo:
        if (!edge) return Err(invalid_return(fmt::format("{}() expects {}", display, "an edge alias"), span));
        return {};
      // Covers id, weight, createdAt and updatedAt, which take a node or an edge; a path or scalar
      // alias is refused.
      default:
        if (!node && !edge) {
          return Err(invalid_return(fmt::format("{}() expects {}", display, "a node or edge alias"), span));
        }
        return {};
    }
  }
  if (auto endpoint = gql_endpoint_function(call.function)) {
    std::string_view display = endpoint_display_name(*endpoint);
    // An edge gets its own message because startNode(r) works inside id(). That form does not
    // arrive here: check_gql_function_call recognises id(startNode(r)) and returns earlier.
    if (edge) {
      return Err(invalid_return(
          fmt::format("{}() on an edge is only supported inside id(); use id({}({})) or the bound pattern alias",
                      display, display, b.name),
          span));
    }
    if (!path) return Err(invalid_return(fmt::format("{}() expects a path alias", display), span));
    return {};
  }
  if (call.function == query::FunctionId::Type) {
    if (!edge) return Err(invalid_return("type() expects an edge alias", span));
    return {};
  }
  if (call.function == query::FunctionId::Labels) {
    if (!node) return Err(invalid_return("labels() expects a node alias", span));
    return {};
  }
  // Graph functions without a branch above end here and need a path alias, so a new one that takes
  // another kind must get its own branch.
  if (!path) return Err(invalid_return(fmt::format("{}() expects a path alias", call.name), span));
  return {};
}

}  // namespace

std::string_view gql_metadata_function_name(GqlMetadataField f) {
  using F = query::FunctionId;
  // Indexed by the numeric value of GqlMetadataField, so the two orders must agree; a field
  // inserted in the enum needs its entry at the same place.
  static constexpr F kIds[] = {F::Id, F::ElementKey, F::Weight, F::CreatedAt, F::UpdatedAt, F::ValidFrom, F::ValidTo};
  const auto i = static_cast<size_t>(f);
  // A value beyond the table reads as ValidTo instead of indexing past the end.
  return query::function_info(i < std::size(kIds) ? kIds[i] : F::ValidTo).name;
}

bool is_gql_value_function(const GqlExpr::FunctionCall& call) {
  return query::function_info(call.function).kind == query::FunctionKind::Value;
}

Result<void> check_gql_scalar_call_arity(const GqlExpr::FunctionCall& call) {
  return check_scalar_function_arity(call.function, call.name, call.args.size(), call.name_span);
}

Result<void> check_scalar_function_arity(query::FunctionId f, std::string_view name, size_t n, SourceSpan span) {
  const query::FunctionArity arity = query::function_info(f).arity;
  if (query::accepts_argument_count(arity, n)) return {};
  return Err(invalid_return(fmt::format("function '{}' expects {}", name, query::arity_phrase(arity)), span));
}

namespace {

// The endpoint call that is the one argument of an id() call.
std::optional<GqlIdOfEndpoint> id_of_endpoint_argument(const std::vector<GqlExpr>& args) {
  // Matches on shape alone: one argument, itself a call with one argument that is a plain
  // variable. startNode(r) fits, startNode(r.x) does not. Whether r is bound, and to an edge, is
  // left to the caller.
  if (args.size() != 1) return std::nullopt;
  const auto* inner = std::get_if<GqlExpr::FunctionCall>(&args[0].node);
  if (inner == nullptr || inner->args.size() != 1) return std::nullopt;
  auto endpoint = gql_endpoint_function(inner->function);
  if (!endpoint || !std::holds_alternative<GqlExpr::Variable>(inner->args[0].node)) return std::nullopt;
  // The pointer leads into `args`, so the result is valid only as long as the call's tree.
  return GqlIdOfEndpoint{*endpoint, &inner->args[0]};
}

}  // namespace

std::optional<GqlIdOfEndpoint> match_id_of_endpoint_call(const GqlExpr::FunctionCall& call) {
  if (call.function != query::FunctionId::Id) return std::nullopt;
  return id_of_endpoint_argument(call.args);
}

// Value functions take any expressions as arguments, in the number their arity allows. Graph
// functions take exactly one alias, whose binding kind must suit the function.
Result<void> check_gql_function_call(const GqlExpr::FunctionCall& call, const GqlCallChecks& checks) {
  if (is_gql_value_function(call)) {
    // The count comes before the arguments, so a call with too many arguments reports that even if
    // one of them is an unknown variable.
    VS_TRY(check_gql_scalar_call_arity(call));
    for (const GqlExpr& arg : call.args) VS_TRY(checks.check_argument(arg, false));
    return {};
  }
  if (call.args.size() != 1) {
    return Err(invalid_return(fmt::format("function '{}' expects exactly one argument", call.name), call.name_span));
  }
  // `variable` must hold a Variable node, or std::get throws; both uses below have established
  // that first.
  auto binding_of = [&](const GqlExpr& variable) -> Result<GqlAliasBinding> {
    const auto& name = std::get<GqlExpr::Variable>(variable.node).name;
    std::optional<GraphBindingKind> kind = checks.binding_kind(name);
    // check_argument has already accepted the name, so a missing kind means the two callbacks
    // disagree. That is reported as an invalid operation, not as a mistake in the query.
    if (!kind) {
      return Err(EngineError::invalid_operation(fmt::format("GQL alias '{}' vanished after its check", name)));
    }
    return GqlAliasBinding{name, variable.span, true, *kind};
  };
  // Has to precede the general path, which would refuse id(startNode(r)): its argument is a call
  // rather than a variable, and startNode alone rejects an edge.
  if (auto id_of = match_id_of_endpoint_call(call)) {
    VS_TRY(checks.check_argument(*id_of->variable, true));
    GqlAliasBinding b = VS_TRY(binding_of(*id_of->variable));
    if (b.kind != GraphBindingKind::Edge) {
      return Err(invalid_return("startNode()/endNode() inside id() expects an edge alias", id_of->variable->span));
    }
    return {};
  }
  const GqlExpr& arg = call.args.front();
  // Checked before its shape is tested, so id(x) with x unbound says unknown variable, while
  // id(a.b) with a bound node passes this step and is then refused as not being an alias.
  VS_TRY(checks.check_argument(arg, true));
  if (!std::holds_alternative<GqlExpr::Variable>(arg.node)) {
    return Err(invalid_return(fmt::format("function '{}' expects a bound alias argument", call.name), arg.span));
  }
  GqlAliasBinding b = VS_TRY(binding_of(arg));
  return check_graph_function_kind(call, b, arg.span);
}

Result<void> check_gql_call_expr(GqlSemanticScope& scope, const GqlExpr::FunctionCall& call,
                                 const GqlExprCheck& how) {
  // Projection aliases in extra_names carry no binding kind, so a graph function may not use them:
  // with x known only as a column alias, id(x) is an unknown variable. Arguments of value
  // functions keep `how` unchanged, and so may use it.
  GqlExprCheck graph_how = how;
  graph_how.extra_names = nullptr;
  graph_how.item_columns = nullptr;  // the alias's kind is the scope's
  // The callbacks capture by reference, which is enough because they are used only during this
  // call.
  return check_gql_function_call(
      call, GqlCallChecks{
                .check_argument = [&](const GqlExpr& arg,
                                      bool graph) { return check_gql_expr(scope, arg, graph ? graph_how : how); },
                .binding_kind = [&](std::string_view name) -> std::optional<GraphBindingKind> {
                  auto it = scope.bindings.find(name);
                  if (it == scope.bindings.end()) return std::nullopt;
                  return it->second.kind;
                }});
}

Result<void> check_gql_expr(GqlSemanticScope& scope, const GqlExpr& e, const GqlExprCheck& how) {
  // Tested again at each level, as `how` travels down the tree. With the item n.age + 1, ORDER BY
  // (n.age + 1) * 2 does not match as a whole, but its left side does and is accepted there
  // without looking beneath it; the literal 2 then passes by itself.
  if (how.item_columns != nullptr) {
    for (const GqlProjectionColumn& c : *how.item_columns) {
      if (same_gql_expr(c.expr, e)) return {};
    }
  }
  return std::visit(
      [&](const auto& n) -> Result<void> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Literal>) {
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Parameter>) {
          return check_parameter(scope, n.name, e.span);
        } else if constexpr (std::is_same_v<T, GqlExpr::Variable>) {
          if (scope.bindings.contains(n.name) || (how.extra_names != nullptr && how.extra_names->contains(n.name))) {
            return {};
          }
          return Err(EngineError::gql_semantic(GqlSemanticCode::UnknownVariable,
                                               fmt::format("unknown variable '{}'", n.name), e.span));
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          // The base is checked first, so an unbound name is reported as unknown before any
          // question of property access.
          VS_TRY(check_gql_expr(scope, *n.base, how));
          if (const auto* v = std::get_if<GqlExpr::Variable>(&n.base->node)) {
            auto it = scope.bindings.find(v->name);
            // The lookup can miss even after the base has passed, because the name may come from
            // extra_names. Only a base that is directly a path variable is refused.
            if (it != scope.bindings.end() && it->second.kind == GraphBindingKind::Path) {
              return Err(EngineError::gql_semantic(
                  GqlSemanticCode::InvalidPropertyAccess,
                  fmt::format("paths do not have properties; use length(p), nodeIds(p), or edgeIds(p) instead of '.{}'",
                              n.key),
                  n.key_span));
            }
          }
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Unary> || std::is_same_v<T, GqlExpr::IsNull>) {
          return check_gql_expr(scope, *n.operand, how);
        } else if constexpr (std::is_same_v<T, GqlExpr::Binary>) {
          VS_TRY(check_gql_expr(scope, *n.left, how));
          return check_gql_expr(scope, *n.right, how);
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          return check_gql_call_expr(scope, n, how);
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          // Placement is tested before nesting, so an aggregate in WHERE gets the placement
          // message.
          if (!how.allow_aggregate) {
            return Err(invalid_return(
                "aggregate calls are only valid in WITH/RETURN projections and projection ORDER BY", e.span));
          }
          if (how.in_aggregate) return Err(invalid_return("nested aggregate calls are not supported", e.span));
          // An aggregate without an argument, such as count(*), has nothing further to check.
          if (!n.arg) return {};
          // allow_aggregate stays true so that sum(count(x)) reaches the nesting test and gets
          // that message, not the placement one. EXISTS is refused inside the argument, even where
          // the surrounding expression allows it.
          return check_gql_expr(scope, *n.arg,
                                GqlExprCheck{.extra_names = how.extra_names, .allow_aggregate = true,
                                             .in_aggregate = true, .allow_exists = false,
                                             .item_columns = how.item_columns});
        } else if constexpr (std::is_same_v<T, GqlExpr::Exists>) {
          if (!how.allow_exists) {
            return Err(invalid_return("EXISTS subqueries are supported only in predicate positions", e.span));
          }
          // The body sees the scope's aliases and bindings but not extra_names, so projection
          // aliases are unknown inside it. `scope.params` is dereferenced, so a caller that sets
          // allow_exists must have it set.
          GqlSubqueryAnalysis body = VS_TRY(analyze_gql_subquery(*n.body, scope.aliases, scope.bindings, *scope.params));
          merge_gql_param_bookkeeping(scope, body.referenced_params, body.param_spans);
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Case>) {
          // The operand and ELSE are optional; the parts are checked in written order, each WHEN
          // before its THEN.
          if (n.operand) VS_TRY(check_gql_expr(scope, *n.operand, how));
          for (const GqlCaseBranch& b : n.branches) {
            VS_TRY(check_gql_expr(scope, b.when, how));
            VS_TRY(check_gql_expr(scope, b.then, how));
          }
          if (n.else_expr) VS_TRY(check_gql_expr(scope, *n.else_expr, how));
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::List>) {
          for (const GqlExpr& item : n.items) VS_TRY(check_gql_expr(scope, item, how));
          return {};
        } else {
          // What remains is the map literal. Its values are checked and its keys are not; an empty
          // map passes.
          for (const GqlMapEntry& entry : n.map.entries) VS_TRY(check_gql_expr(scope, entry.value, how));
          return {};
        }
      },
      e.node);
}

}  // namespace velstrand::gql
