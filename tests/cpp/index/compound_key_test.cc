/*
 * Fixes the byte format of compound index keys, so that a change in the encoder shows up as a
 * changed key. Values are encoded through a Decl's context, or resolved from a node or edge record
 * first, and both ways must give the same bytes. Short values stay inline; long ones, and kinds
 * with no inline form, become an 8-byte digest tied to the label, side, ordinal and field. A tuple
 * that is still too long has more components hashed. The last tests cover error texts, the
 * digest's input and the wording of the unavailable message.
 */
#include "index/compound_key.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/value_keys.h"
#include "index/compound_key_decode.h"
#include "util/hash.h"

namespace velstrand {
namespace compound_key_test {

using F = SecondaryIndexFieldManifest;
using V = CompoundFieldValue;
using NM = NodeMetadataField;
using EM = EdgeMetadataField;

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02X}", x);
  return s;
}

std::string zeros(int n) { return std::string(2 * n, '0'); }

// An index declaration with its side and label; ctx() gives the form the encoder takes. Tests that
// set neither get a node declaration with label 1.
struct Decl {
  std::vector<F> fields;
  bool edge = false;
  LabelId label = 1;
  CompoundDeclarationContext ctx() const { return {edge, label, fields}; }
};

Bytes key_of(const Decl& d, std::vector<V> values) {
  auto r = encode_compound_index_tuple(d.ctx(), values);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? *r : Bytes{};
}

// Gives an empty string when encoding succeeds, otherwise the full text with the error kind in
// front, such as "invalid operation: ".
std::string key_err(const Decl& d, std::vector<V> values) {
  auto r = encode_compound_index_tuple(d.ctx(), values);
  return r ? "" : r.error().to_string();
}

V text(size_t n, char c = 'x') { return V::property(PropValue::string(std::string(n, c))); }
V num(int64_t i) { return V::property(PropValue::int64(i)); }

TEST(CompoundKey, WorkedExample) {
  const Decl d{{F::property("age"), F::node_metadata(NM::Key)}};
  // Reads as 10, 0018 and 24 payload bytes (02 80 00 00 04 F0 and 18 zeros), then the text
  // component as 20, 0002 and the bytes 6B 31 of "k1".
  const std::string expected =
      "10001802800000" "04F0" + zeros(15) + zeros(3) + "2000026B31";
  EXPECT_EQ(hex(key_of(d, {num(30), V::key("k1")})), expected);
  EXPECT_EQ(hex(key_of(d, {V::property(PropValue::float64(30.0)), V::key("k1")})), expected);
  // An absent value still takes a component, class 01 with length 0000, so the fields after it
  // keep their positions.
  EXPECT_EQ(hex(key_of(d, {V::absent(), V::key("k1")})), "0100002000026B31");

  NodeRecord node;
  node.id = 5;
  node.key = "k1";
  node.props["age"] = PropValue::uint64(30);
  auto built = build_node_compound_key(d.ctx(), node);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(hex(*built), expected);
}

TEST(CompoundKey, ScalarComponents) {
  const Decl d{{F::property("p")}};
  struct Case {
    PropValue value;
    std::string hex;
  };
  // The class byte alone tells null (020000) from an empty string (200000). The integer 0 and the
  // float -0.0 are equal numbers and must share one key.
  const Case cases[] = {
      {PropValue::null(), "020000"},
      {PropValue::boolean(false), "030000"},
      {PropValue::boolean(true), "040000"},
      {PropValue::int64(0), "10001801" + zeros(23)},
      {PropValue::float64(-0.0), "10001801" + zeros(23)},
      {PropValue::string("ab"), "2000026162"},
      {PropValue::string(""), "200000"},
      {PropValue::bytes({0, 0xff}), "30000200FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(key_of(d, {V::property(c.value)})), c.hex);
}

TEST(CompoundKey, NumbersAgreeAcrossVariantsAndSources) {
  const Decl prop{{F::property("w")}};
  const Decl weight{{F::node_metadata(NM::Weight)}};
  // Integer 2, float 2.0 and the record's 2.0f weight must give the same bytes, as a property or
  // as metadata: the component depends on the number, not on its type or source.
  const Bytes two_int = key_of(prop, {num(2)});
  EXPECT_EQ(key_of(prop, {V::property(PropValue::float64(2.0))}), two_int);
  EXPECT_EQ(key_of(weight, {V::float64(2.0)}), two_int);
  NodeRecord node;
  node.weight = 2.0f;
  EXPECT_EQ(*build_node_compound_key(weight.ctx(), node), two_int);
}

TEST(CompoundKey, InlineLimitAndAlwaysHashedValues) {
  const Decl d{{F::property("p")}};
  const Bytes inline_text = key_of(d, {text(1024)});
  // 1024 is the longest payload kept inline: 3 + 1024 = 1027 bytes, with length 0x0400. One byte
  // more and an 8-byte hash takes its place, 3 + 8 = 11 bytes under class 0x40.
  EXPECT_EQ(inline_text.size(), 1027u);
  EXPECT_EQ(hex(std::span(inline_text).first(3)), "200400");
  const Bytes long_bytes = key_of(d, {V::property(PropValue::bytes(PropBytes(1025, 7)))});
  EXPECT_EQ(hex(std::span(long_bytes).first(3)), "400008");
  EXPECT_EQ(long_bytes.size(), 11u);
  const Bytes long_text = key_of(d, {text(1025)});
  EXPECT_EQ(hex(std::span(long_text).first(3)), "400008");

  // Hashed whatever their size, even an empty array or map; NaN and infinity get no numeric
  // component although they are floats.
  const PropValue always_hashed[] = {
      PropValue::array({PropValue::int64(1)}),
      PropValue::array({}),
      PropValue::map({}),
      PropValue::float64(std::nan("")),
      PropValue::float64(std::numeric_limits<double>::infinity()),
  };
  for (const auto& v : always_hashed) {
    const Bytes k = key_of(d, {V::property(v)});
    ASSERT_EQ(k.size(), 11u);
    EXPECT_EQ(k[0], 0x40);
  }
  // Array [1] and array [1.0] are different values and get different digests.
  EXPECT_NE(key_of(d, {V::property(PropValue::array({PropValue::int64(1)}))}),
            key_of(d, {V::property(PropValue::array({PropValue::float64(1.0)}))}));

  const Decl w{{F::edge_metadata(EM::Weight)}, true};
  EXPECT_EQ(key_of(w, {V::float64(std::nan(""))})[0], 0x40);
}

TEST(CompoundKey, OversizeTupleHashesLongestLaterComponentFirst) {
  Decl d;
  for (int i = 0; i < 8; ++i) d.fields.push_back(F::property("f" + std::to_string(i)));
  // 3 x 1027 + 1003 + 4 x 27 = 4192 bytes: one hash, of the third 1024-byte text.
  const Bytes k = key_of(d, {text(1024, 'a'), text(1024, 'b'), text(1024, 'c'), text(1000, 'd'),
                             num(1), num(2), num(3), num(4)});
  // Three 1024-byte texts tie for longest and the last of them gives way: 4192 - 1027 + 11 = 3176.
  // The third component thus starts at 2 x 1027 = 2054, the fourth at 2054 + 11 = 2065 and the
  // first number at 2065 + 1003 = 3068.
  ASSERT_EQ(k.size(), 3176u);
  EXPECT_EQ(k[0], 0x20);
  EXPECT_EQ(k[1027], 0x20);
  EXPECT_EQ(k[2054], 0x40);
  EXPECT_EQ(k[2065], 0x20);
  EXPECT_EQ(k[2065 + 1003], 0x10);

  // Eight 1024-byte texts need five hashes (3 x 1027 + 5 x 11 = 3136 bytes),
  // taken from the end; the key still decodes.
  std::vector<V> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(text(1024, static_cast<char>('a' + i)));
  const Bytes k8 = key_of(d, eight);
  // Four hashes would leave 4 x 1027 + 4 x 11 = 4152 bytes, still too long, hence the fifth.
  // Components 0 to 2 stay inline and the first hash starts at 3 x 1027 = 3081.
  EXPECT_EQ(k8.size(), 3136u);
  EXPECT_EQ(k8[2054], 0x20);
  EXPECT_EQ(k8[3081], 0x40);
  EXPECT_TRUE(decode_compound_sidecar_key(k8, d.fields).has_value());
}

TEST(CompoundKey, Prefixes) {
  const Decl d{{F::property("a"), F::property("b"), F::node_metadata(NM::Id)}};
  const Bytes full = key_of(d, {num(1), V::absent(), V::uint64(9)});
  // Fewer values than fields make a prefix, here 27 bytes for the number and 3 for the absent
  // value. It has to equal the start of the full key, or a search by leading fields could not
  // match stored keys.
  const Bytes prefix = key_of(d, {num(1), V::absent()});
  ASSERT_EQ(prefix.size(), 30u);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), full.begin()));
  EXPECT_EQ(key_err(d, {num(1), num(2), V::uint64(1), num(4)}),
            "invalid operation: compound secondary index unavailable: tuple prefix value count 4 "
            "exceeds field count 3");
}

TEST(CompoundKey, Errors) {
  const std::string p = "invalid operation: compound secondary index unavailable: ";
  Decl nine;
  for (int i = 0; i < 9; ++i) nine.fields.push_back(F::property(fmt::format("f{}", i)));
  EXPECT_EQ(key_err(Decl{}, {}), p + "field count 0 is outside 1..=8");
  // One value for nine fields is not too many, so this error comes from the declaration's field
  // count alone.
  EXPECT_EQ(key_err(nine, {num(1)}), p + "field count 9 is outside 1..=8");

  const Decl d{{F::property("a"), F::node_metadata(NM::CreatedAt)}};
  EXPECT_EQ(key_err(d, {V::key("k")}),
            p + "value for field ordinal 0 is incompatible with declaration field");
  // CreatedAt takes an int64, so an unsigned 1 is refused even though the number would fit.
  EXPECT_EQ(key_err(d, {num(1), V::uint64(1)}),
            p + "value for field ordinal 1 is incompatible with declaration field");
}

TEST(CompoundKey, ResolvingRecordFields) {
  EdgeRecord edge;
  edge.id = 10;
  edge.from_id = 11;
  edge.to_id = 12;
  edge.created_at = -5;
  edge.valid_to = 99;
  edge.props["p"] = PropValue::string("v");
  const Decl d{{F::edge_metadata(EM::From), F::edge_metadata(EM::To), F::edge_metadata(EM::ValidTo),
                F::edge_metadata(EM::CreatedAt), F::property("p"), F::property("q")},
               true};
  // The record has no property "q", which resolves to absent and not to an error.
  EXPECT_EQ(*build_edge_compound_key(d.ctx(), edge),
            key_of(d, {V::uint64(11), V::uint64(12), V::int64(99), V::int64(-5),
                       V::property(PropValue::string("v")), V::absent()}));

  // Two error kinds: ci for a declaration that does not suit the record's side, cr for a record
  // part that was not decoded.
  const std::string ci = "invalid operation: compound secondary index unavailable: ";
  const std::string cr = "corrupt record: compound secondary index unavailable: ";
  const Decl edge_with_node_key{{F::property("p"), F::node_metadata(NM::Key)}, true};
  auto bad = build_edge_compound_key(edge_with_node_key.ctx(), edge);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), ci + "edge declaration contains node metadata");
  const Decl node_with_edge_field{{F::edge_metadata(EM::From)}};
  EXPECT_EQ(build_node_compound_key(node_with_edge_field.ctx(), NodeRecord{}).error().to_string(),
            ci + "node declaration contains edge metadata");

  NodeRecord node;
  node.id = 42;
  struct Case {
    F field;
    DecodedNodeParts parts;
    std::string message;
  };
  // Each row turns off one decoded part and asks for the field that needs it. This must be an
  // error, since taking the part as absent or as a default would build a wrong key.
  const Case node_cases[] = {
      {F::node_metadata(NM::Key), {.key = false}, cr + "node 42 key was not decoded"},
      {F::node_metadata(NM::CreatedAt), {.created_at = false},
       cr + "node 42 created_at was not decoded"},
      {F::property("p"), {.props = false}, cr + "node 42 selected properties were not decoded"},
  };
  for (const auto& c : node_cases) {
    EXPECT_EQ(resolve_node_compound_field(node, c.parts, c.field).error().to_string(), c.message);
  }
  // The fixed fields never need decoding.
  EXPECT_TRUE(resolve_node_compound_field(node, {false, false, false}, F::node_metadata(NM::UpdatedAt)));
  EXPECT_EQ(resolve_edge_compound_field(edge, {.created_at = false}, F::edge_metadata(EM::CreatedAt))
                .error()
                .to_string(),
            cr + "edge 10 created_at was not decoded");
  EXPECT_EQ(resolve_edge_compound_field(edge, {.props = false}, F::property("p")).error().to_string(),
            cr + "edge 10 selected properties were not decoded");
}

// The digest input is a stored format; rebuild it byte by byte here.
TEST(CompoundKey, DigestLayout) {
  const Decl d{{F::node_metadata(NM::Id), F::property("tags")}, false, 7};
  const PropValue arr = PropValue::array({PropValue::string("x")});
  const Bytes value = canonical_value_key(arr);
  Bytes msg;
  put_bytes(msg, std::string_view("compound-equality-component-v1"));
  msg.push_back(1);
  put_le<uint32_t>(msg, 7);
  put_le<uint16_t>(msg, 2);
  put_le<uint16_t>(msg, 1);
  msg.push_back(1);
  put_le<uint64_t>(msg, 4);
  put_bytes(msg, std::string_view("tags"));
  // The value goes in as its own hash, its length and then its bytes.
  put_le<uint64_t>(msg, fnv1a64(value));
  put_le<uint64_t>(msg, value.size());
  put_bytes(msg, value);
  const uint64_t digest = fnv1a64(msg);
  EXPECT_EQ(compound_component_digest(d.ctx(), 1, d.fields[1], value), digest);

  // The length 0x0008 has its high byte first, but the digest after it is little-endian.
  Bytes component = {0x40, 0x00, 0x08};
  put_le<uint64_t>(component, digest);
  EXPECT_EQ(hashed_compound_component(digest), component);
  const Bytes k = key_of(d, {V::uint64(1), V::property(arr)});
  // The id's numeric component takes 3 + 24 = 27 bytes, so component 1 starts there.
  EXPECT_TRUE(std::equal(component.begin(), component.end(), k.begin() + 27));

  // The same value under another label, side, ordinal or field differs.
  const V v = V::property(arr);
  const Bytes base = encode_compound_field_value(d.ctx(), 1, d.fields[1], v, true)->bytes;
  const F other_field = F::property("tag");
  const CompoundDeclarationContext others[] = {
      {false, 8, d.fields}, {true, 7, d.fields}};
  for (const auto& c : others) {
    EXPECT_NE(encode_compound_field_value(c, 1, d.fields[1], v, true)->bytes, base);
  }
  // Passes fields[1] with ordinal 0: the name is unchanged, so only the ordinal can alter the
  // digest.
  EXPECT_NE(encode_compound_field_value(d.ctx(), 0, d.fields[1], v, true)->bytes, base);
  EXPECT_NE(encode_compound_field_value(d.ctx(), 1, other_field, v, true)->bytes, base);
}

TEST(CompoundKey, MetadataCanonicalKeys) {
  // Metadata shares the canonical form of a property value of the matching type, with a node key
  // treated as a string.
  EXPECT_EQ(metadata_value_canonical_key(V::key("k")), canonical_value_key(PropValue::string("k")));
  EXPECT_EQ(metadata_value_canonical_key(V::uint64(3)), canonical_value_key(PropValue::uint64(3)));
  EXPECT_EQ(metadata_value_canonical_key(V::int64(-3)), canonical_value_key(PropValue::int64(-3)));
  EXPECT_EQ(metadata_value_canonical_key(V::float64(0.5)),
            canonical_value_key(PropValue::float64(0.5)));
  // A long node key is hashed over the key of the text as a String.
  const Decl d{{F::node_metadata(NM::Key)}};
  const std::string long_key(2000, 'k');
  const Bytes k = key_of(d, {V::key(long_key)});
  EXPECT_EQ(k, hashed_compound_component(compound_component_digest(
                   d.ctx(), 0, d.fields[0], canonical_value_key(PropValue::string(long_key)))));
}

TEST(CompoundKey, UnavailableMessage) {
  const std::string p = "compound secondary index unavailable:";
  struct Case {
    std::string reason, expected;
  };
  // White space is trimmed from both ends, including the Unicode spaces E3 80 80 (ideographic) and
  // C2 A0 (no-break). When the reason already holds the prefix, the text before its first
  // occurrence is dropped and no second prefix is added; a later occurrence stays.
  const Case cases[] = {
      {"  sidecar missing \n", p + " sidecar missing"},
      {"\xE3\x80\x80sidecar missing\xC2\xA0", p + " sidecar missing"},
      {"corrupt record: " + p + " corrupt sidecar x", p + " corrupt sidecar x"},
      {"\t" + p + " already  ", p + " already"},
      {"", p + " "},
      {"a " + p + " b " + p + " c", p + " b " + p + " c"},
      // A lone invalid byte is not white space and stays.
      {"x\xFF", p + " x\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(compound_index_unavailable_message(c.reason), c.expected);
}

}  // namespace compound_key_test
}  // namespace velstrand
