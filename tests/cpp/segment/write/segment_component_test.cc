// A whole small segment written with the component writers, read back and
// checked the way opening a segment does.
#include <gtest/gtest.h>

#include "segment/format/component_identity.h"
#include "segment/format/component_order.h"
#include "segment/format/segment_core_ranges.h"
#include "segment/format/segment_manifest.h"
#include "segment/format/segment_manifest_validate.h"
#include "segment/read/component_payload.h"
#include "segment/write/component_writer.h"
#include "segment/write/segment_core_writer.h"
#include "testing/temp_dir.h"
#include "util/bytes.h"

namespace velstrand {
namespace segment_component_test {

using testing::TempDir;
using enum ComponentKindCode;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Start, write and finish must run in this order on one component. VS_TRY returns from the
// function at the first error; finish consumes the component and yields its record.
Result<ComponentRecord> pack(PackedSegmentWriter& w, ComponentKind kind, const Bytes& bytes,
                             std::vector<ComponentDependency> deps) {
  auto c = VS_TRY(start_packed_component(w));
  VS_TRY(write_packed_component_bytes(c, bytes));
  const auto& contract = kind_contract(kind);
  return finish_packed_component(std::move(c), kind, std::move(deps),
                                 semantic_fingerprint(contract.semantic_name), contract.requirement,
                                 contract.trust_class);
}

// Builds segment 5 in `dir` and returns its manifest; deterministic.
Result<SegmentComponentManifest> build_segment(Env& env, const std::string& dir) {
  auto core = VS_TRY(open_segment_core_writer(env, dir, 5));
  std::vector<ComponentRecord> records;
  // These five come first because the segment data id is computed from their records. Tombstones
  // is empty but is still written, since it needs a record too.
  const std::pair<ComponentKindCode, std::string_view> roots[] = {
      {NodeRecords, "three nodes"}, {EdgeRecords, "one edge"}, {NodeMetadata, "nm"},
      {EdgeMetadata, "em!"},        {Tombstones, ""}};
  for (auto [kind, bytes] : roots) records.push_back(VS_TRY(pack(core, kind, text_bytes(bytes), {})));
  // The arguments 5, 3 and 1 are the segment id, node count and edge count, and must match those
  // put in the manifest below. KeyIndex names one of the resulting digests as its dependency, so
  // it can be packed only after this call.
  auto digests = VS_TRY(compute_segment_data_id(5, 3, 1, records));
  records.push_back(
      VS_TRY(pack(core, ComponentKind(KeyIndex), text_bytes("keys"), {digests.dependency(0)})));
  // Consumes the writer: no further component can be packed after this line.
  auto packed = VS_TRY(write_packed_segment_container(std::move(core)));

  VS_TRY(create_dir_all(env, join_path(dir, "secondary_indexes")));
  // The 7 recurs in the file name and in the index declaration below, and the three have to stay
  // in step.
  const ComponentKind sidecar(NodePropertyEqualityIndex, 7);
  // The first path says where to write the file, the second is relative to the segment directory,
  // so the manifest does not depend on where the segment lies.
  auto w = VS_TRY(open_component_writer(env, join_path(dir, "secondary_indexes/node_prop_eq_7.dat"),
                                        "secondary_indexes/node_prop_eq_7.dat", 5, sidecar, 1,
                                        kind_contract(sidecar).requirement,
                                        kind_contract(sidecar).trust_class,
                                        semantic_fingerprint("semantic.node_prop_eq.v2")));
  VS_TRY(write_component_bytes(w, text_bytes("postings")));
  IndexDeclarationDependency decl{7, 1234, SecondaryIndexTargetKind::Node, SecondaryIndexKind::Equality};
  auto sidecar_record = VS_TRY(finish_component_file(std::move(w), {digests.dependency(2), decl}));

  // The order of insertion does not matter here because the list is sorted before it is checked
  // and stored.
  std::vector<ComponentRecord> all = {sidecar_record};
  all.insert(all.end(), packed.begin(), packed.end());
  sort_component_records(all);
  VS_TRY(validate_packed_container_ranges(all, false));

  SegmentComponentManifest m;
  m.components = std::move(all);
  m.segment_id = 5;
  // A fixed time, since the current one would make the manifests of two builds differ.
  m.built_at_ms = 1'700'000'000'000;
  m.segment_data_id = digests.segment_data_id();
  m.node_count = 3;
  m.edge_count = 1;
  VS_TRY(write_segment_manifest(env, dir, m));
  return m;
}

TEST(SegmentComponents, BuildTwiceGivesIdenticalFilesAndOpensClean) {
  // Two separate directories, so a path that leaked into a file would show up as a difference.
  TempDir a, b;
  auto ma = build_segment(default_env(), a.file("seg_0005.tmp"));
  auto mb = build_segment(default_env(), b.file("seg_0005.tmp"));
  ASSERT_TRUE(ma) << ma.error().to_string();
  ASSERT_TRUE(mb) << mb.error().to_string();
  for (const char* name : {"segment_manifest.dat", "segment.core",
                           "secondary_indexes/node_prop_eq_7.dat"}) {
    EXPECT_EQ(testing::read_file(a.file(std::string("seg_0005.tmp/") + name)),
              testing::read_file(b.file(std::string("seg_0005.tmp/") + name)))
        << name;
  }

  // Open it as a reader would.
  const std::string dir = a.file("seg_0005.tmp");
  auto m = read_segment_manifest(default_env(), dir);
  ASSERT_TRUE(m) << m.error().to_string();
  // Compares the decoded manifest with the one held in memory by the builder, which covers
  // encoding and decoding in one step.
  EXPECT_EQ(*m, *ma);
  // Segment id and counts repeat what build_segment used, 10 is the segment format version, and
  // the data id is taken from the manifest just read.
  SegmentInfo root{5, 3, 1, 10, m->segment_data_id};
  auto digests = verify_segment_manifest_root(root, *m);
  ASSERT_TRUE(digests) << digests.error().to_string();
  ASSERT_TRUE(validate_packed_container_ranges(m->components, true));

  const ComponentRecord* core = nullptr;
  // core points into m->components, so that vector must not change while the pointer is in use.
  for (const auto& r : m->components) {
    if (r.kind == ComponentKind(PackedSegmentContainer)) core = &r;
  }
  ASSERT_NE(core, nullptr);
  auto core_map = map_external_component(default_env(), dir, 5, *core);
  ASSERT_TRUE(core_map) << core_map.error().to_string();
  // The index lists optional packed ranges that have a problem; empty means that each can be
  // opened.
  PackedContainerView view{index_packed_container_ranges(m->components, core->component_id, core_map->len),
                           core_map->mapping, core->component_id, core_map->offset, core_map->len};
  EXPECT_TRUE(view.range_index.empty());
  std::string key_index;
  for (const auto& r : m->components) {
    // Packed components are read through the view, external ones from their own files. Hashing
    // each payload against its record shows that offset and length select the right bytes.
    auto p = open_component_payload(default_env(), dir, 5, r, &view);
    ASSERT_TRUE(p) << r.kind.to_string() << ": " << p.error().to_string();
    EXPECT_EQ(sha256(p->bytes()), r.payload_digest) << r.kind.to_string();
    // Copied into a string because p, which owns access to the bytes, ends with this iteration.
    if (r.kind == ComponentKind(KeyIndex)) key_index = std::string(as_text(p->bytes()));
  }
  EXPECT_EQ(key_index, "keys");

  // A foreign segment id is refused by every external component.
  auto foreign = map_external_component(default_env(), dir, 6, *core);
  // The file was written with id 5 in its identity header, so asking for 6 must fail before a
  // payload is handed out.
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(),
            "component identity header does not match manifest for PackedSegmentContainer");
}

}  // namespace segment_component_test
}  // namespace velstrand
