// The audit's building blocks on small hand-made inputs: the packed
// container pass, the core node index readers and their mismatch text, the
// WAL scan and the manifest decoding of the directory audit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "scrub/component_scrub.h"
#include "scrub/directory_audit.h"
#include "scrub/node_semantic_scrub.h"
#include "scrub/wal_scan.h"
#include "segment/format/component_identity.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"
#include "manifest/manifest_json.h"
#include "scrub/segment_scrub.h"
#include "util/hash.h"
#include "wal/wal_format.h"
#include "wal/wal_reader.h"

namespace velstrand {
namespace scrub_checks_test {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// The manifest, the component ids and the file header must all carry the same segment id, so they
// share this constant.
constexpr uint64_t kSegmentId = 7;

// A record whose ids are the recomputed ones, so only what a test breaks
// is reported.
ComponentRecord sound_record(ComponentKind kind, ComponentHandle handle, uint64_t len,
                             std::optional<Digest32> digest) {
  ComponentRecord r;
  r.kind = kind;
  r.handle = std::move(handle);
  r.payload_len = len;
  r.payload_digest = digest;
  // This has to come before the component id, which takes the dependency digest as an input.
  r.dependency_digest = compute_dependency_digest(r.dependencies);
  // The id covers the kind, length, digests and versions set so far. A test that changes one of
  // those fields afterwards leaves a stale id in the record.
  r.component_id = compute_component_id(kSegmentId, kind, kind.index_id(), r.logical_format_version, len,
                                        digest, r.dependency_digest, r.build_fingerprint);
  return r;
}

// segment.core holding `payload`, and a manifest with its container record
// and one packed record per range.
struct PackedFixture {
  // Digests are taken once, in the constructor. A test damages the container by changing the
  // payload afterwards and calling write_core again, which leaves the manifest with the digests of
  // the old bytes.
  TempDir dir;
  SegmentComponentManifest manifest;
  std::string payload;

  PackedFixture(std::string bytes, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                bool container_digest = true)
      : payload(std::move(bytes)) {
    manifest.segment_id = kSegmentId;
    std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    // The container record must be built first: its component id goes into the handle of each
    // packed range, and write_core expects it at index 0.
    ComponentRecord c = sound_record(ComponentKindCode::PackedSegmentContainer,
                                     ExternalHandle{"segment.core", kComponentHeaderLen, payload.size()},
                                     payload.size(),
                                     container_digest ? std::optional<Digest32>(sha256(p)) : std::nullopt);
    manifest.components.push_back(c);
    // Range i takes kind i, so a fixture can have at most four ranges, and the kind named in a
    // finding tells which range it is about.
    const ComponentKindCode kinds[] = {ComponentKindCode::NodeRecords, ComponentKindCode::NodeMetadata,
                                       ComponentKindCode::KeyIndex, ComponentKindCode::TimestampIndex};
    for (size_t i = 0; i < ranges.size(); ++i) {
      auto [off, len] = ranges[i];
      std::optional<Digest32> d;
      // A range that runs past the payload gets no digest, because subspan would go out of bounds.
      // With 100 bytes, {50, 51} ends at 101 and is left without one.
      if (off + len <= p.size()) d = sha256(p.subspan(off, len));
      manifest.components.push_back(
          sound_record(kinds[i], PackedRangeHandle{c.component_id, off, len}, len, d));
    }
    write_core();
  }

  // The header is filled from the container record, so header and manifest agree whatever the
  // payload now holds. The whole file is rewritten, which drops anything a test had appended.
  void write_core() {
    const ComponentRecord& c = manifest.components[0];
    ComponentIdentityHeader h;
    h.segment_format_version = manifest.segment_format_version;
    h.segment_id = kSegmentId;
    h.kind = c.kind;
    h.logical_format_version = c.logical_format_version;
    h.created_generation = c.created_generation;
    h.payload_offset = kComponentHeaderLen;
    h.payload_len = c.payload_len;
    h.component_id = c.component_id;
    h.dependency_digest = c.dependency_digest;
    h.build_fingerprint = c.build_fingerprint;
    h.payload_digest = c.payload_digest;
    auto bytes = encode_component_identity_header(h);
    // The payload follows the header directly, and packed range offsets count from the payload's
    // start, not from the start of the file.
    write_file(dir.file("segment.core"), std::string(bytes.begin(), bytes.end()) + payload);
  }

  // The byte count is dropped here; the test that compares byte counts calls the scrub function
  // itself.
  PackedScrubOutcome run(Env& env = default_env()) {
    uint64_t bytes = 0;
    return scrub_component_payloads(env, dir.path(), manifest, bytes);
  }
};

// Findings keep their reported order, so comparing the result also checks the order; the detail
// text is left out.
std::vector<std::pair<std::string, ComponentScrubFindingType>> kinds_of(const PackedScrubOutcome& o) {
  std::vector<std::pair<std::string, ComponentScrubFindingType>> out;
  for (const auto& f : o.findings) out.emplace_back(f.component_kind, f.finding_type);
  return out;
}

TEST(PackedScrub, SoundContainerCountsEveryRecord) {
  // The middle range is empty and sits where its neighbours meet. It neither overlaps them nor
  // fails its digest, so the total is the container plus three ranges.
  PackedFixture fx(std::string(300, 'a'), {{0, 100}, {100, 0}, {100, 200}});
  PackedScrubOutcome out = fx.run();
  EXPECT_TRUE(out.findings.empty());
  EXPECT_EQ(out.components_ok, 4u);
}

TEST(PackedScrub, RangesAreHashedWhenTheContainerRecordsNoDigest) {
  PackedFixture fx(std::string(100, 'e'), {{0, 40}, {40, 60}}, /*container_digest=*/false);
  // Byte 45 lies in [40, 100), the NodeMetadata range. With no container digest to compare, only
  // the range's own digest can show the change; the container and the first range still count as
  // ok.
  fx.payload[45] ^= 1;
  fx.write_core();
  PackedScrubOutcome out = fx.run();
  using T = ComponentScrubFindingType;
  EXPECT_EQ(kinds_of(out), (std::vector<std::pair<std::string, T>>{{"NodeMetadata", T::PayloadDigestMismatch}}));
  EXPECT_EQ(out.components_ok, 2u);
}

TEST(PackedScrub, OverlapIsFoundAgainstTheFurthestEnd) {
  // [0, 200) covers [50, 60) and [150, 160), which do not touch each other.
  PackedFixture fx(std::string(300, 'b'), {{0, 200}, {50, 10}, {150, 10}, {200, 100}});
  PackedScrubOutcome out = fx.run();
  using T = ComponentScrubFindingType;
  // The first overlap names both ranges involved. The second adds just KeyIndex, as NodeRecords
  // has already been reported.
  EXPECT_EQ(kinds_of(out), (std::vector<std::pair<std::string, T>>{
                               {"NodeRecords", T::RangeOverlap},
                               {"NodeMetadata", T::RangeOverlap},
                               {"KeyIndex", T::RangeOverlap}}));
  EXPECT_EQ(out.findings[2].detail,
            "packed component ranges overlap: previous=[0, 200), current=[150, 160)");
  EXPECT_EQ(out.components_ok, 2u);  // the container and [200, 300)
}

TEST(PackedScrub, RangesAgainstThePayloadLength) {
  // The second range ends at 101, one byte past the payload, and also lies over the first. Only
  // the length is reported: a range out of bounds gets no overlap finding on top.
  PackedFixture fx(std::string(100, 'c'), {{0, 100}, {50, 51}});
  PackedScrubOutcome out = fx.run();
  ASSERT_EQ(out.findings.size(), 1u);
  EXPECT_EQ(out.findings[0].component_kind, "NodeMetadata");
  EXPECT_EQ(out.findings[0].detail, "packed range [50, 101) exceeds segment.core payload length 100");
}

TEST(PackedScrub, FlippedPayloadByteAndLongerFile) {
  PackedFixture fx(std::string(100, 'd'), {{0, 40}, {40, 60}});
  fx.payload[45] ^= 1;
  fx.write_core();
  // The tail must be added after write_core, which would overwrite it. The header takes 192 bytes,
  // so the payload ends at 292 while the file is 296 bytes long.
  write_file(fx.dir.file("segment.core"), read_file(fx.dir.file("segment.core")) + "tail");
  PackedScrubOutcome out = fx.run();
  using T = ComponentScrubFindingType;
  // The wrong file length does not stop the hashing: the flipped byte is still found by the
  // container digest and by the digest of the range that holds it. The range [0, 40) is not
  // reported.
  EXPECT_EQ(kinds_of(out), (std::vector<std::pair<std::string, T>>{
                               {"PackedSegmentContainer", T::RangeOverflow},
                               {"PackedSegmentContainer", T::PayloadDigestMismatch},
                               {"NodeMetadata", T::PayloadDigestMismatch}}));
  EXPECT_EQ(out.findings[0].detail, "payload range [192, 292) does not match file length 296");
}

// segment.core is hashed from a mapping where the file offers one and read
// piece by piece where not (the fault Env's files): both give the same
// findings, with ranges that cross the read pass's pieces.
TEST(PackedScrub, MappedAndReadContainersGiveTheSameFindings) {
  std::string big(2 * kScrubPiece + 1000, 'm');
  // Without these scattered values every byte would be the same, and hashing a piece twice or in
  // the wrong order could go unnoticed.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i >> 12);
  // The first range stops 10 bytes short of a piece boundary. The second then runs to 2 *
  // kScrubPiece + 490 and crosses two boundaries, an empty range follows, and the last one takes
  // the remaining 510 bytes.
  const uint64_t cut = kScrubPiece - 10;
  struct Case {
    const char* name;
    bool container_digest;
    size_t flip;  // a payload byte flipped after the digests were taken; npos for none
  };
  // The flips at cut + 20 and 2 * kScrubPiece + 5 both fall in the crossing range, shortly after
  // its first and second boundary. The flip at 3 falls in the first range.
  for (const Case& c : {Case{"sound", true, std::string::npos}, Case{"flip in the crossing range", true, cut + 20},
                        Case{"no container digest", false, 2 * kScrubPiece + 5},
                        Case{"flip, no container digest", false, 3}}) {
    PackedFixture fx(big, {{0, cut}, {cut, kScrubPiece + 500}, {cut + kScrubPiece + 500, 0},
                           {cut + kScrubPiece + 500, big.size() - (cut + kScrubPiece + 500)}},
                     c.container_digest);
    if (c.flip != std::string::npos) {
      fx.payload[c.flip] ^= 1;
      fx.write_core();
    }
    // No fault is armed; this Env is used only because its files offer no mapping.
    FaultInjectionEnv unmapped;
    uint64_t mapped_bytes = 0;
    uint64_t read_bytes = 0;
    PackedScrubOutcome mapped = scrub_component_payloads(default_env(), fx.dir.path(), fx.manifest, mapped_bytes);
    PackedScrubOutcome read = scrub_component_payloads(unmapped, fx.dir.path(), fx.manifest, read_bytes);
    EXPECT_EQ(mapped.findings, read.findings) << c.name;
    EXPECT_EQ(mapped.components_ok, read.components_ok) << c.name;
    // The byte counts must agree too, so neither way may skip bytes or count them twice.
    EXPECT_EQ(mapped_bytes, read_bytes) << c.name;
    // Two runs that both missed the damage would also be equal, so this ties the findings to
    // whether a byte was flipped.
    EXPECT_EQ(mapped.findings.empty(), c.flip == std::string::npos) << c.name;
  }
}

TEST(PackedScrub, MissingContainerRecordAndUnreadableFile) {
  PackedFixture fx(std::string(100, 'e'), {{0, 50}, {50, 50}});
  FaultInjectionEnv env;
  env.fail_at(FsOp::Read, 1, EIO);  // the header read passes, the payload read fails
  PackedScrubOutcome failed = fx.run(env);
  // One failed payload read costs the container and both ranges their check, so each of the three
  // gets a finding and none counts as ok.
  ASSERT_EQ(failed.findings.size(), 3u);
  EXPECT_EQ(failed.findings[0].finding_type, ComponentScrubFindingType::IoError);
  EXPECT_TRUE(failed.findings[0].detail.starts_with("I/O error computing segment.core payload digest: read "))
      << failed.findings[0].detail;
  EXPECT_EQ(failed.components_ok, 0u);

  // The file stays intact on disk and only its record goes. The ranges still name the container's
  // component id, but no record carries it any more, so both are reported.
  fx.manifest.components.erase(fx.manifest.components.begin());
  PackedScrubOutcome out = fx.run();
  ASSERT_EQ(out.findings.size(), 2u);
  for (const auto& f : out.findings) {
    EXPECT_EQ(f.finding_type, ComponentScrubFindingType::FileMissing);
    EXPECT_EQ(f.detail, "packed range has no segment.core container record");
  }
}

// Each pair is a value and its width in bytes, at most 8, written lowest byte first: {258, 2}
// becomes 2, 1.
std::vector<uint8_t> le(std::initializer_list<std::pair<uint64_t, int>> fields) {
  std::vector<uint8_t> out;
  for (auto [v, width] : fields) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

TEST(CoreIndexReaders, LabelIndexStructure) {
  // Two rows: label 1 -> {5, 7}, label 2 -> {9}.
  auto good = le({{2, 8}, {1, 4}, {40, 8}, {2, 4}, {2, 4}, {56, 8}, {1, 4}, {5, 8}, {7, 8}, {9, 8}});
  auto entries = read_node_label_index(good, 3);
  ASSERT_TRUE(entries) << entries.error().to_string();
  EXPECT_EQ(*entries, (std::vector<LabelIndexEntry>{{1, 5}, {1, 7}, {2, 9}}));

  // The expected entries are a plain prefix of those read, so the difference lies at position 2,
  // where the expected list has ended.
  std::vector<LabelIndexEntry> expected{{1, 5}, {1, 7}};
  EXPECT_EQ(index_mismatch_detail("node label index", expected, *entries),
            "node label index mismatch: expected 2 entries, found 3; first mismatch at 2 expected None, "
            "found Some((2, 9))");

  struct Case {
    std::vector<uint8_t> payload;
    uint64_t node_count;
    std::string error;
  };
  // Each payload breaks one rule. Two nodes allow 20 memberships, so a count of 21 is refused
  // although no row follows it. In the last case both lists lie within the payload, but label 1
  // has to start at 40, right after the rows.
  const Case cases[] = {
      {{}, 1, "node label index missing or truncated (< 8 bytes)"},
      {le({{21, 8}}), 2, "node label index row count 21 exceeds maximum label memberships 20"},
      {le({{1, 8}, {1, 4}, {24, 8}, {0, 4}}), 1, "node label index label_id 1 has an empty posting list"},
      // Posting lists stored in the opposite order of the rows.
      {le({{2, 8}, {1, 4}, {48, 8}, {1, 4}, {2, 4}, {40, 8}, {1, 4}, {9, 8}, {5, 8}}), 2,
       "node label index posting range for label_id 1 starts at 48, expected 40"},
  };
  for (const Case& c : cases) {
    auto r = read_node_label_index(c.payload, c.node_count);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(CoreIndexReaders, KeyAndTimestampOrder) {
  // Two key entries at the same offset: the second fails the order check.
  auto key = le({{2, 8}, {24, 8}, {24, 8}, {3, 4}, {17, 8}, {1, 2}, {'a', 1}});
  auto k = read_node_key_index(key);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "node key index entries must be sorted ascending and unique");

  // The times are -5 and then 3, in order only when read as signed; as an unsigned number, -5
  // would be the larger. Node 4 comes before node 2, so the time ranks ahead of the id.
  auto ts = le({{2, 8}, {1, 4}, {static_cast<uint64_t>(-5), 8}, {4, 8}, {1, 4}, {3, 8}, {2, 8}});
  auto t = read_node_timestamp_index(ts);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ((*t)[0].updated_at, -5);

  // The quote inside the key must come out escaped in the text, and an empty list on the other
  // side reads as None.
  std::vector<KeyIndexEntry> want{{3, "al\"ice", 17}};
  EXPECT_EQ(index_mismatch_detail("node key index", want, std::span<const KeyIndexEntry>{}),
            "node key index mismatch: expected 1 entries, found 0; first mismatch at 0 expected "
            "Some((3, \"al\\\"ice\", 17)), found None");
}

// WAL frames for the scan.
void frame(Bytes& out, EngineSeq seq, const WalOp& op) { ASSERT_TRUE(append_wal_frame(out, seq, op)); }

// The key is made from the id, so different nodes never share a key under label 1.
NodeRecord node(NodeId id) {
  NodeRecord n;
  n.id = id;
  n.labels = *node_label_set_from_ids(std::vector<LabelId>{1});
  n.key = fmt::format("k{}", id);
  return n;
}

struct WalCase {
  const char* name;
  Bytes bytes;
  std::optional<std::string> detail_suffix;
};

// A frame whose CRC holds but whose operation bytes do not decode.
void undecodable_frame(Bytes& out, EngineSeq seq) {
  Bytes payload;
  put_le<uint64_t>(payload, seq);
  payload.push_back(1);  // a node upsert's tag, then bytes no record has
  payload.push_back(0xc1);
  // Length and CRC cover the sequence number as well as the operation, 10 bytes here. Both are
  // correct, so a reader gets past the frame checks and fails only when it decodes the operation.
  put_le<uint32_t>(out, static_cast<uint32_t>(payload.size()));
  put_le<uint32_t>(out, crc32_ieee(payload));
  out.insert(out.end(), payload.begin(), payload.end());
}

// Replay and the audit read a generation through one scan: the audit's
// durable length is the length replay trusts, and a file replay refuses is
// corrupt to the audit, with replay's words.
TEST(WalScan, AgreesWithReplay) {
  // Every case starts from these two good frames, so clean.size() is the position to which a
  // rejected tail falls back.
  Bytes clean;
  put_wal_header(clean);
  frame(clean, 1, node(1));
  frame(clean, 2, node(2));

  Bytes bad_crc = clean;
  frame(bad_crc, 3, node(3));
  frame(bad_crc, 4, node(4));
  // Only the final byte of the file changes, so frame 3 stays intact and frame 4 alone fails its
  // CRC.
  bad_crc[bad_crc.size() - 1] ^= 0xff;

  // The bad frame sits between a begin and its matching commit, so the batch is complete and the
  // decoding failure is its only defect.
  Bytes in_batch = clean;
  frame(in_batch, 3, WalBeginAtomicBatch{3, 2});
  frame(in_batch, 3, node(3));
  undecodable_frame(in_batch, 4);
  frame(in_batch, 5, WalCommitAtomicBatch{3, 2});

  Bytes outside = clean;
  undecodable_frame(outside, 3);

  // Framing and decoding both succeed here; the id itself is what gets reported, being the largest
  // a 64-bit id can hold.
  Bytes at_max = clean;
  frame(at_max, 3, node(std::numeric_limits<NodeId>::max()));

  Bytes stray_commit = clean;
  frame(stray_commit, 3, WalCommitAtomicBatch{3, 2});

  struct Case {
    const char* name;
    Bytes bytes;
    ScrubSeverity severity;  // of the one finding; Info for none
    std::string finding;
  };
  const Case cases[] = {
      {"clean", clean, ScrubSeverity::Info, ""},
      {"crc", bad_crc, ScrubSeverity::Warning, "WAL frame CRC mismatch"},
      {"undecodable in batch", in_batch, ScrubSeverity::Error, "failed to decode WAL record: "},
      {"undecodable", outside, ScrubSeverity::Error, "failed to decode WAL record: "},
      {"node id at maximum", at_max, ScrubSeverity::Error, "has node id 18446744073709551615, the largest value"},
      {"commit without begin", stray_commit, ScrubSeverity::Warning, "WAL atomic batch commit without begin"},
  };
  TempDir dir;
  ManifestState m;
  for (const Case& c : cases) {
    // The name has to match generation 1 in the reference below; each case replaces the file of
    // the one before.
    const std::string path = dir.file("wal_1.wal");
    write_file(path, std::string(c.bytes.begin(), c.bytes.end()));
    std::vector<WalScrubReference> refs{{1, WalScrubRole::Active, std::nullopt, std::nullopt}};
    const WalScrubResult r = scan_wal_generation_for_scrub(default_env(), dir.path(), m, {}, refs).at(0);

    auto file = default_env().open_regular_readable(path);
    ASSERT_TRUE(file) << c.name;
    // The callback accepts every operation, so an error can come only from the scan itself and not
    // from applying a record.
    auto replay = scan_wal_frames(**file, path, [](SequencedWalOp&&) -> Result<void> { return {}; });
    if (replay) {
      EXPECT_EQ(r.durable_len, replay->trusted_len) << c.name;
    } else {
      ASSERT_FALSE(r.findings.empty()) << c.name;
      EXPECT_EQ(r.findings[0].finding_type, DatabaseScrubFindingType::WalCorrupt) << c.name;
      EXPECT_TRUE(r.findings[0].detail.ends_with(replay.error().message())) << c.name << ": " << r.findings[0].detail;
      // When replay refuses the file, the durable length must stop after frame 2. Good frames of a
      // batch that come before the bad one do not count towards it.
      EXPECT_EQ(r.durable_len, clean.size()) << c.name;
    }
    // The clean case ends here, because the checks below read the first finding.
    if (c.finding.empty()) {
      EXPECT_TRUE(r.findings.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(r.findings.size(), 1u) << c.name;
    EXPECT_EQ(r.findings[0].severity, c.severity) << c.name;
    EXPECT_NE(r.findings[0].detail.find(c.finding), std::string::npos) << c.name << ": " << r.findings[0].detail;
  }
}

TEST(WalScan, TornTailsAndBatches) {
  Bytes clean;
  put_wal_header(clean);
  frame(clean, 1, node(1));
  frame(clean, 2, node(2));

  Bytes torn = clean;
  frame(torn, 3, node(3));
  // This is the full length of frame 3. Cutting two bytes off the file then shortens the payload
  // but leaves the frame's length field whole.
  const size_t last = torn.size() - clean.size();
  torn.resize(torn.size() - 2);

  // Both added frames are sound but no commit follows. They count as checked, giving 4 records,
  // yet the durable length stays at the end of frame 2.
  Bytes open_batch = clean;
  frame(open_batch, 3, WalBeginAtomicBatch{3, 2});
  frame(open_batch, 3, node(3));

  TempDir dir;
  ManifestState m;
  struct Expect {
    Bytes bytes;
    uint64_t durable;
    uint64_t records;
    std::string finding;
  };
  const Expect cases[] = {
      {clean, clean.size(), 2, ""},
      {torn, clean.size(), 2, "partial WAL frame payload at end of file"},
      {open_batch, clean.size(), 4, "incomplete WAL atomic batch at end of file"},
  };
  for (const Expect& c : cases) {
    write_file(dir.file("wal_1.wal"), std::string(c.bytes.begin(), c.bytes.end()));
    std::vector<WalScrubReference> refs{{1, WalScrubRole::Active, std::nullopt, std::nullopt}};
    auto results = scan_wal_generation_for_scrub(default_env(), dir.path(), m, {}, refs);
    ASSERT_EQ(results.size(), 1u);
    const WalScrubResult& r = results[0];
    EXPECT_EQ(r.durable_len, c.durable);
    EXPECT_EQ(r.records_checked, c.records);
    // Durable and trailing bytes must add up to the file size: nothing trails in the clean file,
    // and two whole frames do in the open batch.
    EXPECT_EQ(r.trailing_bytes, c.bytes.size() - c.durable);
    if (c.finding.empty()) {
      EXPECT_TRUE(r.findings.empty());
    } else {
      ASSERT_EQ(r.findings.size(), 1u);
      EXPECT_EQ(r.findings[0].finding_type, DatabaseScrubFindingType::WalTrailingBytes);
      EXPECT_TRUE(r.findings[0].detail.ends_with(c.finding)) << r.findings[0].detail;
    }
  }
  // The torn tail is the part of the last frame that was written.
  EXPECT_EQ(cases[1].bytes.size() - clean.size(), last - 2);

  // One generation named as active and as a frozen epoch: both results carry
  // the conflict; the missing frozen file is an error.
  std::remove(dir.file("wal_1.wal").c_str());
  // The same generation appears in two roles and gets one result per reference, so each role can
  // be judged on its own.
  std::vector<WalScrubReference> refs{{1, WalScrubRole::Active, std::nullopt, std::nullopt},
                                      {1, WalScrubRole::FrozenPendingFlush, 4, std::nullopt}};
  auto results = scan_wal_generation_for_scrub(default_env(), dir.path(), m, {}, refs);
  for (const WalScrubResult& r : results) {
    // The missing file is reported first and the role conflict second; the index checks below rely
    // on that order.
    ASSERT_EQ(r.findings.size(), 2u);
    EXPECT_EQ(r.findings[0].finding_type, DatabaseScrubFindingType::WalMissing);
    EXPECT_EQ(r.findings[1].detail,
              "WAL generation 1 is referenced by multiple manifest roles: Active, FrozenPendingFlush");
  }
  EXPECT_EQ(results[1].findings[0].severity, ScrubSeverity::Error);
}

TEST(ManifestAuditDecode, RawBytesAndTrailingText) {
  // The decoder gets raw bytes, so text that is not valid UTF-8 reaches it unchanged.
  auto decode = [](std::string text) {
    return decode_manifest_json_for_scrub(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  // These four fields are enough for a manifest to decode; the cases below each spoil this text in
  // one way.
  const std::string minimal = R"({"version":1,"segments":[],"next_node_id":1,"next_edge_id":1})";
  ASSERT_TRUE(decode(minimal));
  struct Case {
    std::string text;
    std::string error_start;
  };
  // The byte 0xff never occurs in UTF-8, and 4294967296 is 2^32, one more than a u32 can hold. The
  // first case adds a second JSON value after a complete one.
  const Case cases[] = {
      {minimal + " {}", "manifest error: parse: trailing characters at line 1 column"},
      {std::string(R"({"version":1,"segments":[],"next_node_id":1,"next_edge_id":1,"node_label_tokens":{")") +
           "\xff" + R"(":1}})",
       "manifest error: parse: invalid unicode code point at line 1"},
      {R"({"version":4294967296,"segments":[],"next_node_id":1,"next_edge_id":1})",
       "manifest error: parse: invalid value: integer `4294967296`, expected u32"},
      {R"({"segments":[],"next_node_id":1,"next_edge_id":1})", "manifest error: parse: missing field `version`"},
  };
  for (const Case& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only the start of the message is compared, which leaves the exact column open.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error_start)) << r.error().to_string();
  }
}

TEST(ScrubReportText, ShortDigestAndLossyNames) {
  // Only the two outer bytes differ from zero, so the short form must come from the first and the
  // last byte.
  Digest32 d{};
  d.front() = 0x3f;
  d.back() = 0xa9;
  EXPECT_EQ(short_digest(d), "3f..a9");
  // The literal is split because a hex escape would otherwise take the following 1 as another
  // digit. The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(lossy_utf8("seg_\xff" "1"), "seg_\xef\xbf\xbd" "1");
}

}  // namespace scrub_checks_test
}  // namespace velstrand

namespace velstrand {
namespace scrub_checks_test {

// A database directory whose manifest lists segment 1, which is not there,
// and whose active WAL generation has no file.
std::string missing_segment_db(const testing::TempDir& dir) {
  ManifestState m = fresh_manifest_state(std::nullopt);
  SegmentInfo info;
  info.id = 1;
  info.segment_format_version = 10;
  info.segment_data_id.fill(7);
  m.segments.push_back(info);
  // The manifest is the only file written, so anything else the audit looks for is absent. The
  // encoded text is used without a check, as this small state is expected to encode.
  testing::write_file(dir.file("manifest.current"), *encode_manifest_json(m));
  return dir.path();
}

TEST(DirectoryAudit, StatusFailuresNameTheirReason) {
  testing::TempDir dir;
  const std::string path = missing_segment_db(dir);

  // A missing segment does not make the audit fail: the call succeeds and the problem appears as a
  // finding, counted as one failed component and none ok.
  auto clean = scrub_database_path(default_env(), path, {});
  ASSERT_TRUE(clean) << clean.error().to_string();
  ASSERT_EQ(clean->segments.size(), 1u);
  ASSERT_EQ(clean->segments[0].findings.size(), 1u);
  EXPECT_EQ(clean->segments[0].findings[0].detail,
            "segment directory does not exist: " + segment_dir_path(path, 1));
  EXPECT_EQ(clean->total_components_failed, 1u);
  EXPECT_EQ(clean->total_components_ok, 0u);

  // The directory's own status: the audit cannot start.
  FaultInjectionEnv env;
  // Stat calls are counted from 0, and the first is for the database directory. If that fails, the
  // call returns an error and there is no report.
  env.fail_at(FsOp::Stat, 0, EACCES);
  auto failed = scrub_database_path(env, path, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(EngineErrorKind::IoError)) << failed.error().to_string();
  // Armed faults stay until cleared, so each scenario starts by removing the one before.
  env.clear_all();
  env.fail_at(FsOp::ListDir, 0, EIO);
  EXPECT_FALSE(scrub_database_path(env, path, {}));

  // A segment directory whose status fails for another reason than absence
  // says so.
  env.clear_all();
  // Call 0, for the database directory, now passes and call 1, for the segment directory, fails.
  // The audit goes on and reports it.
  env.fail_at(FsOp::Stat, 1, EACCES);
  auto denied = scrub_database_path(env, path, {});
  ASSERT_TRUE(denied);
  const auto& f = denied->segments[0].findings.at(0);
  // The finding type is the same as for an absent directory, so only the detail text tells the two
  // apart.
  EXPECT_EQ(f.finding_type, ComponentScrubFindingType::FileMissing);
  EXPECT_TRUE(f.detail.starts_with("cannot stat segment directory " + segment_dir_path(path, 1) + ": "))
      << f.detail;
  EXPECT_NE(f.detail.find("Permission denied"), std::string::npos) << f.detail;

  // The WAL scan: a missing active generation without a frozen epoch is a
  // warning, and the report carries it.
  ASSERT_EQ(clean->wal_generations.size(), 1u);
  // The segment's finding stays in its own segment entry, so this top-level list holds the WAL
  // finding alone.
  ASSERT_EQ(clean->findings.size(), 1u);
  EXPECT_EQ(clean->findings[0].finding_type, DatabaseScrubFindingType::WalMissing);
  EXPECT_EQ(clean->findings[0].severity, ScrubSeverity::Warning);
}

}  // namespace scrub_checks_test
}  // namespace velstrand
