/*
 * Pins the 192-byte component identity header byte by byte, then checks the helpers that validate
 * and build component file names. One sample header feeds both header tests: the first compares
 * its encoding with hand-written bytes and parses it back, the second damages good encodings and
 * expects a named refusal. The path tests run a table through the validator and feed a generated
 * temporary name back into it. Refusals are compared by exact text, so rewording a message means
 * updating the tables here.
 */
#include "segment/format/component_header.h"

#include <gtest/gtest.h>

#include "segment/format/component_paths.h"
#include "util/bytes.h"

namespace velstrand {
namespace component_header_test {

std::string err(const auto& r) { return r ? "" : r.error().message(); }

// Consecutive bytes make a shifted or reordered digest visible, which a constant fill would hide.
// The starts used here, 0x10, 0x40 and 0x80, give ranges that do not overlap.
Digest32 counting(uint8_t start) {
  Digest32 d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(start + i);
  return d;
}

ComponentIdentityHeader sample_header() {
  ComponentIdentityHeader h;
  h.segment_format_version = 10;
  // Eight different bytes expose a wrong byte order: little-endian output must begin with 08 and
  // end with 01.
  h.segment_id = 0x0102030405060708;
  h.kind = ComponentKind(ComponentKindCode::NodePropertyRangeIndex, 7);
  h.logical_format_version = 1;
  h.created_generation = 3;
  h.payload_offset = 192;
  h.payload_len = 0x1234;
  h.component_id = counting(0x10);
  h.dependency_digest = counting(0x40);
  h.build_fingerprint = 0xa1a2a3a4a5a6a7a8;
  h.payload_digest = counting(0x80);
  return h;
}

TEST(ComponentHeader, ExactBytes) {
  Bytes expected;
  // The explicit length 8 keeps the trailing NUL, which a view built from the literal alone would
  // drop.
  put_bytes(expected, std::string_view("VLCID01\0", 8));
  put_le<uint16_t>(expected, 1);
  put_le<uint16_t>(expected, 0);
  put_le<uint32_t>(expected, 10);
  put_le<uint64_t>(expected, 0x0102030405060708);
  put_le<uint32_t>(expected, 18);  // NodePropertyRangeIndex
  put_le<uint32_t>(expected, 1);
  put_le<uint64_t>(expected, 3);
  put_le<uint64_t>(expected, 192);
  put_le<uint64_t>(expected, 0x1234);
  put_bytes(expected, counting(0x10));
  put_bytes(expected, counting(0x40));
  put_le<uint64_t>(expected, 0xa1a2a3a4a5a6a7a8);
  // Offsets 128 and 129 are the payload digest and index id flags, both 1 because the sample has
  // both values. Six reserved zero bytes then put the payload digest at offset 136.
  expected.push_back(1);
  expected.push_back(1);
  expected.resize(expected.size() + 6);
  put_bytes(expected, counting(0x80));
  put_le<uint64_t>(expected, 7);
  expected.resize(expected.size() + 16);
  ASSERT_EQ(expected.size(), 192u);

  const auto bytes = encode_component_identity_header(sample_header());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
  auto parsed = parse_component_identity_header(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, sample_header());

  // Without digest or index id both flags and their fields are zero.
  auto plain = sample_header();
  plain.kind = ComponentKind(ComponentKindCode::DegreeDelta);
  plain.payload_digest.reset();
  const auto plain_bytes = encode_component_identity_header(plain);
  EXPECT_EQ(plain_bytes[128], 0);
  EXPECT_EQ(plain_bytes[129], 0);
  EXPECT_EQ(*parse_component_identity_header(plain_bytes), plain);
}

TEST(ComponentHeader, ParseRefusals) {
  const auto good = encode_component_identity_header(sample_header());
  auto plain_header = sample_header();
  plain_header.kind = ComponentKind(ComponentKindCode::NodeRecords);
  plain_header.payload_digest.reset();
  const auto plain = encode_component_identity_header(plain_header);
  struct Case {
    const ComponentHeaderBytes* base;
    size_t offset;
    uint8_t value;
    std::string message;
  };
  // The first failing check decides the message. Clearing flag 129 in the good header leaves the 7
  // at offset 168, so stray bytes are reported before the kind's missing id. Setting it in the
  // plain one gives tag 1 an id of 0, which still counts as an id. Kind tags 0 and 39 lie just
  // outside the known range.
  const Case cases[] = {
      {&good, 0, 'X', "component identity header has bad magic"},
      {&good, 7, 1, "component identity header has bad magic"},
      {&good, 8, 2, "unsupported component identity header version 2"},
      {&good, 11, 1, "component identity header reserved field is nonzero"},
      {&good, 135, 1, "component identity header reserved bytes are nonzero"},
      {&good, 191, 1, "component identity header reserved bytes are nonzero"},
      {&plain, 140, 1, "component identity header has digest bytes without payload digest flag"},
      {&good, 128, 2, "component identity header has invalid payload digest flag"},
      {&plain, 168, 1, "component identity header has index_id bytes without index flag"},
      {&good, 129, 2, "component identity header has invalid index_id flag"},
      {&plain, 129, 1, "component kind tag 1 does not accept index_id"},
      {&good, 129, 0, "component identity header has index_id bytes without index flag"},
      {&good, 24, 39, "component identity header has unknown kind tag"},
      {&plain, 24, 0, "component identity header has unknown kind tag"},
  };
  for (const auto& c : cases) {
    ComponentHeaderBytes bytes = *c.base;
    bytes[c.offset] = c.value;
    auto r = parse_component_identity_header(bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), EngineErrorKind::ManifestError);
    EXPECT_EQ(r.error().message(), c.message) << "byte " << c.offset;
  }
  // An index kind whose flag is cleared (and id zeroed) lacks its id.
  ComponentHeaderBytes no_flag = good;
  no_flag[129] = 0;
  // Zeroing bytes 168 to 175 as well gets past the stray-byte check and reaches the check of the
  // kind itself.
  std::fill(no_flag.begin() + 168, no_flag.begin() + 176, 0);
  EXPECT_EQ(err(parse_component_identity_header(no_flag)), "component kind tag 18 requires index_id");
  EXPECT_EQ(err(parse_component_identity_header(std::span(good).first(191))),
            "component identity header is too short");
}

TEST(ComponentPaths, RelativePathRule) {
  struct Case {
    std::string path;
    std::string message;
  };
  // Some paths break several rules and show their order: a trailing backslash counts as a
  // separator, and a backslash is reported before a leading '..'. Inner '.' and empty parts pass,
  // while a leading '.' is refused. Bytes c2 85 are the UTF-8 form of the control character
  // U+0085; c2 a0 is a no-break space.
  const Case cases[] = {
      {"segment.core", ""},
      {"planner_stats.dat", ""},
      {"secondary_indexes/node_prop_eq_7.dat", ""},
      {"a//b.dat", ""},
      {"a/./b.dat", ""},
      {"", "component relative path is empty"},
      {"a/", "component relative path must not end with a separator"},
      {"a\\", "component relative path must not end with a separator"},
      {"../a\\b", "component relative path must not contain backslashes"},
      {"a\tb", "component relative path must not contain control characters"},
      {std::string("a\0b", 3), "component relative path must not contain control characters"},
      {"a\x7f", "component relative path must not contain control characters"},
      {"a\xc2\x85" "b", "component relative path must not contain control characters"},
      {"a\xc2\xa0" "b", ""},
      {"/a.dat", "component relative path must not be absolute"},
      {"./a.dat", "component relative path must be normalized"},
      {"a/../b.dat", "component relative path must be normalized"},
      {"..", "component relative path must be normalized"},
      {".", "component relative path must be normalized"},
  };
  for (const auto& c : cases) {
    auto r = validate_component_relative_path(c.path);
    EXPECT_EQ(err(r), c.message) << c.path;
    if (!r) {
      EXPECT_EQ(r.error().kind(), EngineErrorKind::ManifestError);
    }
  }
}

TEST(ComponentPaths, GenerationAndRefreshNames) {
  // The suffix goes before the last extension, or at the end if there is none; the dot that opens
  // .hidden does not start an extension. Sixteen digits is a minimum width, so a 17-digit
  // generation is written in full.
  EXPECT_EQ(generation_file_name("secondary_indexes/node_prop_eq_7.dat", 5),
            "secondary_indexes/node_prop_eq_7.g0000000000000005.dat");
  EXPECT_EQ(generation_file_name("name", 1), "name.g0000000000000001");
  EXPECT_EQ(generation_file_name(".hidden", 2), ".hidden.g0000000000000002");
  EXPECT_EQ(generation_file_name("a/b.c.dat", 12345678901234567ULL), "a/b.c.g12345678901234567.dat");

  const std::string a = refresh_temp_file_name("secondary_indexes/node_prop_eq_7.dat", 3);
  const std::string b = refresh_temp_file_name("secondary_indexes/node_prop_eq_7.dat", 3);
  // Equal arguments must still give different names, so two refreshes of one file do not share a
  // temporary. The varying middle part is not compared.
  EXPECT_NE(a, b);
  const std::string prefix = "secondary_indexes/.node_prop_eq_7.refresh_tmp.";
  EXPECT_EQ(a.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(a.ends_with(".g0000000000000003.dat")) << a;
  EXPECT_TRUE(validate_component_relative_path(a));
}

TEST(ComponentPaths, NowIsAfterTheEpoch) {
  const int64_t now = now_unix_ms();
  // The bound is far above zero so that a clock read in seconds, a thousand times smaller, would
  // fail.
  EXPECT_GT(now, int64_t{1'600'000'000'000});
}

}  // namespace component_header_test
}  // namespace velstrand
