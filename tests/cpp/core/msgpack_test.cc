/*
 * Checks the MessagePack writer against exact bytes, the reader against hand-written encodings,
 * and the UTF-8 helpers against valid and broken text. Expected and input bytes are spelled as hex
 * text and turned into buffers by one helper, while another collects what a writer call produces.
 * Two rules run through the reader tests: a refused read leaves the offset where it was, and
 * counts or lengths are checked against the bytes that remain. The writer is held to the shortest
 * form, but the reader must also take wider ones.
 */
#include "core/msgpack.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velstrand {
namespace msgpack_test {

// Pairs up hex digits and skips other characters, so the spaces in the literals are just for
// reading. nib holds the first digit of a pair, or -1 when none is pending: "7f" keeps 7, then
// pushes 7 * 16 + 15 = 127. A lone last digit is dropped.
Bytes hex(std::string_view h) {
  Bytes out;
  int nib = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nib < 0) {
      nib = v;
    } else {
      out.push_back(static_cast<uint8_t>(nib * 16 + v));
      nib = -1;
    }
  }
  return out;
}

// Runs f on a writer over an empty buffer and returns the bytes, so that a table case fits in one
// expression.
template <typename F>
Bytes written(F f) {
  Bytes out;
  MsgpackWriter w(out);
  f(w);
  return out;
}

TEST(MsgpackWriter, ShortestIntegerForms) {
  struct Case {
    int64_t v;
    const char* bytes;
  };
  // The values sit on both sides of each change of width: 127 is its own byte and 128 needs a
  // prefix, -32 is one byte and -33 takes two. Non-negative values use the unsigned forms even
  // through sint, so 200 is cc c8 and not a 16-bit signed form.
  const Case signed_cases[] = {
      {0, "00"}, {127, "7f"}, {128, "cc 80"}, {200, "cc c8"}, {255, "cc ff"}, {256, "cd 01 00"},
      {65535, "cd ff ff"}, {65536, "ce 00 01 00 00"}, {4294967295LL, "ce ff ff ff ff"},
      {4294967296LL, "cf 00 00 00 01 00 00 00 00"}, {-1, "ff"}, {-32, "e0"}, {-33, "d0 df"},
      {-128, "d0 80"}, {-129, "d1 ff 7f"}, {-200, "d1 ff 38"}, {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"}, {std::numeric_limits<int32_t>::min(), "d2 80 00 00 00"},
      {std::numeric_limits<int32_t>::min() - 1LL, "d3 ff ff ff ff 7f ff ff ff"},
      {std::numeric_limits<int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : signed_cases) {
    EXPECT_EQ(written([&](MsgpackWriter& w) { w.sint(c.v); }), hex(c.bytes)) << c.v;
  }
  EXPECT_EQ(written([](MsgpackWriter& w) { w.uint(std::numeric_limits<uint64_t>::max()); }),
            hex("cf ff ff ff ff ff ff ff ff"));
}

TEST(MsgpackWriter, HeadersAndScalars) {
  struct Case {
    Bytes got;
    const char* want;
  };
  // Header lengths are taken around the limits of each form: 31 and 32 for strings, 15 and 16 for
  // arrays and maps. Binary has no form with the length inside the prefix, so even length 0 takes
  // two bytes. Negative zero must keep its sign bit.
  const Case cases[] = {
      {written([](MsgpackWriter& w) { w.str_header(31); }), "bf"},
      {written([](MsgpackWriter& w) { w.str_header(32); }), "d9 20"},
      {written([](MsgpackWriter& w) { w.str_header(256); }), "da 01 00"},
      {written([](MsgpackWriter& w) { w.str_header(65536); }), "db 00 01 00 00"},
      {written([](MsgpackWriter& w) { w.array_header(15); }), "9f"},
      {written([](MsgpackWriter& w) { w.array_header(16); }), "dc 00 10"},
      {written([](MsgpackWriter& w) { w.array_header(65536); }), "dd 00 01 00 00"},
      {written([](MsgpackWriter& w) { w.map_header(15); }), "8f"},
      {written([](MsgpackWriter& w) { w.map_header(16); }), "de 00 10"},
      {written([](MsgpackWriter& w) { w.map_header(70000); }), "df 00 01 11 70"},
      {written([](MsgpackWriter& w) { w.bin_header(0); }), "c4 00"},
      {written([](MsgpackWriter& w) { w.bin_header(256); }), "c5 01 00"},
      {written([](MsgpackWriter& w) { w.bin_header(65536); }), "c6 00 01 00 00"},
      {written([](MsgpackWriter& w) { w.nil(); }), "c0"},
      {written([](MsgpackWriter& w) { w.boolean(false); w.boolean(true); }), "c2 c3"},
      {written([](MsgpackWriter& w) { w.float64(-0.0); }), "cb 80 00 00 00 00 00 00 00"},
      {written([](MsgpackWriter& w) { w.float32(1.0f); }), "ca 3f 80 00 00"},
      {written([](MsgpackWriter& w) { w.str("ab"); }), "a2 61 62"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, hex(c.want)) << c.want;
}

TEST(MsgpackWriter, OversizedLengthLatchesError) {
  Bytes out;
  MsgpackWriter w(out);
  w.uint(1);
  // 2^32 is one more than a 32-bit count can hold. The string header after it is refused too, but
  // status() must still report the array, the first failure.
  w.array_header(size_t{1} << 32);
  w.str_header(size_t{1} << 33);
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(out, hex("01"));  // nothing written for the refused headers
  EXPECT_EQ(w.status().error().message,
            "array count of 4294967296 exceeds the MessagePack limit of 4294967295");
}

TEST(MsgpackReader, IntegersAcceptEveryEncodingThatFits) {
  // Each integer encoding read back through the three integer readers.
  struct Case {
    const char* bytes;
    // An empty optional means that this reader must refuse the encoding.
    std::optional<uint64_t> as_uint;
    std::optional<int64_t> as_int;
  };
  // What counts is the value, not the encoding: 5 is accepted in one, two or nine bytes, signed or
  // unsigned. 2^63 fits just the unsigned reader, and negative numbers just the signed one.
  const Case cases[] = {
      {"05", 5, 5},
      {"cc 05", 5, 5},
      {"d0 05", 5, 5},
      {"d3 00 00 00 00 00 00 00 05", 5, 5},
      {"ff", std::nullopt, -1},
      {"d1 ff 38", std::nullopt, -200},
      {"cf 7f ff ff ff ff ff ff ff", 0x7fffffffffffffffULL, std::numeric_limits<int64_t>::max()},
      {"cf 80 00 00 00 00 00 00 00", 0x8000000000000000ULL, std::nullopt},
      {"d3 80 00 00 00 00 00 00 00", std::nullopt, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    const Bytes b = hex(c.bytes);
    // Each reader has its own position over the same bytes, so one read cannot affect the next.
    MsgpackReader ru(b), ri(b), ra(b);
    auto u = ru.read_uint();
    auto i = ri.read_int();
    auto a = ra.read_any_int();
    ASSERT_TRUE(a.has_value()) << c.bytes;
    EXPECT_TRUE(ra.at_end());
    EXPECT_EQ(u.has_value(), c.as_uint.has_value()) << c.bytes;
    if (u && c.as_uint) {
      EXPECT_EQ(*u, *c.as_uint);
    }
    EXPECT_EQ(i.has_value(), c.as_int.has_value()) << c.bytes;
    if (i && c.as_int) {
      EXPECT_EQ(*i, *c.as_int);
      EXPECT_EQ(a->negative, *c.as_int < 0);
    }
    // A refused read leaves the position alone.
    if (!u) {
      EXPECT_EQ(ru.offset(), 0u);
    }
    if (!i) {
      EXPECT_EQ(ri.offset(), 0u);
    }
  }
  const Bytes neg = hex("ff");
  EXPECT_EQ(MsgpackReader(neg).read_uint().error().message,
            "invalid value: integer `-1`, expected u64");
  const Bytes big = hex("cf 80 00 00 00 00 00 00 00");
  EXPECT_EQ(MsgpackReader(big).read_int().error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  // A value of another type is reported as an invalid type, while an integer out of range is an
  // invalid value.
  const Bytes str = hex("a1 61");
  EXPECT_EQ(MsgpackReader(str).read_uint().error().message, "invalid type: string, expected u64");
}

TEST(MsgpackReader, NumbersAsDouble) {
  struct Case {
    const char* bytes;
    double want;
  };
  // Both float widths and both integer signs are converted; d0 fb is the signed byte 251 - 256 =
  // -5.
  const Case cases[] = {
      {"cb 3f f0 00 00 00 00 00 00", 1.0},
      {"ca 3f c0 00 00", 1.5},
      {"05", 5.0},
      {"d0 fb", -5.0},
      // 2^53 + 1 rounds to the nearest double.
      {"cf 00 20 00 00 00 00 00 01", 9007199254740992.0},
  };
  for (const auto& c : cases) {
    const Bytes b = hex(c.bytes);
    MsgpackReader r(b);
    auto v = r.read_number_as_double();
    ASSERT_TRUE(v.has_value()) << c.bytes;
    EXPECT_EQ(*v, c.want) << c.bytes;
    EXPECT_TRUE(r.at_end());
  }
  // Nil is refused, not read as zero.
  const Bytes nil = hex("c0");
  EXPECT_FALSE(MsgpackReader(nil).read_number_as_double().has_value());
}

TEST(MsgpackReader, TruncatedInputIsRefused) {
  // Every proper prefix of these values fails and consumes nothing.
  const char* values[] = {
      "cd 01 00", "cf 00 00 00 00 00 00 00 01", "cb 3f f0 00 00 00 00 00 00", "a3 61 62 63",
      "d9 03 61 62 63", "c4 02 01 02", "92 01 02", "81 a1 61 01", "dc 00 02 01 02",
  };
  for (const char* v : values) {
    const Bytes full = hex(v);
    // Starts at 0, so empty input is covered, and stops before the full size, which must succeed
    // below.
    for (size_t n = 0; n < full.size(); ++n) {
      MsgpackReader r(std::span<const uint8_t>(full.data(), n));
      EXPECT_FALSE(r.skip_value().has_value()) << v << " prefix " << n;
      // The offset must go back even after parts were read: "81 a1 61" has a complete map header
      // and key, and fails at the missing value.
      EXPECT_EQ(r.offset(), 0u);
    }
    MsgpackReader r(full);
    EXPECT_TRUE(r.skip_value().has_value()) << v;
    EXPECT_TRUE(r.at_end()) << v;
  }
}

TEST(MsgpackReader, ContainerCountBeyondInputIsRefused) {
  // A claimed count larger than the bytes left would otherwise justify a
  // huge allocation by whoever trusts it.
  const Bytes arr = hex("dd ff ff ff ff 01 02");
  // An element takes at least one byte, so the count can be refused from the bytes left before
  // anything is allocated.
  auto a = MsgpackReader(arr).read_array_header();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message, "array of 4294967295 elements exceeds the 2 bytes remaining");
  const Bytes map = hex("83 01 02 03 04 05");  // three entries need six bytes
  EXPECT_FALSE(MsgpackReader(map).read_map_header().has_value());
  // Six bytes are the least that three entries can take, so here the header is accepted.
  const Bytes map_ok = hex("83 01 02 03 04 05 06");
  EXPECT_EQ(MsgpackReader(map_ok).read_map_header().value(), 3u);
}

TEST(MsgpackReader, StringsAndBinZeroCopy) {
  const Bytes b = hex("a2 68 69 c4 03 01 02 03 da 00 01 7a");
  MsgpackReader r(b);
  auto s = r.read_str();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "hi");
  // The string is a view into the input, just past its one-byte header, so the buffer must outlive
  // it.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(s->data()), b.data() + 1);
  auto bin = r.read_bin();
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(Bytes(bin->begin(), bin->end()), hex("01 02 03"));
  // A one-character string behind a 16-bit length is still read.
  EXPECT_EQ(r.read_str().value(), "z");
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.read_nil().has_value());
}

TEST(MsgpackReader, SkipValueHandlesEveryFamilyAndDepth) {
  // One array holding nil, a boolean and a map, whose values are a double and an array of two
  // extension values. Skipping it must consume all the nested parts and stop at the next value.
  const Bytes mixed = hex(
      "93 c0 c3 82 a1 61 cb 00 00 00 00 00 00 00 00 a1 62 92 d4 01 ff c7 02 05 aa bb"
      " 2a");  // a trailing value that must stay unread
  MsgpackReader r(mixed);
  ASSERT_TRUE(r.skip_value().has_value());
  EXPECT_EQ(r.remaining(), 1u);

  // Builds one-element arrays inside each other, depth of them, around a nil.
  auto nested = [](int depth) {
    Bytes b(static_cast<size_t>(depth), 0x91);
    b.push_back(0xc0);
    return b;
  };
  // The innermost nil takes up a level as well: 1023 arrays and the nil just fit a limit of 1024,
  // and one more array does not. The temporary buffer lives until the end of the full expression,
  // long enough for the reader.
  EXPECT_TRUE(MsgpackReader(nested(1023)).skip_value(1024).has_value());
  auto deep = MsgpackReader(nested(1024)).skip_value(1024);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "depth limit exceeded: more than 1023 nested containers");
  // Far past the budget: refused without touching the stack.
  EXPECT_FALSE(MsgpackReader(nested(1 << 20)).skip_value(1024).has_value());

  // MessagePack assigns no type to c1, so there is no length to skip by.
  const Bytes reserved = hex("c1");
  EXPECT_FALSE(MsgpackReader(reserved).skip_value().has_value());
}

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string s;
    bool valid;
  };
  // The valid cases cover sequences of one to four bytes up to U+10FFFF, the last code point. A
  // lone 0x80 has no lead byte, and in the last case 0x28 stands where a continuation byte is
  // required.
  const Case cases[] = {
      {"", true},
      {"plain ascii text longer than eight", true},
      {"\xc2\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},
      {"abcdefg\xe2\x82", false},   // truncated at the end
      {"\xe2\x28\xa1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.s), c.valid) << c.s;
}

// The ASCII test reads words, overlapping tails and short texts apart: one
// byte of 0x80 or above at any place of a text of any length is found.
TEST(Utf8, AsciiTestSeesEveryByte) {
  // Lengths 0 to 20 include the multiples of eight and the lengths between them.
  for (size_t n = 0; n <= 20; ++n) {
    const std::string ascii(n, 'a');
    EXPECT_TRUE(is_ascii_text(ascii)) << n;
    EXPECT_TRUE(is_valid_utf8(ascii)) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string high = ascii;
      high[at] = '\x80';
      EXPECT_FALSE(is_ascii_text(high)) << n << " " << at;
      EXPECT_FALSE(is_valid_utf8(high)) << n << " " << at;
      // The two-byte character needs a place after this one: with n = 5, at = 4 is skipped.
      if (at + 2 > n) continue;
      // These bytes are high but form a valid character, so the UTF-8 check must not refuse text
      // merely for not being ASCII.
      std::string two = ascii;
      two[at] = '\xc3';
      two[at + 1] = '\xa9';
      EXPECT_FALSE(is_ascii_text(two)) << n << " " << at;
      EXPECT_TRUE(is_valid_utf8(two)) << n << " " << at;
    }
  }
}

}  // namespace msgpack_test
}  // namespace velstrand
