// The edge planner: the plan-tree helpers, estimates, rank keys and names,
// the candidate selection and the streamed alternative on plan data, and
// whole plans of queries over memtable-only views.
#include "query/plan/edge_planner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/indexes/secondary_index_catalog.h"
#include "query/expr/predicate_key.h"
#include "query/plan/edge_estimates.h"
#include "query/plan/edge_filter_plan.h"
#include "query/plan/edge_property_probes.h"
#include "query/plan/edge_select.h"
#include "query/requests/edge_query.h"
#include "source_list_fixture.h"

namespace velstrand::query {
namespace edge_planner_test {

using namespace velstrand::testing;
using SK = EdgeLegalSourceKind;
using Tag = EdgeAnchorTag;
using Kind = EdgePlanNode::Kind;
using FK = FilterKind;

// Builds a one-source plan directly from numbers, with no view or index behind it, so the
// selection tests control the count exactly. A count of nullopt means the size is unknown, which
// is different from 0.
EdgePlanNode src(std::string name, SK kind, Tag tag, std::optional<uint64_t> count, uint8_t basis = 3,
                 uint8_t precision = 2) {
  EdgeLegalSource s;
  s.name = std::move(name);
  s.kind = kind;
  s.anchor.tag = tag;
  s.estimate = EdgeCandidateEstimate{count, 0, 0, basis, 3, precision};
  if (tag == Tag::PropertyEquals) s.anchor.value_hashes = {1};
  return EdgePlanNode::of_source(std::move(s));
}
EdgePlanNode ids_src(std::optional<uint64_t> n) { return src("edge_ids", SK::ExplicitEdgeIds, Tag::Ids, n); }
EdgePlanNode label_src(std::optional<uint64_t> n) { return src("label:1", SK::EdgeLabelIndex, Tag::Label, n); }
// The name w is what later shows up in plan signatures, as the names of the other builders do.
EdgePlanNode weight_src(std::optional<uint64_t> n) { return src("w", SK::EdgeWeightIndex, Tag::WeightRange, n); }
EdgePlanNode eq_src(std::string name, std::optional<uint64_t> n) {
  return src(std::move(name), SK::EdgePropertyEqualityIndex, Tag::PropertyEquals, n);
}
EdgePlanNode compound_src(std::optional<uint64_t> n) {
  return src("c", SK::CompoundEqualityIndex, Tag::CompoundEquality, n);
}
// Composites start out Eager, so a test that finds Streamed knows the code under test changed the
// mode.
EdgePlanNode node_of(Kind k, std::vector<EdgePlanNode> in) {
  return EdgePlanNode::composite(k, std::move(in), CompositionMode::Eager);
}

EdgeFilter leaf(FK kind) {
  EdgeFilter f;
  f.kind = kind;
  return f;
}
EdgeFilter prop_eq(std::string key, PropValue v) {
  EdgeFilter f = leaf(FK::PropertyEquals);
  f.key = std::move(key);
  f.value = std::move(v);
  return f;
}
EdgeFilter weight_filter(float lo, float hi) {
  EdgeFilter f = leaf(FK::WeightRange);
  f.weight_lower = lo;
  f.weight_upper = hi;
  return f;
}
EdgeFilter op(FK kind, std::vector<EdgeFilter> kids) {
  EdgeFilter f = leaf(kind);
  f.children = std::move(kids);
  return f;
}

// A planning context over `view` with its own warning and observation lists.
struct Ctx {
  // The planning context below points at these members, so a Ctx has to stay where it was built: a
  // copy would still point into the old object.
  ReadView view;
  NormalizedEdgeQuery query;
  std::vector<PlanWarning> warnings;
  IndexHealthObservations observations;
  EdgePlanContext ctx;
  explicit Ctx(ReadView v) : view(std::move(v)) {
    ctx.view = &view;
    ctx.query = &query;
    ctx.warnings = &warnings;
    ctx.observations = &observations;
  }
  bool warned(PlanWarning w) const { return std::find(warnings.begin(), warnings.end(), w) != warnings.end(); }
};

ReadView empty_view() { return SourcesBuilder().view(); }

// --- plan model ---

TEST(EdgePlanModel, IntersectFlattensAbsorbsEmptyAndKeepsSingleInputs) {
  // Intersecting no inputs gives the empty result, not an unrestricted plan.
  EXPECT_EQ(intersect_edge_plans({}).kind, Kind::EmptyResult);
  std::vector<EdgePlanNode> with_empty;
  with_empty.push_back(label_src(5));
  with_empty.push_back(EdgePlanNode::empty());
  // One input without matches empties the whole intersection, however many candidates the other
  // has.
  EXPECT_EQ(intersect_edge_plans(std::move(with_empty)).kind, Kind::EmptyResult);
  std::vector<EdgePlanNode> one;
  one.push_back(label_src(5));
  EXPECT_EQ(intersect_edge_plans(std::move(one)).source.name, "label:1");

  std::vector<EdgePlanNode> ab;
  ab.push_back(src("a", SK::EdgeLabelIndex, Tag::Label, 1));
  ab.push_back(src("b", SK::EdgeLabelIndex, Tag::Label, 2));
  std::vector<EdgePlanNode> nested;
  // The inner intersection is Streamed on purpose: flattening takes over its inputs a and b but
  // not its mode, and the result is Eager.
  nested.push_back(EdgePlanNode::composite(Kind::Intersect, std::move(ab), CompositionMode::Streamed));
  nested.push_back(src("c", SK::EdgeLabelIndex, Tag::Label, 3));
  EdgePlanNode flat = intersect_edge_plans(std::move(nested));
  ASSERT_EQ(flat.kind, Kind::Intersect);
  EXPECT_EQ(flat.mode, CompositionMode::Eager);
  // A signature is the connective followed by each input's name and a bar, in order, which makes
  // the flattened shape and the input order visible in one string.
  EXPECT_EQ(edge_plan_signature(flat), "edge_and:a|b|c|");
}

TEST(EdgePlanModel, IndexBackedLooksAtEveryLeaf) {
  struct Case {
    EdgePlanNode node;
    bool backed;
  };
  std::vector<Case> cases;
  // Two of the three leaves are backed by an index, but the full scan among them makes the whole
  // union count as not backed.
  cases.push_back({node_of(Kind::Union, {ids_src(1), src("t", SK::EdgeTripleIndex, Tag::Triple, 1),
                                         src("s", SK::FallbackFullEdgeScan, Tag::Scan, 9)}),
                   false});
  cases.push_back({EdgePlanNode::empty(), false});
  cases.push_back({EdgePlanNode::buffered(weight_src(3)), true});
  cases.push_back({node_of(Kind::Intersect, {ids_src(1), label_src(4)}), true});
  for (const Case& c : cases) EXPECT_EQ(is_index_backed(c.node), c.backed) << edge_plan_signature(c.node);
}

TEST(EdgePlanModel, EffectiveCandidateCap) {
  const EdgeCandidateEstimate big{50000, 0, 0, 3, 3, 2};
  // With the flag set and no basic estimate, the estimate's own count of 50000 becomes the cap.
  // Clearing the flag or supplying a basic estimate, as the next two lines do one at a time,
  // brings it back to 4096.
  EXPECT_EQ(effective_candidate_cap(big, true, std::nullopt, std::nullopt), 50000u);
  EXPECT_EQ(effective_candidate_cap(big, false, std::nullopt, std::nullopt), 4096u);
  EXPECT_EQ(effective_candidate_cap(big, true, EdgeCandidateEstimate::composed(100), std::nullopt), 4096u);
  // A precise estimate widens with the page limit, within 4096..65536.
  const EdgeCandidateEstimate precise{10, 0, 0, 0, 0, 0};
  // 6464 equals 64 times 101 and lies between the two bounds. The next lines push the limit to its
  // extremes: the largest uint64 must stop at 65536 and not wrap around, and a limit of 0 is
  // lifted to 4096.
  EXPECT_EQ(effective_candidate_cap(precise, false, std::nullopt, 100), 6464u);
  EXPECT_EQ(effective_candidate_cap(precise, false, std::nullopt, std::numeric_limits<uint64_t>::max()), 65536u);
  EXPECT_EQ(effective_candidate_cap(precise, false, std::nullopt, 0), 4096u);
  // An unknown count has no cap at all, and the line below shows that it therefore never fits.
  EXPECT_FALSE(effective_candidate_cap(EdgeCandidateEstimate::composed(std::nullopt), true, std::nullopt, 5));
  EXPECT_FALSE(fits_candidate_cap(EdgeCandidateEstimate::composed(std::nullopt), true, std::nullopt, 5));
}

// --- estimates, keys, names ---

TEST(EdgePlanEstimates, ComposedCountsAndRankKeys) {
  // An intersection can't yield more than its smallest input, so inputs of unknown size are passed
  // over and 3 remains.
  EXPECT_EQ(estimate_edge_plan_candidates(node_of(Kind::Intersect, {label_src(10), label_src(std::nullopt), label_src(3)})).count,
            3u);
  // A union may return everything from each input, so one unknown count makes the sum unknown.
  // With both known the counts add up, 10 + 3 = 13.
  EXPECT_FALSE(estimate_edge_plan_candidates(node_of(Kind::Union, {label_src(10), label_src(std::nullopt)})).count);
  EXPECT_EQ(estimate_edge_plan_candidates(node_of(Kind::Union, {label_src(10), label_src(3)})).count, 13u);
  EXPECT_EQ(estimate_edge_plan_candidates(EdgePlanNode::empty()), EdgeCandidateEstimate::empty_result());

  // Cost first: a label index loses to adjacency at the same count.
  const SourceRankKey label = summarize_edge_plan(label_src(100));
  const SourceRankKey adj = summarize_edge_plan(src("adj", SK::FromEndpointAdjacency, Tag::FromEndpoints, 100));
  EXPECT_EQ(label.cost, 324u);
  EXPECT_EQ(adj.cost, 208u);
  EXPECT_LT(adj, label);
  // An unknown count costs the largest possible number, so such a source ranks behind those with a
  // known cost.
  EXPECT_EQ(summarize_edge_plan(label_src(std::nullopt)).cost, std::numeric_limits<uint64_t>::max());
  // A tree: 16 plus twice each input's count.
  EXPECT_EQ(summarize_edge_plan(node_of(Kind::Intersect, {label_src(10), label_src(3)})).cost, 16u + 20 + 6);
}

TEST(EdgePlanEstimates, EndpointSourceNamesHashWholeIds) {
  // Each id is mixed in as one 64-bit unit. For the id 0 the xor changes nothing and a single
  // multiplication follows; hashing its eight bytes one at a time would multiply eight times and
  // give another value.
  EXPECT_EQ(fmt::format("{:016x}", fnv1a_ids({0})), "af63bd4c8601b7df");
  AdjacencyEstimateWithWork est{EdgeCandidateEstimate::composed(4), 2};
  auto ids = std::make_shared<const std::vector<NodeId>>(std::vector<NodeId>{1, 2});
  EdgeLegalSource with = build_endpoint_source(SK::FromEndpointAdjacency, ids, std::vector<LabelId>{7}, est);
  // The name consists of the source kind, the number of ids, their hash and the label list. Two
  // sources over different ids or labels thereby get different names.
  EXPECT_EQ(with.name, fmt::format("FromEndpointAdjacency:2:{:016x}:Some([7])", fnv1a_ids({1, 2})));
  EdgeLegalSource without = build_endpoint_source(SK::ToEndpointAdjacency, ids, std::nullopt, est);
  EXPECT_EQ(without.name, fmt::format("ToEndpointAdjacency:2:{:016x}:None", fnv1a_ids({1, 2})));
  EXPECT_EQ(without.anchor.work, 2u);
  EXPECT_EQ(without.anchor.tag, Tag::ToEndpoints);
}

TEST(EdgePredicateKeys, TagsOrderAndNonFiniteBounds) {
  EXPECT_EQ(encode_edge_predicate_key(leaf(FK::AlwaysTrue)), Bytes{0});
  EXPECT_EQ(encode_edge_predicate_key(leaf(FK::AlwaysFalse)), Bytes{1});
  EXPECT_EQ(encode_edge_predicate_key(weight_filter(1.0f, 2.0f))[0], 7);
  EdgeFilter ids = leaf(FK::IdRange);
  ids.id_lower = 5;
  EXPECT_EQ(encode_edge_predicate_key(ids),
            (Bytes{15, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
  // Numerically equal values give one key; different values differ.
  EXPECT_EQ(encode_edge_predicate_key(prop_eq("p", PropValue::int64(1))),
            encode_edge_predicate_key(prop_eq("p", PropValue::float64(1.0))));
  // This guards the other direction: a key that folded equal numbers together by dropping the
  // value would pass the check above.
  EXPECT_NE(encode_edge_predicate_key(prop_eq("p", PropValue::int64(1))),
            encode_edge_predicate_key(prop_eq("p", PropValue::int64(2))));
  // Weight bounds are bit patterns followed by both present bytes.
  EdgeFilter w = leaf(FK::WeightRange);
  w.weight_upper = 1.0f;
  EXPECT_EQ(encode_edge_predicate_key(w), (Bytes{7, 0, 0, 0, 0, 0x3f, 0x80, 0, 0, 0, 1}));
  // A bound that is not a finite number (possible before validation) gets
  // a key of its own instead of stopping the process.
  EdgeFilter r = leaf(FK::PropertyRange);
  r.key = "p";
  r.lower = ValueBound{PropValue::float64(std::nan("")), false};
  // The copy differs from r only in its lower bound, so unequal keys can come from nothing else.
  EdgeFilter s = r;
  s.lower = ValueBound{PropValue::string("x"), false};
  EXPECT_NE(encode_edge_predicate_key(r), encode_edge_predicate_key(s));
}

// --- selection and streaming on plan data ---

TEST(EdgeSelection, IntersectionInputsUnderCapsAndCost) {
  // The blocks below share this context and its warning list.
  Ctx c(empty_view());
  {
    std::vector<EdgePlanNode> one;
    one.push_back(label_src(50));
    SelectionResult r = select_intersection_inputs(c.ctx, std::move(one));
    EXPECT_EQ(r.selected.size(), 1u);
    EXPECT_TRUE(r.deferred.empty());
    EXPECT_FALSE(r.candidates_dropped);
  }
  {
    // 5000 candidates pass the cap of 4096 without a limit: deferred.
    std::vector<EdgePlanNode> list;
    // The cheaper source, with 10 candidates, is selected. A deferred input is not lost: it is
    // returned in a list of its own, and candidates_dropped stays false.
    list.push_back(eq_src("a", 10));
    list.push_back(label_src(5000));
    SelectionResult r = select_intersection_inputs(c.ctx, std::move(list));
    EXPECT_EQ(r.selected.size(), 1u);
    ASSERT_EQ(r.deferred.size(), 1u);
    EXPECT_EQ(r.deferred[0].source.name, "label:1");
    EXPECT_FALSE(r.candidates_dropped);
  }
  {
    // Small but more than four times the best's cost: deferred.
    std::vector<EdgePlanNode> list;
    // 40 candidates are far below the cap of 4096, so here the cost relative to the best input is
    // the only reason for deferring the label.
    list.push_back(ids_src(2));
    list.push_back(label_src(40));
    SelectionResult r = select_intersection_inputs(c.ctx, std::move(list));
    EXPECT_EQ(r.selected.size(), 1u);
    EXPECT_EQ(r.deferred.size(), 1u);
  }
  {
    // A compound best defers the others; a compound after another best is dropped.
    std::vector<EdgePlanNode> list;
    // The equality source has just 2 candidates and would pass the cap; it is deferred because the
    // best input is a compound one.
    list.push_back(compound_src(1));
    list.push_back(eq_src("a", 2));
    SelectionResult r = select_intersection_inputs(c.ctx, std::move(list));
    ASSERT_EQ(r.selected.size(), 1u);
    EXPECT_TRUE(edge_plan_has_compound_leaf(r.selected[0]));
    EXPECT_EQ(r.deferred.size(), 1u);

    std::vector<EdgePlanNode> later;
    later.push_back(ids_src(1));
    // The compound source is neither selected nor deferred, and that is reported twice: through
    // candidates_dropped and as a warning. The result then no longer accounts for all inputs.
    later.push_back(compound_src(100));
    r = select_intersection_inputs(c.ctx, std::move(later));
    EXPECT_EQ(r.selected.size(), 1u);
    EXPECT_TRUE(r.deferred.empty());
    EXPECT_TRUE(r.candidates_dropped);
    EXPECT_TRUE(c.warned(PlanWarning::IndexSkippedAsBroad));
  }
}

TEST(EdgeSelection, UnionProbeLimitsAndDeferredUnions) {
  // An unknown estimate gives 8192. Between the next two calls only the flag differs, and it
  // decides whether the estimate of 40000 raises the limit to 65536.
  EXPECT_EQ(union_probe_limit(std::nullopt, true, std::nullopt, EdgeCandidateEstimate::composed(std::nullopt)), 8192u);
  EXPECT_EQ(union_probe_limit(std::nullopt, true, std::nullopt, EdgeCandidateEstimate::composed(40000)), 65536u);
  EXPECT_EQ(union_probe_limit(std::nullopt, false, std::nullopt, EdgeCandidateEstimate::composed(40000)), 8192u);

  // A union of two label sources over a view of three sources probes six
  // ids: too broad to intersect (5000 each), small enough to defer.
  SourcesBuilder b;
  // Together with the active memtable, the frozen one and the segment make three sources.
  b.add_frozen();
  b.add_segment();
  Ctx c(b.view());
  std::vector<EdgePlanNode> list;
  list.push_back(ids_src(1));
  list.push_back(node_of(Kind::Union, {label_src(5000), src("label:2", SK::EdgeLabelIndex, Tag::Label, 5000)}));
  // Each label is probed once per source: 2 labels x 3 sources = 6.
  EXPECT_EQ(probe_cost(c.view, list[1]), 6u);
  SelectionResult r = select_intersection_inputs(c.ctx, std::move(list));
  EXPECT_EQ(r.selected.size(), 1u);
  // The size check has to stop the test on failure, because the next line reads the first element.
  ASSERT_EQ(r.deferred.size(), 1u);
  EXPECT_EQ(r.deferred[0].kind, Kind::Union);
  EXPECT_FALSE(r.candidates_dropped);
}

TEST(EdgeSelection, StreamedUnionsAndProbeCosts) {
  Ctx c(empty_view());
  // One input: returned as is, with its inner connectives streamed.
  std::vector<EdgePlanNode> one;
  one.push_back(node_of(Kind::Intersect, {label_src(1), label_src(2)}));
  // The node was built Eager, so the Streamed mode below comes from this call. A union around a
  // single input would add nothing, hence the intersection itself is returned.
  EdgePlanNode u = build_streamed_union(std::move(one));
  EXPECT_EQ(u.kind, Kind::Intersect);
  EXPECT_EQ(u.mode, CompositionMode::Streamed);
  // A label costs one probe per source of the view (here the active memtable).
  EXPECT_EQ(probe_cost(c.view, label_src(1)), 1u);
  // One more than 4096, so probing a compound source costs more than a source at that cap would
  // hold.
  EXPECT_EQ(probe_cost(c.view, compound_src(1)), 4097u);
  // A range source within its cap streams behind a BufferedIdSort; over it
  // (a known basic estimate caps it at 4096) it is refused with code 1.
  StreamedNode w = stream_edge_source(c.ctx, weight_src(5000));
  ASSERT_TRUE(w.node);
  EXPECT_EQ(w.node->kind, Kind::BufferedIdSort);
  // Only the basic estimate changes between the two calls. Knowing that 100 candidates are
  // available elsewhere pulls the cap down to 4096, below the 5000 of the weight source.
  c.ctx.basic_estimate = EdgeCandidateEstimate::composed(100);
  w = stream_edge_source(c.ctx, weight_src(5000));
  EXPECT_FALSE(w.node);
  EXPECT_EQ(w.failure, 1);
  // The failure code tells the reasons apart: 1 for a source over its cap, 0 for a compound
  // source, whose count of 1 is not the problem.
  EXPECT_EQ(stream_edge_source(c.ctx, compound_src(1)).failure, 0);
}

TEST(EdgeSelection, UnionAssemblyAndKeyedOrder) {
  EdgePlanNode u = build_edge_union(
      [] {
        std::vector<EdgePlanNode> v;
        // The inner union is merged into the outer one and the empty input disappears, since it
        // can't add an edge.
        v.push_back(node_of(Kind::Union, {eq_src("a", 1), eq_src("b", 1)}));
        v.push_back(EdgePlanNode::empty());
        v.push_back(eq_src("c", 1));
        return v;
      }());
  EXPECT_EQ(edge_plan_signature(u), "edge_or:a|b|c|");
  std::vector<EdgePlanNode> only_empty;
  only_empty.push_back(EdgePlanNode::empty());
  // When no input is left the union is empty too.
  EXPECT_EQ(build_edge_union(std::move(only_empty)).kind, Kind::EmptyResult);

  // Common standard libraries sort short ranges by insertion, which keeps equal elements in order
  // by accident. With 5 plans an unstable sort could pass; 30 is long enough to show it.
  for (size_t n : {size_t{5}, size_t{30}}) {
    std::vector<KeyedEdgePlan> keyed;
    for (size_t i = 0; i < n; ++i) {
      // The source name records the input position and the key its parity. For 5 plans the
      // expected order is 1, 3, 0, 2, 4.
      keyed.push_back({Bytes{static_cast<uint8_t>(i % 2 == 0 ? 2 : 1)}, eq_src(std::to_string(i), 1)});
    }
    sort_keyed_edge_plans(keyed);
    std::vector<EdgePlanNode> plans = strip_plan_keys(std::move(keyed));
    // Key 1 (odd positions) first, each key's plans in input order.
    for (size_t i = 0; i + 1 < plans.size(); ++i) {
      const int a = std::stoi(plans[i].source.name), b = std::stoi(plans[i + 1].source.name);
      // Neighbours of different parity belong to different keys, so only pairs under the same key
      // must rise.
      if (a % 2 == b % 2) {
        EXPECT_LT(a, b);
      }
    }
    // Position 1 is the first one with the smaller key, which shows that keys sort ascending.
    EXPECT_EQ(std::stoi(plans[0].source.name), 1);
  }
}

TEST(EdgeStreamedPlan, TakesSmallSourcesOnlyWhenTheyPay) {
  std::vector<EdgeLegalSource> no_basic;
  {
    // Only explicit ids, all small: the eager plan stays.
    Ctx c(empty_view());
    std::vector<EdgePlanNode> a;
    a.push_back(ids_src(3));
    EXPECT_FALSE(select_streamed_plan(c.ctx, a[0], a, {}, no_basic));
  }
  {
    // A broad label and a small equality source: the equality source is
    // read whole, the label never joins.
    Ctx c(empty_view());
    std::vector<EdgePlanNode> a;
    a.push_back(eq_src("eq", 50));
    a.push_back(label_src(100000));
    // Passes a copy, because the same inputs are needed again for the streamed alternative.
    EdgePlanNode eager = intersect_edge_plans(a);
    std::vector<EdgeLegalSource> basic = {label_src(100000).source};
    auto s = select_streamed_plan(c.ctx, eager, a, {}, basic);
    EXPECT_FALSE(s);  // one small equality source alone is no streamed plan
    EXPECT_TRUE(c.warned(PlanWarning::CandidateCapExceeded));
  }
  {
    // Two small filter sources beside a broad label: streamed intersection.
    Ctx c(empty_view());
    std::vector<EdgePlanNode> a;
    // The label is the only anchor and too broad to take part. The two filter sources must carry
    // the streamed plan between them.
    a.push_back(label_src(100000));
    std::vector<EdgePlanNode> f;
    f.push_back(eq_src("x", 40));
    f.push_back(weight_src(60));
    auto s = select_streamed_plan(c.ctx, a[0], a, f, {label_src(100000).source});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, Kind::Intersect);
    EXPECT_EQ(s->mode, CompositionMode::Streamed);
    // The label is missing from the signature, and the weight source sits behind a buffer: the
    // inputs of a streamed intersection have to arrive in id order, which a range over weights
    // doesn't provide.
    EXPECT_EQ(edge_plan_signature(*s), "edge_and:x|edge_buffered:w|");
  }
  {
    // A basic estimate below every streamed count keeps the eager plan.
    Ctx c(empty_view());
    // The two filter sources start at 11 candidates, just above this estimate of 10, so streaming
    // them would not read less than the basic source does.
    c.ctx.basic_estimate = EdgeCandidateEstimate::composed(10);
    std::vector<EdgePlanNode> a;
    a.push_back(label_src(100000));
    std::vector<EdgePlanNode> f;
    f.push_back(eq_src("x", 11));
    f.push_back(eq_src("y", 12));
    EXPECT_FALSE(select_streamed_plan(c.ctx, a[0], a, f, {label_src(100000).source}));
  }
}

// --- whole plans over memtable views ---

struct PlanFixture {
  // The builder lives as long as the fixture, and each plan call takes a fresh view from it.
  SourcesBuilder b;
  PlanFixture() {
    auto w = b.write_active();
    // The endpoints repeat with periods 4 and 5, so the 20 edges have 20 different endpoint pairs.
    // Odd ids carry kKnows and even ids kWorksAt, ten of each.
    for (EdgeId id = 1; id <= 20; ++id) w.put(make_edge(id, id % 4 + 1, id % 5 + 1, id % 2 ? kKnows : kWorksAt, 10));
  }
  Result<EdgeQueryPlan> plan(const NormalizedEdgeQuery& q) { return plan_edge_query(b.view(), q); }
};

bool has(const EdgeQueryPlan& p, PlanWarning w) {
  return std::find(p.warnings.begin(), p.warnings.end(), w) != p.warnings.end();
}

TEST(EdgeQueryPlanning, AnchorsAndScans) {
  PlanFixture f;
  {
    NormalizedEdgeQuery q;
    q.label_id = kKnows;
    q.filter = EdgeFilter::always(false);
    // Given before planning, so the check below can tell whether planning an empty filter leaves
    // the list alone or adds to it.
    q.warnings = {PlanWarning::UnknownEdgeLabel, PlanWarning::MissingReadyIndex};
    EdgeQueryPlan p = f.plan(q).value();
    EXPECT_EQ(p.root.kind, Kind::EmptyResult);
    EXPECT_FALSE(p.best_basic_source);
    EXPECT_EQ(p.warnings, q.warnings);  // as they stand
  }
  {
    NormalizedEdgeQuery q;
    q.label_id = kKnows;
    q.from_ids = {2};
    q.to_ids = {3};
    EdgeQueryPlan p = f.plan(q).value();
    // One id on each side and one label name the triple completely, so a single lookup replaces
    // separate sources for endpoints and label.
    ASSERT_EQ(p.root.kind, Kind::Source);
    EXPECT_EQ(p.root.source.kind, SK::EdgeTripleIndex);
    EXPECT_EQ(p.root.source.name, fmt::format("edge_triple:2:3:{}", kKnows));
    // A second id rules out the single triple. What remains is an intersection with three inputs,
    // as many as the query has anchors: from, to and label.
    q.from_ids = {2, 3};
    p = f.plan(q).value();
    ASSERT_EQ(p.root.kind, Kind::Intersect);
    EXPECT_EQ(p.root.inputs.size(), 3u);
  }
  {
    NormalizedEdgeQuery q;
    // The query has no anchor whatsoever, so only this permission makes it plannable. The last
    // block, without the permission, ends in an error instead.
    q.allow_full_scan = true;
    EdgeQueryPlan p = f.plan(q).value();
    ASSERT_EQ(p.root.kind, Kind::Source);
    EXPECT_EQ(p.root.source.kind, SK::FallbackFullEdgeScan);
    EXPECT_TRUE(has(p, PlanWarning::FullScanExplicitlyAllowed));
  }
  {
    // A weight range alone: no segment holds the weight index, so the
    // source reads edge metadata.
    NormalizedEdgeQuery q;
    q.filter = weight_filter(0.0f, 1.0f);
    EdgeQueryPlan p = f.plan(q).value();
    ASSERT_EQ(p.root.kind, Kind::Source);
    EXPECT_EQ(p.root.source.kind, SK::EdgeMetadataScan);
    EXPECT_EQ(p.root.source.anchor.tag, Tag::WeightRange);
    // The estimate counts all 20 edges of the fixture: a metadata scan has to look at each of
    // them, whatever the weight bounds are.
    EXPECT_EQ(p.root.source.estimate.count, 20u);
  }
  {
    NormalizedEdgeQuery q;
    q.filter = prop_eq("p", PropValue::int64(1));
    // A property filter with neither a label nor ids offers no place to start from, and planning
    // reports this as an error rather than scanning silently.
    auto p = f.plan(q);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), kUnanchoredEdgePlan);
  }
}

TEST(EdgeQueryPlanning, FewExplicitIdsSkipFilterPlanning) {
  PlanFixture f;
  NormalizedEdgeQuery q;
  // 16 ids still skip planning of the filter. The id 17 added below is the first to cross that
  // boundary, which shows through MissingReadyIndex appearing.
  for (EdgeId id = 1; id <= 16; ++id) q.ids.push_back(id);
  q.filter = prop_eq("p", PropValue::int64(1));
  EdgeQueryPlan p = f.plan(q).value();
  EXPECT_EQ(p.root.kind, Kind::Source);
  // The filter is still applied: it is checked on the edges that the ids yield, and both warnings
  // say so.
  EXPECT_TRUE(has(p, PlanWarning::EdgePropertyPostFilter));
  EXPECT_TRUE(has(p, PlanWarning::VerifyOnlyFilter));
  EXPECT_FALSE(has(p, PlanWarning::MissingReadyIndex));  // nothing probed
  q.ids.push_back(17);
  p = f.plan(q).value();
  EXPECT_TRUE(has(p, PlanWarning::MissingReadyIndex));  // probed (no label)
  // Here warnings are sorted, and the next line adds that none is repeated, even when several
  // planning steps raise the same one.
  EXPECT_TRUE(std::is_sorted(p.warnings.begin(), p.warnings.end()));
  EXPECT_EQ(std::adjacent_find(p.warnings.begin(), p.warnings.end()), p.warnings.end());
}

TEST(EdgeFilterPlanning, ConnectivesAndFallbacks) {
  Ctx c(empty_view());
  c.query.label_id = kKnows;
  auto plan = [&](const EdgeFilter& f) { return plan_edge_filter_sources(c.ctx, f).value(); };
  using OK = FilterPlanOutcome::Kind;
  // One branch that can't match settles an And, even beside a branch that has a source.
  EXPECT_EQ(plan(op(FK::And, {weight_filter(0, 1), leaf(FK::AlwaysFalse)})).kind, OK::EmptyResult);
  EXPECT_EQ(plan(op(FK::Or, {leaf(FK::AlwaysFalse), leaf(FK::AlwaysFalse)})).kind, OK::EmptyResult);
  // The false branch drops out, and the remaining one is returned as a plain source, not as a
  // union of one.
  FilterPlanOutcome one = plan(op(FK::Or, {leaf(FK::AlwaysFalse), weight_filter(0, 1)}));
  ASSERT_EQ(one.kind, OK::Planned);
  EXPECT_EQ(one.tree.kind, Kind::Source);

  EdgeFilter exists = leaf(FK::PropertyExists);
  exists.key = "p";
  // An Or can use sources only if each branch has one. The existence test has none, so a plan from
  // the weight source alone would miss edges; the whole Or goes to verification instead.
  FilterPlanOutcome o = plan(op(FK::Or, {weight_filter(0, 1), exists}));
  EXPECT_EQ(o.kind, OK::NoSource);
  EXPECT_TRUE(o.verify);
  EXPECT_TRUE(c.warned(PlanWarning::BooleanBranchFallback));

  c.warnings.clear();
  std::vector<EdgeFilter> many;
  // Each range covers another single weight, so no two branches are the same and the number of
  // probes really grows with the number of branches.
  for (int i = 0; i < 257; ++i) many.push_back(weight_filter(static_cast<float>(i), static_cast<float>(i)));
  o = plan(op(FK::Or, many));
  EXPECT_EQ(o.kind, OK::NoSource);
  EXPECT_TRUE(c.warned(PlanWarning::PlanningProbeBudgetExceeded));
  EXPECT_TRUE(c.warned(PlanWarning::BooleanBranchFallback));

  EdgeFilter id_range = leaf(FK::IdRange);
  id_range.id_lower = 3;
  o = plan(id_range);
  EXPECT_EQ(o.kind, OK::NoSource);
  // Unlike the existence test above, an id range without a source asks for no separate
  // verification.
  EXPECT_FALSE(o.verify);

  // ValidAt: valid_from up to t included, valid_to above t.
  EdgeFilter at = leaf(FK::ValidAt);
  at.epoch_ms = 50;
  o = plan(at);
  ASSERT_EQ(o.kind, OK::Planned);
  // Two ranges are needed because each bound lies in a field of its own; for t = 50 an edge valid
  // from 50 on still counts, while one valid until 50 does not.
  ASSERT_EQ(o.tree.kind, Kind::Intersect);
  // These references point into o and hold only until o is assigned again below.
  const EdgeSourceAnchor& from = o.tree.inputs[0].source.anchor;
  const EdgeSourceAnchor& to = o.tree.inputs[1].source.anchor;
  EXPECT_EQ(from.tag, Tag::ValidFromRange);
  EXPECT_FALSE(from.time.lower);
  EXPECT_EQ(from.time.upper, 50);
  EXPECT_TRUE(from.time.upper_inclusive);
  EXPECT_EQ(to.tag, Tag::ValidToRange);
  EXPECT_EQ(to.time.lower, 50);
  EXPECT_FALSE(to.time.lower_inclusive);
  EXPECT_FALSE(to.time.upper);

  // A property predicate without a label index stays with verification.
  c.query.label_id.reset();
  // Clears what the earlier filters raised, so the warning checked below must come from this
  // predicate.
  c.warnings.clear();
  o = plan(prop_eq("p", PropValue::int64(1)));
  EXPECT_EQ(o.kind, OK::NoSource);
  EXPECT_TRUE(o.verify);
  EXPECT_TRUE(c.warned(PlanWarning::MissingReadyIndex));
}

// --- compound candidates over a memtable view with declared indexes ---

SecondaryIndexManifestEntry field_index(uint64_t id, SecondaryIndexKind kind, std::vector<std::string> keys,
                                        SecondaryIndexState state = SecondaryIndexState::Ready) {
  std::vector<SecondaryIndexFieldManifest> fields;
  // The order of the keys is part of the declaration: a compound index can only be used from its
  // first field on.
  for (std::string& k : keys) fields.push_back(SecondaryIndexFieldManifest::property(std::move(k)));
  SecondaryIndexManifestEntry e;
  e.index_id = id;
  e.target = SecondaryIndexTarget::edge_field_index(kKnows, std::move(fields));
  e.kind = kind;
  e.state = state;
  return e;
}

// Gives an otherwise empty view a catalog with the given index declarations. The existing source
// list is shared and read-only, so the list and its published part are copied, the catalog is
// replaced in the copy, and the view is then built on that copy.
ReadView view_with(std::vector<SecondaryIndexManifestEntry> decls) {
  SourcesBuilder b;
  auto list = b.sources();
  auto published = std::make_shared<PublishedReadSources>(*list->published);
  published->catalog = std::make_shared<const SecondaryIndexCatalog>(load_index_declarations(decls).value());
  auto copy = std::make_shared<SourceList>(*list);
  copy->published = std::move(published);
  ReadView v;
  v.sources = std::move(copy);
  // The labels are taken from the same copied list, so the view's two members belong together.
  v.labels = v.sources->labels;
  return v;
}

EdgeFilter prop_in(std::string key, std::vector<PropValue> values) {
  EdgeFilter f = leaf(FK::PropertyIn);
  f.key = std::move(key);
  f.values = std::move(values);
  return f;
}
// A missing bound leaves that side open. The flag in a ValueBound marks it as exclusive: {5,
// false} with {10, true} means 5 <= value < 10.
EdgeFilter prop_range(std::string key, std::optional<ValueBound> lo, std::optional<ValueBound> hi) {
  EdgeFilter f = leaf(FK::PropertyRange);
  f.key = std::move(key);
  f.lower = std::move(lo);
  f.upper = std::move(hi);
  return f;
}

TEST(EdgeCompoundCandidates, MatchesPrefixesAndRanges) {
  // The first two declarations cover the same fields with different kinds, so one filter can fit
  // both and a choice has to be made. The third is still Building, and none of the expected plans
  // uses it.
  Ctx c(view_with({field_index(1, SecondaryIndexKind::Equality, {"a", "b"}),
                   field_index(2, SecondaryIndexKind::Range, {"a", "b"}),
                   field_index(3, SecondaryIndexKind::Equality, {"a", "c"}, SecondaryIndexState::Building)}));
  c.query.label_id = kKnows;
  auto plan = [&](const EdgeFilter& f) { return plan_edge_compound_source(c.ctx, f).value(); };

  // a = 1 and b in {2, 3}: both declarations pin two fields with two
  // tuples; equal estimates, so the lower index id wins.
  auto eq = plan(op(FK::And, {prop_eq("a", PropValue::int64(1)),
                              prop_in("b", {PropValue::int64(2), PropValue::int64(3)})}));
  ASSERT_TRUE(eq);
  // The number after the prefix is the index id, 1. The two numbers after it are both 2 here, for
  // two pinned fields and two tuples.
  EXPECT_EQ(eq->source.name, "edge_compound_prefix:1:2:2");
  EXPECT_EQ(eq->source.kind, SK::CompoundEqualityIndex);
  const CompoundIndexPlanDetails& d = eq->source.anchor.compound->details;
  // The view holds no segment, so there is nothing beyond the memtable for the index to cover.
  EXPECT_EQ(d.coverage, "memtable-only");
  EXPECT_FALSE(d.fallback_reason);
  // One value for a times two values for b gives the tuples (1, 2) and (1, 3).
  EXPECT_EQ(d.in_expansions, 2u);
  // Both predicates went into the lookup, so no condition is left to check afterwards.
  EXPECT_EQ(d.residual_predicates, 0u);
  EXPECT_EQ(eq->source.anchor.compound->field_lookups.size(), 2u);
  // The count is a known 0, since the view has no edges; the index is chosen all the same.
  EXPECT_EQ(eq->source.estimate, (EdgeCandidateEstimate{0, 0, 0, 3, 3, 2}));

  // a = 1 and 5 <= b < 10: only the range declaration uses the range, and
  // a range access beats an equality prefix at equal estimates.
  auto range = plan(op(FK::And, {prop_eq("a", PropValue::int64(1)),
                                 prop_range("b", ValueBound{PropValue::int64(5), false},
                                            ValueBound{PropValue::int64(10), true})}));
  ASSERT_TRUE(range);
  // Index 2 wins although index 1 has the lower id, with one pinned field, a, and one tuple; b is
  // served by the range.
  EXPECT_EQ(range->source.name, "edge_compound_range:2:1:1");
  EXPECT_EQ(range->source.kind, SK::CompoundRangeIndex);
  ASSERT_TRUE(range->source.anchor.compound->details.range_field);

  // A range on the first field alone satisfies no prefix.
  EXPECT_FALSE(plan(prop_range("a", ValueBound{PropValue::int64(5), false}, std::nullopt)));
  EXPECT_TRUE(c.warned(PlanWarning::CompoundIndexPrefixNotSatisfied));

  // Disjoint IN lists on one field leave no value: not applicable.
  c.warnings.clear();
  // The two lists are intersected: {1, 2} and {3, 4} share nothing. This is not a matter of
  // breadth, so the warning for broad indexes must stay away.
  EXPECT_FALSE(plan(op(FK::And, {prop_in("a", {PropValue::int64(1), PropValue::int64(2)}),
                                 prop_in("a", {PropValue::int64(3), PropValue::int64(4)})})));
  EXPECT_FALSE(c.warned(PlanWarning::IndexSkippedAsBroad));

  // 9 x 8 tuples exceed the expansion limit.
  std::vector<PropValue> nine, eight;
  for (int i = 0; i < 9; ++i) nine.push_back(PropValue::int64(i));
  for (int i = 0; i < 8; ++i) eight.push_back(PropValue::int64(i));
  // Each list is short on its own; it is the product of 72 tuples that passes the limit, so the
  // index is skipped with a warning instead of being expanded.
  EXPECT_FALSE(plan(op(FK::And, {prop_in("a", nine), prop_in("b", eight)})));
  EXPECT_TRUE(c.warned(PlanWarning::IndexSkippedAsBroad));

  // No label: no candidate, no warning.
  c.query.label_id.reset();
  c.warnings.clear();
  EXPECT_FALSE(plan(prop_eq("a", PropValue::int64(1))));
  EXPECT_TRUE(c.warnings.empty());
}

}  // namespace edge_planner_test
}  // namespace velstrand::query
