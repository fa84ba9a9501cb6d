/*
 * Holds the MessagePack form of property values and property maps to exact bytes, and checks the
 * reader and the writer separately as well as together. Expected bytes are spelled as hex text and
 * turned into buffers, and nesting is built either as values for the writer or as raw bytes for
 * the reader, so neither side's depth limit hides the other's. Fixed tables cover written forms,
 * looser forms that are read, and refusals. Later tests cover what a failure leaves behind, in the
 * buffer or in the reader's offset. Seeded random maps then go through write, read and write
 * again, first intact and then with bytes overwritten.
 */
#include "core/prop_codec.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "testing/failing_new.h"

namespace velstrand {
namespace prop_codec_test {

// Characters that are not hex digits are skipped, so spaces may stand anywhere. A lone last digit
// is dropped without a report: "a" gives an empty buffer.
Bytes hex(std::string_view h) {
  Bytes out;
  int nib = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // -1 means no high digit is waiting. For "c8" the c is held as 12, then the 8 completes 12 *
    // 16 + 8 = 200.
    if (nib < 0) {
      nib = v;
    } else {
      out.push_back(static_cast<uint8_t>(nib * 16 + v));
      nib = -1;
    }
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Uses EXPECT rather than ASSERT because a fatal assertion needs a void function. After a failed
// encode the test is marked failed and goes on with whatever the buffer holds.
Bytes encoded(const PropValue& v) {
  Bytes out;
  EXPECT_TRUE(encode_prop_value_msgpack(v, out).has_value());
  return out;
}

PropValue f64(double d) { return PropValue::float64(d); }
PropValue i64(int64_t i) { return PropValue::int64(i); }
PropValue u64(uint64_t u) { return PropValue::uint64(u); }
PropValue str(std::string s) { return PropValue::string(std::move(s)); }

// Wraps from the inside out, so depth counts the arrays added around the inner value; with depth 0
// the inner value comes back unchanged.
PropValue nested_arrays(int depth, PropValue inner) {
  PropValue v = std::move(inner);
  for (int i = 0; i < depth; ++i) v = PropValue::array(PropArray{std::move(v)});
  return v;
}

// Nested arrays as raw bytes: `depth` array headers of one element around
// the Null form.
Bytes nested_array_bytes(int depth) {
  // No PropValue is built here, so a depth the writer would refuse can still be given to the
  // reader. Each level costs 8 bytes and the core 5: depth 200000 gives 1600005 bytes.
  Bytes b;
  for (int i = 0; i < depth; ++i) put_bytes(b, hex("81 a5 41 72 72 61 79 91"));
  put_bytes(b, hex("a4 4e 75 6c 6c"));
  return b;
}

// Each row is checked both ways: the value must give exactly these bytes, and the bytes must give
// the value back. The way back uses prop_values_identical because prop_values_equal holds a NaN
// unequal to itself, which would fail the NaN row.
TEST(PropCodec, WrittenBytes) {
  struct Case {
    PropValue value;
    const char* bytes;
  };
  // The integer rows stand on both sides of a change of width: 127 fits in one byte and 128 takes
  // two, -32 fits in one and -33 takes two. Int 1 and UInt 1 differ in the stored name, which is
  // how the variant survives the trip.
  const Case cases[] = {
      {PropValue::null(), "a4 4e 75 6c 6c"},
      {PropValue::boolean(true), "81 a4 42 6f 6f 6c c3"},
      {PropValue::boolean(false), "81 a4 42 6f 6f 6c c2"},
      {i64(1), "81 a3 49 6e 74 01"},
      {i64(-1), "81 a3 49 6e 74 ff"},
      {i64(200), "81 a3 49 6e 74 cc c8"},
      {i64(-200), "81 a3 49 6e 74 d1 ff 38"},
      {i64(127), "81 a3 49 6e 74 7f"},
      {i64(128), "81 a3 49 6e 74 cc 80"},
      {i64(-32), "81 a3 49 6e 74 e0"},
      {i64(-33), "81 a3 49 6e 74 d0 df"},
      {i64(std::numeric_limits<int64_t>::min()), "81 a3 49 6e 74 d3 80 00 00 00 00 00 00 00"},
      {u64(1), "81 a4 55 49 6e 74 01"},
      {u64(std::numeric_limits<uint64_t>::max()), "81 a4 55 49 6e 74 cf ff ff ff ff ff ff ff ff"},
      {f64(1.0), "81 a5 46 6c 6f 61 74 cb 3f f0 00 00 00 00 00 00"},
      {f64(2.0), "81 a5 46 6c 6f 61 74 cb 40 00 00 00 00 00 00 00"},
      {f64(-0.0), "81 a5 46 6c 6f 61 74 cb 80 00 00 00 00 00 00 00"},
      {f64(std::bit_cast<double>(0x7ff8000000000123ULL)),
       "81 a5 46 6c 6f 61 74 cb 7f f8 00 00 00 00 01 23"},
      {str("ab"), "81 a6 53 74 72 69 6e 67 a2 61 62"},
      {str(""), "81 a6 53 74 72 69 6e 67 a0"},
      {PropValue::bytes({0x01, 0xff}), "81 a5 42 79 74 65 73 92 01 cc ff"},
      {PropValue::bytes({}), "81 a5 42 79 74 65 73 90"},
      {PropValue::array({PropValue::null()}), "81 a5 41 72 72 61 79 91 a4 4e 75 6c 6c"},
      {PropValue::array({}), "81 a5 41 72 72 61 79 90"},
      {PropValue::map({}), "81 a3 4d 61 70 80"},
      {PropValue::map({{"a", i64(1)}}), "81 a3 4d 61 70 81 a1 61 81 a3 49 6e 74 01"},
  };
  for (const auto& c : cases) {
    const Bytes want = hex(c.bytes);
    const Bytes got = encoded(c.value);
    EXPECT_EQ(got, want) << c.bytes;
    // Decodes what was written rather than the expected text, so a wrong row shows up once as a
    // byte difference and does not disturb the check of the round trip.
    auto back = decode_prop_value_msgpack(got);
    ASSERT_TRUE(back.has_value()) << c.bytes << ": " << back.error().message;
    EXPECT_TRUE(prop_values_identical(*back, c.value)) << c.bytes;
  }
}

// A string of up to 31 bytes carries its length inside its header byte; from 32 on the length
// needs a byte of its own.
TEST(PropCodec, StringHeaderBoundary) {
  const Bytes s31 = encoded(str(std::string(31, 'x')));
  const Bytes s32 = encoded(str(std::string(32, 'x')));
  // The map header, the name's header and the six letters of "String" fill indexes 0 to 7, so
  // index 8 is where the text's own header starts. For 31 it is a0 + 1f = bf.
  EXPECT_EQ(s31[8], 0xbf);
  EXPECT_EQ(Bytes(s32.begin() + 8, s32.begin() + 10), hex("d9 20"));
  EXPECT_EQ(s32.size(), 10u + 32u);
}

TEST(PropCodec, PropertyMapsAreWrittenAndReadInKeyOrder) {
  Bytes out;
  ASSERT_TRUE(encode_props_msgpack({{"a", i64(1)}, {"b", PropValue::null()}}, out).has_value());
  EXPECT_EQ(out, hex("82 a1 61 81 a3 49 6e 74 01 a1 62 a4 4e 75 6c 6c"));

  out.clear();
  ASSERT_TRUE(encode_props_msgpack({}, out).has_value());
  EXPECT_EQ(out, hex("80"));

  // Inserted as b, a, B and expected as B, a, b: keys are ordered by byte value, where "B" (42)
  // comes before "a" (61). The bytes therefore do not depend on the order of insertion.
  PropMap m;
  m.emplace("b", i64(1));
  m.emplace("a", i64(2));
  m.emplace("B", i64(3));
  out.clear();
  ASSERT_TRUE(encode_props_msgpack(m, out).has_value());
  EXPECT_EQ(out, concat({hex("83 a1 42"), encoded(i64(3)), hex("a1 61"), encoded(i64(2)),
                         hex("a1 62"), encoded(i64(1))}));

  // Stored out of order (and with a key twice): read back sorted, later wins.
  const Bytes unsorted = concat({hex("84 a1 62"), encoded(i64(1)), hex("a1 61"), encoded(i64(2)),
                                 hex("a1 42"), encoded(i64(3)), hex("a1 61"), encoded(i64(4))});
  auto back = decode_props_msgpack(unsorted);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Walks the decoded map itself, so the check is on its iteration order. Four stored entries give
  // three keys, as "a" is stored twice.
  std::vector<std::string> keys;
  for (const auto& [k, v] : *back) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(back->at("a").as_int(), 4);
}

// The stored variant name decides the type and the payload may come in another form, provided the
// value fits: an integer 5 under Float reads as 5.0, and an unsigned 64-bit payload under Int
// reads as an Int up to the largest one.
TEST(PropCodec, ReaderAcceptsLooserForms) {
  // These prefixes hold the one-entry map header and the variant name, which leaves the rows to
  // spell out just the payload.
  const Bytes kInt = hex("81 a3 49 6e 74");
  const Bytes kUInt = hex("81 a4 55 49 6e 74");
  const Bytes kFloat = hex("81 a5 46 6c 6f 61 74");
  const Bytes kBytes = hex("81 a5 42 79 74 65 73");
  struct Case {
    Bytes bytes;
    PropValue want;
  };
  const Case cases[] = {
      {concat({kUInt, hex("cc 05")}), u64(5)},
      {concat({kUInt, hex("d0 05")}), u64(5)},
      {concat({kInt, hex("cf 7f ff ff ff ff ff ff ff")}), i64(std::numeric_limits<int64_t>::max())},
      {concat({kFloat, hex("05")}), f64(5.0)},
      {concat({kFloat, hex("ca 3f c0 00 00")}), f64(1.5)},
      {concat({kBytes, hex("c4 02 01 ff")}), PropValue::bytes({0x01, 0xff})},
      {concat({kBytes, hex("92 cd 00 01 d0 7f")}), PropValue::bytes({0x01, 0x7f})},
      {hex("81 a4 4e 75 6c 6c c0"), PropValue::null()},   // "Null" -> nil
      {hex("00"), PropValue::null()},                      // bare index 0
      {hex("81 02 05"), i64(5)},                           // tag 2 -> Int
      {hex("81 c4 03 49 6e 74 05"), i64(5)},               // bin key
      {hex("de 00 01 a3 49 6e 74 05"), i64(5)},            // 16-bit map header
      {hex("df 00 00 00 01 a3 49 6e 74 05"), i64(5)},      // 32-bit map header
      {concat({hex("81 a3 49 6e 74 05"), hex("ff ff")}), i64(5)},  // trailing bytes unread
  };
  for (const auto& c : cases) {
    auto v = decode_prop_value_msgpack(c.bytes);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_TRUE(prop_values_identical(*v, c.want));
  }
}

// Errors are matched by a fragment, so the text around it may change, but the fragments themselves
// are fixed by this table.
TEST(PropCodec, ReaderRefusals) {
  const Bytes kInt = hex("81 a3 49 6e 74");
  struct Case {
    Bytes bytes;
    std::string message;  // a piece the error must contain
  };
  // Numbers out of range are refused, not wrapped: 2^63 under Int is one past the largest Int, and
  // -1 under UInt has no value there. Names are case-sensitive, as the `InT` and `null` rows show.
  // A bare name or index without a payload is refused for Int and index 3, while Null is read that
  // way. An element count is held against the bytes that are left, so a huge count with nothing
  // behind it fails.
  const Case cases[] = {
      {concat({kInt, hex("cf 80 00 00 00 00 00 00 00")}), "expected i64"},
      {hex("81 a4 55 49 6e 74 ff"), "expected u64"},
      {hex("a3 49 6e 74"), "invalid type: unit variant"},
      {hex("82 a3 49 6e 74 01 a4 55 49 6e 74 01"), "invalid length 2"},
      {hex("80"), "invalid length 0"},
      {hex("81 a3 49 6e 54 01"),
       "unknown variant `InT`, expected one of `Null`, `Bool`, `Int`, `UInt`, `Float`, `String`, "
       "`Bytes`, `Array`, `Map`"},
      {hex("a4 6e 75 6c 6c"), "unknown variant `null`"},
      {hex("81 09 01"), "variant index 0 <= i < 9"},
      {hex("09"), "variant index 0 <= i < 9"},
      {hex("03"), "invalid type: unit variant"},
      {hex("81 c0 01"), "invalid type: nil, expected variant identifier"},
      {hex("c3"), "invalid type: boolean, expected enum PropValue"},
      {hex("92 01 02"), "expected enum PropValue"},
      {hex("81 a4 4e 75 6c 6c 00"), "expected nil"},
      {hex("81 a4 42 6f 6f 6c 01"), "expected a boolean"},
      {hex("81 a6 53 74 72 69 6e 67 a2 c3 28"), "invalid UTF-8 in string"},
      {hex("81 a6 53 74 72 69 6e 67 c4 01 61"), "expected a string"},
      {hex("81 a5 42 79 74 65 73 91 cd 01 00"), "integer `256`, expected u8"},
      {hex("81 a5 42 79 74 65 73 91 ff"), "expected u64"},
      {hex("81 a5 42 79 74 65 73 a1 61"), "expected a byte array"},
      {hex("81 a3 49 6e 74"), "unexpected end of MessagePack input"},
      {hex("81 a5 41 72 72 61 79 dd ff ff ff ff"), "exceeds the 0 bytes remaining"},
      {hex("81 a3 4d 61 70 81 01 c0"), "invalid type: integer, expected a string key"},
      {hex("c1"), "expected enum PropValue"},
      {Bytes{}, "unexpected end of MessagePack input"},
  };
  for (const auto& c : cases) {
    auto v = decode_prop_value_msgpack(c.bytes);
    // Must be fatal: error() may not be called on a result that holds a value.
    ASSERT_FALSE(v.has_value()) << c.message;
    EXPECT_NE(v.error().message.find(c.message), std::string::npos)
        << "got: " << v.error().message << "\nwant: " << c.message;
  }
  // Property maps: keys must be strings of valid UTF-8.
  EXPECT_FALSE(decode_props_msgpack(hex("81 a2 c3 28 a4 4e 75 6c 6c")).has_value());
  // A key stored as binary is refused here, although the same form is accepted for a variant name
  // in ReaderAcceptsLooserForms.
  EXPECT_FALSE(decode_props_msgpack(hex("81 c4 01 61 a4 4e 75 6c 6c")).has_value());
  EXPECT_FALSE(decode_props_msgpack(hex("a4 4e 75 6c 6c")).has_value());
}

TEST(PropCodec, FailedReadConsumesNothing) {
  // The name Int is fine and the boolean after it is not, so the failure comes after five bytes
  // have been looked at. An offset of 0 shows that the reader was put back to the start of the
  // value.
  const Bytes b = hex("81 a3 49 6e 74 c3");
  MsgpackReader r(b);
  EXPECT_FALSE(read_prop_value_msgpack(r).has_value());
  EXPECT_EQ(r.offset(), 0u);
  // Two values back to back: the first read has to stop exactly at its own end, or the second
  // would start in the wrong place.
  const Bytes two = concat({encoded(i64(7)), encoded(str("x"))});
  MsgpackReader r2(two);
  EXPECT_EQ(read_prop_value_msgpack(r2)->as_int(), 7);
  EXPECT_EQ(read_prop_value_msgpack(r2)->as_string(), "x");
  EXPECT_TRUE(r2.at_end());
}

// Memory that runs out while a value is written or read throws, as any
// allocation does (its caller reports memory, not bad bytes), and leaves
// the buffer or the reader as it was.
TEST(PropCodec, MemoryThatRunsOutThrowsAndChangesNothing) {
  // The strings are long enough to need heap memory, which gives both the writer's and the
  // reader's runs allocations that can fail.
  PropMap props;
  props["list"] = PropValue::array({str("a long string that is no small string"), i64(3)});
  props["name"] = str("another string long enough to be allocated");
  const Bytes prefix = hex("01 02");
  Bytes whole = prefix;
  ASSERT_TRUE(encode_props_msgpack(props, whole));
  uint64_t failed_runs = testing::for_each_failed_allocation([&](uint64_t) {
    try {
      Bytes out = prefix;
      out.reserve(whole.size());  // the buffer's own growth is not what is tried here
      try {
        // A false result would tell the caller that the values are bad. Success is accepted too,
        // since a run may get through without meeting a failure.
        if (!encode_props_msgpack(props, out)) ADD_FAILURE() << "memory that ran out was reported as bad values";
      } catch (const std::bad_alloc&) {
        if (out != prefix) ADD_FAILURE() << "a failed encode left bytes behind";
      }
    } catch (const std::bad_alloc&) {
      // the copy of the prefix itself
    }
  });
  // Without this the test would pass even if no allocation had ever been made to fail.
  EXPECT_GT(failed_runs, 0u);
  // Encoding appends after the two prefix bytes, so the map itself starts at index 2.
  const Bytes encoded_map(whole.begin() + 2, whole.end());
  failed_runs = testing::for_each_failed_allocation([&](uint64_t) {
    // Built outside the try block so that its offset can still be read in the handler.
    MsgpackReader r(encoded_map);
    try {
      if (!read_props_msgpack(r)) ADD_FAILURE() << "memory that ran out was reported as bad bytes";
    } catch (const std::bad_alloc&) {
      if (r.offset() != 0) ADD_FAILURE() << "a failed decode consumed bytes";
    }
  });
  EXPECT_GT(failed_runs, 0u);
}

// One value costs one level: the one-entry map around a variant name is not counted, or 1023
// arrays, each with such a map, could not fit.
TEST(PropCodec, DepthBudget) {
  // A lone value: 1023 nested arrays read back, 1024 do not.
  EXPECT_TRUE(decode_prop_value_msgpack(nested_array_bytes(1023)).has_value());
  auto deep = decode_prop_value_msgpack(nested_array_bytes(1024));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "depth limit exceeded: more than 1023 nested maps and arrays");
  // The property map itself takes a level, and so does a Bytes array.
  const Bytes in_map_ok = concat({hex("81 a1 6b"), nested_array_bytes(1022)});
  // Property map 1 + 1022 arrays = 1023 levels, which fits; with 1023 arrays it is 1024, which
  // does not.
  const Bytes in_map_deep = concat({hex("81 a1 6b"), nested_array_bytes(1023)});
  EXPECT_TRUE(decode_props_msgpack(in_map_ok).has_value());
  EXPECT_FALSE(decode_props_msgpack(in_map_deep).has_value());
  Bytes bytes_at_limit;
  // 1022 arrays and the array inside Bytes make 1023 levels, so the value passes alone and fails
  // once a property map is put around it.
  for (int i = 0; i < 1022; ++i) put_bytes(bytes_at_limit, hex("81 a5 41 72 72 61 79 91"));
  put_bytes(bytes_at_limit, hex("81 a5 42 79 74 65 73 91 01"));
  EXPECT_TRUE(decode_prop_value_msgpack(bytes_at_limit).has_value());
  EXPECT_FALSE(decode_props_msgpack(concat({hex("81 a1 6b"), bytes_at_limit})).has_value());
  // Hostile nesting far past the budget is refused, not recursed into.
  EXPECT_FALSE(decode_prop_value_msgpack(nested_array_bytes(200000)).has_value());
}

TEST(PropCodec, WriterRefusesWhatCannotBeReadBack) {
  // Exactly at the budget the stored map reads back; one level more is
  // refused before anything reaches the buffer.
  Bytes out = hex("aa");
  ASSERT_TRUE(
      encode_props_msgpack({{"k", nested_arrays(1022, PropValue::null())}}, out).has_value());
  // Skips the aa marker byte that was in the buffer before encoding.
  EXPECT_TRUE(decode_props_msgpack(std::span(out).subspan(1)).has_value());

  out = hex("aa");
  // 1 + 1023 = 1024 levels. The marker must be all that is left in the buffer, which shows that
  // the refusal neither adds to it nor clears it.
  auto deep = encode_props_msgpack({{"k", nested_arrays(1023, PropValue::null())}}, out);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(out, hex("aa"));
  // The same 1023 arrays are accepted as a lone value, since no property map takes a level. With
  // Bytes at the core in place of Null, the next check is one level over.
  EXPECT_TRUE(encode_prop_value_msgpack(nested_arrays(1023, PropValue::null()), out).has_value());
  out.clear();
  EXPECT_FALSE(encode_prop_value_msgpack(nested_arrays(1023, PropValue::bytes({1})), out).has_value());
  EXPECT_TRUE(out.empty());

  out.clear();
  auto bad_key = encode_props_msgpack({{"\xff", PropValue::null()}}, out);
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().message, "property key is not valid UTF-8");
  // The bad string comes after a good key and a good string, so an empty buffer afterwards means
  // that no partly written map is left behind.
  auto bad_str = encode_props_msgpack({{"k", PropValue::array({str("ok"), str("\xc3")})}}, out);
  ASSERT_FALSE(bad_str.has_value());
  EXPECT_EQ(bad_str.error().message, "string is not valid UTF-8");
  EXPECT_TRUE(out.empty());

  // The key form writes what it is given; it is never decoded.
  append_prop_value_form(str("\xc3"), out);
  EXPECT_EQ(out, hex("81 a6 53 74 72 69 6e 67 a1 c3"));
}

// Random values of every variant, nested a few levels.
class ValueGen {
 public:
  // A seed fixes the engine's output, but how a distribution turns it into numbers is left to the
  // standard library, so the maps may differ from one library to another.
  explicit ValueGen(uint32_t seed) : rng_(seed) {}

  PropValue value(int depth) {
    // Tags 7 and 8 are the containers. They are drawn while depth is above 0, which is what ends
    // the recursion.
    const int tag = pick(0, depth > 0 ? 8 : 6);
    switch (tag) {
      case 0: return PropValue::null();
      case 1: return PropValue::boolean(pick(0, 1) == 1);
      case 2: return i64(static_cast<int64_t>(edge_u64()));
      case 3: return u64(edge_u64());
      // Takes the integer as raw bits, which also brings up NaNs with odd payloads and subnormals:
      // all 64 bits set is a NaN.
      case 4: return f64(std::bit_cast<double>(edge_u64()));
      case 5: return str(word());
      case 6: {
        PropBytes b(static_cast<size_t>(pick(0, 40)));
        for (auto& x : b) x = static_cast<uint8_t>(pick(0, 255));
        return PropValue::bytes(std::move(b));
      }
      case 7: {
        // Up to 20 elements, because an array of more than 15 needs a longer header; the maps,
        // with up to 18 entries, cross the same line.
        PropArray a(static_cast<size_t>(pick(0, 20)));
        for (auto& x : a) x = value(depth - 1);
        return PropValue::array(std::move(a));
      }
      default: return PropValue::map(map(depth - 1));
    }
  }

  PropMap map(int depth) {
    PropMap m;
    const int n = pick(0, 18);
    // Words repeat, the empty one most easily, so a map can end up with fewer than n entries. The
    // order in which the two arguments draw from the engine is up to the compiler.
    for (int i = 0; i < n; ++i) m.insert_or_assign(word(), value(depth));
    return m;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Integers near the encoding boundaries as often as anywhere else.
  uint64_t edge_u64() {
    // Lands within 2 of a power of two: bits = 7 gives 126 to 130, around the step from 127 to
    // 128. Near zero the sum wraps, so 1 - 2 becomes the largest UInt.
    const int bits = pick(0, 64);
    uint64_t v = bits == 64 ? rng_() << 32 | rng_() : (uint64_t{1} << bits) + pick(-2, 2);
    // ~v + 1 is negation in two's complement: 33 turns into the bits of -33, next to the step at
    // -32.
    return pick(0, 1) ? v : ~v + 1;
  }

  std::string word() {
    // Whole characters of one to four bytes (plus "key"), so every word is valid UTF-8 and the
    // writer has no reason to refuse it.
    static const char* pieces[] = {"a", "B", "z", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                   "key"};
    std::string s;
    const int n = pick(0, 6);
    for (int i = 0; i < n; ++i) s += pieces[pick(0, 6)];
    // About one word in 21 gets a long tail, which takes it past the 31-byte and sometimes the
    // 255-byte header limit.
    if (pick(0, 20) == 0) s += std::string(static_cast<size_t>(pick(20, 300)), 'w');
    return s;
  }

  std::mt19937 rng_;
};

TEST(PropCodec, RoundTripOfRandomMaps) {
  ValueGen gen(20240611);
  for (int i = 0; i < 300; ++i) {
    const PropMap m = gen.map(3);
    Bytes bytes;
    ASSERT_TRUE(encode_props_msgpack(m, bytes).has_value());
    auto back = decode_props_msgpack(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    ASSERT_TRUE(prop_values_identical(PropValue::map(*back), PropValue::map(m))) << i;
    // Writing the decoded map again must give the same bytes, which catches a value that compares
    // identical but is stored differently.
    Bytes again;
    ASSERT_TRUE(encode_props_msgpack(*back, again).has_value());
    ASSERT_EQ(again, bytes);
    // Every proper prefix is refused, never misread.
    const size_t cut = bytes.size() * static_cast<size_t>(i % 7) / 7;
    // One cut is tried per map: 70 bytes with i = 3 are cut at 30, and i divisible by 7 gives
    // empty input. An empty map, a single byte long, is passed over.
    if (cut < bytes.size() && bytes.size() > 1) {
      EXPECT_FALSE(decode_props_msgpack(std::span(bytes).first(cut)).has_value());
    }
  }
}

TEST(PropCodec, DamagedBytesAreRefusedOrReadConsistently) {
  // Damaged stored bytes must never crash the reader or come back as a map
  // that cannot be stored again.
  ValueGen gen(99);
  // The damage has an engine of its own, so changing the edits does not change which maps are
  // generated.
  std::mt19937 rng(5);
  for (int i = 0; i < 400; ++i) {
    Bytes bytes;
    ASSERT_TRUE(encode_props_msgpack(gen.map(3), bytes).has_value());
    for (int j = 0; j < 8; ++j) {
      Bytes damaged = bytes;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // May write the value that was already there, or hit the same place twice, so a copy can
        // stay intact; the test therefore does not demand a refusal.
        damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
      }
      auto m = decode_props_msgpack(damaged);
      if (!m) continue;
      Bytes again;
      // Whatever the reader lets through has to be within the writer's limits on depth and UTF-8.
      // The new bytes are not compared with the damaged ones, because a looser form is rewritten
      // in the writer's own.
      ASSERT_TRUE(encode_props_msgpack(*m, again).has_value());
      auto back = decode_props_msgpack(again);
      ASSERT_TRUE(back.has_value());
      ASSERT_TRUE(prop_values_identical(PropValue::map(*back), PropValue::map(*m)));
    }
  }
}

}  // namespace prop_codec_test
}  // namespace velstrand
