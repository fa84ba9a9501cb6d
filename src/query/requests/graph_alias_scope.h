// GraphAliasScope: the aliases of one graph-row pattern while it is
// normalized, before its binding schema exists: which names are node, edge,
// path and scalar aliases, in which order they were declared or introduced,
// and whether each was first bound inside an optional group. The order of
// its lists fixes the slot numbers of the binding schema and its
// introduction marks the nullable slots. One scope lives for one
// normalization on the caller's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "util/result.h"

namespace velstrand::query {

struct GraphAliasScope {
  // Outer node bindings, then node-pattern aliases.
  std::vector<std::string> node_aliases;
  // Outer edge bindings not marked optional, then edge aliases introduced
  // outside every optional group.
  std::vector<std::string> required_edge_aliases;
  // Outer edge bindings marked optional, then node and edge aliases first
  // introduced inside an optional group.
  std::vector<std::string> optional_aliases;
  std::vector<std::string> path_aliases;  // outer, then in introduction order
  std::vector<std::string> scalar_aliases;  // the outer scalar bindings
  absl::flat_hash_set<std::string> node_alias_set;
  absl::flat_hash_set<std::string> edge_alias_set;
  absl::flat_hash_set<std::string> path_alias_set;
  absl::flat_hash_set<std::string> scalar_alias_set;
  absl::flat_hash_set<std::string> outer_node_aliases;
  // Alias to whether it was first introduced inside an optional group
  // (outer bindings: their own nullable mark).
  absl::flat_hash_map<std::string, bool> introduced_nodes;
  absl::flat_hash_map<std::string, bool> introduced_edges;
  absl::flat_hash_map<std::string, bool> introduced_paths;
};

// An endpoint or fixed-path node alias must be declared ("graph row pattern
// references unknown node alias '{}'"); the first reference records where
// the alias is introduced (inside an optional group: it joins
// optional_aliases).
Result<void> reference_node_alias(GraphAliasScope& scope, std::string_view alias, bool in_optional);
// The edge alias of a piece: non-empty, no collision with a node, scalar or
// path alias, introduced once (outer edge bindings count).
Result<void> introduce_edge_alias(GraphAliasScope& scope, std::string_view alias, bool in_optional);
// The path alias of a piece or fixed path: non-empty, no collision with a
// node, edge or scalar alias, introduced once.
Result<void> introduce_path_alias(GraphAliasScope& scope, std::string_view alias, bool in_optional);

// "graph row {} alias must be non-empty" with the kind word.
EngineError graph_row_empty_alias_error(std::string_view kind_word);

}  // namespace velstrand::query
