// Alias registration for CREATE and MERGE (one operation, two flavours that
// differ in the origin written and the message of a second binding), the
// binding lookup, the incidence record of relationship aliases, the element
// metadata keys of CREATE and MERGE maps and the label-name rule as the
// mutation lowerings report it.
#include <array>

#include <fmt/format.h>

#include "core/labels.h"
#include "gql/bind/gql_mutation_scope.h"
#include "util/enum_text.h"

namespace velstrand::gql {

namespace {

// The reserved-name test runs before the duplicate test, and both refuse with DuplicateAlias, so
// only the message tells them apart. A refusal leaves the scope unchanged. `flavour` affects the
// message and nothing else; `origin` is what later checks read.
Result<void> register_alias(GqlMutationScope& scope, const GqlIdent& alias, GqlAliasKind kind,
                            GqlAliasOrigin origin, std::string_view flavour) {
  if (is_reserved_gql_alias(alias.name)) {
    return Err(EngineError::gql_semantic(GqlSemanticCode::DuplicateAlias,
                                         fmt::format("'{}' is reserved for internal GQL projection", alias.name),
                                         alias.span));
  }
  if (scope.bindings.contains(alias.name)) {
    return Err(EngineError::gql_semantic(GqlSemanticCode::DuplicateAlias,
                                         fmt::format("{} alias '{}' is already bound", flavour, alias.name),
                                         alias.span));
  }
  // The two containers must grow together: `bindings` answers lookups by name, while `aliases`
  // keeps the order of registration.
  scope.bindings.emplace(alias.name, GqlMutationBinding{alias.name, alias.span, false, origin, kind});
  scope.aliases.push_back(alias.name);
  return {};
}

}  // namespace

std::string_view gql_alias_kind_name(GqlAliasKind kind) {
  // The names carry no enumerators beside them, so their order has to follow that of GqlAliasKind.
  static constexpr std::array<std::string_view, 3> kNames = {"Node", "Edge", "Path"};
  return enum_text(kind, kNames, "Scalar");
}

std::string_view gql_alias_origin_name(GqlAliasOrigin origin) {
  static constexpr std::array<std::string_view, 2> kNames = {"ReadPrefix", "Created"};
  return enum_text(origin, kNames, "Merged");
}

GqlAliasKind gql_alias_kind_of(GraphBindingKind kind) {
  switch (kind) {
    case GraphBindingKind::Node: return GqlAliasKind::Node;
    case GraphBindingKind::Edge: return GqlAliasKind::Edge;
    case GraphBindingKind::Path: return GqlAliasKind::Path;
    // A graph kind without a case of its own becomes Scalar, and graph_binding_kind_of then gives
    // back Scalar, not the kind it started from.
    default: return GqlAliasKind::Scalar;
  }
}

GraphBindingKind graph_binding_kind_of(GqlAliasKind kind) {
  switch (kind) {
    case GqlAliasKind::Node: return GraphBindingKind::Node;
    case GqlAliasKind::Edge: return GraphBindingKind::Edge;
    case GqlAliasKind::Path: return GraphBindingKind::Path;
    default: return GraphBindingKind::Scalar;
  }
}

Result<void> register_created_alias(GqlMutationScope& scope, const GqlIdent& alias, GqlAliasKind kind) {
  return register_alias(scope, alias, kind, GqlAliasOrigin::Created, "created");
}

Result<void> register_merged_alias(GqlMutationScope& scope, const GqlIdent& alias, GqlAliasKind kind) {
  return register_alias(scope, alias, kind, GqlAliasOrigin::Merged, "merged");
}

// Gives null for an unbound name. Otherwise the pointer refers to the entry inside
// `scope.bindings`, so use it before another registration changes the map.
const GqlMutationBinding* lookup_alias_binding(const GqlMutationScope& scope, std::string_view name) {
  auto it = scope.bindings.find(name);
  return it == scope.bindings.end() ? nullptr : &it->second;
}

// The relationship is filed under both ends, so it can be found from either node: r between a and
// b gives a: {r} and b: {r}. For a loop on one node both inserts reach the same set and the second
// adds nothing.
void record_incidence(GqlMutationScope& scope, const std::string& from_alias, const std::string& to_alias,
                      const std::string& relationship_alias) {
  scope.incident_relationships[from_alias].insert(relationship_alias);
  scope.incident_relationships[to_alias].insert(relationship_alias);
}

Result<void> check_mutation_label_name(const std::string& name, SourceSpan span, GqlSemanticCode code) {
  Result<void> valid = validate_label_token_name(name);
  if (valid) return {};
  // Only a refusal by the name rule itself is reworded with the caller's code and span; an error
  // of another kind passes through unchanged.
  if (!valid.error().is(EngineErrorKind::InvalidOperation)) return Err(std::move(valid.error()));
  return Err(EngineError::gql_semantic(code, valid.error().message(), span));
}

}  // namespace velstrand::gql
