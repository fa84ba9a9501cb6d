/*
 * Writes component files through the writer and checks the returned record against the bytes on
 * disk and against the mapping reader. The tests share write_component, which opens a writer,
 * appends the pieces in order and finishes the file; the record it returns is then the only
 * description the reader gets. A file is a 192-byte identity header followed directly by the
 * payload. Later tests change the file or the record alone and expect mapping to notice, or make
 * one file operation fail and expect its error to come back.
 */
#include "segment/write/component_writer.h"

#include <gtest/gtest.h>

#include "segment/format/component_header.h"
#include "segment/format/component_identity.h"
#include "segment/read/component_payload.h"
#include "testing/temp_dir.h"
#include "util/bytes.h"
#include "util/fault_env.h"

namespace velstrand {
namespace component_writer_test {

using testing::TempDir;

// The cast wraps modulo 256, so pattern(3, 250) is 250, 1, 8. Different seeds make swapped or
// misplaced pieces show up in a byte comparison.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

const ComponentKind kStatsKind(ComponentKindCode::PlannerStats);

// Segment id 42, generation 1 and build fingerprint 777 are fixed here, and the tests repeat them
// when they map the file or recompute the id. A failing open or append returns its error at once,
// before the finish step is reached. The single dependency carries a zero digest, since no source
// data stands behind these files.
Result<ComponentRecord> write_component(Env& env, const std::string& dir,
                                        std::vector<Bytes> pieces,
                                        ComponentKind kind = kStatsKind,
                                        std::string rel = "planner_stats.dat") {
  auto w = VS_TRY(open_component_writer(env, join_path(dir, rel), rel, 42, kind, 1,
                                        ComponentRequirement::optional(6),
                                        TrustClass::PlannerStats, 777));
  for (const auto& p : pieces) VS_TRY(write_component_bytes(w, p));
  std::vector<ComponentDependency> deps = {SourceGroupDependency{8, Digest32{}}};
  return finish_component_file(std::move(w), std::move(deps));
}

TEST(ComponentWriter, PiecesAroundTheBufferSizeMapBackExactly) {
  TempDir dir;
  // A small piece, one larger than the buffer, and one that overflows it.
  std::vector<Bytes> pieces = {pattern(100, 1), pattern(10000, 2), pattern(5000, 3), pattern(1, 4)};
  Bytes payload;
  for (const auto& p : pieces) put_bytes(payload, p);

  auto rec = write_component(default_env(), dir.path(), pieces);
  ASSERT_TRUE(rec) << rec.error().to_string();
  EXPECT_EQ(rec->kind, kStatsKind);
  EXPECT_EQ(rec->payload_len, payload.size());
  EXPECT_EQ(rec->payload_digest, sha256(payload));
  // The handle's offset is where the payload starts, not where the file starts. The pieces add up
  // to 100 + 10000 + 5000 + 1 = 15101 bytes, so the range is [192, 15293).
  EXPECT_EQ(rec->handle, ComponentHandle(ExternalHandle{"planner_stats.dat", 192, payload.size()}));
  EXPECT_EQ(rec->created_generation, 1u);
  EXPECT_EQ(rec->requirement, ComponentRequirement::optional(6));
  EXPECT_EQ(rec->trust_class, TrustClass::PlannerStats);
  EXPECT_EQ(rec->build_fingerprint, 777u);
  EXPECT_EQ(rec->dependency_digest, compute_dependency_digest(rec->dependencies));
  // Recomputing the id from its inputs shows that it follows from the content and identity alone.
  // The file path is not among those inputs.
  EXPECT_EQ(rec->component_id,
            compute_component_id(42, kStatsKind, 0, 1, payload.size(), sha256(payload),
                                 rec->dependency_digest, 777));

  // Reading the raw file checks the layout without going through the reader, so a mistake shared
  // by writer and reader would still be seen.
  const std::string file = testing::read_file(dir.file("planner_stats.dat"));
  ASSERT_EQ(file.size(), 192 + payload.size());
  EXPECT_EQ(file.substr(192), std::string(as_text(payload)));
  auto header = parse_component_identity_header(as_bytes(file));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->component_id, rec->component_id);
  EXPECT_EQ(header->payload_digest, rec->payload_digest);

  auto mapped = map_external_component(default_env(), dir.path(), 42, *rec);
  ASSERT_TRUE(mapped) << mapped.error().to_string();
  EXPECT_TRUE(std::ranges::equal(mapped->bytes(), payload));
  auto opened = open_component_payload(default_env(), dir.path(), 42, *rec, nullptr);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->len, payload.size());
}

TEST(ComponentWriter, EmptyPayloadIsAHeaderOnlyFile) {
  TempDir dir;
  // The 7 is part of the kind's identity, so the header has to carry it as well as the code for
  // the comparison below to hold.
  const ComponentKind kind(ComponentKindCode::NodePropertyEqualityIndex, 7);
  auto rec = write_component(default_env(), dir.path(), {}, kind, "node_prop_eq_7.dat");
  ASSERT_TRUE(rec) << rec.error().to_string();
  EXPECT_EQ(rec->payload_len, 0u);
  EXPECT_EQ(rec->payload_digest, sha256({}));
  EXPECT_EQ(testing::read_file(dir.file("node_prop_eq_7.dat")).size(), 192u);
  auto header = parse_component_identity_header(as_bytes(testing::read_file(dir.file("node_prop_eq_7.dat"))));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->kind, kind);
  // A zero-length payload is still mappable because the header keeps the file itself from being
  // empty. A file of zero bytes is refused in the next test.
  auto mapped = map_external_component(default_env(), dir.path(), 42, *rec);
  ASSERT_TRUE(mapped) << mapped.error().to_string();
  EXPECT_TRUE(mapped->bytes().empty());
}

TEST(ComponentWriter, MappingRefusesFilesThatDisagreeWithTheirRecord) {
  TempDir dir;
  auto rec = write_component(default_env(), dir.path(), {pattern(50, 9)});
  ASSERT_TRUE(rec);
  const std::string path = dir.file("planner_stats.dat");
  const std::string original = testing::read_file(path);
  // Each call maps the file afresh, so it sees whatever was last written to the path. Success
  // becomes "ok", which lets one string comparison cover both outcomes.
  auto open_error = [&](const ComponentRecord& r, uint64_t segment_id = 42) {
    auto m = map_external_component(default_env(), dir.path(), segment_id, r);
    return m ? std::string("ok") : m.error().to_string();
  };
  const std::string mismatch =
      "corrupt record: component identity header does not match manifest for PlannerStats";

  // Every identity field of the header is compared; the payload is not read.
  for (size_t offset : {12, 16, 24, 28, 32, 40, 48, 56, 87, 88, 120, 136, 167}) {
    // Starting from the original each time leaves exactly one changed bit, so a refusal can only
    // come from the field at that offset.
    std::string changed = original;
    changed[offset] = static_cast<char>(changed[offset] ^ 0x01);
    testing::write_file(path, changed);
    EXPECT_EQ(open_error(*rec), mismatch) << "byte " << offset;
  }
  // Byte 200 is the ninth payload byte. Mapping succeeds despite the changed content, so a caller
  // that needs the payload digest verified cannot rely on mapping alone.
  std::string payload_changed = original;
  payload_changed[200] ^= 0x01;
  testing::write_file(path, payload_changed);
  EXPECT_EQ(open_error(*rec), "ok");

  testing::write_file(path, original);
  EXPECT_EQ(open_error(*rec, 43), mismatch);
  // Here the file stays intact and the record changes: it claims generation 2 while the header
  // says 1. The comparison must fail from either side.
  auto other_gen = *rec;
  other_gen.created_generation = 2;
  EXPECT_EQ(open_error(other_gen), mismatch);

  // The header still matches, so only the length differs: 192 + 50 = 242 against 243. Trailing
  // bytes are refused, not ignored.
  testing::write_file(path, original + "x");
  EXPECT_EQ(open_error(*rec), "corrupt record: component payload range [192, 242) does not match "
                              "file length 243 for " + path);

  testing::write_file(path, "");
  auto empty = *rec;
  // The range [0, 0) agrees with a file of length 0, so the length comparison would pass and the
  // separate check for emptiness has to answer.
  empty.handle = ExternalHandle{"planner_stats.dat", 0, 0};
  EXPECT_EQ(open_error(empty), "corrupt record: manifest component file is empty for " + path);
  auto overflow = *rec;
  // UINT64_MAX + 1 wraps to 0, which is the length of the file still on disk. The overflow must be
  // caught before the sum is compared with anything.
  overflow.handle = ExternalHandle{"planner_stats.dat", UINT64_MAX, 1};
  EXPECT_EQ(open_error(overflow), "corrupt record: component payload range overflows for " + path);
  auto packed = *rec;
  packed.handle = PackedRangeHandle{};
  EXPECT_EQ(open_error(packed),
            "corrupt record: external component opener received a packed range handle");

  // 242 bytes is the length the record expects, so this file gets past the length check and fails
  // on its header.
  testing::write_file(path, std::string(242, 'z'));
  EXPECT_EQ(open_error(*rec), "manifest error: component identity header has bad magic");
  auto missing = *rec;
  // A missing file keeps its not-found error instead of being reported as corruption, so callers
  // can tell the two apart.
  missing.handle = ExternalHandle{"gone.dat", 192, 50};
  auto m = map_external_component(default_env(), dir.path(), 42, missing);
  ASSERT_FALSE(m);
  EXPECT_TRUE(is_not_found(m.error()));
}

TEST(ComponentWriter, IoFailuresAreReported) {
  struct Case {
    FsOp op;
    uint64_t skip;
  };
  // Open; a slice too big for the buffer; the final flush; the header; fsync.
  const Case cases[] = {{FsOp::OpenWritable, 0}, {FsOp::Append, 0}, {FsOp::Append, 1},
                        {FsOp::WriteAt, 0},      {FsOp::Sync, 0}};
  for (const auto& c : cases) {
    TempDir dir;
    FaultInjectionEnv env;
    // The skip count lets that many calls of the operation succeed first: with 1, the 9000-byte
    // append goes through and the flush of the 10 buffered bytes fails. A new environment for each
    // case keeps faults and counts from carrying over.
    env.fail_at(c.op, c.skip, EIO);
    auto rec = write_component(env, dir.path(), {pattern(9000, 1), pattern(10, 2)});
    ASSERT_FALSE(rec) << static_cast<int>(c.op);
    EXPECT_EQ(rec.error().kind(), EngineErrorKind::IoError);
    EXPECT_EQ(rec.error().os_errno(), EIO);
  }
}

TEST(ComponentWriter, InterruptedSyncIsRetriedAndBadPathsCreateNothing) {
  TempDir dir;
  FaultInjectionEnv env;
  // The fault fires once, so the second sync succeeds and the count of 2 is the failed call plus
  // its retry. EIO in the test above is not retried into success.
  env.fail_at(FsOp::Sync, 0, EINTR);
  ASSERT_TRUE(write_component(env, dir.path(), {pattern(10, 1)}));
  EXPECT_EQ(env.calls(FsOp::Sync), 2u);

  auto bad = write_component(env, dir.path(), {}, kStatsKind, "../escape.dat");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "manifest error: component relative path must be normalized");
  // The count includes the successful write above, so 1 means the bad path was refused before any
  // open was tried.
  EXPECT_EQ(env.calls(FsOp::OpenWritable), 1u);
}

}  // namespace component_writer_test
}  // namespace velstrand
