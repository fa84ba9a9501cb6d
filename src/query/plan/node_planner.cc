// plan_node_query, in its steps: warnings of normalization; a filter that
// matches nothing plans nothing; the drivers and the fallback leaf; the
// filter's index sources (plan_filter_sources, recursive over And and Or,
// bounded by the filter's depth cap); the alternatives and the root; the
// warnings of the root's kind.
#include "query/plan/node_planner.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/access/estimate_walks.h"
#include "engine/access/read_entries.h"
#include "query/expr/predicate_key.h"
#include "query/plan/node_compound.h"
#include "query/plan/node_estimates.h"
#include "query/plan/candidate_counts.h"
#include "util/byte_order.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

using K = FilterKind;
using M = NodeLeafMaterialization;
using S = NodeSourceKind;

// Outcome of planning one filter. Source carries a plan whose ids cover the matches, Empty says
// that nothing can match, and NoSource leaves the filter to verification. Empty ends an And but
// only drops out of an Or, so the last two must not be confused.
struct FilterSourcePlan {
  enum class Kind : uint8_t { Source, Empty, NoSource };
  Kind kind = Kind::NoSource;
  NodePlanNode node;
  // Sources that were not materialized but may still join a streamed
  // intersection.
  std::vector<NodePlanNode> streamed_inputs;
  // Encoded predicate by which plan_or orders its branches.
  Bytes predicate_key;
  // Tells that some part of the filter has no source of its own; it travels up through And and Or
  // and ends as the VerifyOnlyFilter warning.
  bool needs_verification = false;

  static FilterSourcePlan no_source(bool verify) { return {Kind::NoSource, {}, {}, {}, verify}; }
  static FilterSourcePlan empty(bool verify) { return {Kind::Empty, {}, {}, {}, verify}; }
  static FilterSourcePlan source(NodePlanNode node, Bytes key, bool verify) {
    return {Kind::Source, std::move(node), {}, std::move(key), verify};
  }
};

// State handed through the recursion. A copy has its own probe budget but still points to the same
// warning and health lists until these are redirected, as plan_property_in does.
struct Planning {
  EstimateContext ctx;
  std::vector<PlanWarning>* warnings = nullptr;
  std::vector<IndexHealthReport>* health = nullptr;

  void warn(PlanWarning w) { add_warning(*warnings, w); }
};

CandidateEstimate from_label_count(const LabelCountEstimate& e) {
  CandidateEstimate out;
  // The count stays absent when it is not known, so that an unknown size is not taken for zero.
  if (e.known) out.count = e.count;
  out.proven_empty = e.known_empty;
  out.staleness = e.staleness_rank;
  out.estimate_kind = e.estimate_kind;
  out.confidence = e.confidence_rank;
  return out;
}

std::string label_list_text(const NodeLabelSet& labels) {
  std::string out = "[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(labels.ids[i]);
  }
  return out + "]";
}

bool has_compound_leaf(const NodePlanNode& n) {
  if (n.kind == NodePlanNode::Kind::Leaf) return n.leaf.compound != nullptr;
  for (const NodePlanNode& c : n.children) {
    if (has_compound_leaf(c)) return true;
  }
  return false;
}

bool is_single_predicate(const NodeFilter& f) {
  switch (f.kind) {
    case K::IdRange:
    case K::KeyEquals:
    case K::KeyIn:
    case K::PropertyEquals:
    case K::PropertyIn:
    case K::PropertyRange:
    case K::UpdatedAtRange:
    case K::WeightRange:
    case K::CreatedAtRange: return true;
    default: return false;
  }
}

// Connectives count as index sources whatever leaves they hold, which lets fits_candidate_cap
// raise their cap. A leaf qualifies by its source kind, and a buffered sort does not.
bool is_index_source(const NodePlanNode& n) {
  if (n.kind != NodePlanNode::Kind::Leaf) return n.kind != NodePlanNode::Kind::BufferedIdSort;
  auto v = static_cast<uint8_t>(n.leaf.source_kind);
  return v >= 3 && v <= 7;
}

// Stream probes of a node: 1 for ids, keys and ranges; one per source for
// a label, per source and label for several, per source for an equality.
uint64_t stream_probe_count(const ReadView& view, const NodePlanNode& n) {
  const SourceList& s = *view.sources;
  uint64_t sources = source_count(s);
  switch (n.kind) {
    case NodePlanNode::Kind::EmptyResult: return 0;
    case NodePlanNode::Kind::BufferedIdSort: return 1;
    case NodePlanNode::Kind::Leaf:
      switch (n.leaf.materialization) {
        case M::Label:
        case M::LabelScan: return sources;
        case M::AnyLabel: return saturating_mul(sources, n.leaf.labels.size());
        case M::PropertyEquality: return sources;
        case M::CompoundEquality:
        case M::CompoundRange:
        // One more than the cap, so that a compound or full scan leaf cannot pass a stream probe
        // check, alone or within a sum.
        case M::FullScan: return kStreamProbeCap + 1;
        default: return 1;
      }
    default: {
      uint64_t total = 0;
      for (const NodePlanNode& c : n.children) total = saturating_add(total, stream_probe_count(view, c));
      return total;
    }
  }
}

// The candidate cap of one source with a known count.
bool fits_candidate_cap(const Planning& p, const NodePlanNode& node) {
  CandidateEstimate e = estimate_node_plan_candidates(node);
  if (!e.count) return false;
  uint64_t c = *e.count;
  const auto& u = p.ctx.universe;
  uint64_t cap = kCandidateCap;
  // A source as large as the universe, or one with high staleness, gets only the default cap; the
  // increases below are for selective and fresher estimates.
  if (!(u && u->count && c >= *u->count) && e.staleness != 2) {
    uint64_t m = std::min(c, kMaxCandidateCap);
    uint64_t floor = kCandidateCap;
    const NormalizedNodeQuery& q = *p.ctx.query;
    if (e.confidence <= 1 && q.has_limit()) {
      // With a limit of 99 the floor is 64 * 100 = 6400 candidates, clamped between the default
      // and the maximum cap. The sum and product saturate, so a huge limit ends at the maximum.
      floor = std::clamp(saturating_mul(64, saturating_add(*q.limit, 1)), kCandidateCap, kMaxCandidateCap);
    }
    // An index source gets its own count as cap, up to the maximum: it fails only when the count
    // is above both kMaxCandidateCap and the floor.
    cap = is_index_source(node) && m > floor ? m : floor;
  }
  return c <= cap;
}

// Cap for the summed count of a union's branches. An unknown count, or one not below the universe,
// gets twice the default cap.
uint64_t union_candidate_cap(const Planning& p, bool all_value_index, const CandidateEstimate& e) {
  if (!e.count) return 2 * kCandidateCap;
  const auto& u = p.ctx.universe;
  if (u && u->count && *e.count >= *u->count) return 2 * kCandidateCap;
  uint64_t cap = kCandidateCap;
  if (e.confidence <= 1) {
    if (e.staleness == 2) return 2 * kCandidateCap;
    const NormalizedNodeQuery& q = *p.ctx.query;
    if (q.has_limit()) cap = std::clamp(saturating_mul(64, saturating_add(*q.limit, 1)), kCandidateCap, kMaxCandidateCap);
  }
  // With value-index leaves only, the cap grows with the count, so a sum below the universe passes
  // as long as it does not exceed kMaxCandidateCap.
  if (all_value_index && e.staleness != 2) cap = std::max(cap, std::min(*e.count, kMaxCandidateCap));
  return std::min(2 * cap, kMaxCandidateCap);
}

// Lower ranks tell more: a spent budget or an exceeded cap shows that an index was there, so it is
// kept in preference to a missing index.
uint8_t warning_rank(PlanWarning w) {
  switch (w) {
    case PlanWarning::PlanningProbeBudgetExceeded: return 0;
    case PlanWarning::IndexSkippedAsBroad:
    case PlanWarning::CandidateCapExceeded:
    case PlanWarning::RangeCandidateCapExceeded:
    case PlanWarning::TimestampCandidateCapExceeded: return 1;
    case PlanWarning::MissingReadyIndex: return 2;
    default: return 3;
  }
}

// The best leaf over the candidate labels, else the most telling warning.
template <typename Estimate>
Result<LabelSourceOutcome> per_label_choice(Planning& p, Estimate estimate) {
  std::vector<LabelId> labels = candidate_label_set(*p.ctx.query);
  std::optional<LabelSourceOutcome> best, remembered;
  std::optional<PlanScore> best_score;
  for (LabelId label : labels) {
    LabelSourceOutcome o = VS_TRY(estimate(label));
    if (o.leaf) {
      PlanScore score = plan_node_score(*o.leaf);
      // One label's index is enough, so the labels compete by score. On a tie the earlier label
      // stays.
      if (!best_score || score < *best_score) {
        best_score = score;
        best = std::move(o);
      }
    } else if (o.warning && (!remembered || warning_rank(*o.warning) < warning_rank(*remembered->warning))) {
      remembered = std::move(o);
    }
  }
  if (best) {
    // Once any label offers a leaf, the failures of the other labels are not reported.
    best->warning.reset();
    return *best;
  }
  if (remembered) return *remembered;
  LabelSourceOutcome none;
  none.warning = PlanWarning::MissingReadyIndex;
  return none;
}

// Turns the chosen outcome into a filter plan. Warning and health are recorded first, so they are
// kept even when no leaf came back or the leaf is proven empty.
FilterSourcePlan finish_label_source(Planning& p, LabelSourceOutcome o, Bytes key) {
  if (o.warning) p.warn(*o.warning);
  if (o.health) p.health->push_back(*o.health);
  if (!o.leaf) return FilterSourcePlan::no_source(true);
  // Only a proven zero may end the search; an estimated zero still becomes a source, because
  // matches could exist.
  if (o.leaf->leaf.estimate.proven_empty) return FilterSourcePlan::empty(false);
  return FilterSourcePlan::source(std::move(*o.leaf), std::move(key), false);
}

// One label's IN list: one equality leaf per distinct value, as a union.
Result<FilterSourcePlan> property_in_for_label(Planning& p, LabelId label, const NodeFilter& f,
                                               const Bytes& key) {
  // 256 values are still planned and 257 are not, which bounds the estimates made for one label.
  if (f.values.size() > kUnionBranchLimit) {
    p.warn(PlanWarning::PlanningProbeBudgetExceeded);
    return FilterSourcePlan::no_source(true);
  }
  std::vector<NodePlanNode> leaves;
  bool over_cap = false;
  std::optional<uint64_t> total = 0;
  for (const PropValue& v : f.values) {
    LabelSourceOutcome o = VS_TRY(estimate_property_equality_source(p.ctx, label, f.key, v));
    // Every value needs its leaf: a union lacking one would miss the nodes that match only that
    // value, so the whole list is left to verification.
    if (!o.leaf) {
      p.warn(o.warning.value_or(PlanWarning::MissingReadyIndex));
      if (o.health) p.health->push_back(*o.health);
      return FilterSourcePlan::no_source(true);
    }
    const CandidateEstimate& e = o.leaf->leaf.estimate;
    // A value proven absent adds no candidates and needs no branch. If all values are skipped this
    // way, the label has no match.
    if (e.proven_empty) continue;
    if (!within_candidate_cap(e, p.ctx.universe)) over_cap = true;
    // Once one count is unknown the total stays unknown for the rest of the loop, so a partial sum
    // is not mistaken for the full one.
    total = total && e.count ? std::optional(saturating_add(*total, *e.count)) : std::nullopt;
    leaves.push_back(std::move(*o.leaf));
  }
  if (leaves.empty()) return FilterSourcePlan::empty(false);
  CandidateEstimate est = CandidateEstimate::combined(total);
  const auto& u = p.ctx.universe;
  auto below_universe = [&] { return !u || !u->count || !total || *total < *u->count; };
  auto accept = [&]() -> FilterSourcePlan {
    return FilterSourcePlan::source(union_node_plans(std::move(leaves)), key, false);
  };
  // The quick case: a small total with no branch over its cap needs no probe count. It still has
  // to be smaller than the universe, or the index would save nothing over the fallback driver.
  if (total && *total <= kCandidateCap && !over_cap) {
    if (below_universe()) return accept();
    p.warn(PlanWarning::IndexSkippedAsBroad);
    return FilterSourcePlan::no_source(true);
  }
  uint64_t probes = 0;
  // An equality leaf costs one probe per source, so 256 values over 16 sources make 4096 probes
  // and just fit, while 17 sources make 4352 and do not.
  for (const NodePlanNode& l : leaves) probes = saturating_add(probes, stream_probe_count(*p.ctx.view, l));
  if (probes <= kStreamProbeCap && total && !over_cap && below_universe() &&
      *total <= union_candidate_cap(p, true, est)) {
    return accept();
  }
  // The tests below repeat the conditions in order to name the one that failed, the cap of a
  // single branch first.
  if (over_cap) {
    p.warn(PlanWarning::CandidateCapExceeded);
  } else if (!total || union_candidate_cap(p, true, est) < *total) {
    p.warn(PlanWarning::PlanningProbeBudgetExceeded);
  } else if (below_universe()) {
    // Reached when only the probe count was too high. The total fits its cap and lies below the
    // universe, so the union is accepted although it cannot stream.
    return accept();
  } else {
    p.warn(PlanWarning::IndexSkippedAsBroad);
  }
  return FilterSourcePlan::no_source(true);
}

Result<FilterSourcePlan> plan_property_in(Planning& p, const NodeFilter& f, const Bytes& key) {
  std::vector<LabelId> labels = candidate_label_set(*p.ctx.query);
  if (labels.empty()) {
    p.warn(PlanWarning::MissingReadyIndex);
    return FilterSourcePlan::no_source(true);
  }
  // With one label there is nothing to compare, so warnings and health go straight to the shared
  // lists.
  if (labels.size() == 1) return property_in_for_label(p, labels[0], f, key);
  std::optional<FilterSourcePlan> best;
  std::optional<PlanScore> best_score;
  std::vector<PlanWarning> kept_warnings, no_source_warnings;
  std::vector<IndexHealthReport> kept_health, no_source_health;
  for (LabelId label : labels) {
    std::vector<PlanWarning> w;
    std::vector<IndexHealthReport> h;
    // Each label is tried on a copy with its own lists, because only the reports of the label
    // finally chosen should reach the plan.
    Planning local = p;
    local.warnings = &w;
    local.health = &h;
    FilterSourcePlan fp = VS_TRY(property_in_for_label(local, label, f, key));
    // The budget left is carried back, so that all labels draw on one budget instead of each
    // starting afresh.
    p.ctx.probe_budget = local.ctx.probe_budget;
    // One label without any match settles the predicate for the whole query. Only this label's
    // reports are passed on, and the remaining labels are not tried.
    if (fp.kind == FilterSourcePlan::Kind::Empty) {
      for (PlanWarning x : w) p.warn(x);
      p.health->insert(p.health->end(), h.begin(), h.end());
      return fp;
    }
    if (fp.kind == FilterSourcePlan::Kind::NoSource) {
      // Failures are gathered apart and reported only if no label yields a source.
      for (PlanWarning x : w) add_warning(no_source_warnings, x);
      no_source_health.insert(no_source_health.end(), h.begin(), h.end());
      continue;
    }
    PlanScore score = plan_node_score(fp.node);
    if (!best_score || score < *best_score) {
      best_score = score;
      best = std::move(fp);
      // A better label replaces the kept reports along with the plan, so the two always belong
      // together.
      kept_warnings = std::move(w);
      kept_health = std::move(h);
    }
  }
  if (best) {
    for (PlanWarning x : kept_warnings) p.warn(x);
    p.health->insert(p.health->end(), kept_health.begin(), kept_health.end());
    return *best;
  }
  if (no_source_warnings.empty()) no_source_warnings.push_back(PlanWarning::MissingReadyIndex);
  for (PlanWarning x : no_source_warnings) p.warn(x);
  p.health->insert(p.health->end(), no_source_health.begin(), no_source_health.end());
  return FilterSourcePlan::no_source(true);
}

Result<FilterSourcePlan> plan_filter_sources(Planning& p, const NodeFilter& f);

bool count_known(const NodePlanNode& n) { return estimate_node_plan_candidates(n).count.has_value(); }

bool known_index_source(const NodePlanNode& n) { return count_known(n) && node_plan_has_index_leaf(n); }

std::optional<NodeLeafMaterialization> leaf_materialization(const NodePlanNode& n) {
  if (n.kind != NodePlanNode::Kind::Leaf) return std::nullopt;
  return n.leaf.materialization;
}

// A deferred source with a known count over an index shows the index was
// passed over and its predicate is only verified.
void note_broad_and_verify_only(Planning& p, const std::vector<NodePlanNode>& inputs) {
  for (const NodePlanNode& n : inputs) {
    if (known_index_source(n)) {
      // One qualifying input is enough for both warnings, so the loop ends here.
      p.warn(PlanWarning::IndexSkippedAsBroad);
      p.warn(PlanWarning::VerifyOnlyFilter);
      return;
    }
  }
}

std::optional<NodePlanNode> streamable_input(const Planning& p, const NodePlanNode& n, bool& cap_exceeded);

// A union whose every child streams, nested unions flattened, within the
// stream probe cap; marked streamed.
std::optional<NodePlanNode> streamable_union(const Planning& p, const NodePlanNode& n) {
  std::vector<NodePlanNode> kids;
  uint64_t probes = 0;
  for (const NodePlanNode& c : n.children) {
    bool ignored = false;
    std::optional<NodePlanNode> s = streamable_input(p, c, ignored);
    // A child that cannot be pulled in id order spoils the union: leaving it out would lose the
    // ids only it holds.
    if (!s) return std::nullopt;
    probes = saturating_add(probes, stream_probe_count(*p.ctx.view, *s));
    // The probes add up over all children, so branches that fit singly can still fail together.
    if (probes > kStreamProbeCap) return std::nullopt;
    if (s->kind == NodePlanNode::Kind::Union) {
      // The nested union came back from streamable_input already flat, so lifting its children
      // keeps this one flat as well.
      for (NodePlanNode& g : s->children) kids.push_back(std::move(g));
    } else {
      kids.push_back(std::move(*s));
    }
  }
  if (kids.empty()) return std::nullopt;
  NodePlanNode out;
  out.kind = NodePlanNode::Kind::Union;
  out.mode = PlanSourceMode::Streamed;
  out.children = std::move(kids);
  return out;
}

// The form in which a source can be pulled in id order: ids, keys, labels
// and equality postings as they are; a range read whole within its cap and
// sorted; a union of streamable children. `cap_exceeded` tells a range
// whose count passes its buffer cap.
std::optional<NodePlanNode> streamable_input(const Planning& p, const NodePlanNode& n, bool& cap_exceeded) {
  using Kind = NodePlanNode::Kind;
  switch (n.kind) {
    case Kind::Leaf: {
      auto m = static_cast<uint8_t>(n.leaf.materialization);
      // Relies on the enum order: the values up to 4 are ids, keys, the two label postings and
      // property equality, which stream unchanged. Adding or reordering enumerators affects this
      // test and the similar ones in defer and lone_node_streamed_root.
      if (m <= 4) return n;
      if (n.leaf.materialization == M::PropertyRange || n.leaf.materialization == M::TimestampRange) {
        // A range must be read whole before it can be sorted by id, so it needs a known count
        // within its cap. An unknown count is refused too and sets the same flag.
        if (!fits_candidate_cap(p, n)) {
          cap_exceeded = true;
          return std::nullopt;
        }
        NodePlanNode b;
        b.kind = Kind::BufferedIdSort;
        b.children.push_back(n);
        return b;
      }
      return std::nullopt;
    }
    case Kind::BufferedIdSort:
      if (n.children.size() == 1 && n.children[0].kind == Kind::Leaf) return n;
      return std::nullopt;
    case Kind::Union: return streamable_union(p, n);
    default: return std::nullopt;
  }
}

// Whether a union's children stream within the stream probe cap.
bool union_streams(const Planning& p, const NodePlanNode& n) {
  return n.kind == NodePlanNode::Kind::Union && streamable_union(p, n).has_value();
}

struct IntersectionInputs {
  std::vector<NodePlanNode> materialized;
  std::vector<NodePlanNode> streamed;
};

// Conjunct sources: the best is materialized; another joins it when its
// count fits its cap and its work is within four times the best's; the
// rest become streamed inputs where they can be pulled in id order, and
// are otherwise left to verification (`dropped`).
IntersectionInputs select_intersection_inputs(Planning& p, std::vector<NodePlanNode> sources,
                                              bool& dropped) {
  // The selection depends on this order: the first source is taken as the best, and the work of
  // the others is measured against it.
  sort_plan_nodes_by_score(sources);
  IntersectionInputs out;
  uint64_t best_work = 0;
  bool best_compound = false;
  auto drop = [&](const NodePlanNode& n) {
    if (known_index_source(n)) p.warn(PlanWarning::IndexSkippedAsBroad);
    // Tells the caller that a conjunct now rests on verification alone. The flag is only ever set
    // here, so a true value passed in survives.
    dropped = true;
  };
  auto defer = [&](NodePlanNode n) {
    using Kind = NodePlanNode::Kind;
    bool composite = n.kind == Kind::Intersect || n.kind == Kind::Union || n.kind == Kind::EmptyResult;
    auto m = leaf_materialization(n);
    // Leaves below 7 and buffered sorts are put aside without a check; streamable_input later
    // decides whether they can be pulled. Compound leaves, scans and connectives are dropped,
    // except a union that is known to stream.
    if (!composite && !(m && static_cast<uint8_t>(*m) >= 7)) {
      out.streamed.push_back(std::move(n));
    } else if (union_streams(p, n)) {
      out.streamed.push_back(std::move(n));
    } else {
      drop(n);
    }
  };
  for (size_t i = 0; i < sources.size(); ++i) {
    NodePlanNode& n = sources[i];
    if (i == 0) {
      best_work = plan_node_score(n).work;
      best_compound = has_compound_leaf(n);
      out.materialized.push_back(std::move(n));
      continue;
    }
    // Beside a compound source nothing else is materialized; the remaining sources can only help
    // as streamed inputs.
    if (best_compound) {
      defer(std::move(n));
      continue;
    }
    // A compound source that is not the best is dropped rather than deferred, since its leaves
    // have no streamed form.
    if (has_compound_leaf(n)) {
      drop(n);
      continue;
    }
    PlanScore score = plan_node_score(n);
    CandidateEstimate e = estimate_node_plan_candidates(n);
    // With a best work of 208, a source joins up to a work of 832. From 2^62 up the best is itself
    // practically unknown, so the comparison is waived.
    bool close = best_work >= (uint64_t{1} << 62) || score.work <= saturating_mul(4, best_work);
    if (e.count && fits_candidate_cap(p, n) && close) {
      // A union above the default cap is pulled lazily when it can be, even though its raised cap
      // would allow it to be materialized.
      if (n.kind == NodePlanNode::Kind::Union && *e.count > kCandidateCap && union_streams(p, n)) {
        out.streamed.push_back(std::move(n));
      } else {
        out.materialized.push_back(std::move(n));
      }
      continue;
    }
    defer(std::move(n));
  }
  return out;
}

Result<FilterSourcePlan> plan_and(Planning& p, const NodeFilter& f) {
  bool verify = false;
  std::vector<NodePlanNode> sources;
  std::vector<NodePlanNode> streamed;
  // Compound indexes look at the whole And at once, so they are asked before the children are
  // planned singly. Their source then competes with those of the children.
  if (auto compound = VS_TRY(plan_compound_sources(p.ctx, f, *p.warnings, *p.health))) {
    sources.push_back(std::move(*compound));
  }
  for (const NodeFilter& c : f.children) {
    FilterSourcePlan fp = VS_TRY(plan_filter_sources(p, c));
    verify = verify || fp.needs_verification;
    // A conjunct that matches nothing empties the And, so the sources collected so far are
    // discarded.
    if (fp.kind == FilterSourcePlan::Kind::Empty) return FilterSourcePlan::empty(verify);
    if (fp.kind == FilterSourcePlan::Kind::Source) {
      sources.push_back(std::move(fp.node));
      // Inputs that a nested And could not materialize are conjuncts of this one as well, so they
      // are passed upwards.
      for (NodePlanNode& s : fp.streamed_inputs) streamed.push_back(std::move(s));
    }
  }
  // Without this return the intersection of no inputs would become EmptyResult and wrongly claim
  // that nothing matches.
  if (sources.empty()) return FilterSourcePlan::no_source(verify);
  IntersectionInputs split = select_intersection_inputs(p, std::move(sources), verify);
  for (NodePlanNode& s : split.streamed) streamed.push_back(std::move(s));
  FilterSourcePlan out =
      FilterSourcePlan::source(intersect_node_plans(std::move(split.materialized)), encode_node_predicate_key(f), verify);
  out.streamed_inputs = std::move(streamed);
  return out;
}

Result<FilterSourcePlan> plan_or(Planning& p, const NodeFilter& f) {
  if (f.children.size() > kUnionBranchLimit) {
    p.warn(PlanWarning::PlanningProbeBudgetExceeded);
    p.warn(PlanWarning::BooleanBranchFallback);
    return FilterSourcePlan::no_source(true);
  }
  bool verify = false;
  std::vector<std::pair<Bytes, NodePlanNode>> branches;
  std::optional<uint64_t> sum = 0;
  bool all_value_index = true;
  for (const NodeFilter& c : f.children) {
    FilterSourcePlan fp = VS_TRY(plan_filter_sources(p, c));
    verify = verify || fp.needs_verification;
    if (fp.kind == FilterSourcePlan::Kind::Empty) continue;
    // A branch without a source could match any node, so a union of the others would be
    // incomplete. One such branch makes the whole Or fall back.
    if (fp.kind == FilterSourcePlan::Kind::NoSource) {
      p.warn(PlanWarning::BooleanBranchFallback);
      return FilterSourcePlan::no_source(true);
    }
    // These inputs restrict this branch only. Applied to the union they would reject ids that
    // match through another branch, and the union has no place to keep them, so the Or falls back.
    if (!fp.streamed_inputs.empty()) {
      note_broad_and_verify_only(p, fp.streamed_inputs);
      p.warn(PlanWarning::BooleanBranchFallback);
      return FilterSourcePlan::no_source(true);
    }
    auto n = estimate_node_plan_candidates(fp.node).count;
    // Overlapping branches are counted repeatedly, which makes the sum an upper figure. A single
    // unknown count makes it unknown for good.
    sum = sum && n ? std::optional(saturating_add(*sum, *n)) : std::nullopt;
    all_value_index = all_value_index && node_plan_all_value_index_leaves(fp.node);
    branches.emplace_back(std::move(fp.predicate_key), std::move(fp.node));
  }
  if (branches.empty()) return FilterSourcePlan::empty(verify);
  CandidateEstimate est = CandidateEstimate::combined(sum);
  auto fall_back = [&](PlanWarning w) {
    p.warn(w);
    p.warn(PlanWarning::BooleanBranchFallback);
    return FilterSourcePlan::no_source(true);
  };
  bool over_cap = sum && *sum > union_candidate_cap(p, all_value_index, est);
  bool streams = false;
  // Small sums skip the walk and are read eagerly. Larger or unknown ones must either stream or,
  // with a known count, stay within the union cap.
  if (!sum || *sum > kCandidateCap) {
    // The walk over the branches' stream probes, in branch order.
    uint64_t probes = 0;
    streams = true;
    for (const auto& [k, n] : branches) {
      bool ignored = false;
      std::optional<NodePlanNode> s = streamable_input(p, n, ignored);
      if (s) probes = saturating_add(probes, stream_probe_count(*p.ctx.view, *s));
      // A branch that cannot stream, or the probe total passing 4096, ends the walk: the union
      // streams as a whole or not at all.
      if (!s || probes > kStreamProbeCap) {
        streams = false;
        break;
      }
    }
    if (!streams) {
      // Without a count an eager read has no bound, so streaming was the only way to keep this
      // union.
      if (!sum) return fall_back(PlanWarning::IndexSkippedAsBroad);
      if (over_cap) return fall_back(PlanWarning::PlanningProbeBudgetExceeded);
    }
  }
  const auto& u = p.ctx.universe;
  // Read eagerly, a union as large as the universe gains nothing over the fallback driver. A
  // streaming union is exempt, since an intersection may pull only part of it.
  if (u && u->count && !streams && sum && *u->count <= *sum) return fall_back(PlanWarning::IndexSkippedAsBroad);
  // Ordering by encoded predicate gives the same plan shape for "a or b" and "b or a" when their
  // keys differ; the stable sort keeps equal keys in query order.
  std::stable_sort(branches.begin(), branches.end(),
                   [](const auto& a, const auto& b) { return compare_bytes(a.first, b.first) < 0; });
  std::vector<NodePlanNode> nodes;
  for (auto& [k, n] : branches) nodes.push_back(std::move(n));
  return FilterSourcePlan::source(union_node_plans(std::move(nodes)), encode_node_predicate_key(f), verify);
}

// Dispatches on the filter kind. Kinds without an index source return at once, And and Or recurse,
// and the three kinds that break out of the switch share the per-label path below.
Result<FilterSourcePlan> plan_filter_sources(Planning& p, const NodeFilter& f) {
  switch (f.kind) {
    case K::AlwaysTrue: return FilterSourcePlan::no_source(false);
    case K::AlwaysFalse: return FilterSourcePlan::empty(false);
    case K::IdRange:
    case K::KeyEquals:
    case K::KeyIn:
    case K::WeightRange:
    // These predicates have no source here, yet they do not ask for the verify-only warning,
    // unlike the existence tests and Not below.
    case K::CreatedAtRange: return FilterSourcePlan::no_source(false);
    case K::PropertyExists:
    case K::PropertyMissing:
    case K::Not: return FilterSourcePlan::no_source(true);
    case K::And: return plan_and(p, f);
    case K::Or: return plan_or(p, f);
    case K::PropertyIn: return plan_property_in(p, f, encode_node_predicate_key(f));
    default: break;
  }
  // Property and timestamp indexes are looked up per label, so a query without a candidate label
  // cannot use them.
  if (candidate_label_set(*p.ctx.query).empty()) {
    p.warn(PlanWarning::MissingReadyIndex);
    return FilterSourcePlan::no_source(true);
  }
  LabelSourceOutcome o;
  if (f.kind == K::PropertyEquals) {
    o = VS_TRY(per_label_choice(p, [&](LabelId l) {
      return estimate_property_equality_source(p.ctx, l, f.key, f.value);
    }));
  } else if (f.kind == K::PropertyRange) {
    o = VS_TRY(per_label_choice(p, [&](LabelId l) {
      return estimate_property_range_source(p.ctx, l, f.key, f.lower, f.upper);
    }));
  } else {
    o = VS_TRY(per_label_choice(p, [&](LabelId l) {
      // Both bounds must hold values by the time the filter gets here, because they are
      // dereferenced directly.
      return estimate_timestamp_range_source(p.ctx, l, *f.ms_lower, *f.ms_upper);
    }));
  }
  return finish_label_source(p, std::move(o), encode_node_predicate_key(f));
}

NodePlanLeaf driver_leaf(M m, S s, std::string key, CandidateEstimate e) {
  NodePlanLeaf leaf;
  leaf.materialization = m;
  leaf.source_kind = s;
  leaf.shape_key = std::move(key);
  leaf.estimate = e;
  return leaf;
}

// True when each answer must carry some known label: a single label, or several of which all are
// required. Several labels under Any do not count, as an answer may have any one of them.
bool pins_one_label(const NormalizedNodeQuery& q) {
  if (q.single_label_id) return true;
  const ResolvedNodeLabelFilter& r = q.label_resolution;
  return r.kind == ResolvedNodeLabelFilter::Kind::Labels && r.mode == NodeLabelFilterMode::All &&
         r.labels.size() >= 2;
}

// The index form of a fallback driver leaf: a label scan becomes the
// label's postings.
NodePlanNode index_form(NodePlanNode n) {
  if (n.kind == NodePlanNode::Kind::Leaf && n.leaf.materialization == M::LabelScan) {
    n.leaf.materialization = M::Label;
    n.leaf.source_kind = S::NodeLabelIndex;
    // The key has to match the one driver_leaves builds for an index-form label, or equal plans
    // would differ in shape.
    n.leaf.shape_key = fmt::format("label:{}", n.leaf.label);
  }
  return n;
}

bool is_label_driver(const NodePlanNode& n) {
  auto m = leaf_materialization(n);
  return m && (*m == M::Label || *m == M::AnyLabel || *m == M::LabelScan);
}

// The streamed inputs taken of the conjuncts, then of the extra inputs.
struct NodeStreamPick {
  std::vector<NodePlanNode> taken;
  bool first_taken = false;
  bool extra_taken = false;
  // An extra index input was left out as too broad.
  bool dropped_index_input = false;
};

// The first conjunct always streams when it can; every later input when
// worth pulling beside the smallest conjunct (`m`) and the label driver
// (`d`), while there is room.
NodeStreamPick pick_node_stream_inputs(Planning& p, const std::vector<NodePlanNode>& conjuncts,
                                       const std::vector<NodePlanNode>& extra, std::optional<uint64_t> m,
                                       std::optional<uint64_t> d) {
  NodeStreamPick pick;
  size_t visited = 0;
  auto visit = [&](const NodePlanNode& cand, bool is_extra) {
    // Counts every candidate visited, taken or not, so position 0 is always the best-scored
    // conjunct and not simply the first input accepted.
    const size_t position = visited++;
    bool cap_exceeded = false;
    std::optional<NodePlanNode> s = streamable_input(p, cand, cap_exceeded);
    bool take = false;
    if (s) {
      // The first conjunct skips the test of worth but not the one for a streamable form. The room
      // is 16 inputs, filled in visiting order with conjuncts first.
      take = (position == 0 || worth_streaming(node_plan_count(*s), m, d, kCandidateCap)) &&
             pick.taken.size() < kMaxStreamedInputs;
    } else if (cap_exceeded) {
      p.warn(PlanWarning::StreamedInputBufferCapExceeded);
    }
    if (take) {
      if (position == 0) pick.first_taken = true;
      if (is_extra) pick.extra_taken = true;
      pick.taken.push_back(std::move(*s));
    } else if (is_extra && known_index_source(cand)) {
      // Only noted here; the caller reports it once the streamed inputs have proved worthwhile.
      pick.dropped_index_input = true;
    }
  };
  for (const NodePlanNode& c : conjuncts) visit(c, false);
  for (const NodePlanNode& c : extra) visit(c, true);
  return pick;
}

// The label postings join the inputs when they are smaller than every one.
void join_label_postings(const std::vector<NodePlanNode>& drivers, std::vector<NodePlanNode>& taken) {
  std::optional<NodePlanNode> label;
  for (const NodePlanNode& dl : drivers) {
    if (!is_label_driver(dl)) continue;
    NodePlanNode l = index_form(dl);
    if (!label || plan_node_score(l) < plan_node_score(*label)) label = std::move(l);
  }
  // Without a count the postings cannot be shown to be smaller than the others.
  if (!label || !label->leaf.estimate.count) return;
  const uint64_t lc = *label->leaf.estimate.count;
  // An input of unknown size fails the test, and so does one of equal size: a label of 500 joins
  // inputs of 501 and 900, but not one of 500.
  const bool smaller = std::all_of(taken.begin(), taken.end(), [lc](const NodePlanNode& t) {
    auto n = node_plan_count(t);
    return n && lc < *n;
  });
  if (smaller) taken.push_back(std::move(*label));
}

// One streamed input is the root only as a union, or as a leaf of the
// first materializations too large (or of unknown size) for the eager plan.
std::optional<NodePlanNode> lone_node_streamed_root(NodePlanNode& only) {
  if (only.kind == NodePlanNode::Kind::Union) return std::move(only);
  // A buffered range yields no materialization here and is refused: alone it would be read whole
  // and sorted for no gain.
  auto mat = leaf_materialization(only);
  if (!mat || static_cast<uint8_t>(*mat) > 4) return std::nullopt;
  auto n = only.leaf.estimate.count;
  if (n && *n <= kCandidateCap) return std::nullopt;
  return std::move(only);
}

// The streamed root over the filter source's conjuncts and streamed
// inputs, when pulling them in id order beats every materialized
// alternative; none otherwise.
std::optional<NodePlanNode> select_streamed_root(Planning& p, const NodePlanNode& filter_source,
                                                 const std::vector<NodePlanNode>& streamed_inputs,
                                                 const std::vector<NodePlanNode>& drivers,
                                                 const std::optional<NodePlanNode>& best_driver) {
  std::vector<NodePlanNode> conjuncts;
  // An eager intersection is taken apart so that its inputs can be chosen singly; any other source
  // is the one conjunct.
  if (filter_source.kind == NodePlanNode::Kind::Intersect) {
    conjuncts = filter_source.children;
  } else {
    conjuncts.push_back(filter_source);
  }
  sort_plan_nodes_by_score(conjuncts);
  std::vector<NodePlanNode> extra = streamed_inputs;
  sort_plan_nodes_by_score(extra);
  const std::optional<uint64_t> m = smallest_count(conjuncts, node_plan_count);
  const bool all_conjuncts_small = all_counts_within(conjuncts, kCandidateCap, node_plan_count);
  std::optional<uint64_t> d;
  // Only a label driver gives this figure; when ids, keys or the full scan are the best driver it
  // stays empty.
  if (best_driver && is_label_driver(*best_driver)) d = best_driver->leaf.estimate.count;

  NodeStreamPick pick = pick_node_stream_inputs(p, conjuncts, extra, m, d);
  std::vector<NodePlanNode>& taken = pick.taken;
  if (taken.empty()) return std::nullopt;
  // Small conjuncts alone read as cheaply eagerly.
  if (all_conjuncts_small && !pick.extra_taken) return std::nullopt;
  // A single small input would be read whole in either case, so the eager plan keeps it. An
  // unknown count goes on to the tests below.
  if (taken.size() == 1 && pick.first_taken) {
    auto n = node_plan_count(taken[0]);
    if (n && *n <= kCandidateCap) return std::nullopt;
  }
  // Must follow the checks above, which look only at inputs that come from the filter. A label
  // added earlier would hide that a small conjunct stands alone.
  join_label_postings(drivers, taken);
  sort_plan_nodes_by_score(taken);
  // The label can make 17 inputs out of 16. Sorting first ensures that the worst-scored one is
  // cut.
  if (taken.size() > kMaxStreamedInputs) taken.resize(kMaxStreamedInputs);
  std::optional<uint64_t> universe;
  if (p.ctx.universe) universe = p.ctx.universe->count;
  auto probes = [&p](const NodePlanNode& t) { return stream_probe_count(*p.ctx.view, t); };
  if (!streamed_inputs_pay(taken, universe, kStreamProbeCap, node_plan_count, probes)) return std::nullopt;

  // Held back until the inputs have passed the test above, so a rejected streamed attempt does not
  // leave these two warnings behind.
  if (pick.dropped_index_input) {
    p.warn(PlanWarning::IndexSkippedAsBroad);
    p.warn(PlanWarning::VerifyOnlyFilter);
  }
  if (taken.size() == 1) return lone_node_streamed_root(taken[0]);
  NodePlanNode root;
  root.kind = NodePlanNode::Kind::Intersect;
  root.children = std::move(taken);
  // Run on the finished tree, so that unions among the inputs become streamed together with the
  // root.
  mark_plan_streamed(root);
  return root;
}

// A membership filter's postings per candidate of the root beyond which
// its seeks cost more than the row fetches they save.
constexpr uint64_t kMembershipSpread = 8;

// The streamed inputs worth pulling beside the root's candidates (of which
// about `root` are expected): equality postings of known size smaller than
// the universe, so they reject some candidates before their records are
// read. A posting near the universe's size rejects almost nothing, and one
// far larger than the root's candidates makes each seek gallop over many
// postings -- cache misses of their own -- to save one row fetch.
std::vector<NodePlanNode> membership_filters(const Planning& p, const std::vector<NodePlanNode>& inputs,
                                             std::optional<uint64_t> root) {
  std::vector<NodePlanNode> out;
  const auto& u = p.ctx.universe;
  // Without a universe count it cannot be told whether a posting rejects anything.
  if (!u || !u->count) return out;
  for (const NodePlanNode& n : inputs) {
    if (n.kind != NodePlanNode::Kind::Leaf || n.leaf.materialization != M::PropertyEquality) continue;
    auto c = n.leaf.estimate.count;
    if (!c || *c >= *u->count) continue;
    // For a root of 100 candidates postings up to 800 are kept and 801 is too many; a root of 0 is
    // treated as 1. Below 2^58 the product cannot overflow, and larger roots skip the test.
    if (root && *root < (uint64_t{1} << 58) && *c > kMembershipSpread * std::max<uint64_t>(*root, 1)) continue;
    if (out.size() >= kMaxStreamedInputs) break;
    out.push_back(n);
  }
  return out;
}

}  // namespace

// Each thread has its own counters, so no locking is needed, and a caller reads only the planning
// done on its own thread.
PlanningWorkCounters& planning_work_counters() {
  thread_local PlanningWorkCounters counters;
  return counters;
}

void reset_planning_work_counters() { planning_work_counters() = {}; }

// Builds the leaves that follow from the query's anchors, without its filter. The fallback flag
// changes only the form of a single-label leaf: scan or postings. The same label count stands
// behind both.
Result<std::vector<NodePlanNode>> driver_leaves(const ReadView& view, const NormalizedNodeQuery& q,
                                                bool fallback) {
  // At most one leaf each of ids, keys, labels and the full scan.
  std::vector<NodePlanNode> out;
  out.reserve(size_t{!q.ids.empty()} + size_t{!q.keys.empty()} +
              size_t{q.label_resolution.kind == ResolvedNodeLabelFilter::Kind::Labels} + size_t{q.allow_full_scan});
  if (!q.ids.empty()) {
    NodePlanLeaf l = driver_leaf(M::Ids, S::ExplicitIds, "ids", CandidateEstimate::exact(q.ids.size()));
    // The leaf shares ownership of a copy of the ids, so copies of the plan node stay cheap and do
    // not depend on the query object.
    l.ids = std::make_shared<const std::vector<NodeId>>(q.ids);
    out.push_back(NodePlanNode::of_leaf(std::move(l)));
  }
  if (!q.keys.empty()) {
    out.push_back(NodePlanNode::of_leaf(
        driver_leaf(M::Keys, S::KeyLookup, "keys", CandidateEstimate::exact(q.keys.size()))));
  }
  const ResolvedNodeLabelFilter& r = q.label_resolution;
  if (r.kind == ResolvedNodeLabelFilter::Kind::Labels) {
    LabelCountEstimate counted = VS_TRY(count_label_postings(*view.sources, r.labels, r.mode));
    CandidateEstimate e = from_label_count(counted);
    std::optional<LabelId> one;
    if (r.labels.size() == 1) one = r.labels.ids[0];
    else if (r.mode == NodeLabelFilterMode::All) one = counted.chosen_label;
    if (r.labels.size() > 1 && r.mode == NodeLabelFilterMode::Any) {
      NodePlanLeaf l = driver_leaf(M::AnyLabel, S::NodeLabelIndex,
                                   "label_any:" + label_list_text(r.labels), e);
      l.labels = r.labels;
      out.push_back(NodePlanNode::of_leaf(std::move(l)));
    } else if (one) {
      if (r.labels.size() > 1) {
        // The rarest label's own count.
        e = from_label_count(VS_TRY(label_posting_count_in_sources(*view.sources, *one)));
      }
      NodePlanLeaf l = fallback ? driver_leaf(M::LabelScan, S::FallbackNodeLabelScan,
                                              fmt::format("fallback_label:{}", *one), e)
                                : driver_leaf(M::Label, S::NodeLabelIndex, fmt::format("label:{}", *one), e);
      l.label = *one;
      out.push_back(NodePlanNode::of_leaf(std::move(l)));
    }
  }
  // The full scan is offered next to the other drivers, not only in their absence; its cost of 64
  // plus 4 per node makes it lose to cheaper ones.
  if (q.allow_full_scan) {
    out.push_back(NodePlanNode::of_leaf(driver_leaf(M::FullScan, S::FallbackFullNodeScan, "fallback_full",
                                                    estimate_full_scan_candidates(view))));
  }
  return out;
}

namespace {

// The best-scored fallback driver: the universe estimate and fallback leaf.
void record_fallback(NodeQueryPlan& plan, const std::vector<NodePlanNode>& fallbacks) {
  if (fallbacks.empty()) return;
  size_t best = 0;
  for (size_t i = 1; i < fallbacks.size(); ++i) {
    // With 20 ids and a label of 1000 nodes, the ids cost 1 + 20 = 21 against 24 + 3000 = 3024, so
    // the universe becomes 20. The filter's sources are then measured against that count.
    if (plan_node_score(fallbacks[i]) < plan_node_score(fallbacks[best])) best = i;
  }
  plan.universe_estimate = fallbacks[best].leaf.estimate;
  plan.fallback_leaf = fallbacks[best];
}

// Whether the filter is planned as a source: always without ids and keys,
// else only for one pinned label and at least 17 ids or keys (a shorter
// list is verified, with a warning for a verify-only predicate).
bool should_plan_filter(Planning& p, const NormalizedNodeQuery& q) {
  if (q.filter.kind == K::AlwaysTrue) return false;
  if (q.ids.empty() && q.keys.empty()) return true;
  // With both lists given the shorter one counts: 20 ids and 30 keys give 20, which is enough if a
  // label is pinned, while 16 ids are not.
  size_t shorter = q.ids.empty()    ? q.keys.size()
                   : q.keys.empty() ? q.ids.size()
                                    : std::min(q.ids.size(), q.keys.size());
  const bool plan_filter = pins_one_label(q) && shorter >= 17;
  if (!plan_filter && node_filter_has_verify_only_predicate(q.filter)) p.warn(PlanWarning::VerifyOnlyFilter);
  return plan_filter;
}

// The filter's sources, a single predicate's compound source intersected
// in.
Result<FilterSourcePlan> plan_filter_with_compound(Planning& p, const NormalizedNodeQuery& q, NodeQueryPlan& plan) {
  FilterSourcePlan fp = VS_TRY(plan_filter_sources(p, q.filter));
  if (fp.kind == FilterSourcePlan::Kind::Empty) return fp;
  std::optional<NodePlanNode> compound;
  // An And already asks for compound sources in plan_and, so only a filter that is one bare
  // predicate is handled here.
  if (is_single_predicate(q.filter)) compound = VS_TRY(plan_compound_sources(p.ctx, q.filter, plan.warnings, plan.index_health));
  if (compound) {
    std::vector<NodePlanNode> conjuncts;
    conjuncts.push_back(std::move(*compound));
    if (fp.kind == FilterSourcePlan::Kind::Source) conjuncts.push_back(std::move(fp.node));
    bool dropped = false;
    IntersectionInputs split = select_intersection_inputs(p, std::move(conjuncts), dropped);
    // A compound source turns even a filter without a source into one with a source, so the kind
    // must be set again.
    fp.kind = FilterSourcePlan::Kind::Source;
    fp.node = intersect_node_plans(std::move(split.materialized));
    for (NodePlanNode& s : split.streamed) fp.streamed_inputs.push_back(std::move(s));
    // A source dropped in the selection leaves its predicate to verification, just as an unindexed
    // one does.
    fp.needs_verification = fp.needs_verification || dropped;
  }
  if (fp.needs_verification) p.warn(PlanWarning::VerifyOnlyFilter);
  return fp;
}

// The warnings of the chosen root: an index filter source passed over as
// broad (four times the root's estimate), a fallback or full scan.
void warn_about_root(Planning& p, const NodeQueryPlan& plan, const std::optional<NodePlanNode>& filter_source) {
  // Differing shape keys show that the root is not the filter's own source, so an index was
  // available but not chosen.
  if (filter_source && plan_shape_key(plan.root) != plan_shape_key(*filter_source) &&
      node_plan_has_index_leaf(*filter_source)) {
    auto root_n = estimate_node_plan_candidates(plan.root).count;
    auto src_n = estimate_node_plan_candidates(*filter_source).count;
    // With 10 candidates at the root, a filter source of 41 brings the warning and one of 40 does
    // not.
    if (root_n && src_n && *root_n < (uint64_t{1} << 62) && *src_n > saturating_mul(4, *root_n)) {
      p.warn(PlanWarning::IndexSkippedAsBroad);
    }
  }
  if (plan.root.kind == NodePlanNode::Kind::Leaf) {
    if (plan.root.leaf.source_kind == S::FallbackNodeLabelScan) p.warn(PlanWarning::UsingFallbackScan);
    if (plan.root.leaf.source_kind == S::FallbackFullNodeScan) p.warn(PlanWarning::FullScanExplicitlyAllowed);
  }
}

}  // namespace

Result<NodeQueryPlan> plan_node_query(const ReadView& view, const NormalizedNodeQuery& q) {
  NodeQueryPlan plan;
  plan.warnings = q.warnings;
  sort_warnings(plan.warnings);
  // The default root is EmptyResult and the warnings are already sorted, so this plan is complete
  // without reading any count.
  if (q.filter.kind == K::AlwaysFalse) return plan;

  std::vector<NodePlanNode> fallbacks = VS_TRY(driver_leaves(view, q, true));
  uint64_t& work = planning_work_counters().counters[2];
  work = saturating_add(work, fallbacks.size());
  // Must come before the filter is planned, because the universe estimate it sets decides which
  // index sources count as too broad.
  record_fallback(plan, fallbacks);

  Planning p;
  p.ctx.view = &view;
  p.ctx.query = &q;
  p.ctx.universe = plan.universe_estimate;
  // The planning state writes straight into the plan's lists, so the plan has to stay in place
  // while it is in use.
  p.warnings = &plan.warnings;
  p.health = &plan.index_health;

  std::optional<NodePlanNode> filter_source;
  std::vector<NodePlanNode> streamed_inputs;
  if (should_plan_filter(p, q)) {
    FilterSourcePlan fp = VS_TRY(plan_filter_with_compound(p, q, plan));
    // The filter alone proves that nothing matches, so the drivers are not considered and the call
    // succeeds with an empty plan.
    if (fp.kind == FilterSourcePlan::Kind::Empty) {
      plan.root = NodePlanNode::empty();
      sort_warnings(plan.warnings);
      return plan;
    }
    if (fp.kind == FilterSourcePlan::Kind::Source) {
      filter_source = std::move(fp.node);
      streamed_inputs = std::move(fp.streamed_inputs);
    }
  }

  if (filter_source) {
    // The drivers are only lent here, as they are moved into the alternatives further down when no
    // streamed root is found.
    std::optional<NodePlanNode> streamed_root =
        select_streamed_root(p, *filter_source, streamed_inputs, fallbacks, plan.fallback_leaf);
    if (streamed_root) {
      plan.root = std::move(*streamed_root);
      plan.streamed = true;
      sort_warnings(plan.warnings);
      return plan;
    }
    // Without a streamed root these inputs produce no candidates, so their predicates fall to
    // verification.
    note_broad_and_verify_only(p, streamed_inputs);
  }
  // The drivers in the form the root takes: index form for a bare label
  // query, fallback form when a filter remains to verify.
  std::vector<NodePlanNode> alternatives = std::move(fallbacks);
  if (q.filter.kind == K::AlwaysTrue) {
    for (NodePlanNode& a : alternatives) a = index_form(std::move(a));
  }
  // Copied rather than moved, since warn_about_root compares the filter source with the chosen
  // root afterwards.
  if (filter_source) alternatives.push_back(*filter_source);
  // Happens when the query has no ids, keys, usable label or filter source and does not allow a
  // full scan. It is refused with an error rather than scanning everything unasked.
  if (alternatives.empty()) {
    return std::unexpected(EngineError::invalid_operation(RefusalCode::FullScanRequired, std::string(kUnanchoredNodeQuery)));
  }
  plan.root = std::move(alternatives[best_plan_node_index(alternatives)]);
  // Has to follow the choice of the root, whose estimate decides which postings are small enough
  // to pull beside it.
  plan.membership_filters =
      membership_filters(p, streamed_inputs, estimate_node_plan_candidates(plan.root).count);
  warn_about_root(p, plan, filter_source);
  // Planning added warnings after the first sort, so each path that returns a plan past that point
  // sorts again.
  sort_warnings(plan.warnings);
  return plan;
}

}  // namespace velstrand::query
