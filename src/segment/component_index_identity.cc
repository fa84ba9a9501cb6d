// Identities of the secondary-index sidecar components.
#include "segment/component_index_identity.h"

#include <algorithm>

namespace velstrand {

// The result has a fixed order: the source digest the index is built from comes first, the
// fingerprint of its declaration second.
std::array<ComponentDependency, 2> sidecar_declaration_dependencies(
    const SecondaryIndexManifestEntry& declaration, const SegmentSourceDigests& digests) {
  const SecondaryIndexTarget& target = declaration.target;
  // Group 2 serves node targets of either shape and group 1 serves edge targets, except that an
  // edge field list without a property field takes group 4. A list of fixed edge fields therefore
  // does not depend on group 1. An empty list also lands on 4, since any_of is false on an empty
  // range.
  uint8_t group = 2;
  if (target.is_edge()) {
    group = 1;
    if (target.is_field_list()) {
      bool any_property = std::any_of(target.fields.begin(), target.fields.end(),
                                      [](const auto& f) { return f.is_property(); });
      group = any_property ? 1 : 4;
    }
  }
  IndexDeclarationDependency decl{
      declaration.index_id, index_declaration_fingerprint(declaration),
      target.is_edge() ? SecondaryIndexTargetKind::Edge : SecondaryIndexTargetKind::Node,
      declaration.kind};
  return {digests.dependency(group), decl};
}

// Gives nullopt, not an error, when the kind is not a compound one or the declaration does not
// describe it.
std::optional<uint64_t> compound_sidecar_fingerprint(ComponentKindCode kind, uint64_t index_id,
                                                     const SecondaryIndexManifestEntry& declaration) {
  using enum ComponentKindCode;
  bool edge = false;
  SecondaryIndexKind index_kind = SecondaryIndexKind::Equality;
  switch (kind) {
    case NodeCompoundEqualityIndex: break;
    case NodeCompoundRangeIndex: index_kind = SecondaryIndexKind::Range; break;
    case EdgeCompoundEqualityIndex: edge = true; break;
    case EdgeCompoundRangeIndex:
      edge = true;
      index_kind = SecondaryIndexKind::Range;
      break;
    default: return std::nullopt;
  }
  const SecondaryIndexTarget& target = declaration.target;
  // Shape, side, index kind and id must agree before anything is hashed. An edge equality
  // declaration asked for as NodeCompoundEqualityIndex stops here.
  if (!target.is_field_list() || target.is_edge() != edge || declaration.kind != index_kind ||
      declaration.index_id != index_id) {
    return std::nullopt;
  }
  const uint64_t params[] = {index_id, index_declaration_fingerprint(declaration)};
  return semantic_fingerprint(kind_contract(kind).semantic_name, params);
}

}  // namespace velstrand
