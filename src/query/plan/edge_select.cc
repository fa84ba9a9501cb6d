// Choosing among edge plan candidates.
#include "query/plan/edge_select.h"

#include <algorithm>
#include <limits>

#include "engine/access/estimate_walks.h"
#include "query/plan/candidate_counts.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

using Kind = EdgePlanNode::Kind;
using Tag = EdgeAnchorTag;

// Costs and counts from here up are treated as unknown. Below it, four times a value still fits in
// 64 bits, which the multiplication in warn_unused_sources relies on.
constexpr uint64_t kTwo62 = uint64_t{1} << 62;
// offer_input refuses inputs beyond this number, and join_smaller_sources cuts the list back to
// it.
constexpr size_t kMaxStreamedEdgeInputs = 16;

// Follows the first input of each buffer and gives null for an empty buffer or when a composite
// lies below. The pointer refers into `n`.
const EdgePlanNode* source_under_buffers(const EdgePlanNode& n) {
  const EdgePlanNode* p = &n;
  while (p->kind == Kind::BufferedIdSort) {
    if (p->inputs.empty()) return nullptr;
    p = &p->inputs[0];
  }
  return p->kind == Kind::Source ? p : nullptr;
}

// Sources with these anchors stream as they are, measured by probe_cost and not by their candidate
// count. Compound and scan anchors are in neither this group nor the range group, so they cannot
// be streamed.
bool read_whole_anchor(Tag t) {
  switch (t) {
    case Tag::Ids:
    case Tag::Label:
    case Tag::Triple:
    case Tag::FromEndpoints:
    case Tag::ToEndpoints:
    case Tag::AnyEndpoints:
    case Tag::PropertyEquals: return true;
    default: return false;
  }
}

// stream_edge_source wraps these in a BufferedIdSort before they can be a streamed input, so their
// size has to pass buffered_fits first.
bool range_anchor(Tag t) {
  switch (t) {
    case Tag::WeightRange:
    case Tag::UpdatedAtRange:
    case Tag::ValidFromRange:
    case Tag::ValidToRange:
    case Tag::PropertyRange: return true;
    default: return false;
  }
}

// A range source or any BufferedIdSort fits when its count is known and
// within the cap of the kind under its buffers.
bool buffered_fits(const EdgePlanContext& ctx, const EdgePlanNode& n) {
  const EdgePlanNode* src = source_under_buffers(n);
  if (src == nullptr) return false;
  return fits_candidate_cap(estimate_edge_plan_candidates(n), is_value_index_kind(src->source.kind),
                            ctx.basic_estimate, ctx.limit());
}

// The drop is recorded in every case, but the warning needs a known count and an index behind the
// candidate; without a count it cannot be called broad.
void note_drop(const EdgePlanContext& ctx, const EdgePlanNode& c, SelectionResult& r) {
  r.candidates_dropped = true;
  if (edge_plan_count(c) && is_index_backed(c)) ctx.warn(PlanWarning::IndexSkippedAsBroad);
}

// Keeps a candidate that may still serve as a streamed input and drops the rest. The test on the
// tag relies on the declaration order of EdgeAnchorTag: tags up to PropertyRange are deferred, so
// inserting or moving a tag changes what is kept.
void defer_or_drop(const EdgePlanContext& ctx, EdgePlanNode c, SelectionResult& r) {
  if ((c.kind == Kind::Source && static_cast<uint8_t>(c.source.anchor.tag) <= static_cast<uint8_t>(Tag::PropertyRange)) ||
      c.kind == Kind::BufferedIdSort) {
    r.deferred.push_back(std::move(c));
    return;
  }
  if (c.kind == Kind::Union) {
    uint64_t total = 0;
    bool keep = true;
    // A union is deferred only if every input can be streamed, since one unreadable branch spoils
    // the whole. The total is tested before each input so that no more probes are made once it is
    // too high.
    for (const EdgePlanNode& in : c.inputs) {
      if (total >= kEdgeUnreadableProbeCost) {
        keep = false;
        break;
      }
      StreamProbe p = streamed_input_count(ctx, in);
      if (!p.size) {
        if (p.failure == 1) ctx.warn(PlanWarning::StreamedInputBufferCapExceeded);
        keep = false;
        break;
      }
      total = saturating_add(total, *p.size);
    }
    if (keep && total < kEdgeUnreadableProbeCost) {
      r.deferred.push_back(std::move(c));
      return;
    }
  }
  note_drop(ctx, c, r);
}

}  // namespace

void sort_edge_plans(std::vector<EdgePlanNode>& nodes) {
  // Each key is paired with its position, so nodes of equal rank keep their order and plans stay
  // deterministic. All keys are computed before any node is moved.
  std::vector<std::pair<SourceRankKey, size_t>> keys;
  keys.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) keys.emplace_back(summarize_edge_plan(nodes[i]), i);
  std::sort(keys.begin(), keys.end());
  std::vector<EdgePlanNode> out;
  out.reserve(nodes.size());
  for (auto& [key, i] : keys) out.push_back(std::move(nodes[i]));
  nodes = std::move(out);
}

// Gives one kind for a whole tree, which select_intersection_inputs uses to choose the cap. An
// intersection takes the kind of its best-ranked input; a union has a kind of its own only if all
// inputs agree, and otherwise counts as a metadata scan.
EdgeLegalSourceKind representative_source_kind(const EdgePlanNode& node) {
  switch (node.kind) {
    case Kind::Source: return node.source.kind;
    case Kind::BufferedIdSort:
      return node.inputs.empty() ? EdgeLegalSourceKind::EdgeMetadataScan : representative_source_kind(node.inputs[0]);
    case Kind::EmptyResult: return EdgeLegalSourceKind::ExplicitEdgeIds;
    case Kind::Intersect: {
      if (node.inputs.empty()) return EdgeLegalSourceKind::EdgeMetadataScan;
      size_t best = 0;
      SourceRankKey best_key = summarize_edge_plan(node.inputs[0]);
      for (size_t i = 1; i < node.inputs.size(); ++i) {
        SourceRankKey k = summarize_edge_plan(node.inputs[i]);
        if (k < best_key) {
          best_key = std::move(k);
          best = i;
        }
      }
      return representative_source_kind(node.inputs[best]);
    }
    case Kind::Union: {
      if (node.inputs.empty()) return EdgeLegalSourceKind::EdgeMetadataScan;
      EdgeLegalSourceKind k = representative_source_kind(node.inputs[0]);
      for (const EdgePlanNode& c : node.inputs) {
        if (representative_source_kind(c) != k) return EdgeLegalSourceKind::EdgeMetadataScan;
      }
      return k;
    }
  }
  return EdgeLegalSourceKind::EdgeMetadataScan;
}

// Estimates the cost of opening a node as a stream, not how many edges it yields. With three
// sources, one equality value costs 3 and a union of four such values costs 12. Sums saturate, so
// an unreadable leaf cannot wrap a total round to something cheap.
uint64_t probe_cost(const ReadView& view, const EdgePlanNode& node) {
  const SourceList& s = *view.sources;
  const uint64_t sources = source_count(s);
  switch (node.kind) {
    case Kind::EmptyResult: return 0;
    // A buffer counts as 1 whatever its size; the size is judged separately by buffered_fits.
    case Kind::BufferedIdSort: return 1;
    case Kind::Intersect:
    case Kind::Union: {
      uint64_t total = 0;
      for (const EdgePlanNode& c : node.inputs) total = saturating_add(total, probe_cost(view, c));
      return total;
    }
    case Kind::Source: break;
  }
  const EdgeSourceAnchor& a = node.source.anchor;
  switch (a.tag) {
    case Tag::Label: return sources;
    case Tag::FromEndpoints:
    case Tag::ToEndpoints:
    case Tag::AnyEndpoints: return a.work;
    case Tag::PropertyEquals: return saturating_mul(sources, a.value_hashes.size());
    case Tag::CompoundEquality:
    case Tag::CompoundRange:
    case Tag::Scan: return kEdgeUnreadableProbeCost;
    default: return 1;
  }
}

// On success the size is a stream cost. The failure codes are 0 for a node that cannot be
// streamed, 1 for a buffer over its cap and 2 for a union whose summed cost is over
// kEdgeCandidateCap. Callers turn code 1 into a warning.
StreamProbe streamed_input_count(const EdgePlanContext& ctx, const EdgePlanNode& node) {
  switch (node.kind) {
    case Kind::EmptyResult: return StreamProbe::ok(0);
    case Kind::Intersect: return StreamProbe::fail(0);
    case Kind::BufferedIdSort: return buffered_fits(ctx, node) ? StreamProbe::ok(1) : StreamProbe::fail(1);
    case Kind::Union: {
      uint64_t sum = 0;
      for (const EdgePlanNode& in : node.inputs) {
        // Tested before each input to stop early, and again after the loop because the last input
        // may be the one that goes over.
        if (sum > kEdgeCandidateCap) return StreamProbe::fail(2);
        StreamProbe p = streamed_input_count(ctx, in);
        if (!p.size) return p;
        sum = saturating_add(sum, *p.size);
      }
      if (sum > kEdgeCandidateCap) return StreamProbe::fail(2);
      return StreamProbe::ok(sum);
    }
    case Kind::Source: break;
  }
  const Tag t = node.source.anchor.tag;
  if (read_whole_anchor(t)) return StreamProbe::ok(probe_cost(*ctx.view, node));
  if (range_anchor(t)) return buffered_fits(ctx, node) ? StreamProbe::ok(1) : StreamProbe::fail(1);
  return StreamProbe::fail(0);
}

// An empty result means that all plans can be streamed together; a value is the failure code
// explaining why not. Callers must not read 0 as success.
std::optional<uint8_t> scan_plan_stream_counts(const EdgePlanContext& ctx, const std::vector<EdgePlanNode>& plans) {
  uint64_t sum = 0;
  for (const EdgePlanNode& p : plans) {
    if (sum > kEdgeCandidateCap) return 2;
    StreamProbe probe = streamed_input_count(ctx, p);
    if (!probe.size) return probe.failure;
    sum = saturating_add(sum, *probe.size);
  }
  if (sum > kEdgeCandidateCap) return 2;
  return std::nullopt;
}

// Follows the same rules as scan_plan_stream_counts for plans that carry a key; the two have to be
// kept in step.
std::optional<uint8_t> scan_union_stream_counts(const EdgePlanContext& ctx, const std::vector<KeyedEdgePlan>& plans) {
  uint64_t sum = 0;
  for (const KeyedEdgePlan& p : plans) {
    if (sum > kEdgeCandidateCap) return 2;
    StreamProbe probe = streamed_input_count(ctx, p.plan);
    if (!probe.size) return probe.failure;
    sum = saturating_add(sum, *probe.size);
  }
  if (sum > kEdgeCandidateCap) return 2;
  return std::nullopt;
}

// Sources read whole pass through unchanged, ranges come back inside a new buffer, and existing
// buffers are not wrapped again. Anything else fails with code 0.
StreamedNode stream_edge_source(const EdgePlanContext& ctx, const EdgePlanNode& node) {
  if (node.kind == Kind::Source && read_whole_anchor(node.source.anchor.tag)) {
    if (probe_cost(*ctx.view, node) < kEdgeUnreadableProbeCost) return {node, 0};
    return {std::nullopt, 2};
  }
  if (node.kind == Kind::BufferedIdSort || (node.kind == Kind::Source && range_anchor(node.source.anchor.tag))) {
    if (!buffered_fits(ctx, node)) return {std::nullopt, 1};
    if (node.kind == Kind::BufferedIdSort) return {node, 0};
    return {EdgePlanNode::buffered(node), 0};
  }
  return {std::nullopt, 0};
}

StreamedNode stream_edge_union(const EdgePlanContext& ctx, const std::vector<EdgePlanNode>& inputs) {
  std::vector<EdgePlanNode> list;
  for (const EdgePlanNode& in : inputs) {
    StreamedNode s;
    if (in.kind == Kind::Union) {
      s = stream_edge_union(ctx, in.inputs);
    } else if (in.kind == Kind::Intersect) {
      s = {std::nullopt, 0};
    } else {
      s = stream_edge_source(ctx, in);
    }
    // A union must keep all its branches, so the first one that cannot be streamed fails the whole
    // union. An empty branch adds no matches and is simply left out.
    if (!s.node) return s;
    if (s.node->kind == Kind::EmptyResult) continue;
    if (s.node->kind == Kind::Union) {
      append_edge_plan_nodes(list, std::move(s.node->inputs));
    } else {
      list.push_back(std::move(*s.node));
    }
  }
  if (!list.empty()) {
    uint64_t cost = 0;
    for (const EdgePlanNode& n : list) cost = saturating_add(cost, probe_cost(*ctx.view, n));
    // Each branch may be cheap alone, so the sum is tested as well: 40 branches costing 300 each
    // come to 12000.
    if (cost > kEdgeCandidateCap) return {std::nullopt, 2};
  }
  // If every branch was empty, the list is empty too and this yields an EmptyResult node, not a
  // union without inputs.
  return {build_streamed_union(std::move(list)), 0};
}

// Inputs of a nested union are lifted one level, and a union found below that stays as it is. The
// result is an empty node for no inputs and the input itself for one, so a union built here has at
// least two.
EdgePlanNode build_streamed_union(std::vector<EdgePlanNode> nodes) {
  std::vector<EdgePlanNode> kept;
  for (EdgePlanNode& n : nodes) {
    if (n.kind == Kind::EmptyResult) continue;
    if (n.kind == Kind::Union) {
      for (EdgePlanNode& c : n.inputs) {
        mark_streamed(c);
        kept.push_back(std::move(c));
      }
      continue;
    }
    mark_streamed(n);
    kept.push_back(std::move(n));
  }
  if (kept.empty()) return EdgePlanNode::empty();
  if (kept.size() == 1) return std::move(kept[0]);
  return EdgePlanNode::composite(Kind::Union, std::move(kept), CompositionMode::Streamed);
}

void mark_streamed(EdgePlanNode& node) {
  if (node.kind == Kind::Intersect || node.kind == Kind::Union) node.mode = CompositionMode::Streamed;
  // Goes below buffers and sources as well, so that a composite at any depth gets the streamed
  // mode.
  for (EdgePlanNode& c : node.inputs) mark_streamed(c);
}

void mark_streamed_each(std::vector<EdgePlanNode>& nodes) {
  for (EdgePlanNode& n : nodes) mark_streamed(n);
}

// Nested intersections are flattened because their inputs are all conjuncts of the same query. A
// union is a single conjunct and is copied whole.
void collect_edge_conjuncts(const EdgePlanNode& node, std::vector<EdgePlanNode>& out) {
  if (node.kind == Kind::EmptyResult) return;
  if (node.kind == Kind::Intersect) {
    for (const EdgePlanNode& c : node.inputs) collect_edge_conjuncts(c, out);
    return;
  }
  out.push_back(node);
}

SelectionResult select_intersection_inputs(const EdgePlanContext& ctx, std::vector<EdgePlanNode> candidates) {
  SelectionResult r;
  sort_edge_plans(candidates);
  if (candidates.empty()) return r;
  // Both facts about the best candidate have to be read before it is moved into `selected`.
  const bool best_compound = edge_plan_has_compound_leaf(candidates[0]);
  const uint64_t base_cost = summarize_edge_plan(candidates[0]).cost;
  r.selected.push_back(std::move(candidates[0]));
  for (size_t i = 1; i < candidates.size(); ++i) {
    EdgePlanNode& c = candidates[i];
    // When the best candidate uses a compound index it is intersected with nothing else; the
    // others are deferred or dropped. A compound candidate that is not the best is dropped
    // outright, without being offered for streaming.
    if (best_compound) {
      defer_or_drop(ctx, std::move(c), r);
      continue;
    }
    if (edge_plan_has_compound_leaf(c)) {
      note_drop(ctx, c, r);
      continue;
    }
    const EdgeCandidateEstimate e = estimate_edge_plan_candidates(c);
    std::optional<uint64_t> probe;
    if (c.kind == Kind::Union) {
      auto cap = effective_candidate_cap(e, edge_plan_all_value_index_leaves(c), ctx.basic_estimate, ctx.limit());
      // A union gets twice the cap of a single source, up to the maximum: a cap of 5000 lets a
      // union of 10000 through.
      if (cap) probe = std::min(saturating_mul(2, *cap), kEdgeMaxCandidateCap);
    } else {
      probe = effective_candidate_cap(e, is_value_index_kind(representative_source_kind(c)), ctx.basic_estimate,
                                      ctx.limit());
    }
    const uint64_t cost = summarize_edge_plan(c).cost;
    // A further input may cost up to four times the best one: with a base cost of 10, 40 is
    // accepted and 41 is not. If the base cost itself is unknown the test passes, and only the
    // count decides.
    const bool cheap = base_cost >= kTwo62 || cost <= saturating_mul(4, base_cost);
    if (e.count && probe && *e.count <= *probe && cheap) {
      r.selected.push_back(std::move(c));
    } else {
      defer_or_drop(ctx, std::move(c), r);
    }
  }
  return r;
}

namespace {

// Label and endpoint sources do not compete for the streamed inputs directly. pick_streamed_inputs
// sets them aside, and they join only if they prove smaller than what was picked.
bool joins_later(const EdgePlanNode& n) {
  const EdgePlanNode* src = source_under_buffers(n);
  if (src == nullptr) return false;
  switch (src->source.kind) {
    case EdgeLegalSourceKind::EdgeLabelIndex:
    case EdgeLegalSourceKind::FromEndpointAdjacency:
    case EdgeLegalSourceKind::ToEndpointAdjacency:
    case EdgeLegalSourceKind::AnyEndpointAdjacency: return true;
    default: return false;
  }
}

// The counts a further input is weighed against: the smallest known count
// of the eager plan's conjuncts, and of the label and endpoint sources.
struct StreamFigures {
  std::optional<uint64_t> smallest;
  std::optional<uint64_t> driver;
};

bool eligible(const StreamFigures& f, std::optional<uint64_t> e) {
  return worth_streaming(e, f.smallest, f.driver, kEdgeCandidateCap);
}

StreamFigures stream_figures(const std::vector<EdgePlanNode>& conjuncts, const std::vector<EdgeLegalSource>& basic) {
  StreamFigures fig;
  fig.smallest = smallest_count(conjuncts, edge_plan_count);
  for (const EdgeLegalSource& s : basic) {
    switch (s.kind) {
      case EdgeLegalSourceKind::EdgeLabelIndex:
      case EdgeLegalSourceKind::FromEndpointAdjacency:
      case EdgeLegalSourceKind::ToEndpointAdjacency:
      case EdgeLegalSourceKind::AnyEndpointAdjacency:
        // An unknown count is ignored, so `driver` stays empty when none of the label and endpoint
        // sources has one.
        if (s.estimate.count && (!fig.driver || *s.estimate.count < *fig.driver)) fig.driver = s.estimate.count;
        break;
      default: break;
    }
  }
  return fig;
}

StreamedNode convert(const EdgePlanContext& ctx, const EdgePlanNode& x) {
  // The eager plan's own intersections were already flattened by collect_edge_conjuncts, so this
  // refusal matters for an intersection that comes in through the filter candidates.
  if (x.kind == Kind::Intersect) return {std::nullopt, 0};
  if (x.kind == Kind::Union) return stream_edge_union(ctx, x.inputs);
  return stream_edge_source(ctx, x);
}

PlanWarning cap_warning_of(EdgeLegalSourceKind k) {
  switch (k) {
    case EdgeLegalSourceKind::EdgeWeightIndex:
    case EdgeLegalSourceKind::EdgePropertyRangeIndex: return PlanWarning::RangeCandidateCapExceeded;
    case EdgeLegalSourceKind::EdgeUpdatedAtIndex:
    case EdgeLegalSourceKind::EdgeValidFromIndex:
    case EdgeLegalSourceKind::EdgeValidToIndex: return PlanWarning::TimestampCandidateCapExceeded;
    default: return PlanWarning::CandidateCapExceeded;
  }
}

// Runs only when the eager plan is used, so its warnings describe sources that plan could not use
// well. Explicit ids, the triple and the full scan are exempt from the cap test.
void warn_unused_sources(const EdgePlanContext& ctx, const std::vector<EdgePlanNode>& anchored,
                         const std::vector<EdgePlanNode>& filter_candidates) {
  warn_skipped_index_sources(filter_candidates, *ctx.warnings);
  for (const EdgePlanNode& n : anchored) {
    if (n.kind != Kind::Source) continue;
    const EdgeLegalSource& s = n.source;
    if (s.kind == EdgeLegalSourceKind::EdgeMetadataScan) ctx.warn(PlanWarning::UsingFallbackScan);
    if (s.kind == EdgeLegalSourceKind::ExplicitEdgeIds || s.kind == EdgeLegalSourceKind::EdgeTripleIndex ||
        s.kind == EdgeLegalSourceKind::FallbackFullEdgeScan) {
      continue;
    }
    if (!fits_candidate_cap(s.estimate, is_value_index_kind(s.kind), ctx.basic_estimate, ctx.limit())) {
      ctx.warn(cap_warning_of(s.kind));
    }
  }
  if (anchored.empty()) return;
  auto e0 = edge_plan_count(anchored[0]);
  if (!e0 || *e0 >= kTwo62) return;
  for (size_t i = 1; i < anchored.size(); ++i) {
    auto e = edge_plan_count(anchored[i]);
    // `anchored` arrives sorted, so the first entry is the best-ranked one. If it counts 100, an
    // index-backed source of 401 is reported as broad and one of 400 is not.
    if (e && *e > 4 * *e0 && is_index_backed(anchored[i])) ctx.warn(PlanWarning::IndexSkippedAsBroad);
  }
}

// The streamed inputs taken of the conjuncts and the filter candidates,
// and the label and endpoint sources held back to join when smaller.
struct StreamedPick {
  std::vector<EdgePlanNode> inputs;
  std::vector<EdgePlanNode> joins;
  uint64_t extra_streamed = 0;
  uint64_t filter_streamed = 0;
  // A filter's index source was left out as too broad.
  bool broad = false;
};

// Refused means the input could be streamed but was unwanted or found no room. It is kept apart
// from NotStreamable because only a refusal marks a filter source as too broad.
enum class Offer : uint8_t { NotStreamable, Refused, Taken };

// `x` as a streamed input, taken when `wanted` and there is room.
Offer offer_input(const EdgePlanContext& ctx, const EdgePlanNode& x, bool wanted, std::vector<EdgePlanNode>& inputs) {
  // The conversion comes before the test of `wanted`, so a buffer over its cap is reported even
  // for an input that would have been refused.
  StreamedNode s = convert(ctx, x);
  if (!s.node) {
    if (s.failure == 1) ctx.warn(PlanWarning::StreamedInputBufferCapExceeded);
    return Offer::NotStreamable;
  }
  if (!wanted || inputs.size() >= kMaxStreamedEdgeInputs) return Offer::Refused;
  inputs.push_back(std::move(*s.node));
  return Offer::Taken;
}

// The first conjunct always streams; every further conjunct and filter
// candidate when eligible against the figures.
StreamedPick pick_streamed_inputs(const EdgePlanContext& ctx, const std::vector<EdgePlanNode>& conjuncts,
                                  const std::vector<EdgePlanNode>& filter_candidates, const StreamFigures& fig) {
  StreamedPick pick;
  bool first = true;
  for (const EdgePlanNode& x : conjuncts) {
    if (joins_later(x)) {
      pick.joins.push_back(x);
      continue;
    }
    const bool is_first = first;
    // Cleared even when the first conjunct proves not streamable: the next one does not inherit
    // the exemption and has to be eligible on its own.
    first = false;
    if (offer_input(ctx, x, is_first || eligible(fig, edge_plan_count(x)), pick.inputs) == Offer::Taken && !is_first) {
      ++pick.extra_streamed;
    }
  }
  std::vector<EdgePlanNode> f = filter_candidates;
  sort_edge_plans(f);
  for (const EdgePlanNode& y : f) {
    if (joins_later(y)) {
      pick.joins.push_back(y);
      continue;
    }
    const Offer o = offer_input(ctx, y, eligible(fig, edge_plan_count(y)), pick.inputs);
    // Only noted here. The caller holds the warnings back until it knows that the streamed inputs
    // pay.
    if (o == Offer::Refused && edge_plan_count(y) && is_index_backed(y)) pick.broad = true;
    if (o != Offer::Taken) continue;
    ++pick.filter_streamed;
    ++pick.extra_streamed;
  }
  return pick;
}

// A held-back label or endpoint source joins the inputs when it is smaller
// than every one of them.
void join_smaller_sources(const EdgePlanContext& ctx, std::vector<EdgePlanNode> joins, std::vector<EdgePlanNode>& q) {
  sort_edge_plans(joins);
  for (const EdgePlanNode& x : joins) {
    auto e = edge_plan_count(x);
    if (!e) continue;
    // Every input must have a known and strictly larger count, so one of unknown size keeps all
    // these sources out. With inputs of 900 and 400, a label source of 300 joins; an endpoint
    // source of 350 tried after it does not, because 300 is now among the inputs.
    const bool smaller = std::all_of(q.begin(), q.end(), [&](const EdgePlanNode& n) {
      auto qe = edge_plan_count(n);
      return qe && *qe > *e;
    });
    if (!smaller) continue;
    StreamedNode s = convert(ctx, x);
    if (!s.node) continue;
    q.push_back(std::move(*s.node));
    // Sorted before the cut, so that the worst-ranked input is the one lost when the list is over
    // the limit.
    sort_edge_plans(q);
    if (q.size() > kMaxStreamedEdgeInputs) q.resize(kMaxStreamedEdgeInputs);
  }
}

// One streamed input is the root only as a union, or as an id, triple or
// equality source too large (or of unknown size) for the eager plan.
std::optional<EdgePlanNode> lone_streamed_root(EdgePlanNode& x) {
  if (x.kind == Kind::Union) {
    mark_streamed(x);
    return std::move(x);
  }
  if (x.kind == Kind::Source) {
    const Tag t = x.source.anchor.tag;
    auto e = x.source.estimate.count;
    // A single source of known count within the cap gives nothing here, and the caller then falls
    // back to the eager plan.
    if ((t == Tag::Ids || t == Tag::Triple || t == Tag::PropertyEquals) && (!e || *e > kEdgeCandidateCap)) {
      return std::move(x);
    }
  }
  return std::nullopt;
}

std::optional<EdgePlanNode> edge_streamed_root(const EdgePlanContext& ctx, const EdgePlanNode& eager,
                                          const std::vector<EdgePlanNode>& filter_candidates,
                                          const std::vector<EdgeLegalSource>& basic) {
  std::vector<EdgePlanNode> c;
  collect_edge_conjuncts(eager, c);
  const StreamFigures fig = stream_figures(c, basic);
  const bool all_small = !c.empty() && all_counts_within(c, kEdgeCandidateCap, edge_plan_count);
  sort_edge_plans(c);
  StreamedPick pick = pick_streamed_inputs(ctx, c, filter_candidates, fig);
  std::vector<EdgePlanNode>& q = pick.inputs;
  // Small inputs alone read as cheaply eagerly.
  if ((all_small && pick.filter_streamed == 0) ||
      (pick.extra_streamed == 0 && all_counts_within(q, kEdgeCandidateCap, edge_plan_count)) || q.empty()) {
    return std::nullopt;
  }
  join_smaller_sources(ctx, std::move(pick.joins), q);
  std::optional<uint64_t> universe;
  if (ctx.basic_estimate) universe = ctx.basic_estimate->count;
  auto cost = [&ctx](const EdgePlanNode& n) { return probe_cost(*ctx.view, n); };
  // Tested after the joins, because a smaller label or endpoint source changes the figures. The
  // universe is the count of the smallest basic source, and it is empty when no basic count is
  // known.
  if (!streamed_inputs_pay(q, universe, kEdgeCandidateCap, edge_plan_count, cost)) return std::nullopt;
  sort_edge_plans(q);
  if (pick.broad) {
    ctx.warn(PlanWarning::IndexSkippedAsBroad);
    ctx.warn(PlanWarning::VerifyOnlyFilter);
  }
  if (q.size() == 1) return lone_streamed_root(q[0]);
  EdgePlanNode root = intersect_edge_plans(std::move(q));
  // Marked after the intersection is built, so that the new root and the composites below it all
  // carry the streamed mode.
  mark_streamed(root);
  return root;
}

}  // namespace

std::optional<EdgePlanNode> select_streamed_plan(const EdgePlanContext& ctx, const EdgePlanNode& eager,
                                                 const std::vector<EdgePlanNode>& anchored,
                                                 const std::vector<EdgePlanNode>& filter_candidates,
                                                 const std::vector<EdgeLegalSource>& basic) {
  std::optional<EdgePlanNode> root = edge_streamed_root(ctx, eager, filter_candidates, basic);
  // Without a streamed root the eager plan will be used, so this is the point to report the
  // sources that it leaves idle or finds too broad.
  if (!root) warn_unused_sources(ctx, anchored, filter_candidates);
  return root;
}

}  // namespace velstrand::query
