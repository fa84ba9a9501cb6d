/*
 * Pins the byte keys that stand for node and edge predicates. The helpers lp, cat and be64 build
 * the expected bytes independently of the encoder, and the tests compare them with its output.
 * Keys start with a tag byte, and the rest depends on the kind. Equal values must give equal keys,
 * while the order of children remains visible in the key.
 */
#include "query/expr/predicate_key.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velstrand::query {
namespace {

using N = FilterKind;

NodeFilter node(N kind, std::string key = "") {
  NodeFilter f;
  f.kind = kind;
  f.key = std::move(key);
  return f;
}

// Prefixes the text with its length as eight big-endian bytes. Only the last length byte is
// filled, so s must be shorter than 256 bytes: "bc" gives seven zeros, 2, 'b', 'c'.
Bytes lp(std::string_view s) {
  Bytes out(8 + s.size(), 0);
  out[7] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), out.begin() + 8);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Shifts from the top byte down, so 5 becomes seven zeros and then 5, the same on every host byte
// order.
Bytes be64(uint64_t v) {
  Bytes out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (i * 8)));
  return out;
}

TEST(NodePredicateKeys, ExactLayouts) {
  EXPECT_EQ(encode_node_predicate_key(node(N::AlwaysTrue)), Bytes{0});
  EXPECT_EQ(encode_node_predicate_key(node(N::AlwaysFalse)), Bytes{1});

  // Lists carry no count: key-in is its tag and each key length-prefixed.
  NodeFilter keys = node(N::KeyIn);
  keys.keys = {"a", "bc"};
  EXPECT_EQ(encode_node_predicate_key(keys), cat({Bytes{13}, lp("a"), lp("bc")}));

  // Updated-at: both ends as 64-bit two's complement, no present bytes.
  NodeFilter updated = node(N::UpdatedAtRange);
  updated.ms_lower = -1;
  updated.ms_upper = 5;
  EXPECT_EQ(encode_node_predicate_key(updated), cat({Bytes{7}, be64(~uint64_t{0}), be64(5)}));

  // Weight: each present byte before its 32-bit pattern, then the flags.
  NodeFilter weight = node(N::WeightRange);
  weight.weight_upper = 2.5f;  // 0x40200000
  weight.lower_inclusive = false;
  // After tag 14 come 0 and four zero bytes for the absent lower end, then 1 and 40 20 00 00 for
  // 2.5. The closing flags 0, 1 say lower excluded, upper included.
  EXPECT_EQ(encode_node_predicate_key(weight), (Bytes{14, 0, 0, 0, 0, 0, 1, 0x40, 0x20, 0, 0, 0, 1}));

  // Id ranges write an absent end as a zero value behind its present byte.
  NodeFilter ids = node(N::IdRange);
  ids.id_upper = 9;
  ids.upper_inclusive = false;
  EXPECT_EQ(encode_node_predicate_key(ids), cat({Bytes{11, 0}, be64(0), Bytes{1}, be64(9), Bytes{1, 0}}));

  // And: tag 8, then each child key length-prefixed, in the given order.
  NodeFilter a = node(N::PropertyExists, "x");
  NodeFilter b = node(N::KeyEquals, "k");
  NodeFilter both = node(N::And);
  both.children = {a, b};
  const Bytes ka = encode_node_predicate_key(a);
  const Bytes kb = encode_node_predicate_key(b);
  EXPECT_EQ(ka, cat({Bytes{5}, lp("x")}));
  Bytes want{8};
  // The child keys come from the encoder and are checked separately; what this builds by hand is
  // the framing around them.
  for (const Bytes* k : {&ka, &kb}) {
    const Bytes len = be64(k->size());
    want.insert(want.end(), len.begin(), len.end());
    want.insert(want.end(), k->begin(), k->end());
  }
  EXPECT_EQ(encode_node_predicate_key(both), want);
  // The encoder does not sort, so filters that differ only in child order need normalizing before
  // they can share a key.
  std::swap(both.children[0], both.children[1]);
  EXPECT_NE(encode_node_predicate_key(both), want);
}

TEST(NodePredicateKeys, EqualValuesShareAKeyAndKindsDifferFromEdges) {
  const PropValue ones[] = {PropValue::int64(1), PropValue::uint64(1), PropValue::float64(1.0)};
  Bytes first;
  for (const PropValue& v : ones) {
    NodeFilter f = node(N::PropertyEquals, "a");
    f.value = v;
    if (first.empty()) first = encode_node_predicate_key(f);
    EXPECT_EQ(encode_node_predicate_key(f), first);
  }
  NodeFilter n = node(N::UpdatedAtRange);
  n.ms_lower = 1;
  n.ms_upper = 2;
  EdgeFilter e;
  e.kind = FilterKind::UpdatedAtRange;
  e.ms_lower = 1;
  e.ms_upper = 2;
  const Bytes nk = encode_node_predicate_key(n);
  const Bytes ek = encode_edge_predicate_key(e);
  // The tags depend on the entity: 8 is updated-at for an edge but And for a node, so node and
  // edge keys must not be mixed in one key space. After the tag the bytes agree.
  EXPECT_EQ(nk[0], 7);
  EXPECT_EQ(ek[0], 8);
  EXPECT_EQ(Bytes(nk.begin() + 1, nk.end()), Bytes(ek.begin() + 1, ek.end()));
}

}  // namespace
}  // namespace velstrand::query
