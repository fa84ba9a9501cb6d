/*
 * Records the aliases of a graph-row pattern in a GraphAliasScope and refuses names that are
 * unknown, empty, repeated or already taken by another kind. Node aliases must be in
 * node_alias_set before a pattern refers to them, while edge and path aliases enter their sets
 * here. Each function makes its checks before its first change, so a refused alias leaves the
 * scope as it was.
 */
#include "query/requests/graph_alias_scope.h"

#include <fmt/format.h>

#include "query/expr/shared_helpers.h"

namespace velstrand::query {

EngineError graph_row_empty_alias_error(std::string_view kind_word) {
  return invalid(fmt::format("graph row {} alias must be non-empty", kind_word));
}

Result<void> reference_node_alias(GraphAliasScope& scope, std::string_view alias, bool in_optional) {
  if (!scope.node_alias_set.contains(absl_key(alias))) {
    return Err(invalid(fmt::format("graph row pattern references unknown node alias '{}'", alias)));
  }
  // The first reference decides. A node first seen outside an optional group and then inside one
  // keeps its false mark and does not join optional_aliases.
  if (scope.introduced_nodes.contains(absl_key(alias))) return {};
  scope.introduced_nodes.emplace(std::string(alias), in_optional);
  if (in_optional) scope.optional_aliases.emplace_back(alias);
  return {};
}

Result<void> introduce_edge_alias(GraphAliasScope& scope, std::string_view alias, bool in_optional) {
  if (alias.empty()) return Err(graph_row_empty_alias_error("edge"));
  if (scope.node_alias_set.contains(absl_key(alias))) {
    return Err(invalid(fmt::format("graph row edge alias '{}' collides with a node alias", alias)));
  }
  if (scope.scalar_alias_set.contains(absl_key(alias))) {
    return Err(invalid(fmt::format("graph row edge alias '{}' collides with a scalar alias", alias)));
  }
  if (scope.path_alias_set.contains(absl_key(alias))) {
    return Err(invalid(fmt::format("graph row edge alias '{}' collides with a path alias", alias)));
  }
  // The insertion is also the duplicate test, so it must follow the collision checks; otherwise a
  // refused name would stay in the set.
  if (!scope.edge_alias_set.emplace(alias).second) {
    return Err(invalid(fmt::format("graph row edge alias '{}' is introduced more than once", alias)));
  }
  scope.introduced_edges.emplace(std::string(alias), in_optional);
  (in_optional ? scope.optional_aliases : scope.required_edge_aliases).emplace_back(alias);
  return {};
}

Result<void> introduce_path_alias(GraphAliasScope& scope, std::string_view alias, bool in_optional) {
  if (alias.empty()) return Err(graph_row_empty_alias_error("path"));
  if (scope.node_alias_set.contains(absl_key(alias)) || scope.edge_alias_set.contains(absl_key(alias)) ||
      scope.scalar_alias_set.contains(absl_key(alias))) {
    return Err(invalid(fmt::format("graph row path alias '{}' collides with a node, edge, or scalar alias", alias)));
  }
  if (!scope.path_alias_set.emplace(alias).second) {
    return Err(invalid(fmt::format("graph row path alias '{}' is introduced more than once", alias)));
  }
  scope.introduced_paths.emplace(std::string(alias), in_optional);
  // Path aliases share one list whether optional or not; only the mark in introduced_paths tells
  // them apart.
  scope.path_aliases.emplace_back(alias);
  return {};
}

}  // namespace velstrand::query
