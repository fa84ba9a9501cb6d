// Identities of the secondary-index sidecar components: the dependencies a
// sidecar carries for its declaration and the build fingerprint of the
// compound sidecars.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "index/secondary_index.h"
#include "segment/format/component_identity.h"

namespace velstrand {

// A SourceGroup dependency, then an IndexDeclaration dependency. The group is
// 1 for an edge property index, 2 for node property and node compound
// indexes, and for an edge compound index 1 when any field is a property and
// 4 when every field is edge metadata.
std::array<ComponentDependency, 2> sidecar_declaration_dependencies(
    const SecondaryIndexManifestEntry& declaration, const SegmentSourceDigests& digests);

// The build fingerprint of a compound sidecar of `kind` for `declaration`,
// or nothing when the declaration is not a field-list declaration of that
// kind's target side and index kind, or has another index id.
std::optional<uint64_t> compound_sidecar_fingerprint(ComponentKindCode kind, uint64_t index_id,
                                                     const SecondaryIndexManifestEntry& declaration);

}  // namespace velstrand
