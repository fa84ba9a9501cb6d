/*
 * Checks the binary form of cursor sort atoms, then the base64url text and the checksum around
 * cursor bytes. Atom lists pass through encode and decode, and are compared with hand-written
 * bytes, with exact error texts for damaged payloads, and with themselves after a round trip.
 * Damaged input has to come back as an InvalidCursor error, so decode hands its Result to the test
 * instead of unwrapping it. The random tests use fixed seeds, so a failing round can be repeated.
 */
#include "query/expr/cursor_text.h"

#include <gtest/gtest.h>

#include <random>

namespace velstrand::query {
namespace cursor_text_test {

using A = CursorSortAtom;

// EXPECT is used since the fatal ASSERT forms need a function that returns void.
Bytes encode(const SortAtomList& atoms) {
  Bytes out;
  EXPECT_TRUE(encode_sort_atoms(out, atoms));
  return out;
}

Result<SortAtomList> decode(const Bytes& bytes) {
  CursorReader r(bytes);
  return decode_sort_atoms(r);
}

// Success becomes the word "decoded", so one string comparison covers both outcomes and a payload
// that wrongly decodes shows up plainly in the failure.
std::string decode_error(const Bytes& bytes) {
  auto r = decode(bytes);
  return r ? "decoded" : r.error().to_string();
}

A number(int64_t v) { return row_value_order_atom(RowValue::int64(v)).value(); }

TEST(CursorAtoms, WireFormExamples) {
  EXPECT_EQ(encode({}), (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(decode(Bytes{0, 0, 0, 0}).value().empty());
  SortAtomMap m;
  m.emplace_back("a", A::node_id(7));
  EXPECT_EQ(encode({}).size(), 4u);
  const Bytes map_bytes = encode({A::map(std::move(m))});
  // One atom, tag 9, one entry, key length 1 and 0x61. The map value is a full atom list of its
  // own: count 1, tag 5, then id 7 in eight bytes.
  EXPECT_EQ(map_bytes, (Bytes{0, 0, 0, 1, 9, 0, 0, 0, 1, 0, 0, 0, 1, 0x61, 0, 0, 0, 1, 5, 0, 0, 0, 0, 0, 0, 0, 7}));
  auto back = decode(map_bytes).value();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].as_map()[0].first, "a");
  EXPECT_EQ(std::get<5>(back[0].as_map()[0].second.v), 7u);
}

// One-atom lists of a path with `hops`, `nodes` and `edges`.
Bytes path_bytes(uint64_t hops, std::vector<uint64_t> nodes, std::vector<uint64_t> edges) {
  Bytes out{0, 0, 0, 1, 7};
  // The hop count is written as given, not taken from the vectors, so callers can make it disagree
  // with them. The shift counter has to be signed: s >= 0 would hold forever for an unsigned one.
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(hops >> s));
  for (const auto* ids : {&nodes, &edges}) {
    const auto n = static_cast<uint32_t>(ids->size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
    for (uint64_t id : *ids) {
      for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(id >> s));
    }
  }
  return out;
}

TEST(CursorAtoms, DamagedPayloadsAreInvalidCursors) {
  // A well-formed path from the same helper decodes, so the path rows below fail for their wrong
  // counts and not for the helper's layout.
  EXPECT_EQ(decode_error(path_bytes(1, {1, 2}, {9})), "decoded");
  struct Case {
    const char* what;
    Bytes bytes;
    const char* expected;
  };
  Bytes bad_number{0, 0, 0, 1, 2};
  // The body has its full 24 bytes, so the refusal comes from the content and not from truncation.
  bad_number.resize(5 + 24, 0xFF);
  // The byte 0xFF cannot occur in UTF-8. The value behind the key is a valid Null atom, which
  // leaves the key as the one fault.
  Bytes bad_key{0, 0, 0, 1, 9, 0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0, 0, 0, 1, 0};
  Bytes two_values{0, 0, 0, 1, 9, 0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 2, 0, 0};
  // Each path count row breaks one rule: one node for one edge, then one hop for no edges while
  // the node count fits. Counts are checked before the elements are read: five atoms announced
  // over four zero bytes would otherwise read four Nulls and report truncation.
  Case cases[] = {
      {"node count", path_bytes(1, {1}, {9}), "invalid cursor: cursor path sort atom node count must equal edge count plus one"},
      {"hop count first", path_bytes(1, {1}, {}), "invalid cursor: cursor path sort atom hop count does not match edge count"},
      {"id vector past the end", Bytes{0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0},
       "invalid cursor: cursor u64 vector length exceeds remaining payload"},
      {"bool 2", Bytes{0, 0, 0, 1, 1, 2}, "invalid cursor: invalid bool sort atom value 2"},
      {"tag 10", Bytes{0, 0, 0, 1, 10}, "invalid cursor: invalid sort atom tag 10"},
      {"count past the payload", Bytes{0, 0, 0, 5, 0, 0, 0, 0}, "invalid cursor: cursor sort atom count exceeds remaining payload"},
      {"map count past the payload", Bytes{0, 0, 0, 1, 9, 0, 0, 1, 0}, "invalid cursor: cursor map sort atom count exceeds remaining payload"},
      {"map key not UTF-8", bad_key, "invalid cursor: cursor map key is not UTF-8"},
      {"map value of two atoms", two_values, "invalid cursor: cursor map value did not contain exactly one sort atom"},
      {"bad numeric key", bad_number, "invalid cursor: invalid numeric sort atom"},
      {"truncated count", Bytes{0, 0}, "invalid cursor: truncated cursor payload"},
      {"truncated string", Bytes{0, 0, 0, 1, 3, 0, 0, 0, 5, 'a'}, "invalid cursor: truncated cursor payload"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.expected) << c.what;
  // String bytes are not checked.
  auto s = decode(Bytes{0, 0, 0, 1, 3, 0, 0, 0, 1, 0xFF}).value();
  EXPECT_EQ(std::get<3>(s[0].v), "\xff");
}

// Each level is a list of one atom with tag 8, five bytes long, and the innermost list is empty.
// One level gives 9 bytes.
Bytes nested_lists(size_t levels) {
  Bytes out;
  for (size_t i = 0; i < levels; ++i) out.insert(out.end(), {0, 0, 0, 1, 8});
  out.insert(out.end(), {0, 0, 0, 0});
  return out;
}

TEST(CursorAtoms, NestingIsBoundedLikeTheValuesCursorsComeFrom) {
  EXPECT_EQ(decode_error(nested_lists(kMaxRequestNesting)), "decoded");
  EXPECT_EQ(decode_error(nested_lists(kMaxRequestNesting + 1)), "invalid cursor: cursor sort atoms nest deeper than 64 levels");
  // This payload is 500,004 bytes long. The limit has to stop the decoder on the way down, since
  // recursion through all the levels could exhaust the stack.
  EXPECT_EQ(decode_error(nested_lists(100000)), "invalid cursor: cursor sort atoms nest deeper than 64 levels");
  // The deepest key atom a value gives is written and read back.
  RowValue v = RowValue::int64(1);
  for (size_t i = 0; i < kMaxRequestNesting; ++i) {
    RowValue::List l;
    l.push_back(std::move(v));
    v = RowValue::list(std::move(l));
  }
  const SortAtomList atoms{row_value_key_atom(v).value()};
  auto back = decode(encode(atoms)).value();
  EXPECT_TRUE(sort_atoms_identical(back[0], atoms[0]));
}

// Past depth 3 the choice drops to the eight kinds without children, so the recursion ends. Lists
// and maps get at most two children.
A random_atom(std::mt19937& rng, int depth) {
  switch (rng() % (depth > 3 ? 8 : 10)) {
    case 0: return A::null();
    case 1: return A::boolean(rng() % 2);
    case 2: return number(static_cast<int64_t>(rng()) - (1 << 30));
    case 3: return A::string(std::string(rng() % 4, static_cast<char>('a' + rng() % 26)));
    case 4: return A::bytes(Bytes(rng() % 3, static_cast<uint8_t>(rng())));
    case 5: return A::node_id(rng());
    // The id sits in the upper 32 bits, so a codec that lost the high half would fail the round
    // trip.
    case 6: return A::edge_id(uint64_t{rng()} << 32);
    case 7: {
      const size_t hops = rng() % 3;
      // One node more than edges, as the decoder demands of a path.
      std::vector<NodeId> nodes(hops + 1, rng());
      std::vector<EdgeId> edges(hops, rng());
      return A::path(std::move(nodes), std::move(edges));
    }
    case 8: {
      SortAtomList l;
      for (size_t i = rng() % 3; i > 0; --i) l.push_back(random_atom(rng, depth + 1));
      return A::list(std::move(l));
    }
    default: {
      SortAtomMap m;
      // Keys are distinct and come in falling order: with two entries, i = 2 gives "c" and then i
      // = 1 gives "b".
      for (size_t i = rng() % 3; i > 0; --i) m.emplace_back(std::string(1, static_cast<char>('a' + i)), random_atom(rng, depth + 1));
      return A::map(std::move(m));
    }
  }
}

TEST(CursorAtoms, RoundTripsAndDamageNeverCrashes) {
  std::mt19937 rng(59);
  for (int round = 0; round < 300; ++round) {
    SortAtomList atoms;
    for (size_t i = rng() % 4; i > 0; --i) atoms.push_back(random_atom(rng, 0));
    const Bytes bytes = encode(atoms);
    auto back = decode(bytes).value();
    // Fatal, because the loop below indexes back by the positions of atoms.
    ASSERT_EQ(back.size(), atoms.size());
    for (size_t i = 0; i < atoms.size(); ++i) EXPECT_TRUE(sort_atoms_identical(back[i], atoms[i]));
    // Every cut of the bytes fails (cleanly).
    for (size_t n = 0; n < bytes.size(); ++n) {
      // The counts and lengths in front announce everything that follows, so a shortened payload
      // must come up short somewhere. The cut at 0 lacks even the first count.
      EXPECT_FALSE(decode(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)))) << n;
    }
    // Any changed byte decodes or fails, nothing else.
    Bytes damaged = bytes;
    // The mask runs from 1 to 255, so the byte really changes. An encoded list has at least its
    // four count bytes, which keeps the modulo from dividing by zero.
    damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto r = decode(damaged);
    EXPECT_TRUE(r || r.error().is(EngineErrorKind::InvalidCursor));
  }
  for (int round = 0; round < 2000; ++round) {
    Bytes noise(rng() % 64);
    // About a quarter of the bytes are drawn from 0 to 9, the range of the valid tags, so that
    // more of the noise gets past the tag check.
    for (auto& b : noise) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 10 : rng());
    auto r = decode(noise);
    EXPECT_TRUE(r || r.error().is(EngineErrorKind::InvalidCursor));
  }
}

TEST(CursorText, Base64urlAcceptsExactlyOneTextPerByteString) {
  EXPECT_EQ(encode_base64url(Bytes{0xFB, 0xFF}), "-_8");
  EXPECT_EQ(encode_base64url(Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg");
  EXPECT_EQ(decode_base64url_cursor("").value(), Bytes{});
  EXPECT_EQ(decode_base64url_cursor("AA").value(), Bytes{0});
  // The second character of a two-character group carries two data bits and four spare ones. A, Q,
  // g and w are 0, 16, 32 and 48, the values whose spare bits are zero.
  for (char c : std::string("AQgw")) EXPECT_TRUE(decode_base64url_cursor(std::string("A") + c)) << c;
  struct Case {
    const char* text;
    const char* expected;
  };
  // B has the value 1, so AB would be a second text for the byte that AA stands for. Five
  // characters leave a lone one with six bits, too few for a byte.
  Case cases[] = {
      {"AB", "invalid cursor: non-zero trailing base64 cursor bits"},
      {"AAB", "invalid cursor: non-zero trailing base64 cursor bits"},
      {"AAAAA", "invalid cursor: malformed base64url cursor"},
      {"AA==", "invalid cursor: padded base64 is not valid for graph row cursors"},
      {"A=AA", "invalid cursor: padded base64 is not valid for graph row cursors"},
      {"AA+A", "invalid cursor: invalid base64url cursor byte"},
      {"AA/A", "invalid cursor: invalid base64url cursor byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_base64url_cursor(c.text).error().to_string(), c.expected) << c.text;
  EXPECT_TRUE(decode_base64url_cursor("AAE"));  // third character a multiple of four
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Bytes bytes(rng() % 40);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const std::string text = encode_base64url(bytes);
    // Unpadded length, rounded up: one byte gives 2 characters, two give 3 and three give 4.
    EXPECT_EQ(text.size(), (bytes.size() * 4 + 2) / 3);
    EXPECT_EQ(decode_base64url_cursor(text).value(), bytes);
  }
}

TEST(CursorText, Checksum) {
  Bytes payload{'V', 'L', 'R', 1, 2, 3};
  append_cursor_checksum(payload);
  // Six payload bytes and an eight-byte checksum behind them.
  EXPECT_EQ(payload.size(), 14u);
  EXPECT_TRUE(cursor_checksum_matches(payload));
  payload[1] ^= 1;
  EXPECT_FALSE(cursor_checksum_matches(payload));
  // Input shorter than the checksum itself has to give false.
  EXPECT_FALSE(cursor_checksum_matches(Bytes{1, 2, 3}));
}

}  // namespace cursor_text_test
}  // namespace velstrand::query
