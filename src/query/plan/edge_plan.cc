// The edge plan.
#include "query/plan/edge_plan.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "query/plan/candidate_counts.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

// One row of the cost table. A source's cost is base plus per_candidate times its count, and lower
// values of cost and source_class are preferred.
struct KindCosts {
  uint64_t base;
  uint64_t per_candidate;
  uint8_t source_class;
  std::string_view name;
};

KindCosts kind_costs(EdgeLegalSourceKind kind) {
  using K = EdgeLegalSourceKind;
  switch (kind) {
    case K::ExplicitEdgeIds: return {1, 1, 0, "ExplicitEdgeIds"};
    case K::EdgeLabelIndex: return {24, 3, 5, "EdgeLabelIndex"};
    case K::EdgeTripleIndex: return {2, 1, 1, "EdgeTripleIndex"};
    case K::FromEndpointAdjacency: return {8, 2, 2, "FromEndpointAdjacency"};
    case K::ToEndpointAdjacency: return {8, 2, 2, "ToEndpointAdjacency"};
    case K::AnyEndpointAdjacency: return {8, 2, 3, "AnyEndpointAdjacency"};
    case K::EdgeWeightIndex: return {12, 2, 4, "EdgeWeightIndex"};
    case K::EdgeUpdatedAtIndex: return {12, 2, 4, "EdgeUpdatedAtIndex"};
    case K::EdgeValidFromIndex: return {12, 2, 4, "EdgeValidFromIndex"};
    case K::EdgeValidToIndex: return {12, 2, 4, "EdgeValidToIndex"};
    case K::EdgeMetadataScan: return {24, 3, 6, "EdgeMetadataScan"};
    case K::EdgePropertyEqualityIndex: return {8, 2, 4, "EdgePropertyEqualityIndex"};
    case K::EdgePropertyRangeIndex: return {12, 2, 4, "EdgePropertyRangeIndex"};
    case K::CompoundEqualityIndex: return {8, 2, 4, "CompoundEqualityIndex"};
    case K::CompoundRangeIndex: return {12, 2, 4, "CompoundRangeIndex"};
    case K::FallbackFullEdgeScan: return {64, 4, 7, "FallbackFullEdgeScan"};
  }
  // A value outside the enum gets the largest costs and class, so it ranks behind the listed kinds
  // instead of looking cheap.
  return {UINT64_MAX, UINT64_MAX, 255, "?"};
}

// Walks depth first and stops at the first leaf that satisfies pred. Buffers are searched through
// their input, and a tree without sources gives false.
template <typename Pred>
bool any_edge_leaf(const EdgePlanNode& n, Pred pred) {
  if (n.kind == EdgePlanNode::Kind::Source) return pred(n.source);
  for (const EdgePlanNode& c : n.inputs) {
    if (any_edge_leaf(c, pred)) return true;
  }
  return false;
}

// The reference points into the caller's tree and is valid only as long as that tree. A buffer
// without an input is returned as it is, which is why callers still handle BufferedIdSort.
const EdgePlanNode& skip_buffers(const EdgePlanNode& n) {
  const EdgePlanNode* p = &n;
  while (p->kind == EdgePlanNode::Kind::BufferedIdSort && !p->inputs.empty()) p = &p->inputs[0];
  return *p;
}


}  // namespace

std::string_view edge_source_kind_name(EdgeLegalSourceKind kind) { return kind_costs(kind).name; }
uint64_t edge_kind_base_cost(EdgeLegalSourceKind kind) { return kind_costs(kind).base; }
uint64_t edge_kind_cost_per_candidate(EdgeLegalSourceKind kind) { return kind_costs(kind).per_candidate; }
uint8_t edge_kind_source_class(EdgeLegalSourceKind kind) { return kind_costs(kind).source_class; }

// The test relies on the numeric values of the enum, so renumbering or inserting kinds means
// adjusting these ranges.
bool is_value_index_kind(EdgeLegalSourceKind kind) {
  auto v = static_cast<uint8_t>(kind);
  return (v >= 6 && v <= 9) || (v >= 11 && v <= 14);
}

// Smaller is preferred. Class 4 is not returned here because summarize_edge_plan gives it to
// composites, which places them after value anchors (3) and before label, endpoint and scan
// anchors (5).
uint8_t edge_anchor_class(EdgeAnchorTag tag) {
  using T = EdgeAnchorTag;
  switch (tag) {
    case T::Ids: return 1;
    case T::Triple: return 2;
    case T::Label:
    case T::FromEndpoints:
    case T::ToEndpoints:
    case T::AnyEndpoints:
    case T::Scan: return 5;
    default: return 3;
  }
}

// The cap starts at 4096 and can be raised by the query limit or by a value index. With precision
// at most 1 and a basis other than 2, a limit of 100 gives 64 * 101 = 6464, while a limit of 10
// gives 704, which is lifted back to 4096.
std::optional<uint64_t> effective_candidate_cap(const EdgeCandidateEstimate& e, bool value_index,
                                                const std::optional<EdgeCandidateEstimate>& basic,
                                                std::optional<uint64_t> limit) {
  if (!e.count) return std::nullopt;
  uint64_t n = *e.count;
  // A source that yields no fewer candidates than the basic one gets no raised cap.
  if (basic && basic->count && n >= *basic->count) return kEdgeCandidateCap;
  // Stops the limit from raising the cap for basis 2. The value-index step below excludes that
  // basis too, so it stays at 4096.
  if (e.precision <= 1 && e.basis == 2) return kEdgeCandidateCap;
  uint64_t cap = kEdgeCandidateCap;
  if (e.precision <= 1 && limit && *limit != 0) {
    // Both saturating steps keep a huge limit from wrapping round to a small product; it ends at
    // the 65536 ceiling instead.
    cap = std::clamp(saturating_mul(64, saturating_add(*limit, 1)), kEdgeCandidateCap, kEdgeMaxCandidateCap);
  }
  // Raises the cap to the source's own count, up to the ceiling: 20000 candidates then fit, while
  // 70000 meet a cap of 65536 and do not.
  if (value_index && e.basis != 2) cap = std::max(cap, std::min(n, kEdgeMaxCandidateCap));
  return cap;
}

bool fits_candidate_cap(const EdgeCandidateEstimate& e, bool value_index,
                        const std::optional<EdgeCandidateEstimate>& basic, std::optional<uint64_t> limit) {
  auto cap = effective_candidate_cap(e, value_index, basic, limit);
  // A cap exists only when the count is known, so the test of cap also guards the dereference of
  // e.count.
  return cap && *e.count <= *cap;
}

void append_edge_plan_nodes(std::vector<EdgePlanNode>& to, std::vector<EdgePlanNode> from) {
  to.reserve(to.size() + from.size());
  for (EdgePlanNode& n : from) to.push_back(std::move(n));
}

namespace {
// Only intersections nested directly in one another are merged. A union or buffer is kept whole,
// including any intersection inside it.
void flatten_intersect_inputs(std::vector<EdgePlanNode>& out, EdgePlanNode node) {
  if (node.kind == EdgePlanNode::Kind::Intersect) {
    for (EdgePlanNode& c : node.inputs) flatten_intersect_inputs(out, std::move(c));
  } else {
    out.push_back(std::move(node));
  }
}
}  // namespace

EdgePlanNode intersect_edge_plans(std::vector<EdgePlanNode> nodes) {
  std::vector<EdgePlanNode> flat;
  for (EdgePlanNode& n : nodes) flatten_intersect_inputs(flat, std::move(n));
  if (flat.empty()) return EdgePlanNode::empty();
  for (const EdgePlanNode& n : flat) {
    if (n.kind == EdgePlanNode::Kind::EmptyResult) return EdgePlanNode::empty();
  }
  // The explicit move is needed because an element of a vector is not moved on return by itself,
  // and the whole tree would be copied.
  if (flat.size() == 1) return std::move(flat[0]);
  return EdgePlanNode::composite(EdgePlanNode::Kind::Intersect, std::move(flat), CompositionMode::Eager);
}

bool edge_plan_has_compound_leaf(const EdgePlanNode& node) {
  return any_edge_leaf(node, [](const EdgeLegalSource& s) {
    return s.kind == EdgeLegalSourceKind::CompoundEqualityIndex ||
           s.kind == EdgeLegalSourceKind::CompoundRangeIndex;
  });
}

// The metadata scan is not among the exclusions, so it counts as index-backed.
bool is_index_backed(const EdgePlanNode& node) {
  return any_edge_leaf(node, [](const EdgeLegalSource& s) {
    return s.kind != EdgeLegalSourceKind::ExplicitEdgeIds && s.kind != EdgeLegalSourceKind::EdgeTripleIndex &&
           s.kind != EdgeLegalSourceKind::FallbackFullEdgeScan;
  });
}

void warn_skipped_index_sources(const std::vector<EdgePlanNode>& candidates, std::vector<PlanWarning>& warnings) {
  for (const EdgePlanNode& c : candidates) {
    if (estimate_edge_plan_candidates(c).count && is_index_backed(c)) {
      add_warning(warnings, PlanWarning::IndexSkippedAsBroad);
      add_warning(warnings, PlanWarning::VerifyOnlyFilter);
      return;
    }
  }
}

// Calls itself on the inputs through edge_plan_count. A composite gets the composed grades even
// when its inputs are exact, so its count ranks as less certain than theirs.
EdgeCandidateEstimate estimate_edge_plan_candidates(const EdgePlanNode& node) {
  using Kind = EdgePlanNode::Kind;
  const EdgePlanNode& n = skip_buffers(node);
  switch (n.kind) {
    case Kind::Source: return n.source.estimate;
    case Kind::EmptyResult: return EdgeCandidateEstimate::empty_result();
    // Only a buffer without an input gets here, since skip_buffers has passed the others.
    case Kind::BufferedIdSort: return EdgeCandidateEstimate::composed(std::nullopt);
    case Kind::Intersect: return EdgeCandidateEstimate::composed(smallest_count(n.inputs, edge_plan_count));
    case Kind::Union: return EdgeCandidateEstimate::composed(summed_count(n.inputs, edge_plan_count));
  }
  return EdgeCandidateEstimate::composed(std::nullopt);
}

// For 100 candidates a property equality index costs 100 * 2 + 8 = 208 and the label index 100 * 3
// + 24 = 324, so the former is preferred. An unknown count puts the largest value in both cost and
// count.
SourceRankKey rank_edge_source(const EdgeLegalSource& s) {
  SourceRankKey k;
  const auto& e = s.estimate;
  k.cost = e.count ? saturating_add(saturating_mul(*e.count, edge_kind_cost_per_candidate(s.kind)), edge_kind_base_cost(s.kind))
                   : UINT64_MAX;
  k.count = e.count.value_or(UINT64_MAX);
  k.confidence = e.confidence;
  k.precision = e.precision;
  k.basis = e.basis;
  k.anchor_class = edge_anchor_class(s.anchor.tag);
  k.source_class = edge_kind_source_class(s.kind);
  k.signature = s.name;
  return k;
}

// An intersection is as good as its best input, and one without inputs gets the worst class. A
// union has a fixed class whatever it contains.
uint64_t edge_plan_source_class(const EdgePlanNode& node) {
  using Kind = EdgePlanNode::Kind;
  const EdgePlanNode& n = skip_buffers(node);
  switch (n.kind) {
    case Kind::Source: return edge_kind_source_class(n.source.kind);
    case Kind::EmptyResult: return 0;
    case Kind::Intersect: {
      uint64_t best = UINT64_MAX;
      for (const EdgePlanNode& c : n.inputs) best = std::min(best, edge_plan_source_class(c));
      return best;
    }
    case Kind::Union: return 4;
    case Kind::BufferedIdSort: return UINT64_MAX;
  }
  return UINT64_MAX;
}

// Buffers are not skipped here, so a buffered tree differs from its bare input. Input order counts
// too: sources named a and b under an intersection give "edge_and:a|b|", and swapping them gives
// another signature.
std::string edge_plan_signature(const EdgePlanNode& node) {
  using Kind = EdgePlanNode::Kind;
  switch (node.kind) {
    case Kind::Source: return node.source.name;
    case Kind::EmptyResult: return "edge_empty";
    case Kind::BufferedIdSort:
      return fmt::format("edge_buffered:{}", node.inputs.empty() ? std::string() : edge_plan_signature(node.inputs[0]));
    case Kind::Intersect:
    case Kind::Union: {
      std::string s = node.kind == Kind::Intersect ? "edge_and:" : "edge_or:";
      for (const EdgePlanNode& c : node.inputs) {
        s += edge_plan_signature(c);
        s += '|';
      }
      return s;
    }
  }
  return {};
}

SourceRankKey summarize_edge_plan(const EdgePlanNode& node) {
  using Kind = EdgePlanNode::Kind;
  const EdgePlanNode& n = skip_buffers(node);
  switch (n.kind) {
    case Kind::Source: return rank_edge_source(n.source);
    // The zero cost ranks an empty plan ahead of any listed source kind, whose base cost is at
    // least 1.
    case Kind::EmptyResult: return SourceRankKey{0, 0, 0, 0, 0, 0, 0, "edge_empty"};
    default: break;
  }
  SourceRankKey k;
  EdgeCandidateEstimate e = estimate_edge_plan_candidates(n);
  k.count = e.count.value_or(UINT64_MAX);
  k.confidence = e.confidence;
  k.precision = e.precision;
  k.basis = e.basis;
  if (!e.count) {
    k.cost = UINT64_MAX;
  } else {
    // All inputs are charged, even for an intersection whose count is lower than their sum: inputs
    // of 50 and 300 cost 16 + 100 + 600 = 716.
    uint64_t cost = 16;
    for (const EdgePlanNode& c : n.inputs) {
      auto ce = estimate_edge_plan_candidates(c).count;
      uint64_t part;
      if (!ce) {
        // Just under half the 64-bit range, so one unknown input makes the cost huge but still
        // below that of a plan with no count. Two of them saturate the sum.
        part = 9223372036854775806ULL;
      } else if (*ce >= (uint64_t{1} << 63)) {
        // Doubling a count of 2^63 or more would wrap round to a small cost.
        part = UINT64_MAX;
      } else {
        part = *ce * 2;
      }
      cost = saturating_add(cost, part);
    }
    k.cost = cost;
  }
  k.anchor_class = 4;
  k.source_class = edge_plan_source_class(n);
  k.signature = edge_plan_signature(n);
  return k;
}

// An EmptyResult input makes the answer false, and so does a composite without inputs, which would
// otherwise pass with no leaf examined.
bool edge_plan_all_value_index_leaves(const EdgePlanNode& node) {
  using Kind = EdgePlanNode::Kind;
  const EdgePlanNode& n = skip_buffers(node);
  switch (n.kind) {
    case Kind::Source: return is_value_index_kind(n.source.kind);
    case Kind::Intersect:
    case Kind::Union:
      if (n.inputs.empty()) return false;
      for (const EdgePlanNode& c : n.inputs) {
        if (!edge_plan_all_value_index_leaves(c)) return false;
      }
      return true;
    default: return false;
  }
}

// The compound anchor is also held by shared pointer, so copies share it along with the id lists.
EdgeLegalSource clone_edge_plan_leaf(const EdgeLegalSource& source) { return source; }

// Order and duplicates change the hash, so equal sets need the same id order to match. The
// multiplication wraps modulo 2^64 by design, and an empty list returns the starting value.
uint64_t fnv1a_ids(const std::vector<NodeId>& ids) {
  uint64_t h = 14695981039346656037ULL;
  for (NodeId id : ids) {
    h ^= id;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace velstrand::query
