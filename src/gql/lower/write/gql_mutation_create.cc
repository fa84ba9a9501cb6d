// CREATE pattern lowering. Each path pattern: the head node, then per step
// the step's node before its relationship (so a node's refusal wins over
// its relationship's), every alias resolved against the scope. A named
// node that is already bound is a reference and must be a bare endpoint of
// a relationship; a node created earlier in the statement may only be
// referenced within its own pattern chain.
#include <fmt/format.h>

#include "gql/lower/write/gql_mutation_clauses.h"

namespace velstrand::gql {

namespace {

constexpr size_t kMaxCreateLabels = 10;

Result<void> check_create_node_pattern(GqlMutationScope& scope, const GqlNodePattern& node) {
  if (node.labels.empty()) {
    return Err(mutation_semantic(GqlSemanticCode::InvalidReturnExpression,
                        "CREATE node patterns require at least one static label", node.span));
  }
  if (node.labels.size() > kMaxCreateLabels) {
    return Err(mutation_semantic(GqlSemanticCode::InvalidReturnExpression,
                        fmt::format("CREATE node patterns may contain at most {} labels", kMaxCreateLabels),
                        node.span));
  }
  for (size_t i = 0; i < node.labels.size(); ++i) {
    const GqlIdent& label = node.labels[i];
    VS_TRY(check_mutation_label_name(label.name, label.span, GqlSemanticCode::DynamicLabelNotSupported));
    for (size_t j = 0; j < i; ++j) {
      if (node.labels[j].name == label.name) {
        return Err(mutation_semantic(GqlSemanticCode::DuplicateAlias,
                            fmt::format("duplicate CREATE node label '{}'", label.name), label.span));
      }
    }
  }
  if (!node.properties) {
    return Err(mutation_semantic(GqlSemanticCode::InvalidReturnExpression,
                        "CREATE node patterns require a property map containing elementKey", node.span));
  }
  bool has_key = false;
  for (const GqlMapEntry& entry : *node.properties) {
    if (entry.key == "validFrom" || entry.key == "validTo") {
      return Err(mutation_semantic(GqlSemanticCode::InvalidPropertyAccess,
                          fmt::format("element map metadata '{}' is valid only for relationships", entry.key),
                          entry.key_span));
    }
    VS_TRY(check_mutation_expr(scope, entry.value, nullptr, false));
    VS_TRY(check_property_value_expr(scope, entry.value));
    if (element_metadata_key(entry.key) == 0) has_key = true;
  }
  if (!has_key) {
    return Err(mutation_semantic(GqlSemanticCode::InvalidReturnExpression, "CREATE node property map must contain elementKey",
                        node.properties_span));
  }
  return {};
}

std::string next_hidden_alias(GqlMutationScope& scope) {
  for (;;) {
    std::string name = fmt::format("__gql_create_node_{}", scope.hidden_alias_counter++);
    if (!scope.bindings.contains(name)) return name;
  }
}

GqlCreateNode new_node(const GqlNodePattern& node, std::string alias) {
  return GqlCreateNode{std::move(alias), node.labels, node.properties, node.properties_span, node.span, true};
}

Result<GqlCreateNode> lower_create_node_pattern(GqlMutationScope& scope, const GqlNodePattern& node, bool incident,
                                                const GqlNameSet& chain) {
  if (!node.variable) {
    VS_TRY(check_create_node_pattern(scope, node));
    return new_node(node, next_hidden_alias(scope));
  }
  const std::string& alias = *node.variable;
  const GqlMutationBinding* b = lookup_alias_binding(scope, alias);
  if (b == nullptr) {
    VS_TRY(check_create_node_pattern(scope, node));
    VS_TRY(register_created_alias(scope, GqlIdent{alias, node.variable_span}, GqlAliasKind::Node));
    return new_node(node, alias);
  }
  if (b->kind != GqlAliasKind::Node) {
    return Err(mutation_semantic(GqlSemanticCode::DuplicateAlias,
                        fmt::format("CREATE endpoint alias '{}' is bound as {}, not a node", alias,
                                    gql_alias_kind_name(b->kind)),
                        node.variable_span));
  }
  if (scope.deleted_aliases.contains(alias)) {
    return Err(mutation_semantic(GqlSemanticCode::InvalidReturnExpression,
                        fmt::format("CREATE endpoint alias '{}' was deleted earlier in this statement", alias),
                        node.variable_span));
  }
  bool created = b->origin == GqlAliasOrigin::Created;
  if (!node.labels.empty() || node.properties) {
    if (created) {
      return Err(mutation_semantic(GqlSemanticCode::DuplicateAlias,
                          fmt::format("created node alias '{}' is already bound", alias), node.variable_span));
    }
    return Err(mutation_semantic(GqlSemanticCode::InvalidReturnExpression,
                        fmt::format("bound CREATE endpoint '{}' must be bare; use SET for labels or properties", alias),
                        node.span));
  }
  if (!incident) {
    return Err(mutation_semantic(GqlSemanticCode::InvalidReturnExpression,
                        fmt::format("existing CREATE endpoint '{}' must be incident to a relationship", alias),
                        node.span));
  }
  if (created && !chain.contains(alias)) {
    return Err(mutation_semantic(GqlSemanticCode::DuplicateAlias,
                        fmt::format("created node alias '{}' cannot be reused outside its CREATE pattern chain", alias),
                        node.variable_span));
  }
  return GqlCreateNode{alias, {}, std::nullopt, SourceSpan{}, node.span, false};
}

Result<GqlCreateRelationship> lower_create_relationship(GqlMutationScope& scope, const GqlRelationshipPattern& rel,
                                                        const std::string& left, const std::string& right) {
  if (rel.direction == GqlDirection::Undirected) {
    return Err(EngineError::gql_unsupported("undirected CREATE relationship",
                                            "CREATE relationship patterns must be directed", rel.span));
  }
  if (rel.hops) {
    return Err(EngineError::gql_unsupported("variable-length CREATE relationship",
                                            "variable-length relationship patterns are not supported in CREATE",
                                            rel.span));
  }
  if (rel.types.size() != 1) {
    return Err(mutation_semantic(GqlSemanticCode::DynamicRelationshipTypeNotSupported,
                        "CREATE relationship patterns require exactly one static relationship label", rel.span));
  }
  const GqlIdent& label = rel.types.front();
  VS_TRY(check_mutation_label_name(label.name, label.span, GqlSemanticCode::DynamicRelationshipTypeNotSupported));
  if (rel.properties) {
    for (const GqlMapEntry& entry : *rel.properties) {
      if (entry.key == "elementKey") {
        return Err(mutation_semantic(GqlSemanticCode::InvalidPropertyAccess,
                            fmt::format("element map metadata '{}' is valid only for nodes", entry.key),
                            entry.key_span));
      }
      VS_TRY(check_mutation_expr(scope, entry.value, nullptr, false));
      VS_TRY(check_property_value_expr(scope, entry.value));
    }
  }
  bool outgoing = rel.direction == GqlDirection::Outgoing;
  GqlCreateRelationship out{outgoing ? left : right, outgoing ? right : left, label.name, label.span,
                            rel.variable, rel.properties, rel.properties_span, rel.span};
  if (rel.variable) {
    if (scope.bindings.contains(*rel.variable)) {
      return Err(mutation_semantic(GqlSemanticCode::DuplicateAlias,
                          fmt::format("CREATE relationship alias '{}' is already bound", *rel.variable),
                          rel.variable_span));
    }
    VS_TRY(register_created_alias(scope, GqlIdent{*rel.variable, rel.variable_span}, GqlAliasKind::Edge));
    record_incidence(scope, out.from_alias, out.to_alias, *rel.variable);
  }
  return out;
}

}  // namespace

Result<std::vector<GqlCreatePattern>> lower_create_patterns(GqlMutationScope& scope,
                                                            const std::vector<GqlPathPattern>& patterns) {
  std::vector<GqlCreatePattern> out;
  for (const GqlPathPattern& pattern : patterns) {
    if (pattern.variable) {
      return Err(EngineError::gql_unsupported("CREATE path assignment", "CREATE path assignment is not supported",
                                              pattern.variable_span));
    }
    GqlCreatePattern lowered;
    lowered.span = pattern.span;
    GqlNameSet chain;
    GqlCreateNode head = VS_TRY(lower_create_node_pattern(scope, pattern.start, !pattern.steps.empty(), chain));
    if (head.create) chain.insert(head.alias);
    lowered.nodes.push_back(std::move(head));
    for (const GqlPatternStep& step : pattern.steps) {
      GqlCreateNode node = VS_TRY(lower_create_node_pattern(scope, step.node, true, chain));
      const std::string& left = lowered.nodes.back().alias;
      lowered.relationships.push_back(VS_TRY(lower_create_relationship(scope, step.relationship, left, node.alias)));
      if (node.create) chain.insert(node.alias);
      lowered.nodes.push_back(std::move(node));
    }
    out.push_back(std::move(lowered));
  }
  return out;
}

}  // namespace velstrand::gql
