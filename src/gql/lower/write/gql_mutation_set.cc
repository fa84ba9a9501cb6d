// SET, REMOVE and DELETE lowering. Targets are aliases the statement bound
// to a node or an edge and has not deleted; every check looks at bindings,
// never at data. SET items double as MERGE actions (`action_mode`), which
// may read aliases the statement created or merged.
#include <fmt/format.h>

#include "gql/syntax/gql_names.h"
#include "gql/lower/write/gql_mutation_clauses.h"

namespace velstrand::gql {

namespace {

// Every SET and REMOVE item passes through here first. The refusals run in a fixed order, unknown
// alias, then deleted alias, then wrong kind, so a name that fails more than one test reports the
// earliest.
Result<GqlMutationBinding> resolve_mutation_target(const GqlMutationScope& scope, const std::string& alias,
                                                   SourceSpan span) {
  const GqlMutationBinding* b = lookup_alias_binding(scope, alias);
  if (b == nullptr) {
    return Err(mutation_semantic(GqlSemanticCode::UnknownVariable, fmt::format("unknown mutation target alias '{}'", alias),
                        span));
  }
  // lower_delete fills this set as it lowers, so the test depends on clauses being lowered in
  // statement order: after DETACH DELETE n, a later SET n.x = 1 stops here.
  if (scope.deleted_aliases.contains(alias)) {
    return Err(mutation_semantic(GqlSemanticCode::InvalidReturnExpression,
                        fmt::format("mutation target alias '{}' was deleted earlier in this statement", alias), span));
  }
  // Callers rely on this: past this point a target is treated as an edge whenever its kind is not
  // Node.
  if (b->kind == GqlAliasKind::Path || b->kind == GqlAliasKind::Scalar) {
    return Err(mutation_semantic(GqlSemanticCode::InvalidPropertyAccess,
                        fmt::format("{} aliases cannot be mutation targets",
                                    b->kind == GqlAliasKind::Path ? "path" : "scalar"),
                        span));
  }
  return *b;
}

// Shared by property, map and metadata values. In action mode the value must also pass the merge
// action check, and the first failing check decides the error.
Result<void> check_set_value(GqlMutationScope& scope, const GqlExpr& value, bool action_mode) {
  VS_TRY(check_mutation_expr(scope, value, nullptr, action_mode));
  if (action_mode) VS_TRY(check_merge_action_expr(scope, value));
  return check_property_value_expr(scope, value);
}

// Which metadata a SET may write on a target of `kind`.
Result<void> check_settable_metadata(GqlMetadataField field, const std::string& alias, GqlAliasKind kind,
                                     SourceSpan span) {
  // False means an edge, since path and scalar aliases were refused when the target was resolved.
  bool node = kind == GqlAliasKind::Node;
  auto refuse = [&](std::string message) {
    return Err(mutation_semantic(GqlSemanticCode::InvalidPropertyAccess, std::move(message), span));
  };
  std::string_view name = gql_metadata_function_name(field);
  auto not_valid_for = [&] {
    return refuse(fmt::format("{}() is not valid for {} alias '{}'", name, node ? "node" : "edge", alias));
  };
  auto read_only = [&] { return refuse(fmt::format("SET target '{}({})' is read-only metadata", name, alias)); };
  // Weight is writable on nodes and edges, the validity bounds on edges only. ElementKey is
  // refused on both, with different messages: on a node it exists but is read-only, on an edge it
  // does not apply.
  switch (field) {
    case GqlMetadataField::Weight: return {};
    case GqlMetadataField::ValidFrom:
    case GqlMetadataField::ValidTo:
      if (node) return not_valid_for();
      return {};
    case GqlMetadataField::ElementKey:
      if (node) return read_only();
      return not_valid_for();
    // A field without a case of its own is refused as read-only, so a new one stays unwritable
    // until it is listed above.
    default:
      return read_only();
  }
}

// `clause` only words the message. Testing for Edge alone is enough because the target has already
// been resolved to a node or an edge.
Result<void> check_node_label_target(const GqlMutationBinding& target, const GqlLabelItem& item,
                                     std::string_view clause) {
  if (target.kind == GqlAliasKind::Edge) {
    return Err(mutation_semantic(GqlSemanticCode::InvalidPropertyAccess,
                        fmt::format("{} node labels require a node alias", clause), item.alias_span));
  }
  return check_mutation_label_name(item.label, item.label_span, GqlSemanticCode::DynamicLabelNotSupported);
}

Result<GqlSetOp> lower_set_item(GqlMutationScope& scope, const GqlSetItem& item, bool action_mode) {
  return std::visit(
      [&](const auto& i) -> Result<GqlSetOp> {
        using T = std::decay_t<decltype(i)>;
        // Resolved before the value is looked at, so a bad alias is reported ahead of a bad
        // expression in the same item.
        GqlMutationBinding target = VS_TRY(resolve_mutation_target(scope, i.alias, i.alias_span));
        if constexpr (std::is_same_v<T, GqlSetItem::Property>) {
          VS_TRY(check_set_value(scope, i.value, action_mode));
          return GqlSetOp{GqlSetOp::Property{i.alias, i.alias_span, i.key, i.key_span, target.kind, i.value},
                          item.span};
        } else if constexpr (std::is_same_v<T, GqlSetItem::MergeMap>) {
          VS_TRY(check_set_value(scope, i.value, action_mode));
          return GqlSetOp{GqlSetOp::MergeMap{i.alias, i.alias_span, target.kind, i.value}, item.span};
        } else if constexpr (std::is_same_v<T, GqlSetItem::Label>) {
          VS_TRY(check_node_label_target(target, i, "SET"));
          // The parsed label item serves as the op unchanged. It carries no target kind, unlike
          // the other ops, because only a node gets this far.
          return GqlSetOp{i, item.span};
        } else {
          // Metadata is the branch left over after the three tests above. `field` stays empty both
          // when the item has no function id and when the id maps to no metadata field, and both
          // cases give the same error.
          std::optional<GqlMetadataField> field;
          if (i.function_id) field = gql_metadata_field(*i.function_id);
          if (!field) {
            return Err(mutation_semantic(GqlSemanticCode::InvalidPropertyAccess,
                                fmt::format("unknown metadata function '{}' in SET", i.function), i.function_span));
          }
          VS_TRY(check_settable_metadata(*field, i.alias, target.kind, i.function_span));
          VS_TRY(check_set_value(scope, i.value, action_mode));
          return GqlSetOp{GqlSetOp::Metadata{i.alias, i.alias_span, *field, i.function_span, target.kind, i.value},
                          item.span};
        }
      },
      item.v);
}

}  // namespace

// Ops keep the order of the items, and the first failing item ends the lowering with its error. No
// items give an empty list.
Result<std::vector<GqlSetOp>> lower_set_items(GqlMutationScope& scope, const std::vector<GqlSetItem>& items,
                                              bool action_mode) {
  std::vector<GqlSetOp> out;
  for (const GqlSetItem& item : items) out.push_back(VS_TRY(lower_set_item(scope, item, action_mode)));
  return out;
}

// Properties may be removed from nodes and edges, labels from nodes only. There is no value to
// check, so resolving the target does most of the work.
Result<std::vector<GqlRemoveOp>> lower_remove_items(GqlMutationScope& scope,
                                                    const std::vector<GqlRemoveItem>& items) {
  std::vector<GqlRemoveOp> out;
  for (const GqlRemoveItem& item : items) {
    if (const auto* p = std::get_if<GqlRemoveItem::Property>(&item.v)) {
      GqlMutationBinding target = VS_TRY(resolve_mutation_target(scope, p->alias, p->alias_span));
      out.push_back(GqlRemoveOp{GqlRemoveOp::Property{p->alias, p->alias_span, p->key, p->key_span, target.kind},
                                item.span});
    } else {
      const auto& l = std::get<GqlRemoveItem::Label>(item.v);
      GqlMutationBinding target = VS_TRY(resolve_mutation_target(scope, l.alias, l.alias_span));
      VS_TRY(check_node_label_target(target, l, "REMOVE"));
      out.push_back(GqlRemoveOp{l, item.span});
    }
  }
  return out;
}

// Targets are handled left to right, and each accepted one is marked deleted in the scope before
// the next is looked at.
Result<GqlMutationOp::Delete> lower_delete(GqlMutationScope& scope, const GqlWriteClause::Delete& del,
                                           SourceSpan span) {
  GqlMutationOp::Delete out;
  out.detach = del.detach;
  out.span = span;
  for (const GqlExpr& target : del.targets) {
    VS_TRY(check_mutation_expr(scope, target, nullptr, true));
    const auto* v = std::get_if<GqlExpr::Variable>(&target.node);
    // Null both for a target that is not a bare variable, such as n.x, and for a name with no
    // binding, so one refusal covers the two.
    const GqlMutationBinding* b = v == nullptr ? nullptr : lookup_alias_binding(scope, v->name);
    if (b == nullptr) {
      return Err(mutation_semantic(GqlSemanticCode::InvalidReturnExpression, "DELETE targets must be bound node or edge aliases",
                          target.span));
    }
    // Stays empty when the target is accepted. Nodes need DETACH and edges forbid it, so one
    // clause cannot mix them: DETACH DELETE n, r with r an edge fails at r, and DELETE n, r fails
    // at n.
    std::string_view refusal;
    switch (b->kind) {
      case GqlAliasKind::Node:
        if (!del.detach) refusal = "DELETE of node aliases requires DETACH DELETE";
        break;
      case GqlAliasKind::Edge:
        if (del.detach) refusal = "DETACH DELETE accepts node aliases only";
        break;
      case GqlAliasKind::Path: refusal = "path aliases cannot be deleted"; break;
      default: refusal = "scalar aliases cannot be deleted"; break;
    }
    if (!refusal.empty()) {
      return Err(mutation_semantic(GqlSemanticCode::InvalidReturnExpression, std::string(refusal), target.span));
    }
    out.targets.push_back(GqlDeleteTarget{v->name, target.span, b->kind});
    scope.deleted_aliases.insert(v->name);
    // Detaching a node takes its edges with it, so the aliases recorded as incident to it are
    // marked deleted too. If r is recorded under a, DETACH DELETE a makes a later SET r.x = 1 fail
    // as deleted.
    if (b->kind == GqlAliasKind::Node) {
      auto it = scope.incident_relationships.find(v->name);
      if (it != scope.incident_relationships.end()) scope.deleted_aliases.insert(it->second.begin(), it->second.end());
    }
  }
  return out;
}

}  // namespace velstrand::gql
