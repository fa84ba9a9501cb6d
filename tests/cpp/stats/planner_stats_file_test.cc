/*
 * Pins the byte format of the planner statistics file and the exact error texts of its decoder.
 * The expected bytes are built apart from the encoder: hex turns text into bytes, kExampleFields
 * holds one piece per record field, top_array or top_map joins the pieces into a payload, and
 * envelope puts the 28-byte header in front. The tests compare that with what the encoder writes
 * for example(), then damage single fields and read the resulting message. The record from
 * example(), the pieces and kFacts describe the same segment and must be changed together.
 */
#include "stats/planner_stats_file.h"

#include <cstring>

#include <gtest/gtest.h>

#include "stats/planner_stats_reader.h"
#include "util/hash.h"

namespace velstrand {
namespace planner_stats_file_test {

// Reads two digits at a time and allows spaces between pairs only. Text that is not hexadecimal
// makes std::stoi throw, which fails the test that holds the typo.
Bytes hex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The example record: segment 7, three nodes of label 1 (ids 10..12, times
// 5..200), one edge, nothing else.
SegmentPlannerStatsV1 example() {
  // Fields not set here keep their defaults, and the expected bytes rely on that: build kind
  // Flush, built_at_ms 0, both remaining flags false and the other lists empty.
  SegmentPlannerStatsV1 r;
  r.segment_id = 7;
  r.declaration_fingerprint = 0xcbf29ce484222325;
  r.node_count = 3;
  r.edge_count = 1;
  r.general_property_stats_complete = true;
  r.general_property_sampled_node_count = 3;
  r.general_property_sampled_raw_bytes = 120;
  r.node_label_stats.push_back({1, 3, 10, 12, 5, 200});
  r.node_id_sample = {10, 11, 12};
  return r;
}

// The example's 21 fields, one encoded piece each.
const std::vector<std::string> kExampleFields = {
    "02", "07", "a5 46 6c 75 73 68", "00", "cf cb f2 9c e4 84 22 23 25", "90", "03", "01", "c2", "c3",
    "03", "78", "c2", "91 96 01 03 0a 0c 05 cc c8", "90", "90", "90", "90", "90", "93 0a 0b 0c", "90"};

// Builds the record in its positional form from the first n example fields, with 00 for positions
// past the 21st. Up to 15 elements the count sits in the marker itself, so n = 0 gives 90; above
// that it is dc and two bytes, 21 giving dc 00 15. The high byte is fixed at 0, so n must stay
// below 256. A replacement swaps the whole piece at its position and may hold any number of bytes.
Bytes top_array(size_t n, std::vector<std::pair<size_t, std::string>> replace = {}) {
  Bytes out;
  out.push_back(n <= 15 ? static_cast<uint8_t>(0x90 + n) : 0xdc);
  if (n > 15) { out.push_back(0); out.push_back(static_cast<uint8_t>(n)); }
  for (size_t i = 0; i < n; ++i) {
    std::string piece = i < kExampleFields.size() ? kExampleFields[i] : "00";
    for (auto& [at, text] : replace) if (at == i) piece = text;
    Bytes b = hex(piece);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Header layout: 8 bytes of magic, version 2 at byte 8, payload length at 12, checksum of the
// payload at 20, reserved zeros from 24, integers low byte first. Length and checksum are computed
// from whatever payload is given, so a malformed payload still gets past the header checks and
// reaches the decoder.
Bytes envelope(const Bytes& payload) {
  Bytes image(28);
  std::memcpy(image.data(), "VLPST01\0", 8);
  image[8] = 2;
  for (int i = 0; i < 8; ++i) image[12 + i] = static_cast<uint8_t>(payload.size() >> (8 * i));
  const uint32_t crc = crc32_ieee(payload);
  for (int i = 0; i < 4; ++i) image[20 + i] = static_cast<uint8_t>(crc >> (8 * i));
  image.insert(image.end(), payload.begin(), payload.end());
  return image;
}

// Segment id 7, three nodes and one edge, in agreement with example(), so the example loads.
const PlannerStatsSegmentFacts kFacts{7, 3, 1};

// Folds the three possible outcomes into one string, so a test can compare any of them with a
// single EXPECT_EQ and a wrong outcome shows up by name.
std::string corrupt_message(const PlannerStatsLoad& load) {
  if (auto* c = std::get_if<PlannerStatsCorrupt>(&load)) return c->message;
  return std::holds_alternative<PlannerStatsMissing>(load) ? "<missing>" : "<loaded>";
}

TEST(PlannerStatsFile, WorkedExampleIsByteExact) {
  Bytes payload;
  encode_planner_stats_payload(example(), payload);
  const Bytes expected = top_array(21);
  // Three bytes of array header and 45 bytes of fields. The same 48 appears as 30 in the length
  // field of the header below.
  ASSERT_EQ(expected.size(), 48u);
  EXPECT_EQ(payload, expected);

  auto image = encode_planner_stats(example());
  ASSERT_TRUE(image);
  // The first 20 bytes are spelled out literally up to the checksum, so an error shared by the
  // encoder and the envelope helper would still show here.
  EXPECT_EQ(Bytes(image->begin(), image->begin() + 20),
            hex("56 4c 50 53 54 30 31 00 02 00 00 00 30 00 00 00 00 00 00 00"));
  EXPECT_EQ(*image, envelope(expected));

  auto load = decode_planner_stats_file(*image, kFacts);
  auto* loaded = std::get_if<PlannerStatsLoaded>(&load);
  ASSERT_NE(loaded, nullptr) << corrupt_message(load);
  EXPECT_EQ(loaded->record, example());
}

TEST(PlannerStatsFile, ValueFormsFollowTheirWidths) {
  SegmentPlannerStatsV1 r = example();
  r.built_at_ms = -1;
  r.node_label_stats[0].label_id = 200;
  r.node_label_stats[0].min_node_id.reset();
  r.node_label_stats[0].max_node_id.reset();
  Bytes payload;
  encode_planner_stats_payload(r, payload);
  // built_at_ms -1 is ff; the label entry starts 96 cc c8 03 c0 c0.
  EXPECT_EQ(payload[11], 0xff);
  // 200 does not fit the one-byte form, which ends at 127, so it becomes cc c8. The two cleared
  // node ids are written as nil (c0) and keep their places, because the positional form cannot
  // leave out a field.
  const Bytes label = hex("91 96 cc c8 03 c0 c0 05 cc c8");
  EXPECT_NE(std::search(payload.begin(), payload.end(), label.begin(), label.end()), payload.end());

  RangeKey key{};
  // The second byte is above 127 on purpose: the key is written as an array of 24 integers, not as
  // a binary blob, so 80 turns into cc 80 while 02 stays a single byte.
  key[0] = 0x02;
  key[1] = 0x80;
  RangeIndexPlannerStats range;
  range.buckets.push_back({key, 5});
  SegmentPlannerStatsV1 with_range;
  with_range.range_index_stats.push_back(range);
  payload.clear();
  encode_planner_stats_payload(with_range, payload);
  const Bytes bucket = hex("91 92 dc 00 18 02 cc 80 00");
  EXPECT_NE(std::search(payload.begin(), payload.end(), bucket.begin(), bucket.end()), payload.end());
}

TEST(PlannerStatsFile, EnvelopeChecksInOrder) {
  const Bytes good = envelope(top_array(21));
  // Applies one change to a fresh copy of a good file. The length and checksum are not recomputed,
  // so the change has to be caught by the header checks.
  auto with = [&](auto&& change) {
    Bytes b = good;
    change(b);
    return corrupt_message(decode_planner_stats_file(b, kFacts));
  };
  EXPECT_EQ(corrupt_message(decode_planner_stats_file({}, kFacts)), "<missing>");
  EXPECT_EQ(with([](Bytes& b) { b.resize(27); }), "planner stats sidecar is shorter than envelope");
  // Where two things are broken at once, the message shows which check runs first: magic before
  // version here, and below both the length and the reserved field before the checksum.
  EXPECT_EQ(with([](Bytes& b) { b[0] = 'X'; b[8] = 1; }), "planner stats sidecar has bad magic");
  EXPECT_EQ(with([](Bytes& b) { b[8] = 1; }), "unsupported planner stats version 1");
  EXPECT_EQ(with([](Bytes& b) { b.push_back(0); b[20] ^= 1; }),
            "planner stats payload length mismatch: header=48, actual=49");
  EXPECT_EQ(with([](Bytes& b) { b[24] = 1; b[20] ^= 1; }), "planner stats sidecar reserved field is nonzero");
  EXPECT_EQ(with([](Bytes& b) { b[20] ^= 1; }), "planner stats payload crc mismatch");
  // A payload of zero bytes has a matching length and checksum, so the failure comes from the
  // decoder looking for its first marker.
  Bytes header_only = envelope({});
  EXPECT_EQ(corrupt_message(decode_planner_stats_file(header_only, kFacts)),
            "IO error while reading marker: failed to fill whole buffer");
  // 40 bytes less the 28-byte header leave 12, while the length field claims 10. The checksum is
  // left at 0, since the length is compared first.
  Bytes forty(40, 0);
  std::memcpy(forty.data(), "VLPST01\0", 8);
  forty[8] = 2;
  forty[12] = 10;
  EXPECT_EQ(corrupt_message(decode_planner_stats_file(forty, kFacts)),
            "planner stats payload length mismatch: header=10, actual=12");
  // One byte over 64 MiB. The content is all zeros, so the size must be refused before the magic
  // is looked at.
  Bytes huge(kPlannerStatsHardCap + 1, 0);
  EXPECT_EQ(corrupt_message(decode_planner_stats_file(huge, kFacts)),
            "planner stats sidecar exceeds hard cap: 67108865 bytes");
  // Bytes after the record inside the payload are not looked at.
  Bytes extra = top_array(21);
  extra.push_back(0xc1);
  EXPECT_EQ(corrupt_message(decode_planner_stats_file(envelope(extra), kFacts)), "<loaded>");
}

struct PayloadCase {
  const char* name;
  Bytes payload;
  const char* message;  // nullptr: decodes
};

Bytes cat(std::initializer_list<std::string_view> parts) {
  Bytes out;
  for (auto p : parts) {
    Bytes b = hex(p);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::string zeros(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "00 ";
  return out;
}

// Gives depth arrays inside one another, the innermost empty: depth 3 is 91 91 90. The depth must
// be at least 1, as the last byte is overwritten.
Bytes nested_arrays(size_t depth) {
  Bytes out(depth, 0x91);
  out.back() = 0x90;
  return out;
}

// The top record as a map holding every field by name, plus `extra` entries.
Bytes top_map(const Bytes& extra, size_t extra_entries, size_t skip_field = 99) {
  // The names stand in the same order as kExampleFields, and index i ties the two together.
  static const char* names[] = {"format_version", "segment_id", "build_kind", "built_at_ms",
                                "declaration_fingerprint", "declared_indexes", "node_count",
                                "edge_count", "truncated", "general_property_stats_complete",
                                "general_property_sampled_node_count",
                                "general_property_sampled_raw_bytes",
                                "general_property_budget_exhausted", "node_label_stats",
                                "timestamp_stats", "property_stats", "equality_index_stats",
                                "range_index_stats", "adjacency_stats", "node_id_sample",
                                "compound_index_stats"};
  // The default skip_field of 99 leaves nothing out. The caller must state how many key and value
  // pairs extra holds, because the map header counts them and the bytes are appended unread.
  const size_t n = 21 - (skip_field < 21 ? 1 : 0) + extra_entries;
  Bytes out = {0xde, 0, static_cast<uint8_t>(n)};
  for (size_t i = 0; i < 21; ++i) {
    if (i == skip_field) continue;
    const std::string_view name = names[i];
    // Names up to 31 bytes carry their length in the marker; longer ones, such as the 35-byte
    // general_property_sampled_node_count, need d9 and a length byte.
    out.push_back(static_cast<uint8_t>(name.size() <= 31 ? 0xa0 + name.size() : 0xd9));
    if (name.size() > 31) out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    Bytes v = hex(kExampleFields[i]);
    out.insert(out.end(), v.begin(), v.end());
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

TEST(PlannerStatsFile, MalformedPayloadsGiveTheirTexts) {
  // A NodeLabelPlannerStats list entry (field 13) replaced by `entry`.
  auto label = [](std::string entry) { return top_array(21, {{13, "91 " + entry}}); };
  // Only the direction varies; the other nine fields are a nil edge label, seven ones and an empty
  // hub list.
  auto adjacency = [](std::string direction) {
    return top_array(21, {{18, "91 9a " + direction + " c0 01 01 01 01 01 01 01 90"}});
  };
  // An unknown field named "note" whose value is 1022 arrays deep. Skipping it has to work at that
  // depth, and one more level must give the depth error.
  Bytes skip_1022 = cat({"a4 6e 6f 74 65"});
  Bytes deep = nested_arrays(1022);
  skip_1022.insert(skip_1022.end(), deep.begin(), deep.end());
  Bytes skip_1023 = cat({"a4 6e 6f 74 65"});
  deep = nested_arrays(1023);
  skip_1023.insert(skip_1023.end(), deep.begin(), deep.end());

  // The accepted cases matter as much as the refused ones. In positional form the last field may
  // be absent, so 20 elements decode and 19 do not. In map form an unsigned key is a field index,
  // so 06 names node_count and clashes with it, while the signed form d0 06 is refused. A binary
  // blob is read as a sequence of plain integers: c4 03 02 07 00 yields version 2 and segment 7,
  // then fails because 0 is no build kind in that form, although 00 inside an array is.
  const std::vector<PayloadCase> cases = {
      {"empty array", hex("90"), "invalid length 0, expected struct SegmentPlannerStatsV1 with 21 elements"},
      {"20 fields", top_array(20), nullptr},
      {"19 fields", top_array(19), "invalid length 19, expected struct SegmentPlannerStatsV1 with 21 elements"},
      {"22 fields", top_array(22), "array had incorrect length, expected 21"},
      {"empty map", hex("80"), "missing field `format_version`"},
      {"map form", top_map({}, 0), nullptr},
      {"map without node_count", top_map({}, 0, 6), "missing field `node_count`"},
      {"map duplicate", top_map(cat({"aa 73 65 67 6d 65 6e 74 5f 69 64 07"}), 1), "duplicate field `segment_id`"},
      {"map index key", top_map(cat({"06 03"}), 1), "duplicate field `node_count`"},
      {"map signed key", top_map(cat({"d0 06 03"}), 1), "invalid type: integer `6`, expected field identifier"},
      {"map unknown name skipped", top_map(cat({"a4 6e 6f 74 65 92 01 81 a1 61 02"}), 1), nullptr},
      {"skip 1022 deep", top_map(skip_1022, 1), nullptr},
      {"skip 1023 deep", top_map(skip_1023, 1), "depth limit exceeded"},
      {"bin top record", hex("c4 03 02 07 00"), "invalid type: integer `0`, expected enum PlannerStatsBuildKind"},
      {"top record nil", hex("c0"), "invalid type: unit value, expected struct SegmentPlannerStatsV1"},
      {"build kind by index", top_array(21, {{2, "00"}}), nullptr},
      {"build kind as map", top_array(21, {{2, "81 a5 46 6c 75 73 68 c0"}}), nullptr},
      {"build kind lower case", top_array(21, {{2, "a5 66 6c 75 73 68"}}),
       "unknown variant `flush`, expected one of `Flush`, `Compaction`, `SecondaryIndexRefresh`"},
      {"build kind 3", top_array(21, {{2, "03"}}),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"node count -1", top_array(21, {{6, "d0 ff"}}), "invalid value: integer `-1`, expected u64"},
      {"node count int8 5", top_array(21, {{6, "d0 03"}}), nullptr},
      {"format version too wide", top_array(21, {{0, "cf 00 00 00 01 00 00 00 00"}}),
       "invalid value: integer `4294967296`, expected u32"},
      {"format version float", top_array(21, {{0, "cb 3f f8 00 00 00 00 00 00"}}),
       "invalid type: floating point `1.5`, expected u32"},
      {"format version str", top_array(21, {{0, "a3 61 62 63"}}), "wrong msgpack marker FixStr(3)"},
      {"truncated as 1", top_array(21, {{8, "01"}}), "invalid type: integer `1`, expected a boolean"},
      {"reserved marker", top_array(21, {{7, "c1"}}), "wrong msgpack marker Reserved"},
      {"sample as empty bin", top_array(21, {{19, "c4 00"}, {13, "91 96 01 03 c0 c0 c0 c0"}}), nullptr},
      {"declared as map", top_array(21, {{5, "80"}}), "invalid type: map, expected a sequence"},
      {"declared one-byte bin", top_array(21, {{5, "c4 01 05"}}),
       "invalid type: integer `5`, expected struct DeclaredIndexStatsFingerprint"},
      {"label 5 elements", label("95 01 03 0a 0c 05"),
       "invalid length 5, expected struct NodeLabelPlannerStats with 6 elements"},
      {"label map without node_count", label("81 a8 6c 61 62 65 6c 5f 69 64 01"), "missing field `node_count`"},
      {"label from bin", label("c4 06 01 03 0a 0c 05 06"), "invalid type: integer `10`, expected option"},
      {"label id too wide", label("96 cf 00 00 00 01 00 00 00 00 03 0a 0c 05 cc c8"),
       "invalid value: integer `4294967296`, expected u32"},
      {"direction by name", adjacency("a8 49 6e 63 6f 6d 69 6e 67"), nullptr},
      {"direction as map of index", adjacency("81 01 c0"), nullptr},
      {"direction lower case", adjacency("a8 69 6e 63 6f 6d 69 6e 67"),
       "unknown variant `incoming`, expected `Outgoing` or `Incoming`"},
      {"direction 2", adjacency("02"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"direction map non-nil", adjacency("81 a8 49 6e 63 6f 6d 69 6e 67 00"), "wrong msgpack marker FixPos(0)"},
      {"direction empty map", adjacency("80"), "array had incorrect length, expected 0"},
      {"direction nil", adjacency("c0"), "invalid type: unit value, expected variant identifier"},
      {"direction int8", adjacency("d0 01"), "invalid type: integer `1`, expected variant identifier"},
      {"key of 23", top_array(21, {{17, "91 98 01 01 a1 6b 00 dc 00 17 " + zeros(23) + " c0 90 c3"}}),
       "invalid length 23, expected an array of length 24"},
      {"string cut short", hex("dc 00 15 02 07 a5 46 6c"), "IO error while reading data: unexpected end of file"},
      {"number cut short", hex("dc 00 15 cd 00"), "IO error while reading data: failed to fill whole buffer"},
      {"compound count past end", top_array(21, {{20, "dd ff ff ff ff"}}),
       "IO error while reading marker: failed to fill whole buffer"},
      {"bad utf8 key name", top_array(21, {{15, "91 9a 01 a1 ff"}}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"bin prop key not utf8", top_array(21, {{15, "91 9a 01 c4 01 ff"}}),
       "invalid value: byte array, expected a string"},
  };
  for (const auto& c : cases) {
    // Calls the payload decoder directly, so the cases need no header and no checksum.
    auto got = stats_decode::decode_planner_stats_payload(c.payload);
    // A null message marks an input that must decode; the decoder's own text is printed if it does
    // not.
    if (c.message == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error());
      continue;
    }
    if (std::string_view(c.message).starts_with("planner stats")) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(corrupt_message(decode_planner_stats_file(envelope(c.payload), kFacts)), c.message) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
  }
}

}  // namespace planner_stats_file_test
}  // namespace velstrand
