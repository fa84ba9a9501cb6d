// MERGE lowering: a keyed node MERGE (one label, {elementKey: expr}) or a
// directed single-hop relationship MERGE between bare bound node aliases,
// each followed by its ON CREATE SET and ON MATCH SET actions. The merged
// alias is bound after the identity is checked (so the identity cannot
// name it) and before the actions (so they can).
#include <fmt/format.h>

#include "gql/lower/write/gql_mutation_clauses.h"

namespace velstrand::gql {

namespace {

// Accepts a form such as MERGE (n:Person {elementKey: $id}). The checks run in a fixed order and
// the first failure decides the error, so moving one changes which message a pattern with two
// faults gets.
Result<GqlMergeNodeTarget> lower_node_merge(GqlMutationScope& scope, const GqlNodePattern& node) {
  if (!node.variable) {
    return Err(mutation_semantic(GqlSemanticCode::UnknownVariable, "MERGE node pattern requires an alias", node.span));
  }
  const std::string& alias = *node.variable;
  // MERGE has to introduce its node alias, so MATCH (n) MERGE (n:Person {elementKey: 1}) is
  // refused even though n is a node.
  if (scope.bindings.contains(alias)) {
    return Err(mutation_semantic(GqlSemanticCode::DuplicateAlias, fmt::format("MERGE node alias '{}' is already bound", alias),
                        node.variable_span));
  }
  // No label and several labels are both refused; the feature name in the error tells them apart.
  if (node.labels.size() != 1) {
    return Err(EngineError::gql_unsupported(node.labels.empty() ? "unlabeled node MERGE" : "multi-label node MERGE",
                                            "MERGE node patterns require exactly one static label", node.span));
  }
  const GqlIdent& label = node.labels.front();
  VS_TRY(check_mutation_label_name(label.name, label.span, GqlSemanticCode::DynamicLabelNotSupported));
  // Tests whether there is a map at all. A map that is present but empty passes here and is
  // refused by the size test that follows, which also makes the call to front() valid.
  if (!node.properties) {
    return Err(EngineError::gql_unsupported("unkeyed node MERGE",
                                            "MERGE node patterns require exactly one identity entry named elementKey",
                                            node.span));
  }
  if (node.properties->size() != 1) {
    return Err(EngineError::gql_unsupported("node MERGE property-map identity",
                                            "MERGE node identity supports only {elementKey: expr}",
                                            node.properties_span));
  }
  const GqlMapEntry& entry = node.properties->front();
  // A result of 0 is taken as the elementKey entry; another result, as for {name: $x}, is refused
  // at the key's own span.
  if (element_metadata_key(entry.key) != 0) {
    return Err(EngineError::gql_unsupported("node MERGE non-key identity property",
                                            "MERGE node identity entry must be named elementKey", entry.key_span));
  }
  VS_TRY(check_mutation_expr(scope, entry.value, nullptr, false));
  VS_TRY(check_property_value_expr(scope, entry.value));
  // Registered last, after the checks on the pattern, so a pattern refused above never adds its
  // alias to the scope.
  VS_TRY(register_merged_alias(scope, GqlIdent{alias, node.variable_span}, GqlAliasKind::Node));
  // Positional initialisation: the values must follow the field order of GqlMergeNodeTarget.
  // Several fields share a type, so swapping two strings or two spans would still compile. The
  // identity expression is copied, as the statement keeps its own.
  return GqlMergeNodeTarget{alias, node.variable_span, label.name, label.span, entry.value, entry.span, node.span};
}

// Checks one end of a relationship MERGE and returns a copy of its alias. It tests the shape
// first, then the binding, and leaves the scope unchanged.
Result<std::string> check_merge_endpoint(const GqlMutationScope& scope, const GqlNodePattern& node) {
  // Labels or a map are refused even on a bound alias: with a already matched, (a:Person) fails
  // here while (a) passes.
  if (!node.labels.empty() || node.properties) {
    return Err(EngineError::gql_unsupported("relationship MERGE endpoint pattern",
                                            "MERGE relationship endpoints must be bare bound node aliases", node.span));
  }
  if (!node.variable) {
    return Err(EngineError::gql_unsupported("relationship MERGE endpoint pattern",
                                            "MERGE relationship endpoints must be bound node aliases", node.span));
  }
  const std::string& alias = *node.variable;
  const GqlMutationBinding* b = lookup_alias_binding(scope, alias);
  if (b == nullptr) {
    return Err(mutation_semantic(GqlSemanticCode::UnknownVariable,
                        fmt::format("unknown MERGE relationship endpoint alias '{}'", alias), node.variable_span));
  }
  // An alias that names a relationship, a path or a plain value is found by the lookup, so its
  // kind needs this test of its own.
  if (b->kind != GqlAliasKind::Node) {
    return Err(mutation_semantic(GqlSemanticCode::InvalidReturnExpression,
                        fmt::format("MERGE relationship endpoint '{}' is bound as {}, not a node", alias,
                                    gql_alias_kind_name(b->kind)),
                        node.variable_span));
  }
  // Being bound and being deleted are tracked separately, so the lookup above does not catch this
  // case. After DELETE a, MERGE (a)-[r:KNOWS]->(b) is refused at a.
  if (scope.deleted_aliases.contains(alias)) {
    return Err(mutation_semantic(GqlSemanticCode::InvalidReturnExpression,
                        fmt::format("MERGE relationship endpoint '{}' was deleted earlier in this statement", alias),
                        node.variable_span));
  }
  return alias;
}

// Reads the first step without testing that there is one; lower_merge calls it with exactly one
// step.
Result<GqlMergeRelationshipTarget> lower_relationship_merge(GqlMutationScope& scope, const GqlPathPattern& pattern) {
  const GqlRelationshipPattern& rel = pattern.steps.front().relationship;
  // Without an arrow there is no from and to to choose. This refusal also lets the code below
  // treat a direction other than outgoing as incoming.
  if (rel.direction == GqlDirection::Undirected) {
    return Err(EngineError::gql_unsupported("undirected relationship MERGE",
                                            "MERGE relationship patterns must be directed", rel.span));
  }
  if (rel.hops) {
    return Err(EngineError::gql_unsupported("variable-length MERGE",
                                            "variable-length relationship patterns are not supported in MERGE",
                                            rel.span));
  }
  if (rel.properties) {
    return Err(EngineError::gql_unsupported(
        "relationship MERGE properties",
        "MERGE relationship patterns do not support identity properties; use ON CREATE SET", rel.span));
  }
  // Covers a missing type as well as a choice of several, since a single label has to be stored in
  // the target.
  if (rel.types.size() != 1) {
    return Err(mutation_semantic(GqlSemanticCode::DynamicRelationshipTypeNotSupported,
                        "MERGE relationship patterns require exactly one static relationship label", rel.span));
  }
  const GqlIdent& label = rel.types.front();
  VS_TRY(check_mutation_label_name(label.name, label.span, GqlSemanticCode::DynamicRelationshipTypeNotSupported));
  // Unlike in CREATE, where a relationship's alias is optional, the merged relationship must be
  // named.
  if (!rel.variable) {
    return Err(mutation_semantic(GqlSemanticCode::UnknownVariable, "MERGE relationship pattern requires an alias", rel.span));
  }
  const std::string& alias = *rel.variable;
  if (scope.bindings.contains(alias)) {
    return Err(mutation_semantic(GqlSemanticCode::DuplicateAlias,
                        fmt::format("MERGE relationship alias '{}' is already bound", alias), rel.variable_span));
  }
  // Both ends are checked in written order, left then right, so errors come in reading order
  // whichever way the arrow points. The two are not compared, so (a)-[r:KNOWS]->(a) passes these
  // checks.
  std::string left = VS_TRY(check_merge_endpoint(scope, pattern.start));
  std::string right = VS_TRY(check_merge_endpoint(scope, pattern.steps.front().node));
  bool outgoing = rel.direction == GqlDirection::Outgoing;
  // Turns written order into arrow order. For (a)<-[r:KNOWS]-(b), left is a, right is b and
  // outgoing is false, so from is b and to is a.
  GqlMergeRelationshipTarget out{alias,       rel.variable_span, outgoing ? left : right, outgoing ? right : left,
                                 label.name, label.span,         rel.span};
  // Comes after the endpoint checks, so in (r)-[r:KNOWS]->(b) the endpoint r is still unknown and
  // is refused.
  VS_TRY(register_merged_alias(scope, GqlIdent{alias, rel.variable_span}, GqlAliasKind::Edge));
  record_incidence(scope, out.from_alias, out.to_alias, alias);
  return out;
}

}  // namespace

// The number of steps selects the form: none is a node MERGE, one a relationship MERGE, and more
// are refused before either helper runs.
Result<GqlMergeOp> lower_merge(GqlMutationScope& scope, const GqlWriteClause::Merge& merge) {
  const GqlPathPattern& pattern = merge.pattern;
  if (pattern.variable) {
    return Err(EngineError::gql_unsupported("MERGE path assignment", "MERGE path assignment is not supported",
                                            pattern.variable_span));
  }
  if (pattern.steps.size() > 1) {
    return Err(EngineError::gql_unsupported("general pattern MERGE",
                                            "MERGE supports only keyed node patterns and single-hop relationship "
                                            "patterns",
                                            pattern.span));
  }
  GqlMergeOp out;
  if (pattern.steps.empty()) {
    out.target = VS_TRY(lower_node_merge(scope, pattern.start));
  } else {
    out.target = VS_TRY(lower_relationship_merge(scope, pattern));
  }
  // The target has been lowered by now, so ON CREATE SET n.x = 1 finds the merged alias. ON CREATE
  // is lowered before ON MATCH whatever their written order, so its errors come first. An action
  // that was not written leaves its list empty.
  if (merge.on_create) out.on_create = VS_TRY(lower_set_items(scope, merge.on_create->items, true));
  if (merge.on_match) out.on_match = VS_TRY(lower_set_items(scope, merge.on_match->items, true));
  return out;
}

}  // namespace velstrand::gql
