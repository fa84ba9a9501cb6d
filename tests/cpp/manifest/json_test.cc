/*
 * Pins down the exact behaviour of the JSON parser and writer: value kinds, source positions,
 * error texts, nesting depth, number formatting and layout. Parser tests feed short texts and
 * inspect the value tree or the error. Writer tests compare complete output strings, then parse
 * some of that output again to show that the two halves agree. Messages and positions are compared
 * exactly, so rewording an error or counting columns differently breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "manifest/json_value.h"
#include "manifest/json_writer.h"

namespace velstrand {
namespace json_test {

TEST(JsonParse, KeepsValuesPositionsAndRepeatedKeys) {
  auto v = parse_json("{\n  \"a\": [1, -2, 2.5, true, null],\n  \"b\": \"x\",\n  \"a\": {}\n}");
  ASSERT_TRUE(v) << v.error().to_string();
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  // Both members named "a" stay in the list in source order, so code that must detect duplicates
  // can walk the members; find hides them.
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[2].key, "a");
  EXPECT_TRUE(v->find("a")->is_object());  // the later of two equal keys
  const auto& items = members[0].value.as_array();
  EXPECT_EQ(items[0].as_uint(), 1u);
  EXPECT_EQ(items[1].as_int(), -2);
  EXPECT_EQ(items[2].as_float(), 2.5);
  EXPECT_TRUE(items[3].as_bool());
  EXPECT_TRUE(items[4].is_null());
  // Positions: line 2, the array spans columns 8..31; the key "b" ends at
  // line 3 column 5.
  EXPECT_EQ(members[0].value.begin, (JsonPos{2, 8}));
  EXPECT_EQ(members[0].value.end, (JsonPos{2, 31}));
  EXPECT_EQ(members[1].key_end, (JsonPos{3, 5}));
  EXPECT_EQ(v->end, (JsonPos{5, 1}));
}

// An integer literal keeps an integer kind while it fits in 64 bits and becomes a float one step
// beyond either end. A fraction or exponent makes it a float even when the value is whole, as with
// 1e2. "-0" is read as an unsigned integer.
TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    JsonKind kind;
  } cases[] = {
      {"18446744073709551615", JsonKind::UInt}, {"18446744073709551616", JsonKind::Float},
      {"-9223372036854775808", JsonKind::Int},  {"-9223372036854775809", JsonKind::Float},
      {"-0", JsonKind::UInt},                   {"1.0", JsonKind::Float},
      {"1e2", JsonKind::Float},                 {"0", JsonKind::UInt},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse_json("1e-400")->as_float(), 0.0);
  // -0.0 == 0.0 is true, so the sign that survives underflow has to be tested by itself.
  EXPECT_TRUE(std::signbit(parse_json("-1e-400")->as_float()));
  EXPECT_EQ(parse_json("-9223372036854775808")->as_int(), INT64_MIN);
}

TEST(JsonParse, StringEscapesAndUtf8) {
  // The escaped surrogate pair d83d, de00 must join into the single code point U+1F600, four bytes
  // in UTF-8. The escaped and the literal é must give the same bytes.
  auto v = parse_json(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\té\xF0\x9F\x98\x80é");
}

// Columns start at 1. An unexpected character is reported at its own column, while an early end of
// input is reported at the last character read, so "[" gives column 1 and empty text gives column
// 0. A number that overflows, such as 1e400, is an error, unlike the underflow accepted in
// NumberKinds.
TEST(JsonParse, ErrorsNameTheirPosition) {
  struct Case {
    std::string text;
    std::string message;
    JsonPos pos;
  } cases[] = {
      {"", "EOF while parsing a value", {1, 0}},
      {"[1,]", "trailing comma", {1, 4}},
      {"{\"a\":1,}", "trailing comma", {1, 8}},
      {"[1 2]", "expected `,` or `]`", {1, 4}},
      {"{\"a\" 1}", "expected `:`", {1, 6}},
      {"{1:2}", "key must be a string", {1, 2}},
      {"trux", "expected ident", {1, 4}},
      {"01", "invalid number", {1, 2}},
      {"-", "EOF while parsing a value", {1, 1}},
      {"\"\\x\"", "invalid escape", {1, 3}},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", {1, 3}},
      {"\"\xff\"", "invalid unicode code point", {1, 2}},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", {1, 2}},  // encoded surrogate
      {"\"\\ud800x\"", "lone leading surrogate in hex escape", {1, 8}},
      {"\"\\udc00\"", "invalid unicode code point", {1, 8}},
      {"1 2", "trailing characters", {1, 3}},
      {"{}\n  x", "trailing characters", {2, 3}},
      {"1e400", "number out of range", {1, 5}},
      {"[", "EOF while parsing a list", {1, 1}},
      {"{\"a\":1", "EOF while parsing an object", {1, 6}},
      {"\"abc", "EOF while parsing a string", {1, 4}},
      {"x", "expected value", {1, 1}},
      {"NaN", "expected value", {1, 1}},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
    EXPECT_EQ(v.error().pos, c.pos) << c.text << " -> " << v.error().to_string();
  }
  EXPECT_EQ(parse_json("[1,]").error().to_string(), "trailing comma at line 1 column 4");
}

TEST(JsonParse, NestingLimit) {
  // Builds depth opening brackets and as many closing ones, so the text is valid apart from its
  // depth.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(127)));
  auto deep = parse_json(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // 64 arrays, one object and 63 more arrays make 128 levels. Arrays and objects must share one
  // counter, since neither kind reaches the limit alone. The spaces add no depth.
  auto objects = parse_json(std::string(64, '[') + std::string(64 * 5, ' ') + "{\"a\":" +
                            std::string(63, '[') + std::string(63, ']') + "}" + std::string(64, ']'));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().message, "recursion limit exceeded");
}

// Whole numbers get ".0" so that they read back as floats and not integers. Single and double
// precision switch to exponent form at different sizes: 1e13 against 1e16 at the top, 1e-7 against
// 1e-6 at the bottom. Infinity and NaN have no JSON form and become null.
TEST(JsonWrite, FloatForms) {
  struct F32 {
    float v;
    const char* text;
  } f32[] = {
      {0.5f, "0.5"},           {2.0f, "2.0"},
      {25.0f, "25.0"},         {12.5f, "12.5"},
      {1e20f, "1e+20"},        {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},        {1.5e-7f, "1.5e-7"},
      {1e-6f, "0.000001"},     {1e-7f, "1e-7"},
      {0.1f, "0.1"},           {-3.25f, "-3.25"},
      {0.0f, "0.0"},           {-0.0f, "-0.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : f32) EXPECT_EQ(format_json_f32(c.v), c.text) << c.text;
  struct F64 {
    double v;
    const char* text;
  } f64[] = {
      {3.0, "3.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.5, "0.5"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {2.5, "2.5"},
      {12.75, "12.75"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1234567890123456.8, "1234567890123456.8"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : f64) EXPECT_EQ(format_json_f64(c.v), c.text) << c.text;
  // Every form reads back as the same value.
  for (const auto& c : f64) EXPECT_EQ(parse_json(c.text)->as_double(), c.v) << c.text;
}

TEST(JsonWrite, PrettyAndCompactLayout) {
  auto build = [](JsonWriter& w) {
    w.begin_object();
    w.key("a");
    w.uint_value(1);
    w.key("empty_list");
    w.begin_array();
    w.end_array();
    w.key("list");
    w.begin_array();
    w.int_value(-1);
    w.begin_object();
    w.end_object();
    w.begin_object();
    w.key("k");
    w.null_value();
    w.end_object();
    w.end_array();
    w.key("s");
    w.string_value("tab\t \"q\" \\ \x01 é");
    w.end_object();
  };
  JsonWriter pretty;
  build(pretty);
  EXPECT_EQ(pretty.text(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"empty_list\": [],\n"
            "  \"list\": [\n"
            "    -1,\n"
            "    {},\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"s\": \"tab\\t \\\"q\\\" \\\\ \\u0001 é\"\n"
            "}");
  JsonWriter compact(JsonLayout::Compact);
  build(compact);
  EXPECT_EQ(compact.text(),
            "{\"a\":1,\"empty_list\":[],\"list\":[-1,{},{\"k\":null}],"
            "\"s\":\"tab\\t \\\"q\\\" \\\\ \\u0001 é\"}");
  EXPECT_FALSE(pretty.error());
  // What the writer wrote reads back as the same document.
  EXPECT_EQ(json_to_compact_string(*parse_json(pretty.text())), compact.text());
}

TEST(JsonWrite, RecordsInvalidUtf8) {
  JsonWriter w;
  w.string_value("ok");
  EXPECT_FALSE(w.error());
  // 0xC3 opens a two-byte sequence that never gets its second byte. The error is kept in the
  // writer, so callers should ask for it after writing.
  w.string_value("bad \xc3");
  EXPECT_TRUE(w.error());
}

}  // namespace json_test
}  // namespace velstrand
