// Domain-separated SHA-256 identities of segment components.
#include "segment/component_identity.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "util/bytes.h"

namespace velstrand {

namespace {

// Fixed forever: every stored identity depends on these bytes and lengths.
constexpr std::string_view kFingerprintTag = "velstrand.semantic.fingerprint.v1";
constexpr std::string_view kDependenciesTag = "velstrand.component.dependencies.v1";
constexpr std::string_view kIdentityTag = "velstrand.component.identity.v1";
constexpr std::string_view kSourceGroupTag = "velstrand.component.source_group.v1";
constexpr std::string_view kSegmentDataTag = "velstrand.segment.data.v1";
// These checks stop the build when an edit changes the length of a tag; an edit that keeps the
// length still passes, and would change the digests. The identity and segment data lengths also
// enter the reserve sizes further down.
static_assert(kFingerprintTag.size() == 33);
static_assert(kDependenciesTag.size() == 35);
static_assert(kIdentityTag.size() == 31);
static_assert(kSourceGroupTag.size() == 35);
static_assert(kSegmentDataTag.size() == 25);

constexpr size_t kDependencyRowLen = 96;
using DependencyRow = std::array<uint8_t, kDependencyRowLen>;

// Little-endian, with the width taken from the deduced type. In dependency_row that is the value
// type of the wire field's optional, so widening such a field would spill into the next column of
// the row.
template <typename T>
void put_at(DependencyRow& row, size_t offset, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    row[offset + i] = static_cast<uint8_t>(static_cast<std::make_unsigned_t<T>>(v) >> (8 * i));
  }
}

// Row layout: tag@0(1) kind_tag@1(4) kind_index_id@5(8) component_id@13(32)
// group_tag@45(1) group_id@46(32) index_id@78(8) target@86(1)
// index_kind@87(1) fingerprint@88(8). Absent fields are zeros.
DependencyRow dependency_row(const ComponentDependencyWireV1& w) {
  // All 96 bytes are sorted and hashed, so the row must start zeroed for absent fields to give the
  // same digest each time.
  DependencyRow row{};
  row[0] = w.dependency_tag;
  put_at(row, 1, w.component_kind_tag.value_or(0));
  put_at(row, 5, w.component_index_id.value_or(0));
  if (w.component_id) std::memcpy(row.data() + 13, w.component_id->data(), 32);
  row[45] = w.group_tag.value_or(0);
  if (w.group_id) std::memcpy(row.data() + 46, w.group_id->data(), 32);
  put_at(row, 78, w.index_id.value_or(0));
  row[86] = w.target_kind_tag.value_or(0);
  row[87] = w.secondary_index_kind_tag.value_or(0);
  put_at(row, 88, w.fingerprint.value_or(0));
  return row;
}

EngineError missing(std::string_view what) {
  return EngineError::manifest(fmt::format("missing {}", what));
}

// Turns each typed dependency into its wire form. std::visit needs an overload for every
// alternative, so adding one without a conversion fails to compile. The tags 1 to 6 set here must
// stay in step with the switch in dependency_from_wire.
struct ToWire {
  ComponentDependencyWireV1 operator()(const ComponentRefDependency& d) const {
    ComponentDependencyWireV1 w;
    w.dependency_tag = 1;
    w.component_kind_tag = kind_to_tag(d.kind);
    w.component_index_id = d.kind.optional_index_id();
    w.component_id = d.component_id;
    return w;
  }
  ComponentDependencyWireV1 operator()(const SourceGroupDependency& d) const {
    ComponentDependencyWireV1 w;
    w.dependency_tag = 2;
    // Groups count from 0 in memory and from 1 on the wire, so group 0 becomes tag 1 and a row
    // byte of 0 is left for an absent tag. dependency_from_wire subtracts the 1 again.
    w.group_tag = static_cast<uint8_t>(d.group + 1);
    w.group_id = d.group_digest;
    return w;
  }
  ComponentDependencyWireV1 operator()(const IndexDeclarationDependency& d) const {
    ComponentDependencyWireV1 w;
    w.dependency_tag = 3;
    w.index_id = d.index_id;
    // The enumerator value is stored unchanged, and dependency_from_wire accepts just 1 and 2, so
    // the enum's numbering is part of the stored format.
    w.target_kind_tag = static_cast<uint8_t>(d.target);
    w.secondary_index_kind_tag = secondary_index_kind_to_tag(d.kind);
    w.fingerprint = d.declaration_fingerprint;
    return w;
  }
  ComponentDependencyWireV1 operator()(const DenseVectorSettingsDependency& d) const {
    return fingerprint_only(4, d.fingerprint);
  }
  ComponentDependencyWireV1 operator()(const SparseVectorSettingsDependency& d) const {
    return fingerprint_only(5, d.fingerprint);
  }
  ComponentDependencyWireV1 operator()(const UnassignedFingerprintDependency& d) const {
    return fingerprint_only(6, d.fingerprint);
  }
  static ComponentDependencyWireV1 fingerprint_only(uint8_t tag, uint64_t fp) {
    ComponentDependencyWireV1 w;
    w.dependency_tag = tag;
    w.fingerprint = fp;
    return w;
  }
};

}  // namespace

// Hashes the tag, the name, the segment format version and each parameter as eight little-endian
// bytes, then keeps the first eight bytes of the digest. Parameter order counts, and raising
// kSegmentFormatVersion changes the fingerprint of every name.
uint64_t semantic_fingerprint(std::string_view semantic_name,
                              std::span<const uint64_t> parameters) {
  Bytes input;
  put_bytes(input, kFingerprintTag);
  put_bytes(input, semantic_name);
  put_le<uint64_t>(input, kSegmentFormatVersion);
  for (uint64_t p : parameters) put_le<uint64_t>(input, p);
  auto digest = sha256(input);
  uint64_t fp = get_le<uint64_t>(digest.data());
  // The result is never 0, the value dependency_row writes for an absent fingerprint.
  return fp == 0 ? 1 : fp;
}

ComponentDependencyWireV1 dependency_to_wire(const ComponentDependency& dep) {
  return std::visit(ToWire{}, dep);
}

std::vector<ComponentDependencyWireV1> dependency_to_wire(
    std::span<const ComponentDependency> deps) {
  std::vector<ComponentDependencyWireV1> out;
  out.reserve(deps.size());
  for (const auto& d : deps) out.push_back(dependency_to_wire(d));
  return out;
}

// Checks that the fields needed by the tag are present and in range, then rebuilds the typed
// dependency. Unknown tags and missing fields become manifest errors. hash_wire_dependencies also
// calls this purely for its checks.
Result<ComponentDependency> dependency_from_wire(const ComponentDependencyWireV1& w) {
  switch (w.dependency_tag) {
    case 1: {
      if (!w.component_kind_tag) return Err(missing("dependency component kind tag"));
      auto kind = VS_TRY(component_kind_from_tag(*w.component_kind_tag, w.component_index_id));
      if (!kind) {
        return Err(EngineError::manifest("dependency references unknown component kind"));
      }
      if (!w.component_id) return Err(missing("dependency component id"));
      return ComponentRefDependency{*kind, *w.component_id};
    }
    case 2: {
      if (!w.group_tag) return Err(missing("dependency source group tag"));
      // The range check has to precede the subtraction below: tag 0 would otherwise wrap to group
      // 255.
      if (*w.group_tag < 1 || *w.group_tag > kSourceGroupCount) {
        return Err(EngineError::manifest(fmt::format("unknown source group tag {}", *w.group_tag)));
      }
      if (!w.group_id) return Err(missing("dependency source group id"));
      return SourceGroupDependency{static_cast<uint8_t>(*w.group_tag - 1), *w.group_id};
    }
    case 3: {
      if (!w.index_id) return Err(missing("dependency index id"));
      if (!w.target_kind_tag) return Err(missing("dependency target kind tag"));
      // Checked before the cast below, so the enum never holds a value other than 1 or 2.
      if (*w.target_kind_tag != 1 && *w.target_kind_tag != 2) {
        return Err(EngineError::manifest(
            fmt::format("unknown secondary index target tag {}", *w.target_kind_tag)));
      }
      if (!w.secondary_index_kind_tag) return Err(missing("dependency secondary index kind tag"));
      auto kind = VS_TRY(secondary_index_kind_from_tag(*w.secondary_index_kind_tag));
      if (!w.fingerprint) return Err(missing("dependency fingerprint"));
      return IndexDeclarationDependency{*w.index_id, *w.fingerprint,
                                        static_cast<SecondaryIndexTargetKind>(*w.target_kind_tag),
                                        kind};
    }
    case 4:
    case 5:
    case 6: {
      if (!w.fingerprint) return Err(missing("dependency fingerprint"));
      if (w.dependency_tag == 4) return DenseVectorSettingsDependency{*w.fingerprint};
      if (w.dependency_tag == 5) return SparseVectorSettingsDependency{*w.fingerprint};
      return UnassignedFingerprintDependency{*w.fingerprint};
    }
    default:
      return Err(
          EngineError::manifest(fmt::format("unknown dependency tag {}", w.dependency_tag)));
  }
}

// The digest does not depend on input order, since rows are sorted first. Duplicates are kept and
// change the result, and an empty list hashes the tag alone. Rows have a fixed length and need no
// separators: two dependencies feed 35 + 2 x 96 = 227 bytes to the hash.
Result<Digest32> hash_wire_dependencies(std::span<const ComponentDependencyWireV1> deps) {
  std::vector<DependencyRow> rows;
  rows.reserve(deps.size());
  for (const auto& w : deps) {
    VS_TRY(dependency_from_wire(w));
    rows.push_back(dependency_row(w));
  }
  // Rows compare byte by byte, not by numeric field value. Kind tag 256 is stored as 00 01 00 00
  // and so sorts before kind tag 1, stored as 01 00 00 00. Another ordering would give different
  // digests.
  std::sort(rows.begin(), rows.end());
  Sha256 h;
  h.update(kDependenciesTag);
  for (const auto& row : rows) h.update(row);
  return h.finish();
}

Digest32 compute_dependency_digest(std::span<const ComponentDependency> deps) {
  auto wire = dependency_to_wire(deps);
  auto digest = hash_wire_dependencies(wire);
  // Typed dependencies are expected to convert to valid wire rows, so a failure ends the process.
  // A source group at or above kSourceGroupCount would bring it here, because its tag fails the
  // range check.
  if (!digest) {
    std::fprintf(stderr, "dependency_to_wire produces valid dependencies: %s\n",
                 digest.error().to_string().c_str());
    std::abort();
  }
  return *digest;
}

Digest32 compute_component_id(uint64_t segment_id, ComponentKind kind, uint64_t index_id,
                              uint32_t logical_format_version, uint64_t payload_len,
                              const std::optional<Digest32>& payload_digest,
                              const Digest32& dependency_digest, uint64_t build_fingerprint) {
  // tag(31) segment_id(8) kind_tag(4) index_id(8) logical_format_version(4)
  // payload_len(8) payload_digest(32) dependency_digest(32) fingerprint(8)
  Bytes input;
  // The sum of the field lengths above: 31 + 8 + 4 + 8 + 4 + 8 + 32 + 32 + 8.
  input.reserve(135);
  put_bytes(input, kIdentityTag);
  put_le<uint64_t>(input, segment_id);
  put_le<uint32_t>(input, kind_to_tag(kind));
  // For a kind without an index id the argument is replaced by 0, so a stray value from the caller
  // cannot alter the identity.
  put_le<uint64_t>(input, kind.has_index_id() ? index_id : 0);
  put_le<uint32_t>(input, logical_format_version);
  put_le<uint64_t>(input, payload_len);
  // kZeroDigest fills in for an absent digest, which keeps the input at 135 bytes and the later
  // fields at the same offsets.
  put_bytes(input, payload_digest ? std::span<const uint8_t>(*payload_digest)
                                  : std::span<const uint8_t>(kZeroDigest));
  put_bytes(input, dependency_digest);
  put_le<uint64_t>(input, build_fingerprint);
  return sha256(input);
}

// Unlike the dependency hash, this one depends on the order of `digests`. The group number goes in
// first, counted from 1, so two groups built from identical digests still differ.
Digest32 source_group_digest(uint8_t group, std::span<const Digest32> digests) {
  Sha256 h;
  h.update(kSourceGroupTag);
  const uint8_t g = static_cast<uint8_t>(group + 1);
  h.update(std::span<const uint8_t>(&g, 1));
  for (const auto& d : digests) h.update(d);
  return h.finish();
}

Digest32 segment_data_digest(uint64_t segment_id, uint64_t node_count, uint64_t edge_count,
                             const Digest32& group0, const Digest32& group1,
                             const Digest32& group6, const Digest32& group7) {
  Bytes input;
  // 25 tag bytes, three 8-byte integers and four 32-byte digests: 25 + 24 + 128 = 177.
  input.reserve(177);
  put_bytes(input, kSegmentDataTag);
  put_le<uint64_t>(input, segment_id);
  put_le<uint64_t>(input, node_count);
  put_le<uint64_t>(input, edge_count);
  put_bytes(input, group0);
  put_bytes(input, group1);
  put_bytes(input, group6);
  put_bytes(input, group7);
  return sha256(input);
}

// Returns the first match in record order; no match is a manifest error that names the key.
Result<Digest32> find_component_id(std::span<const ComponentRecord> records, ComponentKind key) {
  for (const auto& r : records) {
    if (component_key_matches(r.kind, key)) return r.component_id;
  }
  return Err(EngineError::manifest(fmt::format("missing component {}", key.to_string())));
}

// Derives the source digests in layers: component ids feed groups 0 and 1, which feed later
// groups, and entry 8 combines the segment's counts with groups 0, 1, 6 and 7. A new EdgeRecords
// id therefore changes entries 1, 5 and 8 and leaves the rest alone, while a new Tombstones id
// changes all nine.
Result<SegmentSourceDigests> compute_segment_data_id(uint64_t segment_id, uint64_t node_count,
                                                     uint64_t edge_count,
                                                     std::span<const ComponentRecord> records) {
  auto lookup = [&](ComponentKindCode code) -> const Digest32* {
    for (const auto& r : records) {
      if (r.kind == ComponentKind(code)) return &r.component_id;
    }
    return nullptr;
  };
  using enum ComponentKindCode;
  std::array<Digest32, 5> root{};
  const ComponentKindCode root_kinds[] = {NodeRecords, EdgeRecords, NodeMetadata, EdgeMetadata,
                                          Tombstones};
  // These five components are mandatory. The first one missing, in the order of root_kinds, is the
  // one reported.
  for (size_t i = 0; i < 5; ++i) {
    const Digest32* id = lookup(root_kinds[i]);
    if (id == nullptr) {
      return Err(EngineError::manifest(
          fmt::format("missing source component {}", ComponentKind(root_kinds[i]).to_string())));
    }
    root[i] = *id;
  }
  // A missing optional component contributes kZeroDigest instead of an error, so a segment without
  // vectors or property hashes still gets all its groups.
  auto optional_id = [&](ComponentKindCode code) {
    const Digest32* id = lookup(code);
    return id != nullptr ? *id : kZeroDigest;
  };
  const Digest32 vector_meta = optional_id(NodeVectorMetadata);
  const Digest32 dense_blob = optional_id(NodeDenseVectorBlob);
  const Digest32 sparse_blob = optional_id(NodeSparseVectorBlob);
  const Digest32 prop_hashes = optional_id(NodePropertyHashMetadata);
  // These names follow the positions in root_kinds; reordering that array without changing them
  // would mix up the group inputs.
  const Digest32& nodes = root[0];
  const Digest32& edges = root[1];
  const Digest32& node_meta = root[2];
  const Digest32& edge_meta = root[3];
  const Digest32& tombstones = root[4];

  SegmentSourceDigests out;
  auto& g = out.groups;
  // Entries 0 and 1 must be computed first, because the later ones read them.
  g[0] = source_group_digest(0, std::array{nodes, node_meta, tombstones});
  g[1] = source_group_digest(1, std::array{edges, edge_meta, tombstones});
  // The spelled-out type guarantees an array of one digest. If Digest32 is itself a std::array,
  // deduction from a lone element would copy it instead of wrapping it.
  g[2] = source_group_digest(2, std::array<Digest32, 1>{g[0]});
  g[3] = source_group_digest(3, std::array{g[0], prop_hashes});
  g[4] = source_group_digest(4, std::array{edge_meta, tombstones});
  g[5] = source_group_digest(5, std::array<Digest32, 1>{g[1]});
  g[6] = source_group_digest(6, std::array{g[0], vector_meta, dense_blob});
  g[7] = source_group_digest(7, std::array{g[0], vector_meta, sparse_blob});
  g[8] = segment_data_digest(segment_id, node_count, edge_count, g[0], g[1], g[6], g[7]);
  return out;
}

Result<SecondaryIndexKind> secondary_index_kind_from_tag(uint8_t tag) {
  if (tag == 1) return SecondaryIndexKind::Equality;
  if (tag == 2) return SecondaryIndexKind::Range;
  return Err(EngineError::manifest(fmt::format("unknown secondary index kind tag {}", tag)));
}

uint64_t dense_vector_settings_fingerprint(const std::optional<DenseVectorConfig>& config) {
  // An absent configuration has a name of its own, so it is hashed from different input than any
  // configured one.
  if (!config) return semantic_fingerprint("dense_vector_config.none");
  const uint64_t params[] = {config->dimension, static_cast<uint64_t>(config->metric) + 1,
                             config->hnsw.m, config->hnsw.ef_construction};
  return semantic_fingerprint("dense_vector_config", params);
}

// With no parameters, the value depends on the name and the segment format version alone.
uint64_t sparse_vector_settings_fingerprint() {
  return semantic_fingerprint("sparse_vector_config");
}

}  // namespace velstrand
