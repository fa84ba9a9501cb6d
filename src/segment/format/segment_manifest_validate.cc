// The three layers of checks a segment component manifest passes before it is
// trusted, each stopping at its first failure: 1.
#include "segment/format/segment_manifest_validate.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "segment/format/component_paths.h"

namespace velstrand {

namespace {

// Two error kinds split the layers: conversion and whole-manifest checks report through
// manifest_error, while the version check and the comparison with the root report through corrupt.
EngineError manifest_error(std::string message) { return EngineError::manifest(std::move(message)); }
EngineError corrupt(std::string message) { return EngineError::corrupt_record(std::move(message)); }

EngineError length_mismatch(uint64_t record_len, uint64_t handle_len) {
  return manifest_error(fmt::format("component payload length mismatch: record={}, handle={}",
                                    record_len, handle_len));
}

// Takes the digest's leading sizeof(size_t) bytes as the hash, with no further mixing. Two digests
// that share those bytes merely collide; the set still tells them apart by comparing whole
// digests.
struct DigestHash {
  size_t operator()(const Digest32& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

}  // namespace

// The tag decides which fields are read; those belonging to the other handle form are not looked
// at and do not reach the result. validate_segment_manifest calls this again for records of
// unknown kinds, which are kept in stored form.
Result<ComponentHandle> handle_from_wire(const ComponentHandleWireV1& w) {
  switch (w.handle_tag) {
    case kHandleTagExternal:
      if (!w.relative_path) {
        return Err(manifest_error("external component handle missing relative_path"));
      }
      VS_TRY(validate_component_relative_path(*w.relative_path));
      return ExternalHandle{*w.relative_path, w.payload_offset, w.payload_len};
    case kHandleTagPackedRange:
      if (!w.container_component_id) {
        return Err(manifest_error("packed component handle missing container id"));
      }
      return PackedRangeHandle{*w.container_component_id, w.offset, w.len};
    default:
      return Err(manifest_error(fmt::format("unknown component handle tag {}", w.handle_tag)));
  }
}

Result<SegmentComponentManifest> segment_manifest_from_wire(
    const SegmentComponentManifestWireV1& wire) {
  SegmentComponentManifest m;
  for (const auto& w : wire.components) {
    // Two outcomes are distinct here: an error ends the conversion, while an empty optional means
    // the tag names no known kind and the record may still be kept.
    auto kind = VS_TRY(component_kind_from_tag(w.kind_tag, w.index_id));
    // Decoded before the kind is examined, because whether an unknown kind is tolerated depends on
    // it.
    const ComponentRequirement requirement =
        VS_TRY(requirement_from_tags(w.requirement_tag, w.fallback_tag));
    if (!kind) {
      if (requirement.is_required()) {
        return Err(manifest_error(fmt::format("unknown required component kind tag {}", w.kind_tag)));
      }
      // Kept in stored form, so its handle and dependencies are first decoded in
      // validate_segment_manifest. Known and unknown records land in separate lists: stored order
      // K1, U1, K2 becomes components K1, K2 and unknown records U1, and the interleaving is not
      // recorded.
      m.unknown_optional_records.push_back(w);
      continue;
    }
    ComponentRecord r;
    r.kind = *kind;
    r.requirement = requirement;
    r.trust_class = VS_TRY(trust_class_from_tag(w.trust_class_tag));
    r.handle = VS_TRY(handle_from_wire(w.handle));
    r.dependencies.reserve(w.dependencies.size());
    for (const auto& d : w.dependencies) r.dependencies.push_back(VS_TRY(dependency_from_wire(d)));
    // Payload length and dependency digest are copied as stored, not derived from the handle and
    // dependencies converted above; validate_segment_manifest compares them.
    copy_shared_record_fields(r, w);
    m.components.push_back(std::move(r));
  }
  m.build_kind = VS_TRY(build_kind_from_tag(wire.build_kind_tag));
  copy_shared_manifest_fields(m, wire);
  return m;
}

Result<void> validate_segment_manifest(const SegmentComponentManifest& m) {
  if (m.format_version != kSegmentManifestPayloadVersion) {
    return Err(manifest_error(fmt::format(
        "unsupported segment component manifest payload version {}", m.format_version)));
  }
  // Shared by both loops, so a component id must be unique across known and unknown records
  // together.
  absl::flat_hash_set<Digest32, DigestHash> ids;
  absl::flat_hash_set<ComponentKind> known_keys;
  for (const auto& r : m.components) {
    if (!ids.insert(r.component_id).second) return Err(manifest_error("duplicate component id"));
    if (!known_keys.insert(r.kind).second) {
      return Err(manifest_error("duplicate known component kind"));
    }
    if (const auto* e = std::get_if<ExternalHandle>(&r.handle)) {
      // Repeats the check in handle_from_wire, since a manifest about to be written need not have
      // come through that conversion.
      VS_TRY(validate_component_relative_path(e->relative_path));
    }
    // The length is held twice, in the record and in its handle, and both must agree: 4096 against
    // 4000 fails with "record=4096, handle=4000".
    if (r.payload_len != handle_len(r.handle)) {
      return Err(length_mismatch(r.payload_len, handle_len(r.handle)));
    }
    if (compute_dependency_digest(r.dependencies) != r.dependency_digest) {
      return Err(manifest_error("component dependency digest does not match dependency list"));
    }
  }
  // Keys of unknown kinds are compared as stored: kind tag and index id.
  absl::flat_hash_set<std::pair<uint32_t, std::optional<uint64_t>>> unknown_keys;
  // Mirrors the rules for known components, but works on stored fields. If tag 900 is unknown,
  // (900, 1) and (900, 2) can coexist, a second (900, 1) is refused, and (900, no index) differs
  // from (900, 0).
  for (const auto& w : m.unknown_optional_records) {
    if (!ids.insert(w.component_id).second) return Err(manifest_error("duplicate component id"));
    // A value here means the kind is known, so the record belongs in `components`, where the
    // duplicate-kind check would see it.
    if (VS_TRY(component_kind_from_tag(w.kind_tag, w.index_id))) {
      return Err(manifest_error("unknown optional component record uses a known kind tag"));
    }
    if (VS_TRY(requirement_from_tags(w.requirement_tag, w.fallback_tag)).is_required()) {
      return Err(manifest_error("unknown component record must be optional"));
    }
    if (!unknown_keys.insert({w.kind_tag, w.index_id}).second) {
      return Err(manifest_error("duplicate unknown optional component kind"));
    }
    // Decoded for its checks and its length, then dropped; the record itself stays as stored.
    const ComponentHandle handle = VS_TRY(handle_from_wire(w.handle));
    if (w.payload_len != handle_len(handle)) {
      return Err(length_mismatch(w.payload_len, handle_len(handle)));
    }
    if (VS_TRY(hash_wire_dependencies(w.dependencies)) != w.dependency_digest) {
      return Err(
          manifest_error("unknown component dependency digest does not match dependency list"));
    }
  }
  return {};
}

// Concerns segment_format_version, a separate number from the payload's format_version that
// validate_segment_manifest checks.
Result<void> check_segment_manifest_version(const SegmentComponentManifest& m) {
  if (m.segment_format_version != kSegmentFormatVersion) {
    return Err(corrupt(fmt::format(
        "unsupported segment manifest version {}; rebuild the database", m.segment_format_version)));
  }
  return {};
}

// Identity and counts are compared first, then versions, and the source digests are recomputed
// last, so a manifest of another segment is reported as such before anything is hashed.
Result<SegmentSourceDigests> verify_segment_manifest_root(const SegmentInfo& root,
                                                          const SegmentComponentManifest& m) {
  if (m.segment_id != root.id) {
    return Err(corrupt(fmt::format("segment manifest id {} does not match root segment {}",
                                   m.segment_id, root.id)));
  }
  if (m.node_count != root.node_count) {
    return Err(corrupt(fmt::format(
        "segment manifest node_count {} does not match root node_count {} for segment {}",
        m.node_count, root.node_count, root.id)));
  }
  if (m.edge_count != root.edge_count) {
    return Err(corrupt(fmt::format(
        "segment manifest edge_count {} does not match root edge_count {} for segment {}",
        m.edge_count, root.edge_count, root.id)));
  }
  if (m.segment_data_id != root.segment_data_id) {
    return Err(corrupt(fmt::format(
        "segment manifest segment_data_id does not match root for segment {}", root.id)));
  }
  VS_TRY(check_segment_manifest_version(m));
  if (root.segment_format_version != kSegmentFormatVersion) {
    return Err(corrupt(fmt::format(
        "root manifest segment {} has unsupported segment manifest version {}; rebuild the database",
        root.id, root.segment_format_version)));
  }
  // Two zero ids pass the equality test above, so a missing id is caught here. Testing the root's
  // covers the manifest's too, as they are equal by now.
  if (root.segment_data_id == kZeroDigest) {
    return Err(corrupt(fmt::format(
        "root manifest segment {} is missing segment_data_id; rebuild the database", root.id)));
  }
  // Id and counts already match the root, so the digest is bound to the root's values as well.
  // Records of unknown kinds are not passed in and do not influence the result.
  SegmentSourceDigests digests =
      VS_TRY(compute_segment_data_id(m.segment_id, m.node_count, m.edge_count, m.components));
  // Closes the chain: the root's id equals the manifest's, and the manifest's equals the
  // recomputed one, so all three agree when the digests are returned.
  if (digests.segment_data_id() != m.segment_data_id) {
    return Err(corrupt(fmt::format(
        "segment manifest segment_data_id does not match component source groups for segment {}",
        m.segment_id)));
  }
  return digests;
}

}  // namespace velstrand
