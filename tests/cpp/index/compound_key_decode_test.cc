/*
 * Checks the decoder of compound index keys from both sides. Keys built by
 * encode_compound_index_tuple must decode against the field list they were encoded with, while
 * keys written out byte by byte, each with one defect, must be refused with an exact message. A
 * key is a run of components, each made of a class byte, a two-byte length and a payload, and the
 * declared field decides which classes are allowed at its position.
 */
#include "index/compound_key_decode.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/value_keys.h"

namespace velstrand {
namespace compound_key_decode_test {

using F = SecondaryIndexFieldManifest;
using V = CompoundFieldValue;
using NM = NodeMetadataField;
using EM = EdgeMetadataField;

// Takes ints so that literals such as 0xFF and characters mix in one list; each is cut to its low
// 8 bits.
Bytes b(std::initializer_list<int> xs) {
  Bytes out;
  for (int x : xs) out.push_back(static_cast<uint8_t>(x));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a whole numeric component: class 0x10, the length 0x0018 = 24 with the high byte first,
// then the 24-byte sort key, 27 bytes in all.
Bytes numeric(int64_t v) {
  return cat({b({0x10, 0x00, 0x18}), [&] {
                auto k = *numeric_range_sort_key(PropValue::int64(v));
                return Bytes(k.begin(), k.end());
              }()});
}

// Returns the error message, or an empty string when the key decodes, so a caller can expect
// success with "". A failure must also be of the CorruptRecord kind.
std::string decode_err(const Bytes& key, const std::vector<F>& fields) {
  auto r = decode_compound_sidecar_key(key, fields);
  if (r) return "";
  EXPECT_TRUE(r.error().is(EngineErrorKind::CorruptRecord));
  return r.error().message();
}

// Everything the encoder builds decodes, component by component.
TEST(CompoundKeyDecode, AcceptsEncodedKeys) {
  const std::vector<F> node_fields = {F::property("p"), F::node_metadata(NM::Key),
                                      F::node_metadata(NM::Weight), F::node_metadata(NM::Id),
                                      F::node_metadata(NM::CreatedAt)};
  const CompoundDeclarationContext ctx{false, 3, node_fields};
  const PropValue props[] = {
      PropValue::null(),           PropValue::boolean(true),
      PropValue::boolean(false),   PropValue::int64(-7),
      PropValue::uint64(~0ULL),    PropValue::float64(0.25),
      PropValue::string("\xC3\xA9t\xC3\xA9"), PropValue::string(std::string(1500, 'z')),
      PropValue::bytes({1, 2, 3}), PropValue::array({}),
      PropValue::map({}),          PropValue::float64(-INFINITY),
  };
  for (const auto& pv : props) {
    // A NaN weight is encoded as an equality hash instead of a number, so the Weight field has to
    // decode under both classes.
    for (double w : {1.5, std::nan("")}) {
      std::vector<V> values = {V::property(pv), V::key("k"), V::float64(w), V::uint64(8),
                               V::int64(-1)};
      auto key = encode_compound_index_tuple(ctx, values);
      ASSERT_TRUE(key.has_value());
      auto decoded = decode_compound_sidecar_key(*key, node_fields);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
      ASSERT_EQ(decoded->size(), 5u);
      // The text sits after a component whose size varies: 3 bytes for null, 11 for the hashed
      // 1500-byte string. Reading "k" back shows that the decoder stepped over the first component
      // by its stored length.
      EXPECT_EQ((*decoded)[1].cls, CompoundKeyClass::String);
      EXPECT_EQ(std::string(as_text((*decoded)[1].payload)), "k");
    }
  }
  const std::vector<F> edge_fields = {F::edge_metadata(EM::ValidTo), F::edge_metadata(EM::Weight)};
  auto edge_key =
      encode_compound_index_tuple({true, 1, edge_fields}, std::vector{V::int64(1), V::float64(2)});
  EXPECT_TRUE(decode_compound_sidecar_key(*edge_key, edge_fields).has_value());
}

TEST(CompoundKeyDecode, RefusesMalformedKeys) {
  const std::string c = "compound secondary index unavailable: corrupt sidecar ";
  const std::vector<F> one = {F::property("p")};
  const std::vector<F> two = {F::property("p"), F::property("q")};
  std::vector<F> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(F::property(std::to_string(i)));
  Bytes bad_numeric = numeric(5);
  bad_numeric[3 + 21] = 1;  // a reserved byte
  struct Case {
    Bytes key;
    std::vector<F> fields;
    std::string detail;
  };
  // Lengths are checked against the bytes present: 20 00 03 'a' 'b' claims 3 payload bytes where 2
  // follow, so it exceeds key length 5. In the UTF-8 rows, E2 82 stops before its third byte and
  // is incomplete, while ED A0 80 has all three bytes but is invalid.
  const Case cases[] = {
      {b({0x01, 0, 0}), {}, "compound tuple field count 0 is outside 1..=8"},
      {b({0x01, 0, 0}), nine, "compound tuple field count 9 is outside 1..=8"},
      {b({0x01, 0}), one, "compound tuple component 0 header exceeds key length 2"},
      {b({0x01, 0, 0}), two, "compound tuple component 1 header exceeds key length 3"},
      {b({0x05, 0, 0}), one, "compound tuple component has invalid class 0x05"},
      {b({0xAB, 0, 0}), one, "compound tuple component has invalid class 0xab"},
      {b({0x20, 0, 3, 'a', 'b'}), one, "compound tuple component 0 payload exceeds key length 5"},
      {b({0x04, 0, 1, 0}), one, "compound tuple component 0 class BoolTrue must have empty payload"},
      {b({0x10, 0, 2, 0, 0}), one, "compound tuple component 0 numeric payload length 2 != 24"},
      {bad_numeric, one,
       "numeric component is invalid: corrupt record: numeric range sidecar key reserved bytes "
       "must be zero"},
      {cat({b({0x30, 0x04, 0x01}), Bytes(1025, 0)}), one,
       "compound tuple component 0 scalar payload length 1025 exceeds 1024"},
      {b({0x20, 0, 2, 'a', 0xFF}), one,
       "compound tuple component 0 string payload is not valid UTF-8: invalid UTF-8 sequence at "
       "byte 1"},
      {b({0x20, 0, 2, 0xE2, 0x82}), one,
       "compound tuple component 0 string payload is not valid UTF-8: incomplete UTF-8 sequence "
       "at byte 0"},
      {b({0x20, 0, 3, 0xED, 0xA0, 0x80}), one,  // a surrogate
       "compound tuple component 0 string payload is not valid UTF-8: invalid UTF-8 sequence at "
       "byte 0"},
      {b({0x40, 0, 4, 1, 2, 3, 4}), one,
       "compound tuple component 0 equality hash payload length 4 != 8"},
      {numeric(1), {F::node_metadata(NM::Key)},
       "compound tuple component 0 class Numeric is incompatible with declaration field"},
      {b({0x01, 0, 0}), {F::node_metadata(NM::Id)},
       "compound tuple component 0 class Missing is incompatible with declaration field"},
      {b({0x40, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}), {F::edge_metadata(EM::From)},
       "compound tuple component 0 class EqualityHash is incompatible with declaration field"},
      {b({0x20, 0, 1, 'a'}), {F::edge_metadata(EM::Weight)},
       "compound tuple component 0 class String is incompatible with declaration field"},
      {b({0x02, 0, 0, 0x02}), one,
       "compound tuple has trailing bytes after 1 fields: decoded 3, key length 4"},
  };
  for (const auto& tc : cases) EXPECT_EQ(decode_err(tc.key, tc.fields), c + tc.detail);

  // What a metadata field refuses, a property field takes.
  EXPECT_EQ(decode_err(numeric(1), one), "");
  // Key and Weight accept a hash because a key over 1024 bytes and a NaN weight are stored that
  // way; the From field in the cases above is refused one.
  EXPECT_EQ(decode_err(b({0x40, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}), {F::node_metadata(NM::Key)}), "");
  EXPECT_EQ(decode_err(b({0x40, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}), {F::node_metadata(NM::Weight)}),
            "");
}

}  // namespace compound_key_decode_test
}  // namespace velstrand
