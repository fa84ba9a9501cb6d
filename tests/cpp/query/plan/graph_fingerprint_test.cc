/*
 * These tests pin the bytes that the graph fingerprint encoders hash and which request changes
 * alter which fingerprint. Expected bytes are written by hand in a Stream and hashed with
 * fnv1a128, then compared with what an encoder feeds into a GraphFingerprintHasher started from
 * the same offset. The graph-row and pipeline tests instead fingerprint a base request and a
 * changed one, and reduce the pair to a bit mask of the parts that differ: query, order, output
 * and params. Two last constants fix the params fingerprints, so a change in how parameter values
 * are encoded shows up even when both sides of the other comparisons move together.
 */
#include "query/plan/graph_fingerprint.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <set>

#include "testing/small_stack_child.h"
#include "util/hash.h"

namespace velstrand::query {
namespace graph_fingerprint_test {

using E = GraphExpr;

// The byte stream an encoding should feed, written out by hand.
struct Stream {
  // Bytes in feeding order. The builders return *this, so a chain of calls reads like the encoding
  // from left to right.
  std::vector<uint8_t> b;
  Stream& byte(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Most significant byte first: the shift runs from 56 down to 0, so u64(1) appends seven zero
  // bytes and then 0x01. The order is fixed by the shifts and does not depend on the host's byte
  // order.
  Stream& u64(uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  Stream& u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  // The length goes in as eight bytes before the text, so str("a") appends nine bytes, the last
  // being 0x61. No terminator follows, and an empty string still adds its eight zero bytes.
  Stream& str(std::string_view s) {
    u64(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// The fingerprint that `fill` feeds, from the plain FNV-1a 128 offset.
GraphFingerprint fed(const std::function<void(GraphFingerprintHasher&)>& fill) {
  // The plain offset is used rather than one of the seeds, so the result can be compared directly
  // with fnv1a128 called without a start value.
  GraphFingerprintHasher h(kFnv128Offset);
  fill(h);
  return h.value();
}

// Fingerprint of one expression alone, with no count or tag of an enclosing list around it.
GraphFingerprint of_expr(const E& e) {
  return fed([&](GraphFingerprintHasher& h) { hash_graph_expr(h, e); });
}

// The smallest CASE: no operand, one branch and no ELSE, so both optional parts are absent and
// must still leave a marker byte in the encoding.
E one_branch_case() {
  std::vector<GraphCaseBranch> branches;
  branches.push_back({E::null(), E::int64(1)});
  return E::case_of(std::nullopt, std::move(branches), std::nullopt);
}

// The project stage keeps its default kind, which counts as a Return: its output column list is
// the single name "*".
GraphPipelineQuery return_star_pipeline() {
  GraphPipelineQuery q;
  GraphProjectStage p;
  p.items = GraphReturn::star();
  q.stages.push_back(GraphPipelineStage{std::move(p)});
  return q;
}

NodeFilter leaf(FilterKind kind, std::string key = "k") {
  NodeFilter f;
  f.kind = kind;
  f.key = std::move(key);
  return f;
}

// The operand becomes the single child. Both filter encoders feed a Not as its own tag followed
// directly by that child, with no child count between them.
NodeFilter not_of(NodeFilter operand) {
  NodeFilter f;
  f.kind = FilterKind::Not;
  f.children.push_back(std::move(operand));
  return f;
}

TEST(GraphFingerprint, HasherIsFnv1a128FromTheSeed) {
  const std::vector<uint8_t> bytes{0, 1, 0x61, 0xff, 0x80};
  // The sample holds zero, the top bit alone and 0xff, so a byte that was skipped or sign-extended
  // on its way into the hash would change the result.
  EXPECT_EQ(fed([&](GraphFingerprintHasher& h) { h.raw(bytes); }), fnv1a128(bytes));
  // The well-known FNV-1a 128 of "a".
  const GraphFingerprint a = (static_cast<GraphFingerprint>(0xd228cb696f1a8cafULL) << 64) | 0x78912b704e4a8964ULL;
  EXPECT_EQ(fed([](GraphFingerprintHasher& h) { h.byte('a'); }), a);
  // The text is 32 lowercase hex digits with the high half first. Small values keep their leading
  // zeros, as the next check with 1 shows.
  EXPECT_EQ(graph_fingerprint_hex(a), "d228cb696f1a8caf78912b704e4a8964");
  EXPECT_EQ(graph_fingerprint_hex(1), "00000000000000000000000000000001");

  std::set<GraphFingerprint> seeds;
  // The loop walks the seed enumerators by number and relies on PipelinePage being the last. A set
  // drops duplicates, so a size of 9 proves both that the values run from 0 to 8 and that no two
  // seeds are equal. A new enumerator after PipelinePage needs this bound and the count moved.
  for (uint8_t s = 0; s <= static_cast<uint8_t>(GraphFingerprintSeed::PipelinePage); ++s) {
    seeds.insert(graph_fingerprint_seed(static_cast<GraphFingerprintSeed>(s)));
  }
  EXPECT_EQ(seeds.size(), 9u);
  // The same input under a graph-row and a pipeline seed never matches.
  GraphFingerprintHasher row(GraphFingerprintSeed::RowQuery);
  GraphFingerprintHasher pipe(GraphFingerprintSeed::PipelineQuery);
  hash_graph_expr(row, E::boolean(true));
  hash_graph_expr(pipe, E::boolean(true));
  EXPECT_NE(row.value(), pipe.value());
}

TEST(GraphFingerprint, EncodingsFeedTheirBytes) {
  GraphSelectedPathProjection path;
  path.node_ids = true;
  path.nodes = GraphSelectedNodeProjection{.id = true};
  GraphNodePattern all_of;
  all_of.alias = "a";
  all_of.label_filter = NodeLabelFilter{{"x", "y"}, NodeLabelFilterMode::All};
  GraphNodePattern any_of = all_of;
  any_of.label_filter->mode = NodeLabelFilterMode::Any;
  // One filter value goes through both the node and the edge encoder. Each feeds its own tag, 0x10
  // or 0x05, then 1 and the bits of the lower bound, then 0 for the absent upper bound. The node
  // form ends in two further bytes.
  NodeFilter weight;
  weight.kind = FilterKind::WeightRange;
  weight.weight_lower = 0.5f;
  NodeFilter range = leaf(FilterKind::PropertyRange);
  // With just an upper bound set, the lower bound feeds a 0. The true flag makes the bound
  // excluded, which feeds 2, followed by the value as its int64 tag 2 and eight bytes.
  range.upper = ValueBound{PropValue::int64(3), true};
  GraphVariableLengthPattern hops{std::nullopt, std::nullopt, "a", "b", EdgeDirection::Outgoing, {}, std::nullopt, 1, 3};
  GraphShortestPathStage sp;
  sp.output_path_alias = "p";
  // The two endpoints take different alternatives: the string feeds 0x01 and its text, the integer
  // feeds 0x02 and eight bytes. The tag keeps an alias apart from an id.
  sp.from.v = std::string("a");
  sp.to.v = uint64_t{7};
  sp.max_hops = 3;
  std::vector<GraphPipelineStage> sp_stage;
  sp_stage.push_back(GraphPipelineStage{sp});
  std::map<std::string, E, std::less<>> entries;
  // The entries go in as "b" and then "a", but std::map iterates in ascending key order, so the
  // expected bytes list "a" first.
  entries.emplace("b", E::null());
  entries.emplace("a", E::boolean(true));
  PropArray list;
  list.push_back(PropValue::int64(1));
  // Negative zero compares equal to 0.0 but has just its sign bit set, so the expected bytes
  // 0x8000000000000000 prove that the bits are fed and not a normalized value.
  list.push_back(PropValue::float64(-0.0));
  PropMap pmap;
  pmap.emplace("k", PropValue::array(std::move(list)));
  const PropValue param = PropValue::map(std::move(pmap));
  const std::vector<GraphOrderItem> order{{E::binding("a"), GraphOrderDirection::Desc}};
  const std::vector<GraphProjectItem> items{
      {E::property("a", "k"), "x", GraphItemProjection::element(GraphElementDetail::Full)}};
  // The weight is a 32-bit float and feeds its bit pattern in four bytes, without being widened to
  // a double first.
  const uint32_t half = std::bit_cast<uint32_t>(0.5f);

  // One encoder call paired with the bytes it should feed; the text names the case when a
  // comparison fails.
  struct Case {
    const char* what;
    std::function<void(GraphFingerprintHasher&)> fill;
    Stream bytes;
  };
  // Reading the first case: 0x14 is the CASE tag, 0 marks the absent operand, u64(1) counts the
  // branches, 0x00 is the null condition, 0x02 with u64(1) is the int64 result, and the last 0
  // marks the absent ELSE. Expressions and parameter values have separate tag sets: a list is 0x07
  // in both, but a map is 0x08 with sorted keys in both and a boolean or float need not match, so
  // take tags from the encoder being tested.
  const Case cases[] = {
      {"case without operand and else", [](auto& h) { hash_graph_expr(h, one_branch_case()); },
       Stream().byte(0x14).byte(0).u64(1).byte(0x00).byte(0x02).u64(1).byte(0)},
      {"map literal by ascending key", [&](auto& h) { hash_graph_expr(h, E::map(entries)); },
       Stream().byte(0x08).u64(2).str("a").byte(0x01).byte(1).str("b").byte(0x00)},
      {"binary: operator first", [](auto& h) { hash_graph_expr(h, E::binary(E::binding("a"), GraphBinaryOp::Eq, E::int64(1))); },
       Stream().byte(0x11).byte(2).byte(0x0A).str("a").byte(0x02).u64(1)},
      {"function", [](auto& h) { hash_graph_expr(h, E::function(FunctionId::Size, {E::list({})})); },
       Stream().byte(0x0F).byte(20).u64(1).byte(0x07).u64(0)},
      {"count(*)", [](auto& h) { hash_graph_expr(h, E::aggregate(GraphAggregateFunction::Count, false, std::nullopt)); },
       Stream().byte(0x15).byte(0).byte(0).byte(0)},
      {"map entry", [](auto& h) { hash_graph_expr(h, E::map_entry(E::binding("m"), "k")); },
       Stream().byte(0x17).byte(0x0A).str("m").str("k")},
      {"node field", [](auto& h) { hash_graph_expr(h, E::node_field("n", GraphNodeField::Key)); },
       Stream().byte(0x0C).str("n").byte(2)},
      {"exists: imports, stages, column names",
       [](auto& h) { hash_graph_expr(h, E::exists(GraphSubqueryStage(return_star_pipeline(), {"n"}))); },
       Stream().byte(0x16).u64(1).str("n").u64(1)
           .byte(0x02).byte(2).byte(0).byte(1).byte(0).u64(0).byte(0).byte(0)
           .u64(1).str("*")},
      {"parameter value", [&](auto& h) { hash_param_value(h, param); },
       Stream().byte(8).u64(1).str("k").byte(7).u64(2).byte(2).u64(1).byte(4).u64(0x8000000000000000ULL)},
      {"node Not", [](auto& h) { hash_node_filter(h, not_of(leaf(FilterKind::PropertyExists))); },
       Stream().byte(0x08).byte(0x03).str("k")},
      {"edge Not", [](auto& h) { hash_edge_filter(h, not_of(leaf(FilterKind::PropertyExists))); },
       Stream().byte(0x0C).byte(0x03).str("k")},
      {"node weight range", [&](auto& h) { hash_node_filter(h, weight); },
       Stream().byte(0x10).byte(1).u32(half).byte(0).byte(1).byte(1)},
      {"edge weight range", [&](auto& h) { hash_edge_filter(h, weight); },
       Stream().byte(0x05).byte(1).u32(half).byte(0)},
      {"excluded upper bound only", [&](auto& h) { hash_node_filter(h, range); },
       Stream().byte(0x02).str("k").byte(0).byte(2).byte(2).u64(3)},
      {"label filter All", [&](auto& h) { hash_node_patterns(h, std::vector{all_of}); },
       Stream().u64(1).str("a").byte(1).byte(1).u64(2).str("x").str("y").u64(0).u64(0).byte(0)},
      {"label filter Any", [&](auto& h) { hash_node_patterns(h, std::vector{any_of}); },
       Stream().u64(1).str("a").byte(1).byte(0).u64(2).str("x").str("y").u64(0).u64(0).byte(0)},
      {"variable-length hops as bytes", [&](auto& h) { hash_pattern_pieces(h, std::vector<GraphPatternPiece>{hops}); },
       Stream().u64(1).byte(0x02).byte(0).byte(0).str("a").str("b").byte(0).u64(0).byte(0).byte(1).byte(3)},
      {"shortest-path hops as integers", [&](auto& h) { hash_pipeline_stages(h, sp_stage); },
       Stream().u64(1).byte(0x04).byte(0).str("p").byte(1).byte(0x01).str("a").byte(0x02).u64(7).byte(1).u64(0)
           .u64(1).u64(3).byte(0).byte(0).byte(0)},
      {"path projection with nodes", [&](auto& h) { hash_selected_projection(h, path); },
       Stream().byte(0x02).byte(1).byte(0).byte(1)
           .byte(0x00).byte(1).byte(0).byte(0).byte(0).byte(0).byte(0).byte(0).byte(0)
           .byte(0)},
      {"order items", [&](auto& h) { hash_order_items(h, order); }, Stream().u64(1).byte(0x0A).str("a").byte(1)},
      {"project items", [&](auto& h) { hash_project_items(h, items); },
       Stream().u64(1).byte(0x0B).str("a").str("k").byte(1).str("x").byte(0x02).byte(2)},
  };
  for (const Case& c : cases) EXPECT_EQ(fed(c.fill), fnv1a128(c.bytes.b)) << c.what;
}

TEST(GraphFingerprint, CloseInputsDiffer) {
  // Pairs that a looser encoding could merge: equal numbers of different kinds, the two zeros that
  // compare equal, swapped operands, an empty string against an empty list, and a parameter
  // against a binding of the same name.
  const std::pair<E, E> pairs[] = {
      {E::int64(1), E::uint64(1)},
      {E::int64(1), E::float64(1.0)},
      {E::float64(0.0), E::float64(-0.0)},
      {E::binary(E::binding("a"), GraphBinaryOp::Eq, E::binding("b")),
       E::binary(E::binding("b"), GraphBinaryOp::Eq, E::binding("a"))},
      {E::string(""), E::list({})},
      {E::param("p"), E::binding("p")},
  };
  for (const auto& [a, b] : pairs) EXPECT_NE(of_expr(a), of_expr(b));
  // Both lists join to "abc" and have two elements, so what tells them apart is the length before
  // each string: 2 and 1 in the first, 1 and 2 in the second.
  const std::vector<std::string> ab_c{"ab", "c"}, a_bc{"a", "bc"};
  EXPECT_NE(fed([&](auto& h) { hash_string_list(h, ab_c); }), fed([&](auto& h) { hash_string_list(h, a_bc); }));
}

// Pipelines from this helper return the same binding and differ in the column name alone.
GraphPipelineQuery returning(const char* alias) {
  GraphPipelineQuery q;
  GraphProjectStage p;
  p.items = GraphReturn::of_items({{E::binding("a"), std::string(alias), {}}});
  q.stages.push_back(GraphPipelineStage{std::move(p)});
  return q;
}

GraphFingerprint of_stages(const std::vector<GraphPipelineStage>& s) {
  return fed([&](auto& h) { hash_pipeline_stages(h, s); });
}

TEST(GraphFingerprint, NestedPipelinesFeedTheirColumnNames) {
  auto call = [](GraphPipelineQuery q) { return std::vector<GraphPipelineStage>{{GraphSubqueryStage(std::move(q))}}; };
  EXPECT_NE(of_stages(call(returning("x"))), of_stages(call(returning("y"))));
  auto union_of = [](const char* first, const char* second) {
    GraphUnionStage u;
    u.branches.push_back(returning(first));
    u.branches.push_back(returning(second));
    return std::vector<GraphPipelineStage>{{std::move(u)}};
  };
  // The same two branches in the other order must give another fingerprint, so branches are hashed
  // in sequence and not as a set.
  EXPECT_NE(of_stages(union_of("x", "y")), of_stages(union_of("y", "x")));
  // A Call over no Project(Return) feeds an empty column list.
  GraphPipelineQuery match_only;
  match_only.stages.push_back(GraphPipelineStage{GraphPipelineMatchStage{}});
  // Here the outer list has one stage, 0x05 is the Call, u64(0) its empty import list and the next
  // u64(1) its inner stage count. The Match stage follows, and the closing u64(0) is the column
  // list, which is written even when empty.
  EXPECT_EQ(of_stages(call(match_only)),
            fnv1a128(Stream().u64(1).byte(0x05).u64(0).u64(1).byte(0x01).byte(0).u64(0).u64(0).byte(0).byte(0).u64(0).b));

  GraphProjectStage with;
  with.kind = GraphProjectKind::With;
  GraphProjectStage ret;
  ret.items = GraphReturn::of_items({{E::binding("a"), std::nullopt, {}},
                                     {E::property("a", "k"), std::nullopt, {}},
                                     {E::edge_field("e", GraphEdgeField::ValidTo), std::nullopt, {}},
                                     {E::path_field("p", GraphPathField::Length), std::nullopt, {}},
                                     {E::int64(1), std::nullopt, {}},
                                     {E::int64(1), std::string("z"), {}}});
  // The With comes after the Return, so the names must come from the stage of kind Return and not
  // simply from the last stage. An alias wins; otherwise a binding gives its name, a property or
  // field a dotted name such as "a.k" or "e.valid_to", and the literal "<expr>".
  std::vector<GraphPipelineStage> stages{{GraphPipelineMatchStage{}}, {ret}, {with}};
  EXPECT_EQ(stage_output_column_names(stages),
            (std::vector<std::string>{"a", "a.k", "e.valid_to", "p.length", "<expr>", "z"}));
  EXPECT_EQ(stage_output_column_names(return_star_pipeline().stages), std::vector<std::string>{"*"});
  EXPECT_TRUE(stage_output_column_names(match_only.stages).empty());
}

// ---- graph-row fingerprints ----

// A request and what its fingerprints read beside it.
struct Subject {
  GraphRowQuery q;
  // The epoch and skip that are hashed are handed over separately from the request. Changing
  // q.at_epoch or q.page.skip leaves the fingerprints alone, while changing these two alters the
  // query part.
  int64_t epoch = 1700000000000;
  uint64_t skip = 0;
  std::optional<uint64_t> limit;
  std::vector<GraphFixedPathScope> fixed;
  GraphSeededNodeIds seeded;
  // These match the two RETURN items of base(), the binding a and the alias n. They are passed
  // beside the request, so a test can change them without touching the items, and either change
  // alters the output part.
  std::vector<std::string> columns{"a", "n"};
  std::vector<GraphEdgeDistinctGroup> distinct;

  GraphRowFingerprints fingerprints() const {
    // The context takes the address of seeded and lives for this one call. The result is unwrapped
    // at once, so a request that may be refused has to call fingerprint_graph_row_query directly.
    GraphRowFingerprintContext c{limit, fixed, &seeded, columns, distinct};
    return fingerprint_graph_row_query(q, c, epoch, skip).value();
  }
};

// A request with something in each part a test wants to change. Of its parameters, "min" is read
// by the WHERE, "opt" by the optional group's own WHERE, and "unused" by nothing, which lets the
// cases tell referenced values from idle ones.
Subject base() {
  Subject s;
  GraphNodePattern a;
  a.alias = "a";
  a.label_filter = NodeLabelFilter{{"Person"}, NodeLabelFilterMode::Any};
  a.filter = leaf(FilterKind::PropertyExists, "age");
  GraphNodePattern b;
  b.alias = "b";
  s.q.nodes = {a, b};
  s.q.pieces.push_back(GraphEdgePattern{"e", "a", "b", EdgeDirection::Outgoing, {"KNOWS"}, std::nullopt});
  GraphOptionalGroup g;
  g.pieces.push_back(GraphEdgePattern{std::nullopt, "b", "c", EdgeDirection::Both, {}, std::nullopt});
  g.where_ = E::binary(E::property("c", "x"), GraphBinaryOp::Eq, E::param("opt"));
  s.q.pieces.push_back(std::move(g));
  s.q.where_ = E::binary(E::property("a", "age"), GraphBinaryOp::Gt, E::param("min"));
  s.q.order_by = {{E::property("a", "name"), GraphOrderDirection::Desc}};
  s.q.return_items = GraphReturn::of_items({{E::binding("a"), std::nullopt, {}}, {E::property("b", "name"), "n", {}}});
  s.q.params = {{"min", PropValue::int64(30)}, {"opt", PropValue::string("v")},
                {"unused", PropValue::string("x")}};
  s.seeded["a"] = {5};
  return s;
}

// Powers of two, so that several parts can be combined with | into one expected value.
enum Parts : unsigned { kNone = 0, kQuery = 1, kOrder = 2, kOutput = 4, kParams = 8 };

// Gives the mask of differing parts: if query and params differ, the result is 1 | 8 = 9. Equal
// inputs give 0.
unsigned changed(const GraphRowFingerprints& a, const GraphRowFingerprints& b) {
  return (a.query != b.query ? kQuery : kNone) | (a.order != b.order ? kOrder : kNone) |
         (a.output != b.output ? kOutput : kNone) | (a.params != b.params ? kParams : kNone);
}

TEST(GraphRowFingerprints, EachChangeTripsOnlyItsPart) {
  struct Case {
    const char* what;
    std::function<void(Subject&)> change;
    unsigned parts;
  };
  // The mask is compared for equality, so a case fails when an expected part stays the same and
  // also when another part moves. Adding a request field means adding a case here that says which
  // part it belongs to, or kNone if a cursor should survive the change.
  const Case cases[] = {
      {"page limit", [](Subject& s) { s.q.page.limit = 7; }, kNone},
      {"cursor text", [](Subject& s) { s.q.page.cursor = "vlr32c1_x"; }, kNone},
      {"skip and at_epoch as written", [](Subject& s) { s.q.page.skip = 4; s.q.at_epoch = 9; }, kNone},
      {"options", [](Subject& s) { s.q.options.include_plan = true; s.q.options.max_frontier = 3; }, kNone},
      {"compact_rows", [](Subject& s) { s.q.output.compact_rows = true; }, kNone},
      {"unreferenced parameter", [](Subject& s) { s.q.params["unused"] = PropValue::int64(1); s.q.params["more"] = {}; }, kNone},
      {"WHERE", [](Subject& s) { s.q.where_ = E::binary(E::property("a", "age"), GraphBinaryOp::Ge, E::param("min")); }, kQuery},
      {"no WHERE", [](Subject& s) { s.q.where_.reset(); s.q.params.erase("min"); }, kQuery | kParams},
      {"node label", [](Subject& s) { s.q.nodes[0].label_filter->labels = {"Robot"}; }, kQuery},
      {"node filter", [](Subject& s) { s.q.nodes[0].filter = leaf(FilterKind::PropertyMissing, "age"); }, kQuery},
      {"edge direction", [](Subject& s) { s.q.pieces[0].edge()->direction = EdgeDirection::Incoming; }, kQuery},
      {"effective epoch", [](Subject& s) { s.epoch += 1; }, kQuery},
      {"effective skip", [](Subject& s) { s.skip = 1; }, kQuery},
      {"logical row limit", [](Subject& s) { s.limit = 10; }, kQuery},
      {"fixed path", [](Subject& s) { s.fixed.push_back({{}, "p", {"a", "b"}, {0}, 0}); }, kQuery},
      {"seeded node ids", [](Subject& s) { s.seeded["a"].push_back(6); }, kQuery},
      {"edge-distinct group", [](Subject& s) { s.distinct.push_back({{}, {0, 1}}); }, kQuery},
      {"edge-distinct group scope", [](Subject& s) { s.distinct.push_back({{1}, {0, 1}}); }, kQuery},
      {"ORDER BY direction", [](Subject& s) { s.q.order_by[0].direction = GraphOrderDirection::Asc; }, kOrder},
      {"ORDER BY item", [](Subject& s) { s.q.order_by.push_back({E::binding("b"), GraphOrderDirection::Asc}); }, kOrder},
      {"RETURN alias", [](Subject& s) { s.q.return_items.items[1].alias = "m"; }, kOutput},
      {"RETURN projection", [](Subject& s) { s.q.return_items.items[0].projection = GraphItemProjection::id_only(); }, kOutput},
      {"RETURN *", [](Subject& s) { s.q.return_items = GraphReturn::star(); }, kOutput},
      {"output columns", [](Subject& s) { s.columns[1] = "m"; }, kOutput},
      {"output mode", [](Subject& s) { s.q.output.mode = GraphOutputMode::Projected; }, kOutput},
      {"include_vectors", [](Subject& s) { s.q.output.include_vectors = true; }, kOutput},
      {"WHERE parameter value", [](Subject& s) { s.q.params["min"] = PropValue::int64(31); }, kParams},
      {"same value, other kind", [](Subject& s) { s.q.params["min"] = PropValue::uint64(30); }, kParams},
      {"optional group parameter", [](Subject& s) { s.q.params["opt"] = PropValue::string("w"); }, kParams},
      {"parameter renamed",
       [](Subject& s) {
         // A parameter's name is part of the query, and its name and value part of the params, so
         // a rename alters both although the value stays 30. The value is copied to "low" before
         // "min" is erased.
         s.q.where_ = E::binary(E::property("a", "age"), GraphBinaryOp::Gt, E::param("low"));
         s.q.params["low"] = s.q.params["min"];
         s.q.params.erase("min");
       },
       kQuery | kParams},
      {"parameter written as its literal",
       [](Subject& s) { s.q.where_ = E::binary(E::property("a", "age"), GraphBinaryOp::Gt, E::int64(30)); },
       kQuery | kParams},
  };
  const GraphRowFingerprints before = base().fingerprints();
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next comparison.
    Subject s = base();
    c.change(s);
    EXPECT_EQ(changed(before, s.fingerprints()), c.parts) << c.what;
  }
  // An ORDER BY or RETURN parameter is a parameter like any other.
  Subject s = base();
  s.q.order_by[0].expr = E::param("min");
  // The reference is taken after the ORDER BY was replaced. Compared with the base request, the
  // order part would differ too and hide what the new parameter value does.
  const GraphRowFingerprints by_param = s.fingerprints();
  s.q.params["min"] = PropValue::int64(1);
  EXPECT_EQ(changed(by_param, s.fingerprints()), kParams);
}

TEST(GraphRowFingerprints, RequestsPastTheCapAreRefusedWithoutDeepRecursion) {
  // Builds a tree of exactly n levels: the binding is the first and each pass adds one Not above
  // it, so nots(64) has 63 Nots. Moving the operand avoids copying the whole tree on each pass.
  auto nots = [](size_t n) {
    E e = E::binding("a");
    for (size_t i = 1; i < n; ++i) e = E::unary(GraphUnaryOp::Not, std::move(e));
    return e;
  };
  Subject at_cap = base();
  at_cap.q.where_ = nots(64);
  EXPECT_TRUE(fingerprint_graph_row_query(at_cap.q, {}, 0, 0).has_value());
  // The body returns 0 after all the deep walks have finished and 2 when the refusal is not the
  // expected one. The trees are locals of the lambda, so building and destroying them must also
  // manage without one stack frame per level.
  const int code = velstrand::testing::run_in_small_stack_child([&] {
    Subject s = base();
    s.q.where_ = nots(100000);
    auto r = fingerprint_graph_row_query(s.q, {}, 0, 0);
    // The first test short-circuits, so error() is read just when there is no value.
    if (r || !r.error().is(EngineErrorKind::InvalidOperation) ||
        r.error().message() != "graph row expression nests deeper than 64 levels") {
      return 2;
    }
    // The encoders themselves keep their stack on the heap.
    GraphFingerprintHasher h(GraphFingerprintSeed::RowQuery);
    // The encoders are called directly here, past the depth check that refuses such a request. The
    // hash value does not matter; the call has to return.
    hash_graph_expr(h, *s.q.where_);
    NodeFilter f = leaf(FilterKind::PropertyExists);
    for (size_t i = 1; i < 100000; ++i) f = not_of(std::move(f));
    hash_node_filter(h, f);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// ---- pipeline fingerprints ----

GraphPipelineQuery match_return() {
  GraphPipelineQuery q;
  GraphPipelineMatchStage m;
  m.nodes.push_back(GraphNodePattern{"a", std::nullopt, {}, {}, std::nullopt});
  m.where_ = E::binary(E::property("a", "x"), GraphBinaryOp::Eq, E::param("p"));
  q.stages.push_back(GraphPipelineStage{std::move(m)});
  // The stage is copied out of the temporary pipeline, which lives until the end of this
  // statement.
  q.stages.push_back(returning("a").stages[0]);
  return q;
}

TEST(GraphPipelineFingerprints, StagesOrderOutputAndReferencedParams) {
  const std::vector<std::string> cols{"a"};
  const std::vector<std::pair<std::string, PropValue>> params{{"p", PropValue::int64(1)}};
  // Parameters and the number of order items are passed beside the pipeline, so a test can vary
  // either while the stages stay the same. The default matches the "p" that the WHERE of
  // match_return() reads.
  auto of = [&](const GraphPipelineQuery& q, uint64_t order_items = 0,
                const std::vector<std::pair<std::string, PropValue>>& ps = {{"p", PropValue::int64(1)}}) {
    return fingerprint_graph_pipeline(q, cols, ps, order_items).value();
  };
  const GraphRowFingerprints before = of(match_return());
  GraphPipelineQuery unread = match_return();
  // The pipeline's own "p" is 5 here while the list handed in still says 1, and the params part
  // must follow the list.
  unread.params = {{"p", PropValue::int64(5)}, {"other", PropValue::null()}};
  unread.page.limit = 3;
  unread.at_epoch = 9;
  unread.options.max_rows = 1;
  unread.output.compact_rows = true;
  EXPECT_EQ(changed(before, of(unread)), kNone);
  GraphPipelineQuery stage = match_return();
  std::get<GraphPipelineMatchStage>(stage.stages[0].v).optional = true;
  EXPECT_EQ(changed(before, of(stage)), kQuery);
  GraphPipelineQuery distinct = match_return();
  std::get<GraphPipelineMatchStage>(distinct.stages[0].v).distinct_edges = true;
  EXPECT_EQ(changed(before, of(distinct)), kQuery);
  // Starts from the distinct variant and is compared with it, not with the first pipeline.
  // Otherwise distinct_edges alone would already change the query part and prove nothing about
  // product_of_parts.
  GraphPipelineQuery product = distinct;
  std::get<GraphPipelineMatchStage>(product.stages[0].v).product_of_parts = true;
  EXPECT_EQ(changed(of(distinct), of(product)), kQuery);
  EXPECT_EQ(changed(before, of(match_return(), 1)), kOrder);
  GraphPipelineQuery mode = match_return();
  mode.output.mode = GraphOutputMode::Elements;
  EXPECT_EQ(changed(before, of(mode)), kOutput);
  EXPECT_EQ(changed(before, of(match_return(), 0, {{"p", PropValue::int64(2)}})), kParams);

  // A final Union feeds the zero count alone; a final Return without ORDER
  // BY its empty list after it.
  GraphPipelineQuery ends_in_union;
  GraphUnionStage u;
  u.branches.push_back(match_return());
  ends_in_union.stages.push_back(GraphPipelineStage{std::move(u)});
  const GraphFingerprint zero_count =
      fnv1a128(Stream().u64(0).b, graph_fingerprint_seed(GraphFingerprintSeed::PipelineOrder));
  EXPECT_EQ(of(ends_in_union).order, zero_count);
  // One zero count is eight zero bytes and two are sixteen. FNV-1a multiplies by its prime after
  // each byte, so zero bytes count as well, and the two order fingerprints differ.
  EXPECT_EQ(before.order, fnv1a128(Stream().u64(0).u64(0).b, graph_fingerprint_seed(GraphFingerprintSeed::PipelineOrder)));

  // Each byte of the value is different, so swapping the halves or reversing the bytes would show
  // up in the expected stream.
  const GraphFingerprint compiled = (static_cast<GraphFingerprint>(0x0102030405060708ULL) << 64) | 0x090a0b0c0d0e0f10ULL;
  // The -1 is fed as its 64-bit two's complement, which is UINT64_MAX. The compiled fingerprint
  // comes last, as two integers with the high half first.
  EXPECT_EQ(fingerprint_pipeline_page(compiled, -1, 2),
            fnv1a128(Stream().u64(UINT64_MAX).u64(2).u64(0x0102030405060708ULL).u64(0x090a0b0c0d0e0f10ULL).b,
                     graph_fingerprint_seed(GraphFingerprintSeed::PipelinePage)));
  EXPECT_NE(fingerprint_pipeline_page(compiled, -1, 2), fingerprint_pipeline_page(compiled, -1, 3));
}

// The params fingerprints of a cursor are pinned: a cursor written by an
// earlier build must still match the same parameter values.
TEST(GraphFingerprints, ParamsFingerprintsArePinned) {
  // The nested map brings null, boolean, unsigned, float, string, bytes and array values under one
  // pinned constant, and "q" adds a negative integer.
  PropMap inner;
  inner.emplace("b", PropValue::bytes({0, 255}));
  inner.emplace("A", PropValue::array({PropValue::null(), PropValue::boolean(true), PropValue::uint64(7),
                                       PropValue::float64(-0.0), PropValue::string("s")}));
  const std::vector<std::pair<std::string, PropValue>> ps{{"p", PropValue::map(std::move(inner))},
                                                          {"q", PropValue::int64(-3)}};
  const std::vector<std::string> cols{"a"};
  GraphPipelineQuery pipeline = match_return();
  const GraphFingerprint pipeline_params = fingerprint_graph_pipeline(pipeline, cols, ps, 0).value().params;
  // The braces widen the high half to 128 bits before the shift; shifting a 64-bit value by 64
  // would be undefined. Since << binds tighter than |, the low half is added afterwards.
  EXPECT_EQ(pipeline_params, (GraphFingerprint{0xfe0a5e91833c2789ULL} << 64 | 0x14c240ed011109b0ULL));

  GraphRowQuery row;
  row.nodes.push_back(GraphNodePattern{"a", std::nullopt, {}, {}, std::nullopt});
  // The WHERE names "q" before "p" and does not name "unused", so the row fingerprint has to pick
  // its values from the request's parameters by reference.
  row.where_ = E::binary(E::param("q"), GraphBinaryOp::Lt, E::param("p"));
  row.params.emplace("unused", PropValue::int64(1));
  for (const auto& [k, v] : ps) row.params.emplace(k, v);
  const GraphFingerprint row_params = fingerprint_graph_row_query(row, {}, 0, 0).value().params;
  // The same two values give a different constant here than in the pipeline, so the two kinds of
  // params fingerprint cannot stand in for each other.
  EXPECT_EQ(row_params, (GraphFingerprint{0x77cf770209a97aeaULL} << 64 | 0x96f70614d75e9cf3ULL));
}

}  // namespace graph_fingerprint_test
}  // namespace velstrand::query
