/*
 * Pins the hashes that identify components: semantic fingerprints, dependency digests, component
 * ids, source-group digests and the segment data id. For several of them the test builds the input
 * bytes by hand and hashes them with sha256, so a changed field order or width fails here. Results
 * feed one another: component ids enter source-group digests, groups enter the segment data id,
 * and a sidecar index depends on one group plus the fingerprint of its declaration. Other checks
 * cover inputs a hash ignores and wire rows that are refused.
 */
#include "segment/format/component_identity.h"

#include <gtest/gtest.h>

#include "segment/format/component_index_identity.h"
#include "util/bytes.h"

namespace velstrand {
namespace component_identity_test {

std::string err(const auto& r) { return r ? "" : r.error().message(); }

Digest32 filled(uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}

ComponentDependencyWireV1 wire_tag(uint8_t tag) {
  ComponentDependencyWireV1 w;
  w.dependency_tag = tag;
  return w;
}

TEST(ComponentIdentity, FingerprintCoversNameAndParameters) {
  const uint64_t a = semantic_fingerprint("flush.nodes");
  EXPECT_NE(a, 0u);
  EXPECT_EQ(a, semantic_fingerprint("flush.nodes", {}));
  EXPECT_NE(a, semantic_fingerprint("flush.edges"));
  const uint64_t p1[] = {1};
  const uint64_t p2[] = {2};
  EXPECT_NE(semantic_fingerprint("x", p1), semantic_fingerprint("x", p2));
  // The digest input layout is stored forever: tag, name, u64 10, params.
  Bytes input;
  // Neither the name's length nor a parameter count is hashed: the input here is 33 + 1 + 8 + 8 =
  // 50 bytes.
  put_bytes(input, std::string_view("velstrand.semantic.fingerprint.v1"));
  put_bytes(input, std::string_view("x"));
  put_le<uint64_t>(input, 10);
  put_le<uint64_t>(input, 1);
  // The fingerprint is the first eight digest bytes read as a little-endian integer.
  EXPECT_EQ(semantic_fingerprint("x", p1), get_le<uint64_t>(sha256(input).data()));
}

TEST(ComponentIdentity, DependencyDigestIgnoresOrderButNotContent) {
  std::vector<ComponentDependency> deps = {
      SourceGroupDependency{0, filled(7)},
      IndexDeclarationDependency{4, 99, SecondaryIndexTargetKind::Node, SecondaryIndexKind::Range},
      DenseVectorSettingsDependency{5},
  };
  std::vector<ComponentDependency> reversed(deps.rbegin(), deps.rend());
  EXPECT_EQ(compute_dependency_digest(deps), compute_dependency_digest(reversed));
  // The reversed copy still holds the settings value 5, so from here the two lists differ in
  // content.
  deps[2] = DenseVectorSettingsDependency{6};
  EXPECT_NE(compute_dependency_digest(deps), compute_dependency_digest(reversed));
  // An empty list hashes the domain tag alone.
  EXPECT_EQ(compute_dependency_digest({}),
            sha256(as_bytes("velstrand.component.dependencies.v1")));
}

TEST(ComponentIdentity, UnusedWireFieldsEnterTheRow) {
  auto w = dependency_to_wire(ComponentDependency{
      ComponentRefDependency{ComponentKind(ComponentKindCode::NodeVectorMetadata), filled(3)}});
  EXPECT_EQ(w.component_kind_tag, 25u);
  EXPECT_FALSE(w.component_index_id);
  auto extra = w;
  // A component reference has no use for a fingerprint, so decoding drops the 42 and both rows
  // give equal dependencies. The list hash works on the wire row and does see it, so re-encoding a
  // decoded row need not reproduce the stored digest.
  extra.fingerprint = 42;
  ASSERT_TRUE(dependency_from_wire(extra));
  EXPECT_EQ(*dependency_from_wire(extra), *dependency_from_wire(w));
  EXPECT_NE(*hash_wire_dependencies(std::vector{extra}), *hash_wire_dependencies(std::vector{w}));
}

TEST(ComponentIdentity, DependencyWireRoundTripAndRefusals) {
  // A dependency type added later needs an entry here, since nothing in the loop notices its
  // absence.
  const std::vector<ComponentDependency> all = {
      ComponentRefDependency{ComponentKind(ComponentKindCode::NodeCompoundRangeIndex, 12), filled(1)},
      SourceGroupDependency{8, filled(2)},
      IndexDeclarationDependency{3, 77, SecondaryIndexTargetKind::Edge, SecondaryIndexKind::Equality},
      DenseVectorSettingsDependency{1},
      SparseVectorSettingsDependency{2},
      UnassignedFingerprintDependency{3},
  };
  for (const auto& d : all) {
    auto back = dependency_from_wire(dependency_to_wire(d));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, d);
  }

  // The rows are built up field by field to reach successive checks. Group tag 9 is known and
  // fails on the missing id, while 10 fails on the tag although its id is missing too.
  auto component = wire_tag(1);
  auto group = wire_tag(2);
  group.group_tag = 9;
  auto group10 = group;
  group10.group_tag = 10;
  auto decl = wire_tag(3);
  // A declaration is checked in the order index id, target, kind: wire_tag(3) lacks the id, target
  // 3 is unknown, and with target 2 the bad kind 0 is reached.
  decl.index_id = 1;
  decl.target_kind_tag = 3;
  auto decl_kind = decl;
  decl_kind.target_kind_tag = 2;
  decl_kind.secondary_index_kind_tag = 0;
  auto unknown_kind = component;
  unknown_kind.component_kind_tag = 39;
  auto index_kind = component;
  index_kind.component_kind_tag = 17;
  struct Case {
    ComponentDependencyWireV1 wire;
    std::string message;
  };
  const Case cases[] = {
      {component, "missing dependency component kind tag"},
      {unknown_kind, "dependency references unknown component kind"},
      {index_kind, "component kind tag 17 requires index_id"},
      {group, "missing dependency source group id"},
      {group10, "unknown source group tag 10"},
      {wire_tag(3), "missing dependency index id"},
      {decl, "unknown secondary index target tag 3"},
      {decl_kind, "unknown secondary index kind tag 0"},
      {wire_tag(5), "missing dependency fingerprint"},
      {wire_tag(0), "unknown dependency tag 0"},
      {wire_tag(7), "unknown dependency tag 7"},
  };
  for (const auto& c : cases) {
    auto r = dependency_from_wire(c.wire);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), EngineErrorKind::ManifestError);
    EXPECT_EQ(r.error().message(), c.message);
    // The digest of a list validates every entry the same way.
    EXPECT_EQ(err(hash_wire_dependencies(std::vector{c.wire})), c.message);
  }
}

TEST(ComponentIdentity, ComponentIdLayoutAndWhatItIgnores) {
  const ComponentKind tombstones(ComponentKindCode::Tombstones);
  const Digest32 payload = filled(0xaa);
  const Digest32 deps = filled(0xbb);
  const Digest32 id = compute_component_id(7, tombstones, 0, 1, 100, payload, deps, 55);
  Bytes input;
  put_bytes(input, std::string_view("velstrand.component.identity.v1"));
  put_le<uint64_t>(input, 7);
  put_le<uint32_t>(input, 5);
  put_le<uint64_t>(input, 0);
  put_le<uint32_t>(input, 1);
  put_le<uint64_t>(input, 100);
  put_bytes(input, payload);
  put_bytes(input, deps);
  put_le<uint64_t>(input, 55);
  // The domain tag takes 31 bytes, the integers 8 + 4 + 8 + 4 + 8 + 8 and the two digests 64,
  // which makes 135.
  ASSERT_EQ(input.size(), 135u);
  EXPECT_EQ(id, sha256(input));

  // Tombstones take no index id, so the 123 is hashed as 0.
  EXPECT_EQ(compute_component_id(7, tombstones, 123, 1, 100, payload, deps, 55), id);
  EXPECT_NE(compute_component_id(8, tombstones, 0, 1, 100, payload, deps, 55), id);
  // An absent payload digest hashes as the zero digest, so the id cannot tell the two apart.
  EXPECT_EQ(compute_component_id(7, tombstones, 0, 1, 100, std::nullopt, deps, 55),
            compute_component_id(7, tombstones, 0, 1, 100, kZeroDigest, deps, 55));
  const ComponentKind eq(ComponentKindCode::NodePropertyEqualityIndex, 1);
  // The kind carries index id 1 in both calls, so it is the separate argument that must enter the
  // hash.
  EXPECT_NE(compute_component_id(7, eq, 1, 1, 0, payload, deps, 55),
            compute_component_id(7, eq, 2, 1, 0, payload, deps, 55));
}

ComponentRecord record_of(ComponentKindCode code, uint8_t id_byte) {
  ComponentRecord r;
  r.kind = ComponentKind(code);
  r.component_id = filled(id_byte);
  return r;
}

// Fill bytes 1 to 5 must agree with the digests spelled out in the test below, and NodeRecords
// must stay first because that test erases the first record.
std::vector<ComponentRecord> root_records() {
  using enum ComponentKindCode;
  return {record_of(NodeRecords, 1), record_of(EdgeRecords, 2), record_of(NodeMetadata, 3),
          record_of(EdgeMetadata, 4), record_of(Tombstones, 5)};
}

TEST(ComponentIdentity, SegmentDataIdFromSourceGroups) {
  auto records = root_records();
  auto base = compute_segment_data_id(3, 10, 20, records);
  ASSERT_TRUE(base);
  const Digest32 nodes = filled(1), edges = filled(2), node_meta = filled(3),
                 edge_meta = filled(4), tombstones = filled(5);
  // A group hashes the component ids of its members in a fixed order, here nodes, node metadata,
  // tombstones.
  const Digest32 g0 = source_group_digest(0, std::array{nodes, node_meta, tombstones});
  EXPECT_EQ(base->group(0), g0);
  EXPECT_EQ(base->group(1), source_group_digest(1, std::array{edges, edge_meta, tombstones}));
  EXPECT_EQ(base->group(4), source_group_digest(4, std::array{edge_meta, tombstones}));
  // Group 6 nests the digest of group 0 and has zero digests for the two inputs these records
  // lack.
  EXPECT_EQ(base->group(6), source_group_digest(6, std::array{g0, kZeroDigest, kZeroDigest}));
  EXPECT_EQ(base->segment_data_id(),
            segment_data_digest(3, 10, 20, g0, base->group(1), base->group(6), base->group(7)));
  // The source-group digest input: tag, group + 1, digests.
  Bytes input;
  put_bytes(input, std::string_view("velstrand.component.source_group.v1"));
  input.push_back(5);
  put_bytes(input, edge_meta);
  put_bytes(input, tombstones);
  EXPECT_EQ(base->group(4), sha256(input));

  // Property hashes enter only group 3; vector metadata changes the id.
  auto with_hashes = records;
  with_hashes.push_back(record_of(ComponentKindCode::NodePropertyHashMetadata, 9));
  auto hashed = compute_segment_data_id(3, 10, 20, with_hashes);
  // The id is built from groups 0, 1, 6 and 7, so a change confined to group 3 leaves it alone.
  EXPECT_EQ(hashed->segment_data_id(), base->segment_data_id());
  EXPECT_NE(hashed->group(3), base->group(3));
  auto with_vectors = records;
  with_vectors.push_back(record_of(ComponentKindCode::NodeVectorMetadata, 9));
  EXPECT_NE(compute_segment_data_id(3, 10, 20, with_vectors)->segment_data_id(),
            base->segment_data_id());
  EXPECT_NE(compute_segment_data_id(4, 10, 20, records)->segment_data_id(), base->segment_data_id());

  // Without NodeRecords the call fails; a root component is not replaced by a zero digest as the
  // inputs of group 6 are.
  records.erase(records.begin());
  EXPECT_EQ(err(compute_segment_data_id(3, 10, 20, records)), "missing source component NodeRecords");
}

TEST(ComponentIdentity, SidecarDependenciesPickTheirSourceGroup) {
  SegmentSourceDigests digests;
  // Filling a group's digest with its own number makes a dependency taken from the wrong group
  // visible.
  for (uint8_t g = 0; g < kSourceGroupCount; ++g) digests.groups[g] = filled(g);
  using F = SecondaryIndexFieldManifest;
  struct Case {
    SecondaryIndexTarget target;
    uint8_t group;
    SecondaryIndexTargetKind side;
  };
  // An edge index whose fields are all metadata depends on group 4, which hashes edge metadata and
  // tombstones but not the edge records. One property field, as in the case with Weight and p,
  // moves it to group 1.
  const Case cases[] = {
      {SecondaryIndexTarget::node_property(1, "age"), 2, SecondaryIndexTargetKind::Node},
      {SecondaryIndexTarget::edge_property(1, "w"), 1, SecondaryIndexTargetKind::Edge},
      {SecondaryIndexTarget::node_field_index(1, {F::property("a")}), 2,
       SecondaryIndexTargetKind::Node},
      {SecondaryIndexTarget::edge_field_index(1, {F::edge_metadata(EdgeMetadataField::Weight),
                                                  F::property("p")}),
       1, SecondaryIndexTargetKind::Edge},
      {SecondaryIndexTarget::edge_field_index(1, {F::edge_metadata(EdgeMetadataField::Weight),
                                                  F::edge_metadata(EdgeMetadataField::ValidTo)}),
       4, SecondaryIndexTargetKind::Edge},
  };
  for (const auto& c : cases) {
    SecondaryIndexManifestEntry decl;
    decl.index_id = 11;
    decl.target = c.target;
    decl.kind = SecondaryIndexKind::Range;
    auto deps = sidecar_declaration_dependencies(decl, digests);
    // std::get throws when an entry holds another alternative, so the positions are checked too:
    // source group first, declaration second.
    EXPECT_EQ(std::get<SourceGroupDependency>(deps[0]), (SourceGroupDependency{c.group, filled(c.group)}));
    EXPECT_EQ(std::get<IndexDeclarationDependency>(deps[1]),
              (IndexDeclarationDependency{11, index_declaration_fingerprint(decl), c.side,
                                          SecondaryIndexKind::Range}));
  }
}

TEST(ComponentIdentity, CompoundFingerprintOnlyForMatchingDeclarations) {
  SecondaryIndexManifestEntry decl;
  decl.index_id = 4;
  decl.target = SecondaryIndexTarget::node_field_index(
      1, {SecondaryIndexFieldManifest::property("a")});
  decl.kind = SecondaryIndexKind::Equality;
  using enum ComponentKindCode;
  auto fp = compound_sidecar_fingerprint(NodeCompoundEqualityIndex, 4, decl);
  ASSERT_TRUE(fp);
  // The fingerprint mixes the index id with the declaration's own fingerprint, so a change to
  // either gives a new value.
  const uint64_t params[] = {4, index_declaration_fingerprint(decl)};
  EXPECT_EQ(*fp, semantic_fingerprint("semantic.node_compound_eq.v1", params));
  // One thing is off in each of these refusals: the id, the range kind, the edge side, then a kind
  // that is not compound.
  EXPECT_FALSE(compound_sidecar_fingerprint(NodeCompoundEqualityIndex, 5, decl));
  EXPECT_FALSE(compound_sidecar_fingerprint(NodeCompoundRangeIndex, 4, decl));
  EXPECT_FALSE(compound_sidecar_fingerprint(EdgeCompoundEqualityIndex, 4, decl));
  EXPECT_FALSE(compound_sidecar_fingerprint(NodePropertyEqualityIndex, 4, decl));
  // Kind and id still match, but a single-property target is not a field list, so there is no
  // compound fingerprint.
  decl.target = SecondaryIndexTarget::node_property(1, "a");
  EXPECT_FALSE(compound_sidecar_fingerprint(NodeCompoundEqualityIndex, 4, decl));
}

TEST(ComponentIdentity, VectorSettingsFingerprints) {
  DenseVectorConfig cfg{8, DenseMetric::Euclidean, {16, 200}};
  // Euclidean enters as 2; the parameters follow the order of the config's initializer.
  const uint64_t params[] = {8, 2, 16, 200};
  EXPECT_EQ(dense_vector_settings_fingerprint(cfg), semantic_fingerprint("dense_vector_config", params));
  // An absent config hashes a name of its own with no parameters, so it needs no special parameter
  // value.
  EXPECT_EQ(dense_vector_settings_fingerprint(std::nullopt),
            semantic_fingerprint("dense_vector_config.none"));
  EXPECT_EQ(sparse_vector_settings_fingerprint(), semantic_fingerprint("sparse_vector_config"));
}

}  // namespace component_identity_test
}  // namespace velstrand
