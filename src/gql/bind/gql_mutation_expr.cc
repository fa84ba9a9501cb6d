// The checks of the expressions a mutation evaluates outside its read
// prefix. Each walk visits sub-expressions depth-first in written order, so
// the first refusal reported is fixed by the statement's text; the parser
// bounds the depth of the tree.
#include <fmt/format.h>

#include "gql/syntax/gql_expr_children.h"
#include "gql/syntax/gql_names.h"
#include "gql/bind/gql_mutation_scope.h"

namespace velstrand::gql {

namespace {

EngineError invalid_return(std::string message, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

using gql_expr_walk::for_each_child;

}  // namespace

// Node types that need a decision return from their own branch; the rest fall through to the walk
// over children at the end. The scope is mutable here because parameters are recorded on the way,
// and those met before a refusal stay recorded.
Result<void> check_mutation_expr(GqlMutationScope& scope, const GqlExpr& e, const GqlNameSet* extra_names,
                                 bool allow_created) {
  auto again = [&](const GqlExpr& child) { return check_mutation_expr(scope, child, extra_names, allow_created); };
  if (const auto* p = std::get_if<GqlExpr::Parameter>(&e.node)) {
    // A null parameter map counts as an empty one: a statement that names no parameter passes, and
    // the first reference to one is refused as missing.
    if (scope.params == nullptr || !scope.params->contains(p->name)) {
      return Err(EngineError::gql_missing_parameter(p->name, e.span));
    }
    scope.parameter_names.insert(p->name);
    // try_emplace keeps the span of the first use, so a parameter written twice is reported where
    // it first appears.
    scope.parameter_spans.try_emplace(p->name, e.span);
    return {};
  }
  if (const auto* v = std::get_if<GqlExpr::Variable>(&e.node)) {
    // Bindings are consulted before `extra_names`. With `allow_created` false, a created or merged
    // alias is therefore refused even when `extra_names` holds the same name.
    if (const GqlMutationBinding* b = lookup_alias_binding(scope, v->name)) {
      if (allow_created || b->origin == GqlAliasOrigin::ReadPrefix) return {};
      return Err(invalid_return(
          fmt::format("created or merged alias '{}' cannot be used as a mutation expression source before commit",
                      v->name),
          e.span));
    }
    if (extra_names != nullptr && extra_names->contains(v->name)) return {};
    return Err(EngineError::gql_semantic(GqlSemanticCode::UnknownVariable,
                                         fmt::format("unknown variable '{}'", v->name), e.span));
  }
  if (const auto* prop = std::get_if<GqlExpr::Property>(&e.node)) {
    // The base is checked first, so an unbound name before the dot is reported as an unknown
    // variable. Only a base that is directly a variable is then tested for being a path; a name
    // known just through `extra_names` has no binding and passes.
    VS_TRY(again(*prop->base));
    if (const auto* base = std::get_if<GqlExpr::Variable>(&prop->base->node)) {
      const GqlMutationBinding* b = lookup_alias_binding(scope, base->name);
      if (b != nullptr && b->kind == GqlAliasKind::Path) {
        return Err(EngineError::gql_semantic(
            GqlSemanticCode::InvalidPropertyAccess,
            fmt::format("paths do not have properties; use length(p), nodeIds(p), or edgeIds(p) instead of '.{}'",
                        prop->key),
            e.span));
      }
    }
    return {};
  }
  if (const auto* call = std::get_if<GqlExpr::FunctionCall>(&e.node)) {
    return check_gql_function_call(
        *call, GqlCallChecks{.check_argument = [&](const GqlExpr& arg, bool graph) {
                               // A graph argument is checked without `extra_names`, so a variable
                               // there must be a bound alias; the other arguments keep the extra
                               // names.
                               return check_mutation_expr(scope, arg, graph ? nullptr : extra_names, allow_created);
                             },
                             .binding_kind = [&](std::string_view name) -> std::optional<GraphBindingKind> {
                               const GqlMutationBinding* b = lookup_alias_binding(scope, name);
                               // No kind is reported for a name without a binding, which includes
                               // names known only through `extra_names`.
                               if (b == nullptr) return std::nullopt;
                               return graph_binding_kind_of(b->kind);
                             }});
  }
  if (std::holds_alternative<GqlExpr::Aggregate>(e.node)) {
    return Err(invalid_return("aggregate calls are not supported in mutation expressions or mutation RETURN", e.span));
  }
  if (std::holds_alternative<GqlExpr::Exists>(e.node)) {
    return Err(
        invalid_return("EXISTS subqueries are not supported in mutation expressions or mutation RETURN", e.span));
  }
  return for_each_child(e, again);
}

// Judges the kind of value an expression yields, not whether its names exist. Wrapping forms such
// as operators are searched through their children, so an element alias nested inside one is still
// found.
Result<void> check_property_value_expr(const GqlMutationScope& scope, const GqlExpr& e) {
  auto again = [&](const GqlExpr& child) { return check_property_value_expr(scope, child); };
  return std::visit(
      [&](const auto& n) -> Result<void> {
        using T = std::decay_t<decltype(n)>;
        // The base of a property access is deliberately not visited: with n bound to a node, n.age
        // can be stored, although n alone would be refused below.
        if constexpr (std::is_same_v<T, GqlExpr::Literal> || std::is_same_v<T, GqlExpr::Parameter> ||
                      std::is_same_v<T, GqlExpr::Property>) {
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Variable>) {
          const GqlMutationBinding* b = lookup_alias_binding(scope, n.name);
          // An unbound name passes here because check_mutation_expr has already refused the
          // unknown ones; what remains came from its `extra_names`.
          if (b == nullptr || b->kind == GqlAliasKind::Scalar) return {};
          return Err(invalid_return(
              fmt::format("{} alias '{}' cannot be used as a property value", gql_alias_kind_name(b->kind), n.name),
              e.span));
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          using F = query::FunctionId;
          if (n.function == F::Nodes || n.function == F::Relationships || n.function == F::StartNode ||
              n.function == F::EndNode) {
            return Err(invalid_return(
                fmt::format("function '{}' returns graph elements and cannot be used as a property value", n.name),
                e.span));
          }
          // Arguments are visited only for value functions. Visiting those of other calls would
          // refuse a node, edge or path alias that is merely the argument.
          if (!is_gql_value_function(n)) return {};
          for (const GqlExpr& a : n.args) VS_TRY(again(a));
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          return Err(invalid_return("aggregate functions cannot be used as property values", e.span));
        } else if constexpr (std::is_same_v<T, GqlExpr::Exists>) {
          return Err(invalid_return("EXISTS subqueries cannot be used as property values", e.span));
        } else {
          return for_each_child(e, again);
        }
      },
      e.node);
}

Result<void> check_merge_action_expr(const GqlMutationScope& scope, const GqlExpr& e) {
  auto again = [&](const GqlExpr& child) { return check_merge_action_expr(scope, child); };
  if (const auto* call = std::get_if<GqlExpr::FunctionCall>(&e.node)) {
    auto field = gql_metadata_field(call->function);
    // Only these three fields are held back; a call that reads another metadata field goes on to
    // the walk over its children.
    bool commit_assigned = field && (*field == GqlMetadataField::Id || *field == GqlMetadataField::CreatedAt ||
                                     *field == GqlMetadataField::UpdatedAt);
    if (commit_assigned && !call->args.empty()) {
      const GqlExpr* element = &call->args.front();
      // For an id call around an endpoint call, the alias to test is the variable inside, not the
      // first argument as a whole.
      if (auto id_of = match_id_of_endpoint_call(*call)) element = id_of->variable;
      if (const auto* v = std::get_if<GqlExpr::Variable>(&element->node)) {
        const GqlMutationBinding* b = lookup_alias_binding(scope, v->name);
        // Aliases from the read prefix pass, since their elements were there before the statement
        // wrote anything. Unbound names and paths pass as well.
        if (b != nullptr && b->origin != GqlAliasOrigin::ReadPrefix &&
            (b->kind == GqlAliasKind::Node || b->kind == GqlAliasKind::Edge)) {
          return Err(invalid_return(
              fmt::format("MERGE action expression cannot read commit-assigned {}() from alias '{}' before commit",
                          call->name, v->name),
              e.span));
        }
      }
    }
  }
  // Reached also after a call that was let through, so a refused call nested in its arguments is
  // still found.
  return for_each_child(e, again);
}

}  // namespace velstrand::gql
