#include "core/plain_props.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/prop_codec.h"

namespace velstrand {
namespace plain_props_test {

Bytes encoded(const PropMap& m) {
  Bytes out;
  EXPECT_TRUE(encode_props_msgpack(m, out).has_value());
  return out;
}

// The map the walk visits, built back into a PropMap; nothing when it
// refuses the bytes.
std::optional<PropMap> walked(std::span<const uint8_t> bytes) {
  PropMap m;
  const bool plain = walk_plain_props(bytes, [&](std::string_view k, const PlainPropValue& v) {
    m.emplace(std::string(k), plain_prop_value(v));
    return true;
  });
  if (!plain) return std::nullopt;
  return m;
}

bool same_maps(const PropMap& a, const PropMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !prop_values_identical(i->second, j->second)) return false;
  }
  return true;
}

TEST(PlainProps, ScalarMapsWalkToWhatTheDecoderReads) {
  const std::vector<PropMap> maps = {
      {},
      {{"a", PropValue::null()}},
      {{"b", PropValue::boolean(true)}, {"c", PropValue::boolean(false)}},
      {{"i", PropValue::int64(0)}, {"j", PropValue::int64(-1)}, {"k", PropValue::int64(-33)},
       {"l", PropValue::int64(std::numeric_limits<int64_t>::min())},
       {"m", PropValue::int64(std::numeric_limits<int64_t>::max())}, {"n", PropValue::int64(200)},
       {"o", PropValue::int64(70000)}, {"p", PropValue::int64(-70000)}},
      {{"u", PropValue::uint64(std::numeric_limits<uint64_t>::max())}, {"v", PropValue::uint64(5)}},
      {{"f", PropValue::float64(-0.0)}, {"g", PropValue::float64(std::numeric_limits<double>::infinity())},
       {"h", PropValue::float64(0.1)}},
      {{"s", PropValue::string("")}, {"t", PropValue::string("h\xc3\xa9llo")},
       {std::string(40, 'x'), PropValue::string(std::string(300, 'y'))}},
      {{"B", PropValue::int64(1)}, {"a", PropValue::int64(2)}, {"ab", PropValue::int64(3)},
       {"\xc3\xa9", PropValue::int64(4)}},
  };
  for (const PropMap& m : maps) {
    const Bytes b = encoded(m);
    auto w = walked(b);
    ASSERT_TRUE(w) << m.size();
    EXPECT_TRUE(same_maps(*w, *decode_props_msgpack(b))) << m.size();
  }
  // A NaN keeps its bit pattern.
  const Bytes nan = encoded({{"x", PropValue::float64(std::nan(""))}});
  EXPECT_TRUE(std::isnan(walked(nan)->at("x").as_float()));
}

TEST(PlainProps, EverythingElseIsLeftToTheDecoder) {
  const Bytes nested = encoded({{"a", PropValue::array({PropValue::int64(1)})}});
  const Bytes map = encoded({{"a", PropValue::map({{"b", PropValue::int64(1)}})}});
  const Bytes bytes = encoded({{"a", PropValue::bytes({1, 2})}});
  // A later repeated key wins in the decoder; unordered keys are sorted.
  const Bytes repeated = {0x82, 0xa1, 'a', 0x81, 0xa3, 'I', 'n', 't', 0x01,
                          0xa1, 'a', 0x81, 0xa3, 'I', 'n', 't', 0x02};
  const Bytes unordered = {0x82, 0xa1, 'b', 0x81, 0xa3, 'I', 'n', 't', 0x01,
                           0xa1, 'a', 0x81, 0xa3, 'I', 'n', 't', 0x02};
  // A key after one it starts with is in order; before it, not.
  const Bytes prefix_after = {0x82, 0xa2, 'a', 'b', 0x81, 0xa3, 'I', 'n', 't', 0x01,
                              0xa1, 'a', 0x81, 0xa3, 'I', 'n', 't', 0x02};
  // Variant names that only begin like the known ones.
  const Bytes long_name = {0x81, 0xa1, 'a', 0x81, 0xa4, 'I', 'n', 't', 's', 0x01};
  const Bytes short_name = {0x81, 0xa1, 'a', 0x81, 0xa2, 'I', 'n', 0x01};
  // Older spellings the decoder still reads: a variant by index, Float as
  // an integer, Null as a map.
  const Bytes by_index = {0x81, 0xa1, 'a', 0x81, 0x02, 0x05};
  const Bytes float_int = {0x81, 0xa1, 'a', 0x81, 0xa5, 'F', 'l', 'o', 'a', 't', 0x05};
  const Bytes null_map = {0x81, 0xa1, 'a', 0x81, 0xa4, 'N', 'u', 'l', 'l', 0xc0};
  const Bytes big_int = {0x81, 0xa1, 'a', 0x81, 0xa3, 'I', 'n', 't', 0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0};
  const Bytes bad_utf8 = {0x81, 0xa1, 0xff, 0xa4, 'N', 'u', 'l', 'l'};
  const Bytes bad_string = {0x81, 0xa1, 'a', 0x81, 0xa6, 'S', 't', 'r', 'i', 'n', 'g', 0xa1, 0xc3};
  const Bytes not_a_map = {0x91, 0x01};
  const std::pair<const char*, const Bytes*> refused[] = {
      {"nested", &nested},       {"map", &map},           {"bytes", &bytes},
      {"repeated", &repeated},   {"unordered", &unordered}, {"by_index", &by_index},
      {"float_int", &float_int}, {"null_map", &null_map},  {"big_int", &big_int},
      {"bad_utf8", &bad_utf8},   {"bad_string", &bad_string}, {"not_a_map", &not_a_map},
      {"prefix_after", &prefix_after}, {"long_name", &long_name}, {"short_name", &short_name}};
  for (const auto& [name, b] : refused) EXPECT_FALSE(walked(*b)) << name;
  // Every cut of a plain map is refused, never read past its end.
  const Bytes whole = encoded({{"key", PropValue::string("value")}, {"n", PropValue::float64(2.5)}});
  for (size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(walked(std::span(whole).first(n))) << n;
  }
  EXPECT_TRUE(walked(whole));
  // A variant name in a wider str form than the encoder writes is still
  // the name.
  const Bytes wide_name = {0x81, 0xa1, 'a', 0x81, 0xd9, 0x03, 'I', 'n', 't', 0x07};
  ASSERT_TRUE(walked(wide_name));
  EXPECT_EQ(walked(wide_name)->at("a").as_int(), 7);
}

}  // namespace plain_props_test
}  // namespace velstrand
