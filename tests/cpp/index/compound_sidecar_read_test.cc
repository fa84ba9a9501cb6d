/*
 * Checks how a compound sidecar is opened by its header, validated in full, and walked or counted
 * over a key range. The tests encode a good image, overwrite bytes at fixed offsets and compare
 * the exact error text. Opening does not look at the CRC, so header damage shows there directly.
 * Damage behind the header has to be resealed, or full validation stops at the CRC mismatch before
 * it reaches the check under test.
 */
#include "index/compound_sidecar_read.h"

#include <gtest/gtest.h>

#include <functional>

#include "index/compound_key.h"
#include "util/hash.h"

namespace velstrand {
namespace compound_sidecar_read_test {

using F = SecondaryIndexFieldManifest;
using V = CompoundFieldValue;

const std::vector<F> kFields = {F::property("name"), F::property("age")};

Bytes key_of(const std::string& name, int64_t age) {
  const CompoundDeclarationContext ctx{false, 1, kFields};
  std::vector<V> values = {V::property(PropValue::string(name)), V::property(PropValue::int64(age))};
  return encode_compound_index_tuple(ctx, values).value();
}

// Leaves out the age, which yields the leading bytes shared by the keys of that name. The walk
// test uses it as a bound that covers a whole name.
Bytes prefix_of(const std::string& name) {
  const CompoundDeclarationContext ctx{false, 1, kFields};
  std::vector<V> values = {V::property(PropValue::string(name))};
  return encode_compound_index_tuple(ctx, values).value();
}

// Keep these numbers equal to those in image_of: opening compares the side, kind, index id,
// fingerprint, field count and flags with the image.
CompoundSidecarContext expectation(std::span<const F> fields = kFields) {
  return CompoundSidecarContext{fields, 42, 0x1122334455667788ULL, false, SecondaryIndexKind::Equality};
}

Bytes image_of(std::span<const CompoundSidecarEntry> entries, std::span<const F> fields = kFields) {
  CompoundSidecarContext c{fields, 42, 0x1122334455667788ULL, false, SecondaryIndexKind::Equality};
  return encode_compound_sidecar(c, entries).value();
}

void put_u64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Recomputes the CRC in bytes 100 to 103, which covers byte 104 to the end, so the image must hold
// at least 104 bytes. Call it after the last change, since a later write to the covered part makes
// the CRC stale again.
void reseal(Bytes& b) {
  const uint32_t crc = crc32_ieee(std::span<const uint8_t>(b).subspan(104));
  for (int i = 0; i < 4; ++i) b[100 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// A message without the common prefix comes back whole, so the failing comparison shows it in
// full.
std::string detail(const EngineError& e) {
  const std::string prefix = "compound secondary index unavailable: corrupt sidecar ";
  EXPECT_EQ(e.kind(), EngineErrorKind::CorruptRecord);
  const std::string& m = e.message();
  return m.rfind(prefix, 0) == 0 ? m.substr(prefix.size()) : m;
}

TEST(CompoundSidecarRead, EmptySidecarIsValidAndATruncatedOneIsNot) {
  Bytes image = image_of({});
  ASSERT_EQ(image.size(), 128u);
  auto h = validate_compound_sidecar_image(image, expectation());
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(h->key_count, 0u);
  EXPECT_EQ(h->key_bytes_offset, 128u);
  // Cuts off the 8-byte key count and leaves the 120-byte header whole. The header still places
  // the end of the empty postings region at 128, so opening fails on the length.
  image.resize(120);
  auto bad = open_compound_sidecar(image, expectation());
  ASSERT_FALSE(bad);
  EXPECT_EQ(detail(bad.error()), "compound sidecar postings end 128 does not match file length 120");
  EXPECT_EQ(bad.error().to_string().rfind("corrupt record: compound secondary index unavailable: corrupt sidecar", 0),
            0u);
}

TEST(CompoundSidecarRead, HeaderAndLayoutChecksNameTheFirstFault) {
  const CompoundSidecarEntry e[] = {{key_of("a", 1), 5}};
  const Bytes good = image_of(e);
  struct Case {
    size_t at;
    uint8_t value;
    const char* want;
  };
  const Case cases[] = {
      {0, 'X', "compound sidecar magic does not match VLCIX01"},
      {8, 2, "compound sidecar version 2 is unsupported"},
      {14, 1, "compound sidecar reserved0 must be zero"},
      {110, 1, "compound sidecar reserved1 must be zero"},
      {12, 2, "compound sidecar target kind 2 does not match declaration 1"},
      {13, 2, "compound sidecar index kind 2 does not match declaration 1"},
      {16, 43, "compound sidecar index id 43 does not match declaration 42"},
      {32, 3, "compound sidecar field count 3 does not match declaration 2"},
      {34, 3, "compound sidecar flags 3 do not match declaration 2"},
      {52, 121, "compound sidecar key table offset 121 is not 8-byte aligned"},
  };
  // Each case changes one byte of a fresh copy. Numbers are little-endian, so the low byte is
  // enough: the table offset 120 becomes 121, and the index id 42 becomes 43.
  for (const Case& c : cases) {
    Bytes image = good;
    image[c.at] = c.value;
    auto h = open_compound_sidecar(image, expectation());
    ASSERT_FALSE(h) << c.want;
    EXPECT_EQ(detail(h.error()), c.want);
  }
  Bytes other = good;
  put_u64(other, 24, 7);
  EXPECT_EQ(detail(open_compound_sidecar(other, expectation()).error()),
            "compound sidecar declaration fingerprint 7 does not match 1234605616436508552");
}

TEST(CompoundSidecarRead, FullValidationCatchesWhatTheHeaderCheckCannot) {
  // Two distinct keys: the first holds ids 5 and 9, the second id 3. The fall from 9 to 3 is valid
  // because ids must rise within one key, not across keys.
  const CompoundSidecarEntry e[] = {{key_of("a", 1), 5}, {key_of("a", 1), 9}, {key_of("b", 2), 3}};
  const Bytes good = image_of(e);
  std::vector<std::pair<std::string, uint64_t>> seen;
  auto h = validate_compound_sidecar_image(good, expectation(), [&](std::span<const uint8_t> k, uint64_t id) {
    seen.emplace_back(std::string(k.begin(), k.end()), id);
    return Result<void>{};
  });
  ASSERT_TRUE(h) << h.error().to_string();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, 5u);
  EXPECT_EQ(seen[1].second, 9u);
  EXPECT_EQ(seen[2].second, 3u);

  // A flipped key byte: the header still opens, the CRC does not match.
  Bytes damaged = good;
  damaged[h->key_bytes_offset + 4] ^= 1;
  EXPECT_TRUE(open_compound_sidecar(damaged, expectation()));
  EXPECT_EQ(detail(validate_compound_sidecar_image(damaged, expectation()).error()).rfind(
                "compound sidecar CRC mismatch: expected ", 0),
            0u);

  // The key count fills the first 8 bytes of the table, so the 24-byte entry of key 0 starts here:
  // key offset at 0, key length at 8, postings offset at 12, posting count at 20.
  const uint64_t table = h->key_table_offset + 8;
  const uint64_t postings = h->postings_region_offset;
  struct Case {
    std::function<void(Bytes&)> damage;
    const char* want;
  };
  // Writing 5 over the second id gives key 0 the pair 5, 5, so a repeated id is refused too.
  // Zeroing the byte at entry offset 20 turns its count of 2 into 0.
  const Case cases[] = {
      {[&](Bytes& b) { put_u64(b, table, 8); }, "compound sidecar key 0 offset 8 is not contiguous after 0"},
      {[&](Bytes& b) { put_u64(b, postings + 8, 5); },
       "compound sidecar postings for key 0 are not strictly increasing"},
      {[&](Bytes& b) {
         // Swap the two keys' bytes (same lengths): descending order.
         const size_t len = key_of("a", 1).size();
         for (size_t i = 0; i < len; ++i) std::swap(b[h->key_bytes_offset + i], b[h->key_bytes_offset + len + i]);
       },
       "compound sidecar keys are not strictly increasing at key 1"},
      {[&](Bytes& b) { b[table + 20] = 0; }, "compound sidecar key 0 has no postings"},
  };
  for (const Case& c : cases) {
    Bytes image = good;
    c.damage(image);
    reseal(image);
    auto bad = validate_compound_sidecar_image(image, expectation());
    ASSERT_FALSE(bad) << c.want;
    EXPECT_EQ(detail(bad.error()), c.want);
  }
}

TEST(CompoundSidecarRead, KeysAreDecodedAgainstTheDeclaredFields) {
  // A numeric component where a node key is declared: refused; the same
  // component under a property field: accepted.
  const std::vector<F> key_field = {F::node_metadata(NodeMetadataField::Key)};
  const std::vector<F> prop_field = {F::property("k")};
  const CompoundDeclarationContext ctx{false, 1, prop_field};
  const std::vector<V> v = {V::property(PropValue::int64(3))};
  const Bytes numeric = encode_compound_index_tuple(ctx, v).value();
  const CompoundSidecarEntry e[] = {{numeric, 1}};
  Bytes image = image_of(e, prop_field);
  EXPECT_TRUE(validate_compound_sidecar_image(image, expectation(prop_field)));
  // Same header flags for both (a metadata field gives 1).
  image[34] = 1;
  reseal(image);
  // Both declarations have one field, so with the flags at 1 the header agrees and the refusal
  // comes from decoding the key.
  auto bad = validate_compound_sidecar_image(image, expectation(key_field));
  ASSERT_FALSE(bad);
  EXPECT_EQ(detail(bad.error()), "compound tuple component 0 class Numeric is incompatible with declaration field");
}

TEST(CompoundSidecarRead, WalksHonourBoundsExclusivePrefixesAndLimits) {
  // Three keys own eight postings: two for a/1, five for a/2 and one for b/1.
  std::vector<CompoundSidecarEntry> e;
  for (uint64_t id : {1, 2}) e.push_back({key_of("a", 1), id});
  for (uint64_t id : {10, 11, 12, 13, 14}) e.push_back({key_of("a", 2), id});
  e.push_back({key_of("b", 1), 20});
  const Bytes image = image_of(e);
  const auto h = open_compound_sidecar(image, expectation()).value();
  auto ids = [&](CompoundKeyRange r, uint64_t limit) {
    return collect_compound_postings(image, h, kFields, r, limit).value();
  };
  const Bytes above = {0x41};
  // The limit counts postings, not keys, so this walk ends inside a/2 after its first id.
  EXPECT_EQ(ids({std::nullopt, false, above}, 3), (std::vector<uint64_t>{1, 2, 10}));
  EXPECT_EQ(ids({std::nullopt, false, above}, 100), (std::vector<uint64_t>{1, 2, 10, 11, 12, 13, 14, 20}));
  // An exclusive lower skips every key that begins with it.
  EXPECT_EQ(ids({prefix_of("a"), true, above}, 100), (std::vector<uint64_t>{20}));
  EXPECT_EQ(ids({key_of("a", 1), true, above}, 100), (std::vector<uint64_t>{10, 11, 12, 13, 14, 20}));
  // [K2, K3): K2 only.
  EXPECT_EQ(ids({key_of("a", 2), false, key_of("b", 1)}, 100), (std::vector<uint64_t>{10, 11, 12, 13, 14}));
  // A limit of 0 means no results, not an unlimited walk.
  EXPECT_EQ(ids({key_of("a", 2), false, key_of("b", 1)}, 0), std::vector<uint64_t>{});
  // Counting adds whole keys and tests the limit between them: 2 is below 3, so a/2 adds its 5 and
  // the total ends at 7. A result that reaches the limit can therefore be less than the true
  // count, here 8.
  EXPECT_EQ(count_compound_postings(image, h, kFields, {std::nullopt, false, above}, 3).value(), 7u);
  EXPECT_EQ(count_compound_postings(image, h, kFields, {std::nullopt, false, above}, 100).value(), 8u);
}

}  // namespace compound_sidecar_read_test
}  // namespace velstrand
