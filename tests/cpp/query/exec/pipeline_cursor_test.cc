// Pipeline cursors: both forms round-trip and refuse each other; the
// envelope and field checks fail with their texts in order; damaged texts
// of every kind are InvalidCursor, never a crash; the key check of a native
// cursor against compiled pipelines; and the fingerprints a compiled
// pipeline carries cover exactly what a resumed page must keep.
#include "query/exec/page/pipeline_cursor.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <random>

#include "query/exec/page/graph_row_cursor.h"
#include "query/expr/cursor_text.h"
#include "query/expr/nesting.h"
#include "query/plan/pipeline_compile.h"
#include "query/plan/pipeline_schema.h"

namespace velstrand::query {
namespace pipeline_cursor_test {

using E = GraphExpr;

constexpr uint64_t kMax = 16384;

GraphPipelineCursor sample_cursor() {
  GraphPipelineCursor c;
  c.fingerprints = {1, 2, (static_cast<GraphFingerprint>(3) << 120) | 4, (static_cast<GraphFingerprint>(7) << 64) | 9};
  c.effective_at_epoch = -5;
  c.original_skip = 2;
  c.rows_emitted_after_skip = 3;
  c.sort_key.push_back(row_value_order_atom(RowValue::float64(2.5)).value());
  c.sort_key.push_back(CursorSortAtom::null());
  c.logical_row_key.push_back(CursorSortAtom::node_id(42));
  c.logical_row_key.push_back(CursorSortAtom::path({1, 2}, {3}));
  c.logical_row_key.push_back(CursorSortAtom::map({{"k", CursorSortAtom::list({CursorSortAtom::string("v")})}}));
  c.logical_row_key.push_back(pipeline_order_atom(11));
  return c;
}

std::string native_error(std::string_view text, uint64_t max = kMax) {
  auto r = decode_native_pipeline_cursor(text, max);
  if (r) return "decoded";
  EXPECT_TRUE(r.error().is(EngineErrorKind::InvalidCursor)) << r.error().to_string();
  return std::string(r.error().message());
}

std::string delegated_error(std::string_view text, uint64_t max = kMax) {
  auto r = decode_pipeline_cursor(std::string(text), max);
  if (r) return "decoded";
  EXPECT_TRUE(r.error().is(EngineErrorKind::InvalidCursor)) << r.error().to_string();
  return std::string(r.error().message());
}

// The text of a payload: checksum appended, prefix added.
std::string text_of(Bytes payload) {
  append_cursor_checksum(payload);
  return std::string(kGraphPipelineCursorPrefix) + encode_base64url(payload);
}

Bytes native_header(uint8_t version = 1) {
  Bytes b{'V', 'L', 'R', '3', '4', 'P', 'L', '1', version};
  return b;
}

// Header, the three integers and four fingerprints (all zero), then `lists`.
Bytes native_payload(const Bytes& lists = {0, 0, 0, 0, 0, 0, 0, 0}) {
  Bytes b = native_header();
  b.resize(b.size() + 24 + 64, 0);
  b.insert(b.end(), lists.begin(), lists.end());
  return b;
}

Bytes delegated_payload(std::string_view inner, uint8_t version = 1) {
  Bytes b{'V', 'L', 'R', '3', '4', 'P', 'C', '1', version};
  put_be<uint32_t>(b, static_cast<uint32_t>(inner.size()));
  put_bytes(b, inner);
  return b;
}

std::string inner_graph_row_cursor() {
  GraphRowCursor c;
  c.page_sequence = 1;
  c.logical_row_key.push_back(CursorSortAtom::node_id(5));
  return encode_graph_row_cursor(c, kMax).value();
}

TEST(PipelineCursor, NativeAndDelegatedRoundTrip) {
  const GraphPipelineCursor c = sample_cursor();
  const std::string text = encode_pipeline_cursor(c, kMax).value();
  ASSERT_TRUE(text.starts_with("vlr34p1_"));
  const GraphPipelineCursor back = decode_native_pipeline_cursor(text, kMax).value();
  EXPECT_EQ(back.fingerprints, c.fingerprints);
  EXPECT_EQ(back.effective_at_epoch, -5);
  EXPECT_EQ(back.original_skip, 2u);
  EXPECT_EQ(back.rows_emitted_after_skip, 3u);
  ASSERT_EQ(back.sort_key.size(), c.sort_key.size());
  for (size_t i = 0; i < c.sort_key.size(); ++i) EXPECT_TRUE(sort_atoms_identical(back.sort_key[i], c.sort_key[i]));
  ASSERT_EQ(back.logical_row_key.size(), c.logical_row_key.size());
  for (size_t i = 0; i < c.logical_row_key.size(); ++i) {
    EXPECT_TRUE(sort_atoms_identical(back.logical_row_key[i], c.logical_row_key[i])) << i;
  }
  // The fields sit at their offsets: the epoch right after the version.
  const Bytes payload = decode_base64url_cursor(std::string_view(text).substr(8)).value();
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 9), native_header());
  EXPECT_EQ(get_be<int64_t>(payload.data() + 9), -5);
  EXPECT_EQ(get_be<uint64_t>(payload.data() + 65), static_cast<uint64_t>(c.fingerprints.output >> 64));
  // Two empty lists: the smallest native payload, 113 bytes.
  const std::string smallest = encode_pipeline_cursor(GraphPipelineCursor{}, 113).value();
  EXPECT_EQ(decode_base64url_cursor(std::string_view(smallest).substr(8)).value().size(), 113u);
  EXPECT_EQ(native_error(smallest, 113), "decoded");

  const std::string inner = inner_graph_row_cursor();
  const std::optional<std::string> wrapped = encode_delegated_pipeline_cursor(inner, kMax).value();
  ASSERT_TRUE(wrapped && wrapped->starts_with("vlr34p1_"));
  EXPECT_EQ(decode_base64url_cursor(std::string_view(*wrapped).substr(8)).value().size(), inner.size() + 21);
  const auto unwrapped = decode_pipeline_cursor(wrapped, kMax).value();
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->inner_cursor, inner);
  // Without an inner cursor there is none to wrap or unwrap.
  EXPECT_FALSE(encode_delegated_pipeline_cursor(std::nullopt, kMax).value());
  EXPECT_FALSE(decode_pipeline_cursor(std::nullopt, kMax).value());

  // Each form refuses the other's magic; a graph-row text is no pipeline cursor.
  EXPECT_EQ(native_error(*wrapped), "graph pipeline cursor magic mismatch");
  EXPECT_EQ(delegated_error(text), "graph pipeline cursor magic mismatch");
  EXPECT_EQ(native_error(inner), "invalid graph pipeline cursor prefix");
  EXPECT_EQ(delegated_error(inner), "invalid graph pipeline cursor prefix");
}

TEST(PipelineCursor, PayloadSizeLimits) {
  GraphPipelineCursor c;
  c.logical_row_key.push_back(CursorSortAtom::string(std::string(100, 'x')));
  const uint64_t size = 113 + 1 + 4 + 100;
  const std::string text = encode_pipeline_cursor(c, size).value();
  EXPECT_EQ(native_error(text, size), "decoded");
  EXPECT_EQ(encode_pipeline_cursor(c, size - 1).error().to_string(),
            "invalid cursor: emitted graph pipeline cursor payload is 218 bytes, exceeding max_cursor_bytes 217");
  // Each byte more lengthens the text, so the text's length refuses it
  // before decoding.
  EXPECT_EQ(native_error(text, size - 1),
            "encoded graph pipeline cursor is too large to decode within max_cursor_bytes 217");
  // The prefix is checked before the length.
  const size_t longest = 8 + (4 * kMax + 2) / 3;
  EXPECT_EQ(native_error(std::string(longest + 1, 'A')), "invalid graph pipeline cursor prefix");
  EXPECT_EQ(native_error("vlr34p1_" + std::string(longest - 7, 'A')),
            "encoded graph pipeline cursor is too large to decode within max_cursor_bytes 16384");
  // A huge limit has no text bound.
  EXPECT_EQ(native_error("vlr34p1_" + std::string(longest - 7, 'A'), std::numeric_limits<uint64_t>::max()),
            "graph pipeline cursor checksum mismatch");

  // The wrapper needs 21 bytes beside the inner text: a limit that admits
  // the inner graph-row cursor can refuse its wrapper.
  const std::string inner = inner_graph_row_cursor();
  EXPECT_EQ(encode_delegated_pipeline_cursor(inner, inner.size() + 21).value().has_value(), true);
  EXPECT_EQ(encode_delegated_pipeline_cursor(inner, inner.size() + 20).error().to_string(),
            fmt::format("invalid cursor: emitted graph pipeline cursor payload is {} bytes, exceeding max_cursor_bytes {}",
                        inner.size() + 21, inner.size() + 20));
}

// The wrapper's length field holds 32 bits. The text is a mapping of
// untouched pages, so no memory is spent on it: the check comes before any
// byte is read.
TEST(PipelineCursor, InnerCursorOfFourGibibytesIsRefused) {
  constexpr size_t kSize = size_t{1} << 32;
  void* pages = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) GTEST_SKIP() << "no address space for the text";
  const std::string_view text(static_cast<const char*>(pages), kSize);
  const auto refused = encode_delegated_pipeline_cursor(text, UINT64_MAX);
  munmap(pages, kSize);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(EngineErrorKind::InvalidCursor));
  EXPECT_EQ(refused.error().message(), "inner graph row cursor is too large to encode");
}

TEST(PipelineCursor, EnvelopeAndFieldChecksInOrder) {
  struct Case {
    const char* what;
    std::string text;
    std::string native;     // what the native decoder says
    std::string delegated;  // what the delegated decoder says
  };
  Bytes sixteen = native_header();
  sixteen.resize(8);
  Bytes trailing = native_payload();
  trailing.push_back(0);
  Bytes version_2 = native_payload();
  version_2[8] = 2;
  const std::string inner = inner_graph_row_cursor();
  Bytes inner_past_end = delegated_payload(inner);
  inner_past_end[12] += 1;  // the length one more than the text
  Bytes delegated_trailing = delegated_payload("not a cursor");
  delegated_trailing.push_back('x');
  const char* magic = "graph pipeline cursor magic mismatch";
  const Case cases[] = {
      {"empty", "", "invalid graph pipeline cursor prefix", "invalid graph pipeline cursor prefix"},
      {"short prefix", "vlr34p1", "invalid graph pipeline cursor prefix", "invalid graph pipeline cursor prefix"},
      {"prefix only", "vlr34p1_", "graph pipeline cursor payload is too short", "graph pipeline cursor payload is too short"},
      {"padding", "vlr34p1_AA==", "padded base64 is not valid for graph row cursors",
       "padded base64 is not valid for graph row cursors"},
      {"malformed", "vlr34p1_AAAAA", "malformed base64url cursor", "malformed base64url cursor"},
      {"plus", "vlr34p1_AA+A", "invalid base64url cursor byte", "invalid base64url cursor byte"},
      {"trailing bits", "vlr34p1_AB", "non-zero trailing base64 cursor bits", "non-zero trailing base64 cursor bits"},
      // Magic and checksum only: too short for either; with the version the
      // native form is 17 bytes and truncated, the delegated one short.
      {"16 bytes", text_of(sixteen), "graph pipeline cursor payload is too short",
       "graph pipeline cursor payload is too short"},
      {"17 bytes", text_of(native_header()), "truncated cursor payload", "graph pipeline cursor payload is too short"},
      {"bad checksum", "vlr34p1_" + std::string(40, 'A'), "graph pipeline cursor checksum mismatch",
       "graph pipeline cursor checksum mismatch"},
      {"version 2", text_of(version_2), "unsupported graph pipeline cursor version 2", magic},
      {"native good", text_of(native_payload()), "decoded", magic},
      {"native trailing", text_of(trailing), "graph pipeline cursor payload has trailing bytes", magic},
      {"sort count past the payload", text_of(native_payload({0xff, 0xff, 0xff, 0xff})),
       "cursor sort atom count exceeds remaining payload", magic},
      {"key count past the payload", text_of(native_payload({0, 0, 0, 0, 0, 0, 0, 9, 0})),
       "cursor sort atom count exceeds remaining payload", magic},
      {"atom tag", text_of(native_payload({0, 0, 0, 1, 10, 0, 0, 0, 0})), "invalid sort atom tag 10", magic},
      {"delegated version 2", text_of(delegated_payload(inner, 2)), magic, "unsupported graph pipeline cursor version 2"},
      {"delegated good", text_of(delegated_payload(inner)), magic, "decoded"},
      {"inner past the end", text_of(inner_past_end), magic, "truncated cursor payload"},
      // Trailing bytes are found before the inner text is looked at.
      {"delegated trailing", text_of(delegated_trailing), magic, "graph pipeline cursor payload has trailing bytes"},
      {"inner not UTF-8", text_of(delegated_payload("vlr32c1_\xff")), magic, "inner graph row cursor is not UTF-8"},
      {"inner other prefix", text_of(delegated_payload("vlr34p1_AAAA")), magic, "inner cursor is not a graph row cursor"},
      {"inner short", text_of(delegated_payload("vlr32c1")), magic, "inner cursor is not a graph row cursor"},
      // A damaged inner text is left to the graph-row decoder.
      {"inner damaged", text_of(delegated_payload("vlr32c1_AB")), magic, "decoded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native_error(c.text), c.native) << c.what;
    EXPECT_EQ(delegated_error(c.text), c.delegated) << c.what;
  }
}

// A list nested `levels` deep around a Null: each level a tag and a count.
Bytes nested_lists(size_t levels) {
  Bytes b;
  put_be<uint32_t>(b, 1);
  for (size_t i = 0; i < levels; ++i) {
    b.push_back(static_cast<uint8_t>(SortAtomKind::List));
    put_be<uint32_t>(b, 1);
  }
  b.push_back(0);
  put_be<uint32_t>(b, 0);  // the logical row key
  return b;
}

TEST(PipelineCursor, DamagedCursorsAreInvalidCursorNeverACrash) {
  const std::string native = encode_pipeline_cursor(sample_cursor(), kMax).value();
  const std::string delegated = encode_delegated_pipeline_cursor(inner_graph_row_cursor(), kMax).value().value();
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (const bool is_native : {true, false}) {
    const std::string& text = is_native ? native : delegated;
    const auto decode = [&](std::string_view t) { return is_native ? native_error(t) : delegated_error(t); };
    ASSERT_EQ(decode(text), "decoded");
    // Every changed character: the prefix, the checksum or base64url, never
    // a field.
    for (size_t i = 0; i < text.size(); ++i) {
      std::string damaged = text;
      damaged[i] = i < 8 ? 'x' : alphabet[(alphabet.find(text[i]) + 1) % alphabet.size()];
      const std::string e = decode(damaged);
      EXPECT_TRUE(e == "invalid graph pipeline cursor prefix" || e == "graph pipeline cursor checksum mismatch" ||
                  e == "non-zero trailing base64 cursor bits")
          << i << ": " << e;
    }
    // Every cut, and padding anywhere
    for (size_t n = 0; n < text.size(); ++n) EXPECT_NE(decode(text.substr(0, n)), "decoded") << n;
    // (in place of a character, so that the length stays acceptable).
    for (const std::string& pad : {text.substr(0, text.size() - 1) + "=", text.substr(0, 20) + "=" + text.substr(21)}) {
      EXPECT_EQ(decode(pad), "padded base64 is not valid for graph row cursors");
    }
  }
  // Nesting: up to the cap decodes, one level more is refused, and far more
  // costs no deep recursion.
  EXPECT_EQ(native_error(text_of(native_payload(nested_lists(kMaxRequestNesting)))), "decoded");
  const std::string too_deep = fmt::format("cursor sort atoms nest deeper than {} levels", kMaxRequestNesting);
  EXPECT_EQ(native_error(text_of(native_payload(nested_lists(kMaxRequestNesting + 1)))), too_deep);
  EXPECT_EQ(native_error(text_of(native_payload(nested_lists(3000)))), too_deep);
  // Checksummed noise reaches the field and atom readers of both forms.
  std::mt19937 rng(120);
  for (int round = 0; round < 4000; ++round) {
    Bytes payload = round % 3 == 0 ? native_header() : round % 3 == 1 ? native_payload({}) : delegated_payload("");
    for (size_t i = rng() % 80; i > 0; --i) payload.push_back(static_cast<uint8_t>(rng() % 4 ? rng() % 10 : rng()));
    const std::string text = text_of(payload);
    auto n = decode_native_pipeline_cursor(text, kMax);
    EXPECT_TRUE(n || n.error().is(EngineErrorKind::InvalidCursor));
    auto d = decode_pipeline_cursor(text, kMax);
    EXPECT_TRUE(d || d.error().is(EngineErrorKind::InvalidCursor));
  }
}

// --- the key check ---

GraphBindingSchema terminal_schema() {
  GraphBindingSchema s;
  EXPECT_TRUE(add_binding_slot(s, "n", GraphBindingKind::Node, false));
  EXPECT_TRUE(add_binding_slot(s, "x", GraphBindingKind::Scalar, true));
  EXPECT_TRUE(add_binding_slot(s, "el", GraphBindingKind::Scalar, false));  // element-bearing
  EXPECT_TRUE(ensure_pipeline_cursor_key(s));
  return s;
}

// Terminal slots n, x, el and the cursor key; ORDER BY el, n.age.
CompiledGraphPipeline keyed_pipeline(bool call = false) {
  CompiledGraphPipeline p;
  p.output_schema = terminal_schema();
  p.element_scalar_slots = {SlotRef{1, GraphBindingKind::Scalar}};
  p.order.emplace_back(BoundGraphExpr::Binding{SlotRef{1, GraphBindingKind::Scalar}}, GraphOrderDirection::Asc);
  p.order.emplace_back(BoundGraphExpr::Property{SlotRef{0, GraphBindingKind::Node}, "age"}, GraphOrderDirection::Desc);
  p.has_call_stage = call;
  return p;
}

GraphPipelineCursor keyed(SortAtomList sort_key, SortAtomList key) {
  GraphPipelineCursor c;
  c.sort_key = std::move(sort_key);
  c.logical_row_key = std::move(key);
  return c;
}

std::string key_error(const CompiledGraphPipeline& p, const GraphPipelineCursor& c) {
  auto r = validate_pipeline_cursor_keys(p, c);
  if (r) return "valid";
  EXPECT_TRUE(r.error().is(EngineErrorKind::InvalidCursor));
  return std::string(r.error().message());
}

TEST(PipelineCursorKeys, CountsAndAtomKindsAgainstTheCompiledPipeline) {
  using A = CursorSortAtom;
  const A num = row_value_order_atom(RowValue::int64(1)).value();
  const A bytes = A::bytes({1, 2});
  const auto row = [&](A n, A x, A el, A cursor_key) { return SortAtomList{n, x, el, cursor_key}; };
  const SortAtomList good_key = row(A::node_id(1), A::null(), A::path({1, 2}, {3}), bytes);
  struct Case {
    const char* what;
    GraphPipelineCursor cursor;
    const char* expected;
  };
  const Case cases[] = {
      {"good", keyed({A::edge_id(4), num}, good_key), "valid"},
      {"sort key count", keyed({num}, good_key), "graph pipeline cursor sort key has 1 atom(s), expected 2"},
      {"key count", keyed({num, num}, {A::node_id(1)}), "graph pipeline cursor logical row key has 1 atom(s), expected 4"},
      {"node slot", keyed({num, num}, row(A::string("n"), num, num, bytes)),
       "graph pipeline cursor logical row key atom does not match slot 'n'"},
      {"null in a non-nullable slot", keyed({num, num}, row(A::null(), num, num, bytes)),
       "graph pipeline cursor logical row key atom does not match slot 'n'"},
      {"plain scalar takes no node", keyed({num, num}, row(A::node_id(1), A::node_id(2), num, bytes)),
       "graph pipeline cursor logical row key atom does not match slot 'x'"},
      {"element scalar takes a node", keyed({num, num}, row(A::node_id(1), num, A::node_id(2), bytes)), "valid"},
      {"cursor key", keyed({num, num}, row(A::node_id(1), num, num, num)),
       "graph pipeline cursor internal cursor key atom does not match slot '__vl_pipeline_cursor_key'"},
      {"cursor key null", keyed({num, num}, row(A::node_id(1), num, num, A::null())),
       "graph pipeline cursor internal cursor key atom does not match slot '__vl_pipeline_cursor_key'"},
      {"order by a property", keyed({num, A::node_id(3)}, good_key),
       "graph pipeline cursor order key atom 2 does not match order expression result kind"},
      {"order by a property, null", keyed({num, A::null()}, good_key), "valid"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_error(keyed_pipeline(), c.cursor), c.expected) << c.what;

  // ORDER BY a slot the schema lacks.
  CompiledGraphPipeline stray = keyed_pipeline();
  stray.order[1].first = BoundGraphExpr::Binding{SlotRef{7, GraphBindingKind::Node}};
  EXPECT_EQ(key_error(stray, keyed({num, num}, good_key)), "cursor order binding slot is not in schema");

  // With a Call stage and no terminal ORDER BY: one pipeline-order atom;
  // with an ORDER BY, one atom per terminal slot as before.
  CompiledGraphPipeline call = keyed_pipeline(true);
  call.order.clear();
  EXPECT_EQ(key_error(call, keyed({}, {pipeline_order_atom(3)})), "valid");
  EXPECT_EQ(key_error(call, keyed({}, {pipeline_order_atom(3), pipeline_order_atom(4)})),
            "graph pipeline cursor logical row key has 2 atom(s), expected 1 pipeline-order atom");
  EXPECT_EQ(key_error(call, keyed({}, {A::bytes(Bytes(7, 0))})),
            "graph pipeline cursor logical row key does not contain a pipeline-order atom");
  EXPECT_EQ(key_error(call, keyed({}, good_key)),
            "graph pipeline cursor logical row key has 4 atom(s), expected 1 pipeline-order atom");
  EXPECT_EQ(key_error(keyed_pipeline(true), keyed({num, num}, good_key)), "valid");
  EXPECT_EQ(key_error(keyed_pipeline(true), keyed({num, num}, {pipeline_order_atom(3)})),
            "graph pipeline cursor logical row key has 1 atom(s), expected 4");
}

// --- fingerprints of compiled pipelines ---

GraphPipelineStage match_a() {
  GraphPipelineMatchStage m;
  GraphNodePattern a;
  a.alias = "a";
  a.label_filter = NodeLabelFilter{{"L"}, NodeLabelFilterMode::Any};
  m.nodes.push_back(std::move(a));
  m.where_ = E::binary(E::property("a", "x"), GraphBinaryOp::Eq, E::param("p"));
  return GraphPipelineStage{std::move(m)};
}

// RETURN <expr> AS v [ORDER BY v]
GraphPipelineStage return_v(E expr, bool ordered = false) {
  GraphProjectStage r;
  r.items = GraphReturn::of_items({GraphProjectItem{std::move(expr), std::string("v"), {}}});
  if (ordered) r.order_by.push_back(GraphOrderItem{E::binding("v"), GraphOrderDirection::Asc});
  return GraphPipelineStage{std::move(r)};
}

GraphPipelineQuery of_stages(std::vector<GraphPipelineStage> stages) {
  GraphPipelineQuery q;
  q.stages = std::move(stages);
  q.page.limit = 10;
  q.params["p"] = PropValue::int64(1);
  return q;
}

GraphRowFingerprints compiled_fingerprints(const GraphPipelineQuery& q) {
  auto r = compile_graph_pipeline(q, {}, 0);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? r->fingerprints() : GraphRowFingerprints{};
}

TEST(PipelineFingerprints, CompiledPipelinesCarryTheirFingerprints) {
  const GraphPipelineQuery base = of_stages({match_a(), return_v(E::property("a", "y"))});
  auto compiled = compile_graph_pipeline(base, {}, 0);
  ASSERT_TRUE(compiled) << compiled.error().to_string();
  const CompiledGraphPipeline& c = *compiled;
  EXPECT_EQ(c.fingerprints(),
            fingerprint_graph_pipeline(base, c.columns, c.referenced_params, c.order.size()).value());
  const GraphRowFingerprints before = c.fingerprints();

  // Unreferenced parameters, the options and the page are not covered.
  GraphPipelineQuery other = base;
  other.params["unused"] = PropValue::string(std::string(1000, 'z'));
  other.options.max_rows = 50;
  other.options.max_cursor_bytes = 100;
  other.options.include_plan = true;
  other.page.limit = 3;
  other.page.skip = 7;
  other.page.cursor = "vlr34p1_x";
  other.output.compact_rows = true;
  EXPECT_EQ(compiled_fingerprints(other), before);

  // Each change trips its own part only.
  GraphPipelineQuery value = base;
  value.params["p"] = PropValue::int64(2);
  GraphRowFingerprints f = compiled_fingerprints(value);
  EXPECT_NE(f.params, before.params);
  EXPECT_EQ(f.query, before.query);
  EXPECT_EQ(f.output, before.output);
  f = compiled_fingerprints(of_stages({match_a(), return_v(E::property("a", "z"))}));
  EXPECT_NE(f.query, before.query);
  EXPECT_EQ(f.params, before.params);
  f = compiled_fingerprints(of_stages({match_a(), return_v(E::property("a", "y"), true)}));
  EXPECT_NE(f.order, before.order);
  GraphPipelineQuery mode = base;
  mode.output.mode = GraphOutputMode::Elements;
  f = compiled_fingerprints(mode);
  EXPECT_NE(f.output, before.output);
  EXPECT_EQ(f.query, before.query);

  // Swapping Union branches changes the query fingerprint, nothing else.
  const auto union_of = [](E first, E second) {
    GraphUnionStage u;
    u.branches.push_back(of_stages({return_v(std::move(first))}));
    u.branches.push_back(of_stages({return_v(std::move(second))}));
    return of_stages({match_a(), GraphPipelineStage{std::move(u)}});
  };
  const GraphRowFingerprints xy = compiled_fingerprints(union_of(E::property("a", "x"), E::property("a", "y")));
  const GraphRowFingerprints yx = compiled_fingerprints(union_of(E::property("a", "y"), E::property("a", "x")));
  EXPECT_NE(xy.query, yx.query);
  EXPECT_EQ(xy.order, yx.order);
  EXPECT_EQ(xy.output, yx.output);
  EXPECT_EQ(xy.params, yx.params);
}

TEST(PipelineFingerprints, ACompiledPipelineAcceptsTheCursorItsRowsGive) {
  // MATCH (a) ... RETURN a.y AS v ORDER BY v: the terminal schema keeps the
  // cursor key, and a cursor keyed as the executor keys rows passes.
  const CompiledGraphPipeline c =
      compile_graph_pipeline(of_stages({match_a(), return_v(E::property("a", "y"), true)}), {}, 0).value();
  GraphPipelineCursor cursor;
  cursor.fingerprints = c.fingerprints();
  cursor.sort_key.push_back(CursorSortAtom::string("y"));
  for (const GraphBindingSlot& s : c.output_schema.slots) {
    const bool key = !s.alias && s.label == kPipelineCursorKeyLabel;
    cursor.logical_row_key.push_back(key ? pipeline_order_atom(0) : CursorSortAtom::string("y"));
  }
  EXPECT_TRUE(find_pipeline_cursor_key(c.output_schema));
  const GraphPipelineCursor back =
      decode_native_pipeline_cursor(encode_pipeline_cursor(cursor, kMax).value(), kMax).value();
  EXPECT_EQ(back.fingerprints, c.fingerprints());
  EXPECT_EQ(key_error(c, back), "valid");
}

}  // namespace pipeline_cursor_test
}  // namespace velstrand::query
