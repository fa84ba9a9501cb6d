// Edge source estimates, composed from the access layer's edge counts; a
// count some segment cannot give degrades the estimate (never the query).
#include "query/plan/edge_estimates.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/access/edge_source_counts.h"
#include "query/expr/range_bound_flags.h"
#include "util/byte_order.h"
#include "util/invariant.h"

namespace velstrand::query {
namespace {

// Label 7 is written as "Some(7)" and a missing label as "None", so the two give different source
// names.
std::string label_diag(std::optional<LabelId> label) {
  return label ? fmt::format("Some({})", *label) : std::string("None");
}

std::string weight_diag(const EdgeWeightBounds& b) {
  return range_bound_flags_text(RangeBoundFlags<float>{b.lower, b.lower_inclusive, b.upper, b.upper_inclusive});
}

std::string time_diag(const EdgeTimeBounds& b) {
  return range_bound_flags_text(RangeBoundFlags<int64_t>{b.lower, b.lower_inclusive, b.upper, b.upper_inclusive});
}

// Anything but the first two kinds is read as valid_to, so pass only the three time index kinds.
EdgeTimeField time_field(EdgeLegalSourceKind kind) {
  switch (kind) {
    case EdgeLegalSourceKind::EdgeUpdatedAtIndex: return EdgeTimeField::UpdatedAt;
    case EdgeLegalSourceKind::EdgeValidFromIndex: return EdgeTimeField::ValidFrom;
    default: return EdgeTimeField::ValidTo;
  }
}

// Never without a number: a label whose count is unavailable falls back to the total inside
// estimate_edge_label_count.
EdgeCandidateEstimate label_or_total(const ReadView& view, std::optional<LabelId> label) {
  if (label) return estimate_edge_label_count(view, *label);
  return EdgeCandidateEstimate::composed(total_edge_count(view));
}

// One time-field source: the index kind when its flag is set (even when the
// estimate had to fall back), the metadata scan otherwise.
EdgePlanNode time_source(const EdgePlanContext& ctx, EdgeLegalSourceKind index_kind, bool flag,
                         std::optional<LabelId> label, const EdgeTimeBounds& bounds) {
  const ReadView& view = *ctx.view;
  const SourceList& s = *view.sources;
  std::optional<uint64_t> count;
  // Stays empty when the index is off or a segment cannot give its count. Both cases then use the
  // label or total count, which ignores the time bounds.
  if (flag) count = source_edge_time_count(s, time_field(index_kind), label, bounds);
  EdgeLegalSource src;
  src.estimate = count ? EdgeCandidateEstimate::composed(*count) : label_or_total(view, label);
  src.kind = flag ? index_kind : EdgeLegalSourceKind::EdgeMetadataScan;
  src.anchor.label = label;
  src.anchor.time = bounds;
  // Switches on index_kind and not on src.kind, so a metadata scan still carries the tag, name and
  // bounds of the time field it has to check.
  switch (index_kind) {
    case EdgeLegalSourceKind::EdgeUpdatedAtIndex:
      src.anchor.tag = EdgeAnchorTag::UpdatedAtRange;
      src.name = fmt::format("edge_updated_at:{}:{}", label_diag(label), time_diag(bounds));
      break;
    case EdgeLegalSourceKind::EdgeValidFromIndex:
      src.anchor.tag = EdgeAnchorTag::ValidFromRange;
      src.name = fmt::format("edge_valid_from:{}:{}", label_diag(label), time_diag(bounds));
      break;
    default:
      src.anchor.tag = EdgeAnchorTag::ValidToRange;
      src.name = fmt::format("edge_valid_to:{}:{}", label_diag(label), time_diag(bounds));
      break;
  }
  return EdgePlanNode::of_source(std::move(src));
}

// An open end becomes the int64 limit: a filter with only ms_lower 100 gives the bounds 100 to the
// largest int64. The inclusive flags keep their defaults.
EdgeTimeBounds both_inclusive(const EdgeFilter& f) {
  EdgeTimeBounds b;
  b.lower = f.ms_lower.value_or(std::numeric_limits<int64_t>::min());
  b.upper = f.ms_upper.value_or(std::numeric_limits<int64_t>::max());
  return b;
}

}  // namespace

uint64_t total_edge_count(const ReadView& view) {
  return source_edge_count(*view.sources);
}

EdgeCandidateEstimate estimate_edge_label_count(const ReadView& view, LabelId label) {
  const std::optional<uint64_t> total = source_edge_label_count(*view.sources, label);
  // The total is an upper bound for one label: with 1000 edges and no count for the label, the
  // estimate is 1000. The selectivity of the label is lost, but the source can still be compared.
  return EdgeCandidateEstimate::composed(total ? *total : total_edge_count(view));
}

AdjacencyEstimateWithWork estimate_adjacency_candidates(const ReadView& view, std::span<const NodeId> nodes,
                                                        EdgeDirection direction,
                                                        const std::optional<std::vector<LabelId>>& labels) {
  // Works on a sorted copy, since std::unique only removes neighbours: [5,3,5] becomes [3,5]. A
  // node left in twice would have its edges counted twice. The caller's list keeps its order and
  // its duplicates.
  std::vector<NodeId> ids(nodes.begin(), nodes.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const SourceAdjacencyCount n = source_adjacency_count(*view.sources, ids, direction, labels);
  // When adjacency cannot be read, the estimate covers all edges and the work is a fixed cost,
  // because n's own count and work are not used.
  if (n.unreadable) {
    EdgeCandidateEstimate e = EdgeCandidateEstimate::composed(total_edge_count(view));
    e.precision = 2;
    return {e, kEdgeUnreadableProbeCost};
  }
  const uint8_t precision = n.memtables_exact ? 2 : 3;
  EdgeCandidateEstimate e{n.count, 0, 0, 3, 3, precision};
  return {e, n.work};
}

EdgeLegalSource build_endpoint_source(EdgeLegalSourceKind kind, std::shared_ptr<const std::vector<NodeId>> nodes,
                                      std::optional<std::vector<LabelId>> labels,
                                      const AdjacencyEstimateWithWork& estimate) {
  EdgeLegalSource src;
  switch (kind) {
    case EdgeLegalSourceKind::FromEndpointAdjacency: src.anchor.tag = EdgeAnchorTag::FromEndpoints; break;
    case EdgeLegalSourceKind::ToEndpointAdjacency: src.anchor.tag = EdgeAnchorTag::ToEndpoints; break;
    case EdgeLegalSourceKind::AnyEndpointAdjacency: src.anchor.tag = EdgeAnchorTag::AnyEndpoints; break;
    // Only the three endpoint kinds have an anchor tag. Another kind is a programming error and
    // not a property of the query.
    default: engine_invariant_failed("internal error: entered unreachable code: endpoint source kind required");
  }
  std::string restriction = "None";
  if (labels) restriction = fmt::format("Some([{}])", fmt::join(*labels, ", "));
  // Has to be built before nodes and labels are moved into the anchor below. The ids enter the
  // name as a count and a hash padded to 16 hex digits, so a long list does not lengthen it.
  // `nodes` must not be null.
  src.name = fmt::format("{}:{}:{:016x}:{}", edge_source_kind_name(kind), nodes->size(), fnv1a_ids(*nodes),
                         restriction);
  src.estimate = estimate.estimate;
  src.kind = kind;
  src.anchor.work = estimate.work;
  src.anchor.nodes = std::move(nodes);
  src.anchor.edge_labels = std::move(labels);
  return src;
}

// Lists the sources that the query's own ids, label and endpoints allow, in a fixed order, with
// the scan last. Each comes from one part of the query, and the result is empty when no part
// applies.
std::vector<EdgeLegalSource> build_basic_edge_sources(const ReadView& view, const NormalizedEdgeQuery& q) {
  std::vector<EdgeLegalSource> out;
  if (!q.ids.empty()) {
    EdgeLegalSource s;
    // The list itself is the candidate set, so its size is the estimate and no segment is asked.
    s.estimate = EdgeCandidateEstimate::exact(q.ids.size());
    s.name = "edge_ids";
    s.anchor.tag = EdgeAnchorTag::Ids;
    s.anchor.ids = std::make_shared<const std::vector<EdgeId>>(q.ids);
    s.kind = EdgeLegalSourceKind::ExplicitEdgeIds;
    out.push_back(std::move(s));
  }
  if (q.label_id) {
    EdgeLegalSource s;
    s.estimate = estimate_edge_label_count(view, *q.label_id);
    s.name = fmt::format("label:{}", *q.label_id);
    s.anchor.tag = EdgeAnchorTag::Label;
    s.anchor.label = q.label_id;
    s.kind = EdgeLegalSourceKind::EdgeLabelIndex;
    out.push_back(std::move(s));
  }
  // No label leaves the restriction unset, meaning every label. An empty vector would be a
  // different value, a restriction to no label.
  std::optional<std::vector<LabelId>> restriction;
  if (q.label_id) restriction = std::vector<LabelId>{*q.label_id};
  auto endpoint = [&](const std::vector<NodeId>& ids, EdgeDirection dir, EdgeLegalSourceKind kind) {
    // An empty list means that side is not restricted, so it yields no source instead of one
    // without candidates.
    if (ids.empty()) return;
    auto est = estimate_adjacency_candidates(view, ids, dir, restriction);
    out.push_back(build_endpoint_source(kind, std::make_shared<const std::vector<NodeId>>(ids), restriction, est));
  };
  endpoint(q.from_ids, EdgeDirection::Outgoing, EdgeLegalSourceKind::FromEndpointAdjacency);
  endpoint(q.to_ids, EdgeDirection::Incoming, EdgeLegalSourceKind::ToEndpointAdjacency);
  endpoint(q.endpoint_ids, EdgeDirection::Both, EdgeLegalSourceKind::AnyEndpointAdjacency);
  const bool metadata = edge_filter_has_metadata_predicate(q.filter);
  // A full scan needs the caller's permission, but a metadata predicate is enough to offer a scan
  // under its own name and kind. When both hold, the permitted full scan gives the name.
  if (q.allow_full_scan || metadata) {
    EdgeLegalSource s;
    s.estimate = EdgeCandidateEstimate::composed(total_edge_count(view));
    s.anchor.tag = EdgeAnchorTag::Scan;
    if (q.allow_full_scan) {
      s.name = "fallback_full_edge_scan";
      s.kind = EdgeLegalSourceKind::FallbackFullEdgeScan;
    } else {
      s.name = "edge_metadata_filter_scan";
      s.kind = EdgeLegalSourceKind::EdgeMetadataScan;
    }
    out.push_back(std::move(s));
  }
  return out;
}

EdgeCandidateEstimate edge_weight_index_estimate(const ReadView& view, std::optional<LabelId> label,
                                                 const EdgeWeightBounds& range, bool use_index) {
  // With the index off no weight count is attempted. This and a count that some segment cannot
  // give both end at the label or total estimate, which ignores the weight range.
  if (!use_index) return label_or_total(view, label);
  const std::optional<uint64_t> count = source_edge_weight_count(*view.sources, label, range);
  if (!count) return label_or_total(view, label);
  return EdgeCandidateEstimate::composed(*count);
}

// Run this before probe_edge_metadata_filter, which takes a const context and picks index or scan
// from these four flags.
void measure_edge_field_indexes(EdgePlanContext& ctx) {
  const EdgeFieldIndexes available = edge_field_indexes(*ctx.view->sources);
  ctx.weight_index = available.weight;
  ctx.updated_at_index = available.updated_at;
  ctx.valid_from_index = available.valid_from;
  ctx.valid_to_index = available.valid_to;
}

std::optional<EdgePlanNode> probe_edge_metadata_filter(const EdgePlanContext& ctx, const EdgeFilter& f) {
  const std::optional<LabelId> label = ctx.query->label_id;
  switch (f.kind) {
    case FilterKind::WeightRange: {
      EdgeLegalSource src;
      src.anchor.weight.lower = f.weight_lower;
      src.anchor.weight.upper = f.weight_upper;
      // The bounds have to be in the anchor by now, since both the estimate and the name read them
      // from there.
      src.estimate = edge_weight_index_estimate(*ctx.view, label, src.anchor.weight, ctx.weight_index);
      // Follows the flag alone, like time_source: an index whose count was unavailable is still
      // used as an index, only with a coarser estimate.
      src.kind = ctx.weight_index ? EdgeLegalSourceKind::EdgeWeightIndex : EdgeLegalSourceKind::EdgeMetadataScan;
      src.anchor.tag = EdgeAnchorTag::WeightRange;
      src.anchor.label = label;
      src.name = fmt::format("edge_weight:{}:{}", label_diag(label), weight_diag(src.anchor.weight));
      return EdgePlanNode::of_source(std::move(src));
    }
    case FilterKind::UpdatedAtRange:
      return time_source(ctx, EdgeLegalSourceKind::EdgeUpdatedAtIndex, ctx.updated_at_index, label, both_inclusive(f));
    case FilterKind::ValidFromRange:
      return time_source(ctx, EdgeLegalSourceKind::EdgeValidFromIndex, ctx.valid_from_index, label, both_inclusive(f));
    case FilterKind::ValidToRange:
      return time_source(ctx, EdgeLegalSourceKind::EdgeValidToIndex, ctx.valid_to_index, label, both_inclusive(f));
    case FilterKind::ValidAt: {
      // An edge is valid at an instant when it started no later and ends strictly after it, so
      // both sources must hold and are intersected. At epoch_ms 100 an edge with valid_to 100 is
      // left out. Either side may be an index or a scan, independently of the other.
      EdgeTimeBounds from;
      from.upper = f.epoch_ms;
      EdgeTimeBounds to;
      to.lower = f.epoch_ms;
      to.lower_inclusive = false;
      std::vector<EdgePlanNode> both;
      both.push_back(time_source(ctx, EdgeLegalSourceKind::EdgeValidFromIndex, ctx.valid_from_index, label, from));
      both.push_back(time_source(ctx, EdgeLegalSourceKind::EdgeValidToIndex, ctx.valid_to_index, label, to));
      return intersect_edge_plans(std::move(both));
    }
    // No value means that this filter has no metadata source, which differs from a plan with an
    // empty result.
    default: return std::nullopt;
  }
}

void sort_keyed_edge_plans(std::vector<KeyedEdgePlan>& plans) {
  // Orders by the key bytes, so the plan order does not depend on how distinct keys arrived. Plans
  // with equal keys keep their arrival order, which std::sort would not promise.
  std::stable_sort(plans.begin(), plans.end(),
                   [](const KeyedEdgePlan& a, const KeyedEdgePlan& b) { return compare_bytes(a.key, b.key) < 0; });
}

// Keeps the order of its input, so sort first when the order matters.
std::vector<EdgePlanNode> strip_plan_keys(std::vector<KeyedEdgePlan> plans) {
  std::vector<EdgePlanNode> out;
  out.reserve(plans.size());
  for (KeyedEdgePlan& p : plans) out.push_back(std::move(p.plan));
  return out;
}

// Simplifies before it builds: [Union(a, b), EmptyResult, c] becomes Union(a, b, c). Empty inputs
// can go because they add no edges to a union.
EdgePlanNode build_edge_union(std::vector<EdgePlanNode> inputs) {
  std::vector<EdgePlanNode> kept;
  for (EdgePlanNode& n : inputs) {
    if (n.kind == EdgePlanNode::Kind::Union) {
      // Lifts one level only and takes the children as they are, so an empty or union child inside
      // an input union would stay in the result.
      for (EdgePlanNode& c : n.inputs) kept.push_back(std::move(c));
    } else if (n.kind != EdgePlanNode::Kind::EmptyResult) {
      kept.push_back(std::move(n));
    }
  }
  if (kept.empty()) return EdgePlanNode::empty();
  // A single input needs no union around it and is returned as it is.
  if (kept.size() == 1) return std::move(kept[0]);
  return EdgePlanNode::composite(EdgePlanNode::Kind::Union, std::move(kept), CompositionMode::Eager);
}

}  // namespace velstrand::query
