/*
 * Checks the single file that holds a segment's packed components, from writing it to opening
 * ranges inside it. Components are packed one after another through one writer, and
 * write_packed_segment_container then consumes the writer, publishes segment.core and returns the
 * records with the container last. view_of maps that file so that open_component_payload can find
 * each packed range. Other tests feed hand-made record lists to the two range checks:
 * validate_packed_container_ranges refuses a whole list, while index_packed_container_ranges notes
 * problems of optional components by kind. The last test injects I/O failures into the writing
 * path.
 */
#include <gtest/gtest.h>

#include "segment/format/component_header.h"
#include "segment/format/component_identity.h"
#include "segment/format/segment_core_ranges.h"
#include "segment/read/component_payload.h"
#include "segment/write/segment_core_writer.h"
#include "testing/temp_dir.h"
#include "util/bytes.h"
#include "util/fault_env.h"

namespace velstrand {
namespace segment_core_test {

using testing::TempDir;
using enum ComponentKindCode;

// Bytes count up from the seed and wrap at 256. A slice of one pattern is therefore another
// pattern: bytes 8 to 23 of pattern(24, 0) equal pattern(16, 8), which the range test uses.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

// Waits for the digest, so the returned record already has payload_digest filled in. Its container
// id is still zero, because the container does not exist yet.
Result<ComponentRecord> pack(PackedSegmentWriter& w, ComponentKind kind, const Bytes& bytes,
                             ComponentRequirement req = ComponentRequirement::required()) {
  auto c = VS_TRY(start_packed_component(w));
  VS_TRY(write_packed_component_bytes(c, bytes));
  std::vector<ComponentDependency> deps = {SourceGroupDependency{0, Digest32{}}};
  return finish_packed_component(std::move(c), kind, std::move(deps),
                                 semantic_fingerprint(kind_contract(kind).semantic_name), req,
                                 kind_contract(kind).trust_class);
}

// The same component ended without waiting for its digest.
Result<void> pack_deferred(PackedSegmentWriter& w, ComponentKind kind, const Bytes& bytes) {
  auto c = VS_TRY(start_packed_component(w));
  VS_TRY(write_packed_component_bytes(c, bytes));
  std::vector<ComponentDependency> deps = {SourceGroupDependency{0, Digest32{}}};
  end_packed_component(std::move(c), kind, std::move(deps),
                       semantic_fingerprint(kind_contract(kind).semantic_name),
                       ComponentRequirement::required(), kind_contract(kind).trust_class);
  return {};
}

// Expects the container as the last record, the order in which write_packed_segment_container
// returns them. EXPECT is used because gtest's ASSERT macros work only in functions that return
// void.
PackedContainerView view_of(Env& env, const std::string& dir, uint64_t segment_id,
                            const std::vector<ComponentRecord>& records) {
  const ComponentRecord& container = records.back();
  auto mapped = map_external_component(env, dir, segment_id, container);
  EXPECT_TRUE(mapped) << mapped.error().to_string();
  PackedContainerView view;
  view.mapping = mapped->mapping;
  view.container_id = container.component_id;
  view.payload_offset = mapped->offset;
  view.payload_len = mapped->len;
  // Comes last because it reads the container id and payload length set above.
  view.range_index = index_packed_container_ranges(records, view.container_id, view.payload_len);
  return view;
}

TEST(SegmentCore, ComponentsStartAlignedAndPaddingEntersOnlyTheContainerDigest) {
  TempDir tmp;
  const std::string dir = tmp.file("segments/seg_0003.tmp");
  auto w = open_segment_core_writer(default_env(), dir, 3);
  ASSERT_TRUE(w) << w.error().to_string();
  // The 13 node bytes occupy [0, 13). The next component starts at the following multiple of 8, so
  // three padding bytes bring the edges to offset 16, and the payload ends at 16 + 5 = 21 with no
  // padding behind the last component.
  const Bytes nodes = pattern(13, 1), edges = pattern(5, 100);
  auto a = pack(*w, NodeRecords, nodes);
  auto b = pack(*w, EdgeRecords, edges);
  ASSERT_TRUE(a && b);
  // The container id is still the zero digest here: it depends on the digest of the full payload,
  // known only when the container is written.
  EXPECT_EQ(std::get<PackedRangeHandle>(a->handle), (PackedRangeHandle{kZeroDigest, 0, 13}));
  EXPECT_EQ(std::get<PackedRangeHandle>(b->handle).offset, 16u);
  auto records = write_packed_segment_container(std::move(*w));
  ASSERT_TRUE(records) << records.error().to_string();
  // Two packed records plus the container.
  ASSERT_EQ(records->size(), 3u);

  // Rebuilds the expected payload by hand: the nodes, zeros up to 16, then the edges. The
  // container digest covers the zeros, the component digests do not.
  Bytes payload = nodes;
  payload.resize(16, 0);
  put_bytes(payload, edges);
  const ComponentRecord& core = records->back();
  EXPECT_EQ(core.kind, ComponentKind(PackedSegmentContainer));
  EXPECT_EQ(core.handle, ComponentHandle(ExternalHandle{"segment.core", 192, 21}));
  EXPECT_EQ(core.payload_digest, sha256(payload));
  EXPECT_TRUE(core.dependencies.empty());
  EXPECT_EQ(core.build_fingerprint, semantic_fingerprint("flush.packed_segment_container"));
  EXPECT_TRUE(core.requirement.is_required());
  EXPECT_EQ(core.trust_class, TrustClass::AuxiliaryBlob);
  EXPECT_EQ(core.component_id,
            compute_component_id(3, core.kind, 0, 1, 21, sha256(payload),
                                 compute_dependency_digest({}), core.build_fingerprint));
  // Writing the container has replaced the zero id in both handles with the real one.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::get<PackedRangeHandle>((*records)[i].handle).container_component_id,
              core.component_id);
  }
  EXPECT_EQ((*records)[0].payload_digest, sha256(nodes));
  // A packed component's id ignores where it lies.
  EXPECT_EQ((*records)[1].component_id,
            compute_component_id(3, ComponentKind(EdgeRecords), 0, 1, 5, sha256(edges),
                                 (*records)[1].dependency_digest, (*records)[1].build_fingerprint));

  const std::string file = testing::read_file(dir + "/segment.core");
  // Header plus payload, 213 bytes. The payload length in the handle does not include the header.
  ASSERT_EQ(file.size(), 192u + 21u);
  EXPECT_EQ(file.substr(192), std::string(as_text(payload)));
  // The file is written under a temporary name and renamed, so that name must be gone after
  // success.
  EXPECT_FALSE(*path_exists(default_env(), dir + "/segment.core.tmp"));
  EXPECT_TRUE(validate_packed_container_ranges(*records, false));

  auto view = view_of(default_env(), dir, 3, *records);
  EXPECT_TRUE(view.range_index.empty());
  auto opened_a = open_component_payload(default_env(), dir, 3, (*records)[0], &view);
  auto opened_b = open_component_payload(default_env(), dir, 3, (*records)[1], &view);
  ASSERT_TRUE(opened_a && opened_b);
  EXPECT_TRUE(std::ranges::equal(opened_a->bytes(), nodes));
  EXPECT_TRUE(std::ranges::equal(opened_b->bytes(), edges));
  // An opened payload reports its offset in the file, header included, while the handle's offset
  // of 16 counts from the start of the payload.
  EXPECT_EQ(opened_b->offset, 192u + 16u);
  drop_packed_range_index(view);
  // The payload keeps the mapping alive after the view let it go.
  EXPECT_TRUE(std::ranges::equal(opened_b->bytes(), edges));
}

// Components ended without their digests (some of them over several
// payload chunks, one empty) give the file and the records of the same
// components finished one by one; records() in the middle fills in those
// ended so far.
TEST(SegmentCore, DeferredDigestsGiveTheSameFileAndRecords) {
  // The lengths are tied to the chunk size: the first part runs 3 bytes into a second chunk and
  // the fourth 11 bytes into a third, so a digest must carry on correctly across chunk boundaries.
  const std::vector<std::pair<ComponentKind, Bytes>> parts = {
      {ComponentKind(NodeRecords), pattern(kPayloadChunkLen + 3, 1)},
      {ComponentKind(EdgeRecords), pattern(5, 2)},
      {ComponentKind(NodeMetadata), {}},
      {ComponentKind(EdgeMetadata), pattern(2 * kPayloadChunkLen + 11, 3)},
      {ComponentKind(Tombstones), pattern(8, 4)}};
  // Both runs use the same segment id and the same parts; the way a component is ended is the only
  // difference, so any mismatch comes from there.
  auto build = [&](bool deferred, const std::string& dir) -> Result<std::vector<ComponentRecord>> {
    auto w = VS_TRY(open_segment_core_writer(default_env(), dir, 7));
    for (size_t i = 0; i < parts.size(); ++i) {
      if (deferred) {
        VS_TRY(pack_deferred(w, parts[i].first, parts[i].second));
      } else {
        VS_TRY(pack(w, parts[i].first, parts[i].second));
      }
      // Looks at the records after the third, empty component while two are still to come. The
      // writer must stay usable after records() has been asked for.
      if (i == 2) {
        const std::vector<ComponentRecord>& so_far = w.records();
        if (so_far.size() != 3 || so_far[0].payload_digest != sha256(parts[0].second)) {
          // The lambda returns a Result, so a failure is handed back as an error and reported by
          // the ASSERT_TRUE checks outside.
          return Err(EngineError::corrupt_record("records() left a digest unfilled"));
        }
      }
    }
    return write_packed_segment_container(std::move(w));
  };
  TempDir tmp;
  auto one_by_one = build(false, tmp.file("a"));
  auto deferred = build(true, tmp.file("b"));
  ASSERT_TRUE(one_by_one) << one_by_one.error().to_string();
  ASSERT_TRUE(deferred) << deferred.error().to_string();
  EXPECT_EQ(*deferred, *one_by_one);
  for (size_t i = 0; i < parts.size(); ++i) {
    // Equality alone would also hold if both ways were wrong in the same manner, so each digest is
    // checked against one computed directly.
    EXPECT_EQ((*deferred)[i].payload_digest, sha256(parts[i].second)) << i;
  }
  EXPECT_EQ(testing::read_file(tmp.file("b/segment.core")), testing::read_file(tmp.file("a/segment.core")));
}

TEST(SegmentCore, EmptyComponentsGiveAHeaderOnlyCore) {
  TempDir tmp;
  auto w = open_segment_core_writer(default_env(), tmp.path(), 1);
  ASSERT_TRUE(w);
  // Five components without a byte each get a record, and none adds padding, which leaves the
  // 192-byte header as the whole file.
  for (auto kind : {NodeRecords, EdgeRecords, NodeMetadata, EdgeMetadata, Tombstones}) {
    ASSERT_TRUE(pack(*w, kind, {}));
  }
  auto records = write_packed_segment_container(std::move(*w));
  ASSERT_TRUE(records);
  EXPECT_EQ(testing::read_file(tmp.file("segment.core")).size(), 192u);
  EXPECT_EQ(records->back().payload_digest, sha256({}));
  EXPECT_TRUE(validate_packed_container_ranges(*records, false));
  auto view = view_of(default_env(), tmp.path(), 1, *records);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(std::get<PackedRangeHandle>((*records)[i].handle).len, 0u);
    // A zero-length range must still open and give empty bytes rather than an error.
    auto p = open_component_payload(default_env(), tmp.path(), 1, (*records)[i], &view);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_TRUE(p->bytes().empty());
  }
}

// --- range checks on hand-made record lists ---

const Digest32 kCoreId = [] {
  // Filled with a fixed byte so that it differs from the Digest32{} used by the records that point
  // at the wrong container.
  Digest32 d;
  d.fill(0xc0);
  return d;
}();

// A container record that passes; tests copy it and change one field at a time. Its id is kCoreId,
// which the handles made by packed() point at.
ComponentRecord core_record(uint64_t payload_len) {
  ComponentRecord r;
  r.kind = ComponentKind(PackedSegmentContainer);
  r.component_id = kCoreId;
  r.trust_class = TrustClass::AuxiliaryBlob;
  r.handle = ExternalHandle{"segment.core", 192, payload_len};
  r.payload_len = payload_len;
  return r;
}

// The id is derived from the kind's tag, cut to one byte, to tell records of different kinds
// apart. Pass required as false where a problem should concern only an optional component.
ComponentRecord packed(ComponentKind kind, uint64_t offset, uint64_t len, bool required = true) {
  ComponentRecord r;
  r.kind = kind;
  r.component_id.fill(static_cast<uint8_t>(kind_to_tag(kind)));
  r.requirement = required ? ComponentRequirement::required() : ComponentRequirement::optional(1);
  r.handle = PackedRangeHandle{kCoreId, offset, len};
  r.payload_len = len;
  return r;
}

// Turns the result into a string so that a table can hold the outcome: empty for accepted,
// otherwise the message. With required_only false the publication rules apply, with true those of
// a reader.
std::string check(const std::vector<ComponentRecord>& records, bool required_only = false) {
  auto r = validate_packed_container_ranges(records, required_only);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), EngineErrorKind::ManifestError);
  return r.error().message();
}

TEST(SegmentCoreRanges, PublicationChecks) {
  auto container = core_record(24);
  // Only payload_len is changed, to 9, while the handle keeps 8.
  auto wrong_len = packed(EdgeRecords, 0, 8);
  wrong_len.payload_len = 9;
  auto wrong_core = packed(EdgeRecords, 0, 8);
  std::get<PackedRangeHandle>(wrong_core.handle).container_component_id = Digest32{};
  // This and the next four variants each spoil one property of the good container: requirement,
  // trust class, handle type, path and payload offset.
  auto optional_core = container;
  optional_core.requirement = ComponentRequirement::optional(0);
  auto blob_trust = container;
  blob_trust.trust_class = TrustClass::Records;
  auto packed_core = container;
  packed_core.handle = PackedRangeHandle{kCoreId, 0, 24};
  auto other_path = container;
  other_path.handle = ExternalHandle{"core.dat", 192, 24};
  auto zero_offset = container;
  zero_offset.handle = ExternalHandle{"segment.core", 0, 24};
  auto external_nodes = packed(NodeRecords, 0, 8);
  external_nodes.handle = ExternalHandle{"nodes.dat", 192, 8};

  struct Case {
    std::vector<ComponentRecord> records;
    std::string message;
  };
  // Ranges are half open: [0, 16) and [16, 24) only touch and pass, while [0, 17) overlaps by one
  // byte. An empty range at 8 inside [0, 24) overlaps nothing. A start of UINT64_MAX with length 2
  // would wrap around, so overflow has to be caught before the end is compared with 24. A required
  // range without a container is refused, an optional one is not.
  const Case cases[] = {
      {{packed(NodeRecords, 0, 16), packed(EdgeRecords, 16, 8), container}, ""},
      {{packed(NodeRecords, 0, 17), packed(EdgeRecords, 16, 8), container},
       "packed component ranges overlap: previous=[0, 17), current=[16, 24)"},
      {{packed(NodeRecords, 8, 0), packed(EdgeRecords, 0, 24), container}, ""},
      {{external_nodes, container}, "packed core component NodeRecords must use a PackedRange handle"},
      {{packed(NodeRecords, 0, 8)},
       "packed core manifest has packed ranges without segment.core container"},
      {{packed(EdgeWeightIndex, 0, 8, false)}, ""},
      {{packed(NodeRecords, 0, 8), optional_core}, "packed core container must be required"},
      {{packed(NodeRecords, 0, 8), blob_trust},
       "packed core container must use AuxiliaryBlob trust class"},
      {{packed(NodeRecords, 0, 8), packed_core},
       "packed core container must use an external segment.core handle"},
      {{packed(NodeRecords, 0, 8), other_path}, "packed core container path must be segment.core"},
      {{packed(NodeRecords, 0, 8), zero_offset},
       "packed core container payload offset must follow identity header"},
      {{container, packed_core}, "packed core container cannot be a packed range"},
      {{packed(DegreeDelta, 0, 8), container}, "component DegreeDelta is not allowed in segment.core"},
      {{wrong_len, container}, "packed component EdgeRecords payload length does not match packed range"},
      {{wrong_core, container}, "required packed component EdgeRecords points at the wrong container"},
      {{packed(EdgeRecords, UINT64_MAX, 2), container}, "packed component EdgeRecords range overflows"},
      {{packed(EdgeRecords, 16, 9), container},
       "packed component EdgeRecords range [16, 25) exceeds segment.core payload length 24"},
      // Problems of optional ranges other than overlap do not refuse publication...
      {{packed(EdgeWeightIndex, 16, 100, false), container}, ""},
      // ...but an overlap with any non-empty range does.
      {{packed(EdgeRecords, 0, 16), packed(EdgeWeightIndex, 8, 8, false), container},
       "packed component ranges overlap: previous=[0, 16), current=[8, 16)"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.records), c.message);

  // The reader leaves overlaps of optional ranges to the range index.
  EXPECT_EQ(check({packed(EdgeRecords, 0, 16), packed(EdgeWeightIndex, 8, 8, false), container}, true),
            "");
}

TEST(SegmentCoreRanges, ReaderIndexRecordsOptionalProblems) {
  const ComponentKind weight(EdgeWeightIndex), valid_to(EdgeValidToIndex), upd(EdgeUpdatedAtIndex);
  auto wrong_core = packed(EdgeValidFromIndex, 0, 8, false);
  std::get<PackedRangeHandle>(wrong_core.handle).container_component_id = Digest32{};
  // NodeRecords reaches 100, far beyond the start of the optional ranges after it.
  // EdgeValidToIndex at [30, 40) clears the range just before it, which ends at 20, but still lies
  // inside the records, so an overlap test must remember the furthest end seen and not just the
  // previous range.
  const std::vector<ComponentRecord> records = {
      packed(NodeRecords, 0, 100),
      packed(weight, 10, 10, false),    // overlaps the records, its neighbour
      packed(valid_to, 30, 10, false),  // overlaps the records, not its neighbour
      packed(upd, 90, 30, false),       // past the end
      wrong_core,
      packed(EdgeRecords, 200, 8),      // required problems are not indexed
      core_record(110),
  };
  auto index = index_packed_container_ranges(records, kCoreId, 110);
  // The size is checked before the lookups because operator[] on a map adds an entry for a missing
  // key.
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(index[weight],
            "packed component range overlaps another range: previous=NodeRecords [0, 100), "
            "current=EdgeWeightIndex [10, 20)");
  EXPECT_EQ(index[valid_to],
            "packed component range overlaps another range: previous=NodeRecords [0, 100), "
            "current=EdgeValidToIndex [30, 40)");
  // This range overlaps NodeRecords as well, from 90 to 100. Running past 110 is the problem that
  // gets recorded for it.
  EXPECT_EQ(index[upd],
            "packed component EdgeUpdatedAtIndex range [90, 120) exceeds segment.core payload "
            "length 110");
  EXPECT_EQ(index[ComponentKind(EdgeValidFromIndex)],
            "packed component EdgeValidFromIndex points at the wrong segment.core container");
  EXPECT_FALSE(index.contains(ComponentKind(EdgeRecords)));
}

TEST(SegmentCoreRanges, OpeningPackedComponentsChecksTheirRange) {
  TempDir tmp;
  auto w = open_segment_core_writer(default_env(), tmp.path(), 9);
  ASSERT_TRUE(w);
  // The file holds a single real component of 24 bytes; the records tried below are made by hand
  // and point into those bytes.
  ASSERT_TRUE(pack(*w, NodeRecords, pattern(24, 0)));
  auto records = *write_packed_segment_container(std::move(*w));
  const Digest32 core_id = records.back().component_id;
  auto view = view_of(default_env(), tmp.path(), 9, records);

  // packed() points at kCoreId, which is not the id of the file written here. Putting in the real
  // id lets each case reach the check it is meant for.
  auto with_range = [&](ComponentKind kind, uint64_t offset, uint64_t len, bool required = true) {
    ComponentRecord r = packed(kind, offset, len, required);
    std::get<PackedRangeHandle>(r.handle).container_component_id = core_id;
    return r;
  };
  auto optional_beyond = with_range(ComponentKind(EdgeWeightIndex), 16, 16, false);
  auto len_mismatch = with_range(ComponentKind(EdgeRecords), 0, 8);
  len_mismatch.payload_len = 7;
  // Left with kCoreId on purpose, so its container id does not match the view.
  auto wrong_core = packed(EdgeRecords, 0, 8);
  auto not_packable = with_range(ComponentKind(PlannerStats), 0, 8);
  // Inserted before the last element to keep the container at the end of the list.
  records.insert(records.end() - 1, optional_beyond);
  // The view was made before the optional record was added, so its index has to be computed again
  // to know about that record.
  view.range_index = index_packed_container_ranges(records, core_id, view.payload_len);
  // Has no mapping, which must give a different message from passing no view at all.
  PackedContainerView unmapped;

  struct Case {
    ComponentRecord record;
    const PackedContainerView* view;
    std::string message;
  };
  // The accepted range [8, 24) ends exactly at the payload length, and [20, 28) goes past it. In
  // the overflow case payload_len is UINT64_MAX too, so the length comparison passes and the
  // wrapped sum 8 + UINT64_MAX is what gets reported.
  const Case cases[] = {
      {with_range(ComponentKind(EdgeRecords), 8, 16), &view, ""},
      {with_range(ComponentKind(EdgeRecords), 0, 8), nullptr,
       "packed component EdgeRecords cannot be opened without segment.core"},
      {with_range(ComponentKind(EdgeRecords), 0, 8), &unmapped,
       "packed component EdgeRecords has no segment.core mapping"},
      {optional_beyond, &view,
       "packed component EdgeWeightIndex range [16, 32) exceeds segment.core payload length 24"},
      {not_packable, &view, "component PlannerStats is not allowed in segment.core"},
      {wrong_core, &view, "packed component EdgeRecords points at the wrong segment.core container"},
      {len_mismatch, &view, "packed component EdgeRecords payload length does not match packed range"},
      {with_range(ComponentKind(EdgeRecords), 8, UINT64_MAX), &view,
       "packed component EdgeRecords range overflows"},
      {with_range(ComponentKind(EdgeRecords), 20, 8), &view,
       "packed component EdgeRecords range [20, 28) exceeds segment.core payload length 24"},
  };
  for (const auto& c : cases) {
    auto p = open_component_payload(default_env(), tmp.path(), 9, c.record, c.view);
    if (c.message.empty()) {
      ASSERT_TRUE(p) << p.error().to_string();
      EXPECT_TRUE(std::ranges::equal(p->bytes(), pattern(16, 8)));
    } else {
      ASSERT_FALSE(p) << c.message;
      // Opening reports CorruptRecord, whereas the list check above reports ManifestError for the
      // same kinds of problem.
      EXPECT_EQ(p.error().kind(), EngineErrorKind::CorruptRecord);
      EXPECT_EQ(p.error().message(), c.message);
    }
  }
  // The segment as a whole still passes the reader's range check.
  EXPECT_TRUE(validate_packed_container_ranges(records, true));
}

TEST(SegmentCore, IoFailuresAreReported) {
  const FsOp ops[] = {FsOp::CreateDir, FsOp::OpenWritable, FsOp::Append, FsOp::WriteAt,
                      FsOp::Sync,      FsOp::Rename,       FsOp::SyncDir};
  for (FsOp op : ops) {
    // Both ways of ending a component are tried, because with deferred digests a failed write must
    // still reach the caller by the time the container is written.
    for (bool deferred : {false, true}) {
      TempDir tmp;
      FaultInjectionEnv env;
      // The first call of the operation fails. ENOSPC is looked for again in the final error, so
      // the errno must survive each layer in between.
      env.fail_at(op, 0, ENOSPC);
      // Collects an error from any step, opening, packing or writing the container, into one
      // result, since each operation may fail at a different point.
      auto result = [&]() -> Result<std::vector<ComponentRecord>> {
        auto w = VS_TRY(open_segment_core_writer(env, tmp.file("seg_0001.tmp"), 1));
        if (deferred) {
          VS_TRY(pack_deferred(w, ComponentKind(NodeRecords), pattern(20000, 3)));
        } else {
          VS_TRY(pack(w, ComponentKind(NodeRecords), pattern(20000, 3)));
        }
        return write_packed_segment_container(std::move(w));
      }();
      ASSERT_FALSE(result) << static_cast<int>(op) << " deferred " << deferred;
      EXPECT_EQ(result.error().os_errno(), ENOSPC);
      // Only the directory fsync comes after the rename that publishes the file.
      if (op != FsOp::SyncDir) {
        // Checked through default_env(), free of the injected fault. Until the rename succeeds, a
        // file under the final name must not appear.
        EXPECT_FALSE(*path_exists(default_env(), tmp.file("seg_0001.tmp/segment.core")));
      }
    }
  }
}

}  // namespace segment_core_test
}  // namespace velstrand
