/*
 * Pins the on-disk form of segment manifests and the exact text of the errors for malformed ones.
 * Bytes move through envelope checks, payload decoding and wire-to-typed conversion; list
 * validation and the comparison with the root's SegmentInfo are exercised on their own. Most tests
 * start from the fixture manifest and change one thing, so a failure points to one rule. Error
 * strings are compared whole, which also fixes which check wins when an input breaks several.
 * Nothing is shared between tests apart from the fixture builders, and tests that touch the disk
 * use their own temporary directories.
 */
#include "segment/format/segment_manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "segment/format/segment_manifest_fixture.h"
#include "segment/format/segment_manifest_validate.h"
#include "testing/temp_dir.h"
#include "util/bytes.h"
#include "util/fault_env.h"
#include "util/hash.h"

namespace velstrand {
namespace segment_manifest_test {

using testing::TempDir;
using testing::filled;
using testing::fixture_manifest;
using testing::fixture_record;
using testing::fixture_root;
using enum ComponentKindCode;

// Success becomes an empty string, so comparing with an expected message also fails when a refusal
// did not happen. The text comes from to_string(), which carries the category prefix such as
// "manifest error: "; tables that use message() omit the prefix and check kind() separately.
std::string err(const auto& r) { return r ? "" : r.error().to_string(); }

// A digest as the writer lays it down: array 16 of 32, each byte a fixint
// or uint 8.
void put_digest(Bytes& out, const Digest32& d) {
  put_bytes(out, std::array<uint8_t, 3>{0xdc, 0x00, 0x20});
  for (uint8_t b : d) {
    // Only values below 0x80 fit a one-byte fixint; larger ones need the 0xcc prefix. The encoded
    // size therefore depends on the content: filled(0x01) takes 3 + 32 = 35 bytes, filled(0x80)
    // takes 3 + 64 = 67.
    if (b >= 0x80) out.push_back(0xcc);
    out.push_back(b);
  }
}

// Builds the expected file by hand as MessagePack instead of through the encoder, so a change to
// field order, integer width or defaults shows up even if encoder and decoder change together.
// Fields left unset above, such as generation and payload_digest, pin their defaults too.
TEST(SegmentManifest, ExactBytesOfASmallManifest) {
  SegmentComponentManifest m;
  m.segment_id = 7;
  m.built_at_ms = 1000;
  m.segment_data_id = filled(0x01);
  m.node_count = 2;
  ComponentRecord r;
  r.kind = ComponentKind(PlannerStats);
  r.component_id = filled(0x80);
  r.requirement = ComponentRequirement::optional(6);
  r.trust_class = TrustClass::PlannerStats;
  r.handle = ExternalHandle{"planner_stats.dat", 192, 5};
  r.payload_len = 5;
  // 300 is too large for a one-byte integer, so this dependency also covers the uint 16 form: it
  // appears below as 0xcd 0x01 0x2c.
  r.dependencies = {UnassignedFingerprintDependency{300}};
  r.dependency_digest = compute_dependency_digest(r.dependencies);
  r.build_fingerprint = 0x1122334455667788;
  m.components.push_back(r);

  // 0x9a opens an array of ten fields: payload version 1, segment format 10, segment id 7,
  // generation 1, build time 1000 as 0xcd 0x03 0xe8, and build kind 1. The data id, node count,
  // edge count and component list follow.
  Bytes payload = {0x9a, 0x01, 0x0a, 0x07, 0x01, 0xcd, 0x03, 0xe8, 0x01};
  put_digest(payload, filled(0x01));
  // Node count 2 and edge count 0, then 0x91 for a list of one component and 0x9e for a record of
  // 14 fields.
  put_bytes(payload, std::array<uint8_t, 4>{0x02, 0x00, 0x91, 0x9e});
  put_digest(payload, filled(0x80));
  // Kind tag 24, no index id (nil), logical version 1, created generation 1, requirement 2 with
  // fallback 6, trust class 6. 0x97 then opens the handle, an array of seven.
  put_bytes(payload, std::array<uint8_t, 8>{0x18, 0xc0, 0x01, 0x01, 0x02, 0x06, 0x06, 0x97});
  payload.push_back(0x01);
  // 0xb1 is a string header with the length in its low five bits: 0x11 = 17, the length of
  // "planner_stats.dat". A different path needs a different header byte.
  payload.push_back(0xb1);
  put_bytes(payload, std::string_view("planner_stats.dat"));
  // Offset 192 needs the uint 8 form (0xcc 0xc0), then comes length 5. The nil and two zeros are
  // handle fields an external handle does not use; they are still written so that the array keeps
  // its seven entries. The last two bytes belong to the record again: payload length 5 and a nil
  // payload digest.
  put_bytes(payload, std::array<uint8_t, 8>{0xcc, 0xc0, 0x05, 0xc0, 0x00, 0x00, 0x05, 0xc0});
  put_digest(payload, r.dependency_digest);
  // One dependency of ten fields: tag 6, eight nils for the fields this form does not use, and the
  // value 300. The closing 0xcf is the uint 64 marker for the build fingerprint, whose eight
  // big-endian bytes come next.
  put_bytes(payload, std::array<uint8_t, 15>{0x91, 0x9a, 0x06, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0,
                                             0xc0, 0xc0, 0xcd, 0x01, 0x2c, 0xcf});
  put_be<uint64_t>(payload, 0x1122334455667788);

  // The envelope is 28 bytes: magic (8), envelope version (4), segment format version (4), payload
  // length (8) and CRC (4). Its integers are little-endian, unlike the big-endian MessagePack
  // payload, and the CRC covers the payload alone.
  Bytes expected = {'V', 'L', 'S', 'I', 'D', '0', '1', '\0'};
  put_le<uint32_t>(expected, 1);
  put_le<uint32_t>(expected, 10);
  put_le<uint64_t>(expected, payload.size());
  put_le<uint32_t>(expected, crc32_ieee(payload));
  put_bytes(expected, payload);

  auto file = encode_segment_manifest_file(m);
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(*file, expected);

  TempDir dir;
  ASSERT_TRUE(write_segment_manifest(default_env(), dir.path(), m));
  EXPECT_EQ(testing::read_file(dir.file("segment_manifest.dat")), std::string(as_text(expected)));
  auto back = read_segment_manifest(default_env(), dir.path());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);

  // No components: the list is one byte.
  m.components.clear();
  auto empty = encode_segment_manifest_file(m);
  ASSERT_TRUE(empty);
  // The component list is the payload's last field, so the empty-array byte 0x90 is also the last
  // byte of the file.
  EXPECT_EQ(empty->back(), 0x90);
}

TEST(SegmentManifest, WritingTwiceGivesIdenticalFilesThatReadBackEqual) {
  TempDir a, b;
  const auto m = fixture_manifest();
  ASSERT_TRUE(validate_segment_manifest(m));
  ASSERT_TRUE(write_segment_manifest(default_env(), a.path(), m));
  ASSERT_TRUE(write_segment_manifest(default_env(), b.path(), m));
  const std::string first = testing::read_file(a.file("segment_manifest.dat"));
  EXPECT_EQ(first, testing::read_file(b.file("segment_manifest.dat")));
  // The write goes through a temporary name that is renamed into place, so nothing may remain
  // under that name after success.
  EXPECT_FALSE(*path_exists(default_env(), a.file("segment_manifest.tmp")));

  // Rewriting over an existing manifest replaces it whole.
  ASSERT_TRUE(write_segment_manifest(default_env(), a.path(), m));
  EXPECT_EQ(testing::read_file(a.file("segment_manifest.dat")), first);

  auto back = read_segment_manifest(default_env(), a.path());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
  // A successful root check hands back the digests recomputed from the component list, which must
  // agree with the id the fixture stored.
  auto digests = verify_segment_manifest_root(fixture_root(m), *back);
  ASSERT_TRUE(digests) << digests.error().to_string();
  EXPECT_EQ(digests->segment_data_id(), m.segment_data_id);
}

Bytes valid_file() { return *encode_segment_manifest_file(fixture_manifest()); }

// Patches the length field in place, little-endian at offset 16, after magic (8) and two u32
// versions. The CRC at offset 24 is left as it was.
void set_payload_len(Bytes& file, uint64_t len) {
  for (size_t i = 0; i < 8; ++i) file[16 + i] = static_cast<uint8_t>(len >> (8 * i));
}

// Each buffer breaks one envelope rule and keeps the checks before it satisfied, so the expected
// message can come only from the intended check.
TEST(SegmentManifest, EnvelopeRefusals) {
  const Bytes good = valid_file();
  const uint64_t payload_len = good.size() - 28;
  Bytes bad_magic = good;
  bad_magic[3] = 'X';
  Bytes bad_version = good;
  bad_version[8] = 2;
  Bytes longer = good;
  longer.push_back(0);
  Bytes flipped = good;
  flipped[40] ^= 0x04;
  Bytes bad_crc = good;
  bad_crc[24] ^= 0x01;
  // A bare envelope with payload length 0. The CRC-32 of no bytes is 0, so the zeroed checksum
  // matches, the envelope passes, and the error comes from the payload decoder finding nothing to
  // read.
  Bytes zero_payload(28, 0);
  std::memcpy(zero_payload.data(), "VLSID01\0", 8);
  zero_payload[8] = 1;
  zero_payload[12] = 10;
  Bytes over_cap = zero_payload;
  // One byte over 16 MiB (16777216). The buffer is grown to match the header, so the length
  // comparison cannot be what refuses it.
  set_payload_len(over_cap, 16777217);
  over_cap.resize(28 + 16777217);

  struct Case {
    const Bytes* file;
    size_t len;
    std::string message;
  };
  const Case cases[] = {
      {&good, 27, "manifest error: segment component manifest is shorter than envelope"},
      {&bad_magic, bad_magic.size(), "manifest error: segment component manifest has bad magic"},
      {&bad_version, bad_version.size(),
       "manifest error: unsupported segment component manifest envelope version 2"},
      {&over_cap, over_cap.size(), "manifest error: segment component manifest exceeds hard cap"},
      {&longer, longer.size(),
       fmt::format("manifest error: segment component manifest payload length mismatch: "
                   "header={}, actual={}", payload_len, payload_len + 1)},
      {&flipped, flipped.size(), "manifest error: segment component manifest payload crc mismatch"},
      {&bad_crc, bad_crc.size(), "manifest error: segment component manifest payload crc mismatch"},
      {&zero_payload, 28,
       "serialization error: IO error while reading marker: failed to fill whole buffer"},
  };
  // The span is cut to c.len, which lets the first case present 27 bytes of an otherwise good
  // file, one short of the envelope.
  for (const auto& c : cases) {
    EXPECT_EQ(err(decode_segment_manifest(std::span(*c.file).first(c.len))), c.message);
  }

  // The envelope's segment format version is taken as read and refused only
  // by the root check.
  Bytes other_version = good;
  // Offset 12 lies outside the CRC's range, so no checksum has to be redone. The payload still
  // says 10, yet the decoded manifest reports 11: the envelope's value is the one that ends up in
  // the struct.
  other_version[12] = 11;
  auto m = decode_segment_manifest(other_version);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->segment_format_version, 11u);
  EXPECT_EQ(err(verify_segment_manifest_root(fixture_root(*m), *m)),
            "corrupt record: unsupported segment manifest version 11; rebuild the database");
}

// Refusal must come before any file is created, so the directory stays empty after both attempts,
// without even a temporary file.
TEST(SegmentManifest, RefusedManifestsAreNeverWritten) {
  TempDir dir;
  auto bad = fixture_manifest();
  bad.format_version = 2;
  EXPECT_EQ(err(write_segment_manifest(default_env(), dir.path(), bad)),
            "manifest error: unsupported segment component manifest payload version 2");

  // Enough distinct index components with long paths to pass the 16 MiB cap.
  auto huge = fixture_manifest();
  const std::string long_dir(200, 'd');
  Digest32 id{};
  for (uint64_t i = 0; i < 50000; ++i) {
    // The counter in the first eight bytes makes the ids distinct from one another, and the index
    // id does the same for the kinds. The size cap is then the only rule in the way: 50000 records
    // need about 336 bytes each to pass it, and the path alone supplies over 200.
    std::memcpy(id.data(), &i, sizeof i);
    id[31] = 0xee;
    auto r = fixture_record(ComponentKind(NodePropertyEqualityIndex, i), 0,
                            ExternalHandle{fmt::format("{}/node_prop_eq_{}.dat", long_dir, i), 192, 1});
    r.component_id = id;
    huge.components.push_back(std::move(r));
  }
  EXPECT_EQ(err(write_segment_manifest(default_env(), dir.path(), huge)),
            "manifest error: segment component manifest exceeds hard cap");
  EXPECT_TRUE(default_env().list_dir(dir.path())->empty());
}

// A reader that does not know kind 39 must carry the record through unchanged, down to fields it
// cannot interpret, so that decoding and encoding again yields the same bytes.
TEST(SegmentManifest, UnknownOptionalRecordsAreKeptAndWrittenBackAfterKnownOnes) {
  auto m = fixture_manifest();
  SegmentComponentRecordWireV1 unknown;
  unknown.component_id = filled(0x77);
  unknown.kind_tag = 39;
  unknown.index_id = 5;
  unknown.logical_format_version = 3;
  unknown.created_generation = 2;
  unknown.requirement_tag = 2;
  unknown.fallback_tag = 7;
  unknown.trust_class_tag = 200;  // never examined
  unknown.handle.handle_tag = 1;
  unknown.handle.relative_path = "future/thing.dat";
  unknown.handle.payload_offset = 192;
  unknown.handle.payload_len = 4;
  unknown.payload_len = 4;
  ComponentDependencyWireV1 dep;
  dep.dependency_tag = 6;
  dep.fingerprint = 9;
  dep.group_tag = 3;  // unused by the form, kept and hashed
  unknown.dependencies = {dep};
  // Hashed from the wire form, because the typed form would have no place for the stray group_tag.
  // Dropping that field on the way through would make the digest stop matching.
  unknown.dependency_digest = *hash_wire_dependencies(unknown.dependencies);
  unknown.build_fingerprint = 1;
  m.unknown_optional_records.push_back(unknown);

  auto file = encode_segment_manifest_file(m);
  ASSERT_TRUE(file) << file.error().to_string();
  auto back = decode_segment_manifest(*file);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->unknown_optional_records, m.unknown_optional_records);
  EXPECT_EQ(back->components, m.components);
  EXPECT_EQ(*encode_segment_manifest_file(*back), *file);
  auto wire = decode_segment_manifest_payload(std::span(*file).subspan(28));
  ASSERT_TRUE(wire);
  // On the wire both sorts share one list, and the unknown record comes last even though the
  // struct keeps it in a separate vector.
  EXPECT_EQ(wire->components.back(), unknown);
}

SegmentComponentRecordWireV1 wire_of(const ComponentRecord& r) { return record_to_wire(r); }

// Covers conversion of single records only. A lone planner record converts although no source
// components accompany it; rules about the list as a whole belong to validate_segment_manifest.
TEST(SegmentManifest, ConversionChecksEveryTag) {
  const auto base = fixture_manifest();
  SegmentComponentManifestWireV1 wire;
  wire.format_version = 1;
  wire.segment_format_version = 10;
  wire.build_kind_tag = 1;
  const auto planner = wire_of(base.components.back());
  const auto packed = wire_of(base.components.front());

  auto with = [&](const SegmentComponentRecordWireV1& proto, auto change) {
    auto r = proto;
    change(r);
    return r;
  };
  using W = SegmentComponentRecordWireV1;
  struct Case {
    W record;
    std::string message;
  };
  // The first row is the unchanged record and must convert, which shows the later errors come from
  // the change made. The last two rows fix precedence: an unknown kind is refused when required,
  // but its requirement tag is examined first, so kind 0 with requirement 5 reports the
  // requirement.
  const Case cases[] = {
      {planner, ""},
      {with(planner, [](W& r) { r.index_id = 1; }), "component kind tag 24 does not accept index_id"},
      {with(planner, [](W& r) { r.kind_tag = 17; }), "component kind tag 17 requires index_id"},
      {with(planner, [](W& r) { r.requirement_tag = 3; }), "unknown component requirement tag 3"},
      {with(planner, [](W& r) { r.requirement_tag = 1; }),
       "required component must use empty fallback tag"},
      {with(planner, [](W& r) { r.fallback_tag = 8; }), "unknown component fallback tag 8"},
      {with(planner, [](W& r) { r.trust_class_tag = 9; }), "unknown component trust class tag 9"},
      {with(planner, [](W& r) { r.handle.relative_path.reset(); }),
       "external component handle missing relative_path"},
      {with(planner, [](W& r) { r.handle.relative_path = "/abs.dat"; }),
       "component relative path must not be absolute"},
      {with(packed, [](W& r) { r.handle.container_component_id.reset(); }),
       "packed component handle missing container id"},
      {with(planner, [](W& r) { r.handle.handle_tag = 3; }), "unknown component handle tag 3"},
      {with(planner, [](W& r) { r.dependencies[0].group_tag = 10; }), "unknown source group tag 10"},
      {with(planner, [](W& r) { r.kind_tag = 39; r.requirement_tag = 1; r.fallback_tag = 0; }),
       "unknown required component kind tag 39"},
      {with(planner, [](W& r) { r.kind_tag = 0; r.requirement_tag = 5; }),
       "unknown component requirement tag 5"},
  };
  for (const auto& c : cases) {
    wire.components = {c.record};
    auto m = segment_manifest_from_wire(wire);
    EXPECT_EQ(m ? "" : m.error().message(), c.message);
    if (!m) {
      EXPECT_EQ(m.error().kind(), EngineErrorKind::ManifestError);
    }
  }
  wire.components = {planner};
  // 4 is the highest build kind accepted and 5 the first refused. Adding a build kind moves this
  // boundary.
  wire.build_kind_tag = 4;
  EXPECT_TRUE(segment_manifest_from_wire(wire));
  wire.build_kind_tag = 5;
  EXPECT_EQ(err(segment_manifest_from_wire(wire)),
            "manifest error: unknown component manifest build kind tag 5");
}

TEST(SegmentManifest, ValidationOfTheWholeList) {
  using M = SegmentComponentManifest;
  auto with = [](auto change) {
    M m = fixture_manifest();
    change(m);
    return m;
  };
  // The id also goes into the file name, so two records with the same index_id still differ in
  // component id and path. They then collide on kind alone: (1, 0x51) with (2, 0x52) passes, (1,
  // 0x51) with (1, 0x52) does not.
  auto eq_index = [](uint64_t index_id, uint8_t id) {
    return fixture_record(ComponentKind(NodePropertyEqualityIndex, index_id), id,
                          ExternalHandle{fmt::format("secondary_indexes/node_prop_eq_{}.dat", id), 192, 4});
  };
  // A minimal unknown record that validates by itself. Its container id names no component in the
  // fixture and is still accepted, and its payload length and its handle's length are both 0.
  SegmentComponentRecordWireV1 unknown;
  unknown.component_id = filled(0x99);
  unknown.kind_tag = 40;
  unknown.requirement_tag = 2;
  unknown.handle.handle_tag = 2;
  unknown.handle.container_component_id = filled(0);
  unknown.dependency_digest = compute_dependency_digest({});

  struct Case {
    M manifest;
    std::string message;
  };
  // Where a row breaks two rules, the message shows the order of checks: the payload version comes
  // before duplicate ids, and duplicate ids come before duplicate kinds, as the row with the same
  // unknown record twice shows.
  const Case cases[] = {
      {with([](M&) {}), ""},
      {with([&](M& m) { m.components.push_back(eq_index(1, 0x51)); m.components.push_back(eq_index(2, 0x52)); }),
       ""},
      {with([&](M& m) { m.components.push_back(eq_index(1, 0x51)); m.components.push_back(eq_index(1, 0x52)); }),
       "duplicate known component kind"},
      {with([](M& m) { m.components[1].component_id = m.components[0].component_id; }),
       "duplicate component id"},
      {with([](M& m) {
         auto& r = m.components.back();
         r.payload_len = 100;
         std::get<ExternalHandle>(r.handle).payload_len = 99;
       }),
       "component payload length mismatch: record=100, handle=99"},
      {with([](M& m) { std::get<ExternalHandle>(m.components.back().handle).relative_path = "a/../b"; }),
       "component relative path must be normalized"},
      {with([](M& m) {
         auto& r = m.components.back();
         r.dependencies.push_back(SparseVectorSettingsDependency{1});
         r.dependency_digest = compute_dependency_digest(r.dependencies);
         // The digest was taken before the reversal and must still match, so it may not depend on
         // the order of the dependencies.
         std::reverse(r.dependencies.begin(), r.dependencies.end());
       }),
       ""},
      {with([](M& m) { std::get<SourceGroupDependency>(m.components.back().dependencies[0]).group = 7; }),
       "component dependency digest does not match dependency list"},
      {with([](M& m) { m.format_version = 2; m.components[1].component_id = m.components[0].component_id; }),
       "unsupported segment component manifest payload version 2"},
      {with([&](M& m) { m.unknown_optional_records = {unknown}; }), ""},
      {with([&](M& m) { m.unknown_optional_records = {unknown, unknown}; }), "duplicate component id"},
      {with([&](M& m) {
         auto second = unknown;
         second.component_id = filled(0x98);
         m.unknown_optional_records = {unknown, second};
       }),
       "duplicate unknown optional component kind"},
      {with([&](M& m) {
         auto second = unknown;
         second.component_id = filled(0x98);
         // Uniqueness is judged on kind tag and index id together, so tag 40 may appear once
         // without an index and once with index 1.
         second.index_id = 1;
         m.unknown_optional_records = {unknown, second};
       }),
       ""},
      {with([&](M& m) {
         auto r = unknown;
         // Component ids must be unique across the known and unknown lists combined, not just
         // within each.
         r.component_id = m.components[0].component_id;
         m.unknown_optional_records = {r};
       }),
       "duplicate component id"},
      {with([&](M& m) {
         auto r = unknown;
         // 24 is the planner statistics tag. A record under a known tag has to live in the typed
         // list; keeping it here would let it skip the checks made there.
         r.kind_tag = 24;
         m.unknown_optional_records = {r};
       }),
       "unknown optional component record uses a known kind tag"},
      {with([&](M& m) {
         auto r = unknown;
         // 17 is also a known tag, but this record has no index id, and that is reported first.
         r.kind_tag = 17;
         m.unknown_optional_records = {r};
       }),
       "component kind tag 17 requires index_id"},
      {with([&](M& m) {
         auto r = unknown;
         r.requirement_tag = 1;
         m.unknown_optional_records = {r};
       }),
       "unknown component record must be optional"},
      {with([&](M& m) {
         auto r = unknown;
         r.handle.container_component_id.reset();
         m.unknown_optional_records = {r};
       }),
       "packed component handle missing container id"},
      {with([&](M& m) {
         auto r = unknown;
         r.payload_len = 3;
         m.unknown_optional_records = {r};
       }),
       "component payload length mismatch: record=3, handle=0"},
      {with([&](M& m) {
         auto r = unknown;
         r.dependency_digest = filled(1);
         m.unknown_optional_records = {r};
       }),
       "unknown component dependency digest does not match dependency list"},
      {with([&](M& m) {
         auto r = unknown;
         // A default dependency has tag 0. The stored digest is now stale as well, yet the bad tag
         // is what gets reported.
         r.dependencies = {ComponentDependencyWireV1{}};
         m.unknown_optional_records = {r};
       }),
       "unknown dependency tag 0"},
  };
  for (const auto& c : cases) {
    auto r = validate_segment_manifest(c.manifest);
    EXPECT_EQ(r ? "" : r.error().message(), c.message);
  }
}

TEST(SegmentManifest, RootCheck) {
  using I = SegmentInfo;
  const auto m = fixture_manifest();
  auto root = [&](auto change) {
    I info = fixture_root(m);
    change(info);
    return info;
  };
  // Root and manifest both hold a zero id, so comparing them would find no difference. A zero id
  // counts as missing and has to be refused on its own.
  auto zero_both = m;
  zero_both.segment_data_id = Digest32{};
  struct Case {
    I info;
    const SegmentComponentManifest* manifest;
    std::string message;
  };
  const Case cases[] = {
      {root([](I&) {}), &m, ""},
      {root([](I& i) { i.id = 13; }), &m, "segment manifest id 12 does not match root segment 13"},
      {root([](I& i) { i.node_count = 4; }), &m,
       "segment manifest node_count 3 does not match root node_count 4 for segment 12"},
      {root([](I& i) { i.edge_count = 0; }), &m,
       "segment manifest edge_count 1 does not match root edge_count 0 for segment 12"},
      {root([](I& i) { i.segment_data_id[0] ^= 1; }), &m,
       "segment manifest segment_data_id does not match root for segment 12"},
      {root([](I& i) { i.segment_format_version = 9; }), &m,
       "root manifest segment 12 has unsupported segment manifest version 9; rebuild the database"},
      {root([](I& i) { i.segment_data_id = Digest32{}; }), &zero_both,
       "root manifest segment 12 is missing segment_data_id; rebuild the database"},
  };
  for (const auto& c : cases) {
    auto r = verify_segment_manifest_root(c.info, *c.manifest);
    EXPECT_EQ(r ? "" : r.error().message(), c.message);
    if (!r) {
      EXPECT_EQ(r.error().kind(), EngineErrorKind::CorruptRecord);
    }
  }

  // A manifest consistent with its root but not with its own components.
  auto forged = m;
  forged.components[0].component_id = filled(0x42);
  EXPECT_EQ(err(verify_segment_manifest_root(fixture_root(forged), forged)),
            "corrupt record: segment manifest segment_data_id does not match component source "
            "groups for segment 12");
  auto rootless = m;
  // Index 4 depends on the order in which fixture_manifest adds its source components. The failure
  // is a manifest error, not a corrupt record as in the table above, because the id cannot be
  // computed at all without this component.
  rootless.components.erase(rootless.components.begin() + 4);  // Tombstones
  EXPECT_EQ(err(verify_segment_manifest_root(fixture_root(rootless), rootless)),
            "manifest error: missing source component Tombstones");
}

// Fails a replacement at each file operation in turn. The old manifest is written, and the result
// read back, through the default environment, so the fault touches only the second write.
TEST(SegmentManifest, WriteFailuresKeepThePreviousManifest) {
  const FsOp ops[] = {FsOp::OpenWritable, FsOp::Append, FsOp::Sync, FsOp::Rename, FsOp::SyncDir};
  auto previous = fixture_manifest();
  auto next = previous;
  next.generation = 2;
  next.build_kind = SegmentBuildKind::SecondaryIndexRefresh;
  for (FsOp op : ops) {
    TempDir dir;
    ASSERT_TRUE(write_segment_manifest(default_env(), dir.path(), previous));
    FaultInjectionEnv env;
    env.fail_at(op, 0, EIO);
    auto r = write_segment_manifest(env, dir.path(), next);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineErrorKind::IoError);
    auto on_disk = read_segment_manifest(default_env(), dir.path());
    ASSERT_TRUE(on_disk);
    // Only the directory fsync comes after the rename.
    EXPECT_EQ(on_disk->generation, op == FsOp::SyncDir ? 2u : 1u) << static_cast<int>(op);
  }
  TempDir empty;
  auto missing = read_segment_manifest(default_env(), empty.path());
  ASSERT_FALSE(missing);
  // A missing manifest has to be distinguishable from a damaged or unreadable one, so the error
  // must satisfy is_not_found.
  EXPECT_TRUE(is_not_found(missing.error()));
}

}  // namespace segment_manifest_test
}  // namespace velstrand
