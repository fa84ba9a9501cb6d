/*
 * Pins the byte layout that the compound sidecar encoder writes: a 120-byte header, a key table
 * led by its count, the key bytes, zero padding to a multiple of 8, then the postings as 64-bit
 * ids. The tests read numbers back at literal offsets, so moving a field breaks them even if
 * encoder and reader still agree. They also cover sorting, removal of duplicate postings, the
 * reach of the CRC and refused input.
 */
#include "index/compound_sidecar.h"

#include <gtest/gtest.h>

#include "index/compound_key.h"
#include "util/hash.h"

namespace velstrand {
namespace compound_sidecar_test {

using F = SecondaryIndexFieldManifest;
using V = CompoundFieldValue;

const std::vector<F> kNameField = {F::property("name")};

// Reports a failed encoding and returns empty bytes, so the test goes on; an ASSERT would not
// compile in a function that returns a value. The error text is only built when the check fails,
// so error() is not called on a good result.
Bytes key_of(std::string s, std::span<const F> fields = kNameField) {
  const CompoundDeclarationContext ctx{false, 1, fields};
  std::vector<V> values = {V::property(PropValue::string(std::move(s)))};
  auto k = encode_compound_index_tuple(ctx, values);
  EXPECT_TRUE(k) << k.error().to_string();
  return k ? *k : Bytes{};
}

CompoundSidecarContext context(std::span<const F> fields = kNameField) {
  return CompoundSidecarContext{fields, 42, 0x1122334455667788ULL, false, SecondaryIndexKind::Equality};
}

// These readers do no bounds check, so a test asserts the image size or a successful encoding
// before it uses them.
uint64_t u64(const Bytes& p, size_t at) { return get_le<uint64_t>(p.data() + at); }
uint32_t u32(const Bytes& p, size_t at) { return get_le<uint32_t>(p.data() + at); }
uint16_t u16(const Bytes& p, size_t at) { return get_le<uint16_t>(p.data() + at); }

TEST(CompoundSidecar, EmptyTableIsTheHeaderAndAKeyCount) {
  auto p = encode_compound_sidecar(context(), {});
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_EQ(p->size(), 128u);
  const Bytes magic = {'V', 'L', 'C', 'I', 'X', '0', '1', 0};
  EXPECT_EQ(Bytes(p->begin(), p->begin() + 8), magic);
  EXPECT_EQ(u16(*p, 8), 1);
  EXPECT_EQ(u16(*p, 10), 120);
  EXPECT_EQ((*p)[12], 1);
  EXPECT_EQ((*p)[13], 1);
  EXPECT_EQ(u16(*p, 14), 0);
  EXPECT_EQ(u64(*p, 16), 42u);
  EXPECT_EQ(u64(*p, 24), 0x1122334455667788ULL);
  EXPECT_EQ(u16(*p, 32), 1);
  EXPECT_EQ(u16(*p, 34), 2);
  // key count, postings, table offset and length, key bytes offset and
  // length, postings offset and length
  const uint64_t want[] = {0, 0, 120, 8, 128, 0, 128, 0};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(u64(*p, 36 + 8 * i), want[i]) << "word " << i;
  // The CRC covers the 24 bytes from 104: all zero.
  EXPECT_EQ(u32(*p, 100), 0xa3c1ca20u);
  EXPECT_EQ(u32(*p, 100), crc32_ieee(std::span<const uint8_t>(*p).subspan(104)));
}

TEST(CompoundSidecar, OneKeyOfTwentySevenBytesPadsThePostings) {
  // Encoding an empty string measures the fixed cost of a key, and the rest is filled with x to
  // reach 27 bytes. An odd length is needed to make the padding visible.
  const Bytes k = key_of(std::string(27 - key_of("").size(), 'x'));
  ASSERT_EQ(k.size(), 27u);
  const CompoundSidecarEntry entries[] = {{k, 7}, {k, 3}, {k, 7}};
  auto p = encode_compound_sidecar(context(), entries);
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_EQ(p->size(), 200u);
  // The table takes 8 + 24 = 32 bytes, so the keys start at 120 + 32 = 152 and end at 179. Five
  // zero bytes lead to 184, where two ids take 16 bytes and end the image at 200. The repeated id
  // 7 is stored once, hence 2 postings from 3 entries.
  const uint64_t want[] = {1, 2, 120, 32, 152, 27, 184, 16};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(u64(*p, 36 + 8 * i), want[i]) << "word " << i;
  EXPECT_EQ(u64(*p, 120), 1u);
  // The entry: key offset 0, length 27, postings offset 0, 2 ids.
  EXPECT_EQ(u64(*p, 128), 0u);
  EXPECT_EQ(u32(*p, 136), 27u);
  EXPECT_EQ(u64(*p, 140), 0u);
  EXPECT_EQ(u32(*p, 148), 2u);
  EXPECT_EQ(Bytes(p->begin() + 152, p->begin() + 179), k);
  EXPECT_EQ(Bytes(p->begin() + 179, p->begin() + 184), Bytes(5, 0));
  EXPECT_EQ(u64(*p, 184), 3u);
  EXPECT_EQ(u64(*p, 192), 7u);
}

TEST(CompoundSidecar, KeysSortAsBytesWithTheirIdsAscending) {
  const Bytes j = key_of("j"), k = key_of("k");
  ASSERT_LT(j, k);
  const CompoundSidecarEntry entries[] = {{k, 9}, {k, 2}, {j, 5}};
  auto p = encode_compound_sidecar(context(), entries);
  ASSERT_TRUE(p) << p.error().to_string();
  // Entries start after the 8-byte count and take 24 bytes each, so the keys begin at 128 + 48 =
  // 176. Offsets inside an entry are relative to their own region and count bytes: k's postings
  // start at 8, after j's single id.
  const uint64_t n = 2, table = 128, keys = table + 24 * n;
  EXPECT_EQ(u64(*p, 36), n);
  EXPECT_EQ(u64(*p, 44), 3u);
  // j first: key offset 0, its one id at postings byte 0; then k.
  EXPECT_EQ(u64(*p, table), 0u);
  EXPECT_EQ(u32(*p, table + 8), j.size());
  EXPECT_EQ(u64(*p, table + 12), 0u);
  EXPECT_EQ(u32(*p, table + 20), 1u);
  EXPECT_EQ(u64(*p, table + 24), j.size());
  EXPECT_EQ(u64(*p, table + 36), 8u);
  EXPECT_EQ(u32(*p, table + 44), 2u);
  EXPECT_EQ(Bytes(p->begin() + keys, p->begin() + keys + j.size()), j);
  const uint64_t ids = u64(*p, 84);
  EXPECT_EQ(ids % 8, 0u);
  EXPECT_EQ(u64(*p, ids), 5u);
  EXPECT_EQ(u64(*p, ids + 8), 2u);
  EXPECT_EQ(u64(*p, ids + 16), 9u);
  EXPECT_EQ(p->size(), ids + 24);
}

TEST(CompoundSidecar, SideKindMaskAndWhatTheCrcCovers) {
  const std::vector<F> mixed = {F::property("name"), F::node_metadata(NodeMetadataField::Id)};
  CompoundSidecarContext c = context(mixed);
  c.is_edge = true;
  auto p = encode_compound_sidecar(c, {});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[12], 2);
  EXPECT_EQ((*p)[13], 1);
  // Bit 1 marks a metadata field and bit 2 a property field, so a mixed list gives 3.
  EXPECT_EQ(u16(*p, 34), 3);
  c.kind = SecondaryIndexKind::Range;
  EXPECT_EQ((*encode_compound_sidecar(c, {}))[13], 2);

  const Bytes k = key_of("k");
  const CompoundSidecarEntry one[] = {{k, 1}};
  const Bytes base = *encode_compound_sidecar(context(), one);
  CompoundSidecarContext other_id = context();
  other_id.index_id = 43;
  // The index id lies at offset 16, before the covered range that starts at 104, so the CRC stays
  // the same. The changed posting below lies inside that range.
  EXPECT_EQ(u32(*encode_compound_sidecar(other_id, one), 100), u32(base, 100));
  const CompoundSidecarEntry other_posting[] = {{k, 2}};
  EXPECT_NE(u32(*encode_compound_sidecar(context(), other_posting), 100), u32(base, 100));
}

TEST(CompoundSidecar, RefusedKeysAndFieldCounts) {
  // One entry that does not decode as a tuple makes the whole encoding fail, even with a good
  // entry before it.
  const CompoundSidecarEntry bad[] = {{key_of("ok"), 1}, {Bytes{0xee}, 2}};
  auto refused = encode_compound_sidecar(context(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineErrorKind::CorruptRecord);
  EXPECT_NE(refused.error().message().find("compound secondary index unavailable: corrupt sidecar"),
            std::string::npos);

  const std::vector<F> none;
  auto empty = encode_compound_sidecar(context(none), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(),
            "invalid operation: compound secondary index unavailable: field count 0 is outside 1..=8");
}

}  // namespace compound_sidecar_test
}  // namespace velstrand
