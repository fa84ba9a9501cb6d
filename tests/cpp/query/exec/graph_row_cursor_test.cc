/*
 * Follows a graph row cursor from its text form to its fit with a query. Encoding turns the cursor
 * into prefixed, checksummed base64url text under a byte limit, and decoding reverses it. Later
 * checks settle which epoch and skip a resumed page uses, whether the fingerprints agree, and
 * whether the atoms suit the schema and the order. Payloads built by hand get a valid checksum, so
 * that faults in the fields can be told from damage to the text. Errors are compared as whole
 * strings, so a change of wording shows up here.
 */
#include "query/exec/page/graph_row_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "query/exec/page/cursor_position.h"
#include "query/expr/cursor_text.h"

namespace velstrand::query {
namespace graph_row_cursor_test {

// The epoch test reads these values too: epoch -5, skip 2 and 3 emitted rows appear in its
// expectations and messages, so a change here must be carried there.
GraphRowCursor sample_cursor() {
  GraphRowCursor c;
  // The last fingerprint is too wide for 64 bits: the 7 lies above bit 99 and the 9 in the lowest
  // bits.
  c.fingerprints = {1, 2, 3, (static_cast<GraphFingerprint>(7) << 100) | 9};
  c.effective_at_epoch = -5;
  c.original_skip = 2;
  c.page_sequence = 1;
  c.rows_emitted_after_skip = 3;
  c.sort_key.push_back(row_value_order_atom(RowValue::float64(2.5)).value());
  c.sort_key.push_back(CursorSortAtom::null());
  c.logical_row_key.push_back(CursorSortAtom::node_id(42));
  c.logical_row_key.push_back(CursorSortAtom::path({1, 2}, {3}));
  return c;
}

GraphPageRequest page_with(std::optional<std::string> cursor) {
  GraphPageRequest p;
  p.limit = 10;
  p.cursor = std::move(cursor);
  return p;
}

// Success is given as the word "decoded", so a table can hold good and bad texts in one column of
// expected strings.
std::string decode_error(const std::string& text, const GraphRowOptions& options = {}) {
  auto r = decode_graph_row_cursor(page_with(text), options);
  return r ? "decoded" : r.error().to_string();
}

// The text of a payload: checksum appended, prefix added.
std::string text_of(Bytes payload) {
  // The checksum covers the raw bytes and must be added before the base64 step. A payload altered
  // before this point therefore passes the checksum and is judged by its fields.
  append_cursor_checksum(payload);
  return std::string(kGraphRowCursorPrefix) + encode_base64url(payload);
}

// Thirteen bytes: eight of magic, one of version, then the semantic version and the flags as two
// bytes each, high byte first. Semantic version 2 is thus written 0, 2.
Bytes header(uint8_t version = 1, uint16_t semantic = 2, uint16_t flags = 0) {
  Bytes b{'V', 'L', 'R', '3', '2', 'C', 'U', 'R', version, static_cast<uint8_t>(semantic >> 8),
          static_cast<uint8_t>(semantic), static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
  return b;
}

Bytes full_payload(uint8_t version = 1, uint16_t semantic = 2, uint16_t flags = 0) {
  // The header, 96 zero bytes, then two empty atom lists.
  const Bytes h = header(version, semantic, flags);
  // 13 header bytes, 32 and 64 of fixed fields and 8 for the two list counts make 117. With the 8
  // checksum bytes that text_of adds, this is the 125-byte minimum.
  Bytes b(h.size() + 32 + 64 + 8, 0);
  std::copy(h.begin(), h.end(), b.begin());
  return b;
}

TEST(GraphRowCursor, RoundTrip) {
  const GraphRowCursor c = sample_cursor();
  const std::string text = encode_graph_row_cursor(c, 16384).value();
  ASSERT_TRUE(text.starts_with("vlr32c1_"));
  auto back = decode_graph_row_cursor(page_with(text), {}).value();
  // Decoding gives a result that holds an optional, so success alone does not prove that a cursor
  // was present.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fingerprints.params, c.fingerprints.params);
  EXPECT_EQ(back->effective_at_epoch, -5);
  EXPECT_EQ(back->original_skip, 2u);
  EXPECT_EQ(back->page_sequence, 1u);
  EXPECT_EQ(back->rows_emitted_after_skip, 3u);
  ASSERT_EQ(back->sort_key.size(), 2u);
  EXPECT_TRUE(sort_atoms_identical(back->sort_key[0], c.sort_key[0]));
  ASSERT_EQ(back->logical_row_key.size(), 2u);
  EXPECT_TRUE(sort_atoms_identical(back->logical_row_key[1], c.logical_row_key[1]));
  // Without ORDER BY and a key: the smallest payload, 125 bytes.
  GraphRowCursor empty;
  // A limit of exactly 125 is enough: the limit is inclusive and counts payload bytes, not the
  // longer base64 text.
  const std::string small = encode_graph_row_cursor(empty, 125).value();
  // The prefix is eight characters long and is not base64, so it is cut off before decoding.
  EXPECT_EQ(decode_base64url_cursor(std::string_view(small).substr(8)).value().size(), 125u);
  // A request without a cursor is a first page: decoding succeeds and holds nothing.
  EXPECT_FALSE(decode_graph_row_cursor(page_with(std::nullopt), {}).value().has_value());
}

TEST(GraphRowCursor, PayloadSizeLimit) {
  GraphRowCursor c;
  c.logical_row_key.push_back(CursorSortAtom::string(std::string(100, 'x')));
  // The empty cursor's 125 bytes, then for the string atom one byte of kind, four of length and
  // its 100 characters: 230 in all.
  const uint64_t size = 125 + 1 + 4 + 100;
  GraphRowOptions exact;
  exact.max_cursor_bytes = size;
  const std::string text = encode_graph_row_cursor(c, size).value();
  EXPECT_EQ(decode_error(text, exact), "decoded");
  EXPECT_EQ(encode_graph_row_cursor(c, size - 1).error().to_string(),
            "invalid cursor: emitted graph row cursor payload is 230 bytes, exceeding max_cursor_bytes 229");
  GraphRowOptions smaller;
  // 230 bytes encode to 307 characters, while 229 bytes allow at most 306, so the text is one
  // character too long before anything is decoded.
  smaller.max_cursor_bytes = size - 1;
  // Each byte more lengthens the text, so the text's length refuses it.
  EXPECT_EQ(decode_error(text, smaller),
            "invalid cursor: encoded graph row cursor is too large to decode within max_cursor_bytes 229");
  // A text longer than any payload within the limit is refused undecoded.
  GraphRowOptions defaults;
  // Adding 2 before dividing by 3 rounds up: 16384 bytes need 21846 characters, and the prefix
  // makes 21854. A text of that length gets as far as the prefix check, while one character more
  // is refused for its length first.
  const size_t longest = 8 + (4 * 16384 + 2) / 3;
  EXPECT_EQ(decode_error(std::string(longest, 'A'), defaults), "invalid cursor: invalid graph row cursor prefix");
  EXPECT_EQ(decode_error(std::string(longest + 1, 'A'), defaults),
            "invalid cursor: encoded graph row cursor is too large to decode within max_cursor_bytes 16384");
}

TEST(GraphRowCursor, PageChecks) {
  GraphRowOptions options;
  GraphPageRequest zero;
  zero.limit = 0;
  EXPECT_EQ(check_graph_row_page(zero, options).error().to_string(), "invalid operation: graph row page limit must be > 0");
  GraphPageRequest big;
  big.limit = options.max_page_limit + 1;
  EXPECT_EQ(check_graph_row_page(big, options).error().to_string(),
            "invalid operation: graph row page limit 10001 exceeds max_page_limit 10000");
  // A huge limit skips the text-length bound.
  options.max_cursor_bytes = std::numeric_limits<uint64_t>::max();
  // Far beyond the 21854 characters allowed by default, and not a cursor at all. It still passes,
  // which shows that the page check looks at lengths and leaves the prefix to decoding.
  GraphPageRequest long_text = page_with(std::string(100000, 'A'));
  EXPECT_TRUE(check_graph_row_page(long_text, options));
}

TEST(GraphRowCursor, DamagedCursorsAreRefused) {
  struct Case {
    const char* what;
    std::string text;
    const char* expected;
  };
  // Ten bytes after the header are too few for the fixed fields, so the reader runs out there
  // although magic, versions and flags are all good.
  Bytes truncated = header();
  truncated.resize(truncated.size() + 10, 0);
  // The extra byte is added before the checksum, so it is covered by it and noticed only once both
  // lists have been read.
  Bytes trailing = full_payload();
  trailing.push_back(0);
  Bytes bad_magic = full_payload();
  bad_magic[0] = 'X';
  // Each hand-built payload differs from the good one in a single respect, so the error can be put
  // down to that change. The last row decodes the unchanged payload and so proves that the layout
  // in full_payload is itself right.
  const Case cases[] = {
      {"prefix only", "vlr32c1_", "invalid cursor: cursor payload is too short"},
      {"short text", "vlr32", "invalid cursor: invalid graph row cursor prefix"},
      {"other prefix", "vlr34p1_AAAA", "invalid cursor: invalid graph row cursor prefix"},
      {"padding", "vlr32c1_AA==", "invalid cursor: padded base64 is not valid for graph row cursors"},
      {"version 2", text_of(full_payload(2)), "invalid cursor: unsupported cursor version 2"},
      {"semantic version 1", text_of(full_payload(1, 1)), "invalid cursor: unsupported cursor semantic version 1"},
      {"flags 1", text_of(full_payload(1, 2, 1)), "invalid cursor: unsupported cursor flags 1"},
      {"magic", text_of(bad_magic), "invalid cursor: cursor magic mismatch"},
      {"truncated fields", text_of(truncated), "invalid cursor: truncated cursor payload"},
      {"trailing bytes", text_of(trailing), "invalid cursor: cursor payload has trailing bytes"},
      {"good", text_of(full_payload()), "decoded"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.text), c.expected) << c.what;

  // Every changed character is a checksum or base64url error, never a field
  // error; every cut and every noise text fails cleanly.
  const std::string text = encode_graph_row_cursor(sample_cursor(), 16384).value();
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Starting at 8 leaves the prefix whole, since damage there would give a prefix error instead.
  for (size_t i = 8; i < text.size(); ++i) {
    std::string damaged = text;
    // Moves to the next letter of the alphabet, and from the last back to the first. The result
    // always differs from the old character yet stays valid base64url, so the alphabet check
    // cannot be what refuses it.
    damaged[i] = alphabet[(alphabet.find(text[i]) + 1) % alphabet.size()];
    const std::string e = decode_error(damaged);
    // The final character can carry spare bits that must be zero. Stepping it can set them, and
    // that is reported before a checksum is compared.
    EXPECT_TRUE(e == "invalid cursor: cursor checksum mismatch" || e == "invalid cursor: non-zero trailing base64 cursor bits")
        << i << ": " << e;
  }
  // Cuts shorter than eight characters break the prefix itself, and the longest cut lacks only the
  // last character.
  for (size_t n = 0; n < text.size(); ++n) EXPECT_NE(decode_error(text.substr(0, n)), "decoded") << n;
  // A fixed seed repeats the same noise on each run, so a failing round can be reproduced.
  std::mt19937 rng(119);
  for (int round = 0; round < 3000; ++round) {
    std::string noise = "vlr32c1_";
    for (size_t i = rng() % 200; i > 0; --i) noise.push_back(alphabet[rng() % alphabet.size()]);
    auto r = decode_graph_row_cursor(page_with(noise), {});
    // Noise may decode by chance, so success is allowed; a failure must be of the invalid-cursor
    // kind.
    EXPECT_TRUE(r || r.error().is(EngineErrorKind::InvalidCursor));
  }
  // Checksummed noise reaches the field and atom readers.
  for (int round = 0; round < 3000; ++round) {
    Bytes payload = round % 2 ? full_payload() : header();
    for (size_t i = rng() % 60; i > 0; --i) payload.push_back(static_cast<uint8_t>(rng() % 4 ? rng() % 10 : rng()));
    auto r = decode_graph_row_cursor(page_with(text_of(payload)), {});
    EXPECT_TRUE(r || r.error().is(EngineErrorKind::InvalidCursor));
  }
}

TEST(GraphRowCursor, EpochSkipAndFingerprints) {
  const GraphRowCursor c = sample_cursor();
  // Without a cursor the last argument, the current time, becomes the epoch unless the request
  // names one, as -7 does below. The skip is taken from the request and no rows count as emitted.
  const auto fresh = resolve_effective_at_epoch(std::nullopt, 4, std::nullopt, 1234).value();
  EXPECT_EQ(fresh.effective_at_epoch, 1234);
  EXPECT_EQ(fresh.original_skip, 4u);
  EXPECT_EQ(fresh.rows_emitted_after_skip, 0u);
  EXPECT_EQ(resolve_effective_at_epoch(std::nullopt, 0, -7, 1234).value().effective_at_epoch, -7);
  // On resuming, a skip of 0 counts as left out and 2 repeats the original, so both are accepted
  // and yield 2. The epoch comes from the cursor: the explicit -5 agrees with it and 1234 is not
  // used.
  for (uint64_t skip : {uint64_t{0}, uint64_t{2}}) {
    const auto resumed = resolve_effective_at_epoch(c, skip, -5, 1234).value();
    EXPECT_EQ(resumed.effective_at_epoch, -5);
    EXPECT_EQ(resumed.original_skip, 2u);
    EXPECT_EQ(resumed.rows_emitted_after_skip, 3u);
    EXPECT_TRUE(resumed.cursor.has_value());
  }
  EXPECT_EQ(resolve_effective_at_epoch(c, 1, std::nullopt, 0).error().to_string(),
            "invalid cursor: cursor page skip 1 does not match original skip 2");
  // A statement's skip is its window's own: 0 is a skip, not one left out.
  EXPECT_EQ(resolve_effective_at_epoch(c, 0, std::nullopt, 0, ResumeSkip::Exact).error().to_string(),
            "invalid cursor: cursor page skip 0 does not match original skip 2");
  // Under Exact the skip must be repeated as it was, and 2 does so.
  EXPECT_EQ(resolve_effective_at_epoch(c, 2, std::nullopt, 0, ResumeSkip::Exact).value().original_skip, 2u);
  // A skip of 0 is accepted here by default, so the epoch is what gets refused.
  EXPECT_EQ(resolve_effective_at_epoch(c, 0, 6, 0).error().to_string(),
            "invalid cursor: explicit at_epoch 6 does not match cursor epoch -5");
  // The changes pile up: params stays wrong while order and then query are spoiled too. Each
  // message names the newest one, which fixes the order of the checks as query, order, params.
  GraphRowFingerprints f = c.fingerprints;
  EXPECT_TRUE(check_cursor_fingerprints(f, c));
  f.params = 0;
  EXPECT_EQ(check_cursor_fingerprints(f, c).error().to_string(), "invalid cursor: params fingerprint mismatch");
  f.order = 0;
  EXPECT_EQ(check_cursor_fingerprints(f, c).error().to_string(), "invalid cursor: order fingerprint mismatch");
  f.query = 0;
  EXPECT_EQ(check_cursor_fingerprints(f, c).error().to_string(), "invalid cursor: query fingerprint mismatch");
}

TEST(CursorPosition, AtomsMustFitTheQuery) {
  using K = GraphBindingKind;
  using RK = OrderResultKind::Kind;
  GraphBindingSchema schema;
  (void)add_binding_slot(schema, "n", K::Node, false).value();
  (void)add_binding_slot(schema, "m", K::Node, true).value();
  (void)add_hidden_occurrence_slot(schema, "anon", false).value();
  auto cursor_with = [](SortAtomList sort_key, SortAtomList row_key, uint64_t emitted = 0) {
    GraphRowCursor c;
    c.sort_key = std::move(sort_key);
    c.logical_row_key = std::move(row_key);
    c.rows_emitted_after_skip = emitted;
    return c;
  };
  const SortAtomList good_key{CursorSortAtom::node_id(1), CursorSortAtom::null(), CursorSortAtom::edge_id(3)};
  // Uses the form of the validation that takes the limit, the kinds and the schema directly, so
  // kinds can be tested without building expressions.
  auto check = [&](std::optional<uint64_t> limit, std::vector<OrderResultKind> kinds, const GraphRowCursor& c) {
    auto r = validate_cursor_position(limit, kinds, schema, c);
    return r ? std::string("ok") : r.error().to_string();
  };
  // Ten rows emitted of ten leave nothing to resume, while nine leave one. Without a limit even
  // the largest count is accepted.
  EXPECT_EQ(check(10, {}, cursor_with({}, good_key, 10)), "invalid cursor: cursor has already exhausted the logical row limit");
  EXPECT_EQ(check(10, {}, cursor_with({}, good_key, 9)), "ok");
  EXPECT_EQ(check(std::nullopt, {}, cursor_with({}, good_key, ~uint64_t{0})), "ok");
  // Lengths must match exactly: one order kind wants one sort atom, and three slots want three
  // row-key atoms.
  EXPECT_EQ(check(std::nullopt, {{RK::Any}}, cursor_with({}, good_key)),
            "invalid cursor: cursor sort key has 0 atom(s), expected 1");
  EXPECT_EQ(check(std::nullopt, {}, cursor_with({}, {CursorSortAtom::node_id(1)})),
            "invalid cursor: cursor logical row key has 1 atom(s), expected 3");
  // Slots: a null only where the slot may be null; hidden slots take edge
  // ids and paths, not node ids.
  EXPECT_EQ(check(std::nullopt, {}, cursor_with({}, {CursorSortAtom::null(), CursorSortAtom::null(), CursorSortAtom::edge_id(3)})),
            "invalid cursor: cursor logical row key atom does not match slot 'n'");
  EXPECT_EQ(check(std::nullopt, {}, cursor_with({}, {CursorSortAtom::node_id(1), CursorSortAtom::node_id(2), CursorSortAtom::path({1, 2}, {3})})),
            "ok");
  EXPECT_EQ(check(std::nullopt, {}, cursor_with({}, {CursorSortAtom::node_id(1), CursorSortAtom::null(), CursorSortAtom::node_id(3)})),
            "invalid cursor: cursor logical row key atom does not match slot 'anon'");
  // Order atoms against their expressions' result kinds.
  const OrderResultKind property{RK::Scalar};
  const OrderResultKind key{RK::String};
  const OrderResultKind optional_node{RK::Slot, K::Node, true};
  const OrderResultKind required_node{RK::Slot, K::Node, false};
  struct Case {
    OrderResultKind kind;
    CursorSortAtom atom;
    bool fits;
  };
  // A string kind refuses a number but takes null, because a key may be absent. For a slot, null
  // depends on its nullable flag, which is all that differs between the two node kinds.
  const Case cases[] = {
      {property, CursorSortAtom::boolean(true), true},     {property, CursorSortAtom::string("a"), true},
      {property, CursorSortAtom::null(), true},            {property, CursorSortAtom::node_id(1), false},
      {property, CursorSortAtom::list({}), false},         {key, CursorSortAtom::string("k"), true},
      {key, CursorSortAtom::null(), true},                 {key, row_value_order_atom(RowValue::int64(1)).value(), false},
      {optional_node, CursorSortAtom::null(), true},       {required_node, CursorSortAtom::null(), false},
      {OrderResultKind{RK::NullOnly}, CursorSortAtom::null(), true},
      {OrderResultKind{RK::NullOnly}, CursorSortAtom::boolean(false), false},
  };
  for (const Case& c : cases) {
    // One kind and one atom are paired, and the row key is the good one, so the verdict rests on
    // that pair alone.
    EXPECT_EQ(check(std::nullopt, {c.kind}, cursor_with({c.atom}, good_key)),
              c.fits ? "ok" : "invalid cursor: cursor order key atom 1 does not match order expression result kind");
  }
}

}  // namespace graph_row_cursor_test
}  // namespace velstrand::query

namespace velstrand::query::graph_row_cursor_test {

TEST(GraphRowCursorPosition, OrderResultKindByExpressionForm) {
  using B = BoundGraphExpr;
  using RK = OrderResultKind::Kind;
  using K = GraphBindingKind;
  // Slots are numbered in the order they are added: n is 0 and m is 1. The slot references below
  // rely on this.
  GraphBindingSchema schema;
  ASSERT_TRUE(add_binding_slot(schema, "n", K::Node, false));
  ASSERT_TRUE(add_binding_slot(schema, "m", K::Node, true));
  // Each operator gets the same two integers, so the kind follows from the operator: division is
  // numeric and contains is boolean, whatever the operands.
  auto bin = [](GraphBinaryOp op) { return B::Binary{GraphBox<B>(B(B::Int{1})), op, GraphBox<B>(B(B::Int{2}))}; };
  struct Case {
    const char* what;
    B expr;
    RK kind;
  };
  // Edge and path fields name slot 0, which this schema holds as a node, and still get their kind:
  // a field form is judged by its field alone. List-valued forms map to NullOnly, and forms whose
  // value may be of different kinds to Any.
  const Case cases[] = {
      {"null", B::Null{}, RK::Any},
      {"bool", B::Bool{true}, RK::Bool},
      {"uint", B::UInt{1}, RK::Numeric},
      {"string", B::String{"x"}, RK::String},
      {"list", B::List{}, RK::NullOnly},
      {"property", B::Property{SlotRef{0, K::Node}, "p"}, RK::Scalar},
      {"node key", B::NodeField{SlotRef{0, K::Node}, GraphNodeField::Key}, RK::String},
      {"node labels", B::NodeField{SlotRef{0, K::Node}, GraphNodeField::Labels}, RK::NullOnly},
      {"edge label", B::EdgeField{SlotRef{0, K::Edge}, GraphEdgeField::Label}, RK::String},
      {"edge valid_to", B::EdgeField{SlotRef{0, K::Edge}, GraphEdgeField::ValidTo}, RK::Numeric},
      {"path ids", B::PathField{SlotRef{0, K::Path}, GraphPathField::NodeIds}, RK::NullOnly},
      {"startNode", B::Function{FunctionId::StartNode, {}}, RK::NodeId},
      {"substring", B::Function{FunctionId::Substring, {}}, RK::String},
      {"head", B::Function{FunctionId::Head, {}}, RK::Any},
      {"not", B::Unary{GraphUnaryOp::Not, GraphBox<B>(B(B::Bool{true}))}, RK::Bool},
      {"neg", B::Unary{GraphUnaryOp::Neg, GraphBox<B>(B(B::Int{1}))}, RK::Numeric},
      {"div", bin(GraphBinaryOp::Div), RK::Numeric},
      {"contains", bin(GraphBinaryOp::Contains), RK::Bool},
      {"is null", B::IsNull{GraphBox<B>(B(B::Null{}))}, RK::Bool},
      {"case", B::Case{}, RK::Any},
      {"map entry", B::MapEntry{GraphBox<B>(B(B::Null{})), "k"}, RK::Any},
  };
  for (const Case& c : cases) EXPECT_EQ(order_result_kind(c.expr, schema).value().kind, c.kind) << c.what;
  // An alias takes its nullable flag from the schema, since the reference carries only an index
  // and a kind.
  const OrderResultKind optional = order_result_kind(B::Binding{SlotRef{1, K::Node}}, schema).value();
  EXPECT_EQ(optional.kind, RK::Slot);
  EXPECT_EQ(optional.slot_kind, K::Node);
  EXPECT_TRUE(optional.nullable);
  EXPECT_FALSE(order_result_kind(B::Binding{SlotRef{0, K::Node}}, schema).value().nullable);
  // Three ways to miss: index 2 lies past the two slots, slot 0 is a node and not an edge, and
  // NoSlot matches no slot kind. Unlike a field, an alias needs both index and kind to agree with
  // the schema.
  for (const SlotRef missing : {SlotRef{2, K::Node}, SlotRef{0, K::Edge}, SlotRef{0, K::NoSlot}}) {
    const auto r = order_result_kind(B::Binding{missing}, schema);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EngineErrorKind::InvalidCursor));
    EXPECT_EQ(r.error().message(), "cursor order binding slot is not in schema");
  }
}

}  // namespace velstrand::query::graph_row_cursor_test
