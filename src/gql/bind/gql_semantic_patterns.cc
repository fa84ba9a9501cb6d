// Path pattern aliases: the path variable, then node by node (a node before
// the relationship in front of it), each relationship variable bound as an
// edge; an anonymous node gets a generated name that `*` never lists; a node
// variable already bound as a node joins that node.
#include <fmt/format.h>

#include "gql/bind/gql_semantic.h"

namespace velstrand::gql {

// The result keeps a pointer into `node`, so the parsed pattern has to outlive it. `out.alias` is
// filled on both paths, while `out.variable` stays empty for an anonymous node.
Result<GqlAnalyzedNodePattern> analyze_node_pattern(GqlSemanticScope& scope, const GqlNodePattern& node) {
  GqlAnalyzedNodePattern out;
  if (!node.variable) {
    std::string name;
    // The counter moves on even when a name is taken: with `__gql_anon_node_0` bound and the
    // counter at 0, the node gets `__gql_anon_node_1` and the counter ends at 2.
    do {
      name = fmt::format("__gql_anon_node_{}", scope.anonymous_node_counter++);
    } while (scope.bindings.contains(name));
    // Written to the bindings directly and not to `scope.aliases`, with the explicit flag false,
    // which is what `explicit_binding` tests.
    scope.bindings.emplace(name, GqlAliasBinding{name, SourceSpan{0, 0, 1, 1}, false, GraphBindingKind::Node});
    out.alias = std::move(name);
  } else {
    const std::string& v = *node.variable;
    auto it = scope.bindings.find(v);
    if (it == scope.bindings.end()) {
      VS_TRY(declare_gql_alias(scope, GqlIdent{v, node.variable_span}, GraphBindingKind::Node));
    } else if (it->second.kind != GraphBindingKind::Node) {
      return Err(EngineError::gql_semantic(
          GqlSemanticCode::DuplicateAlias,
          fmt::format("alias '{}' is already bound as {}", v, gql_binding_kind_name(it->second.kind)),
          node.variable_span));
    }
    out.alias = v;
    out.variable = v;
  }
  out.labels = node.labels;
  out.properties = node.properties ? &*node.properties : nullptr;
  out.span = node.span;
  return out;
}

Result<GqlAnalyzedPathPattern> analyze_path_pattern(GqlSemanticScope& scope, const GqlPathPattern& pattern) {
  GqlAnalyzedPathPattern out;
  if (pattern.variable) {
    out.path_alias = GqlIdent{*pattern.variable, pattern.variable_span};
    VS_TRY(declare_gql_alias(scope, *out.path_alias, GraphBindingKind::Path));
  }
  // There is one node more than there are relationships: relationship i joins nodes i and i + 1.
  out.nodes.reserve(pattern.steps.size() + 1);
  out.relationships.reserve(pattern.steps.size());
  out.nodes.push_back(VS_TRY(analyze_node_pattern(scope, pattern.start)));
  for (const GqlPatternStep& step : pattern.steps) {
    out.nodes.push_back(VS_TRY(analyze_node_pattern(scope, step.node)));
    const GqlRelationshipPattern& rel = step.relationship;
    if (rel.variable) {
      // No quantifier and 1..1 both mean a single edge, which a variable can name; 1..3 or 2..2 is
      // refused.
      if (rel.hops && !(rel.hops->min == 1 && rel.hops->max == 1)) {
        return Err(EngineError::gql_unsupported(
            "multi-hop relationship-list aliases",
            "relationship aliases on variable-length patterns are supported only for exactly 1..1; return the "
            "path alias and inspect edge_ids instead",
            rel.variable_span));
      }
      VS_TRY(declare_gql_alias(scope, GqlIdent{*rel.variable, rel.variable_span}, GraphBindingKind::Edge));
    }
    GqlAnalyzedRelationship r;
    r.quantifier = rel.hops;
    // The step's node is already pushed, so the left end is the last but one. In
    // `(a)-[]->(b)-[]->(c)` the second step sees three nodes and takes `b` and `c`.
    r.left_alias = out.nodes[out.nodes.size() - 2].alias;
    r.right_alias = out.nodes.back().alias;
    r.types = rel.types;
    // Unlike a node, an anonymous relationship gets no generated name: both fields stay empty.
    r.alias = rel.variable;
    r.variable = rel.variable;
    r.properties = rel.properties ? &*rel.properties : nullptr;
    r.span = rel.span;
    r.direction = rel.direction;
    out.relationships.push_back(std::move(r));
  }
  out.span = pattern.span;
  return out;
}

}  // namespace velstrand::gql
