#include "query/plan/graph_row_resolve.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/access/fetch_rows.h"
#include "engine/view/label_catalog.h"
#include "query/expr/node_label_filter.h"
#include "query/expr/shared_helpers.h"
#include "query/plan/graph_row_lowering.h"

namespace velstrand::query {

namespace {

// What a node pattern resolves to before its ids and keys: the slot, the
// label resolution and the normalized filter. `matches_nothing` is set when
// the labels alone match no node.
Result<ResolvedNodePattern> resolve_node_shape(const ReadView& view, const NormalizedGraphRowQuery& query,
                                               const GraphNodePattern& pattern, bool& matches_nothing) {
  const SlotRef slot = lookup_binding_alias(query.schema, pattern.alias);
  if (slot.kind == GraphBindingKind::NoSlot || query.schema.slot(slot) == nullptr) {
    return Err(invalid(fmt::format("graph row node alias '{}' is missing from binding schema", pattern.alias)));
  }
  if (slot.kind != GraphBindingKind::Node) {
    return Err(invalid(fmt::format("graph row node alias '{}' resolved to a non-node binding slot", pattern.alias)));
  }

  ResolvedNodePattern out;
  out.alias = pattern.alias;
  out.slot = slot;
  NormalizedNodeQuery& nq = out.query;
  nq.allow_full_scan = query.options.allow_full_scan;

  NormalizedNodeLabels labels = VS_TRY(normalize_node_label_filter(*view.labels, pattern.label_filter));
  nq.label_resolution = labels.label_filter;
  nq.single_label_id = labels.single_label_id;
  nq.warnings = std::move(labels.warnings);
  // The filter is normalized even when the labels match nothing, so that
  // its errors count either way.
  if (pattern.filter) nq.filter = VS_TRY(normalize_node_filter(*pattern.filter));
  matches_nothing = nq.label_resolution.kind == ResolvedNodeLabelFilter::Kind::MatchNothing;
  if (matches_nothing) nq.filter = FilterExpr::always_false();
  return out;
}

// The pattern's ids and the ids its keys name in the view's sources, into
// the node query `resolve_node_shape` made of it.
Result<void> resolve_node_ids(const ReadView& view, const GraphNodePattern& pattern, NormalizedNodeQuery& nq) {
  nq.ids = pattern.ids;
  // Keys under the pattern's one label (the usual anchor) take the id its
  // filter resolved to instead of looking the name up again.
  const std::string* filter_label =
      nq.single_label_id && pattern.label_filter->labels.size() == 1 ? &pattern.label_filter->labels.front() : nullptr;
  std::vector<NodeKeyLookup> lookups;
  lookups.reserve(pattern.keys.size());
  for (const NodeKeyQuery& k : pattern.keys) {
    // A key under an unknown label names no node; the pattern's other ids
    // and keys still may.
    std::optional<LabelId> label = filter_label != nullptr && k.label == *filter_label
                                       ? nq.single_label_id
                                       : VS_TRY(lookup_node_label_id(*view.labels, k.label));
    if (label) lookups.push_back(NodeKeyLookup{*label, k.key});
  }
  if (!lookups.empty()) {
    if (!view.sources) return Err(invalid("graph row node key lookup needs a view with read sources"));
    const std::vector<std::optional<NodeId>> found = VS_TRY(resolve_node_keys_in_sources(*view.sources, lookups));
    for (const std::optional<NodeId>& id : found) {
      if (id) nq.ids.push_back(*id);
    }
  }
  std::sort(nq.ids.begin(), nq.ids.end());
  nq.ids.erase(std::unique(nq.ids.begin(), nq.ids.end()), nq.ids.end());
  if (!pattern.keys.empty() && nq.ids.empty()) nq.filter = FilterExpr::always_false();
  return {};
}

// An optional group keeps its own copy of the node patterns, ids included,
// so a resolution with one cannot take new ids in the top-level list alone.
bool has_optional_group(const ResolvedGraphRowQuery& resolved) {
  return std::any_of(resolved.pieces.begin(), resolved.pieces.end(),
                     [](const GraphRowRuntimePiece& p) { return p.optional() != nullptr; });
}

// The whole resolution; with `shape` set, also the resolution without the
// node ids (none when the query has an optional group).
Result<ResolvedGraphRowQuery> resolve_query(const ReadView& view, const NormalizedGraphRowQuery& query,
                                            std::optional<ResolvedGraphRowQuery>* shape) {
  std::vector<ResolvedNodePattern> nodes;
  nodes.reserve(query.nodes.size());
  std::vector<ResolvedNodePattern> shapes;
  if (shape) shapes.reserve(query.nodes.size());
  GraphNodeIndex node_index;
  std::vector<PlanWarning> node_warnings;
  for (const GraphNodePattern& pattern : query.nodes) {
    bool matches_nothing = false;
    ResolvedNodePattern node = VS_TRY(resolve_node_shape(view, query, pattern, matches_nothing));
    if (shape) shapes.push_back(node);
    VS_TRY(resolve_node_ids(view, pattern, node.query));
    for (PlanWarning w : node.query.warnings) add_warning(node_warnings, w);
    node_index[node.alias] = nodes.size();
    nodes.push_back(std::move(node));
  }
  ResolvedGraphRowQuery out = VS_TRY(lower_graph_row_query_pieces(view, query, std::move(nodes), std::move(node_index)));
  for (PlanWarning w : node_warnings) add_warning(out.warnings, w);
  if (shape && !has_optional_group(out)) {
    // The resolution as it is, but with the node shapes in place of the
    // resolved nodes (set aside meanwhile, so that neither list is copied).
    std::vector<ResolvedNodePattern> resolved = std::exchange(out.nodes, {});
    *shape = out;
    (*shape)->nodes = std::move(shapes);
    out.nodes = std::move(resolved);
  }
  return out;
}

}  // namespace

Result<ResolvedGraphRowQuery> resolve_graph_row_query(const ReadView& view, const NormalizedGraphRowQuery& query) {
  return resolve_query(view, query, nullptr);
}

Result<ResolvedGraphRowQuery> resolve_graph_row_query(const ReadView& view, const NormalizedGraphRowQuery& query,
                                                      GraphRowResolutionMemo& memo) {
  if (std::shared_ptr<const GraphRowResolutionMemo::Shape> kept = memo.shape.load(std::memory_order_acquire);
      kept && kept->labels == view.labels && kept->resolved.nodes.size() == query.nodes.size()) {
    // The same catalogue resolves the same shape to the same labels, filters
    // and pieces, none of which failed: only the ids can differ, and only
    // their lookups can fail, in node order as in a whole resolution.
    ResolvedGraphRowQuery out = kept->resolved;
    for (size_t i = 0; i < query.nodes.size(); ++i) VS_TRY(resolve_node_ids(view, query.nodes[i], out.nodes[i].query));
    return out;
  }
  std::optional<ResolvedGraphRowQuery> shape;
  ResolvedGraphRowQuery out = VS_TRY(resolve_query(view, query, &shape));
  if (shape && view.labels) {
    memo.shape.store(std::make_shared<const GraphRowResolutionMemo::Shape>(
                         GraphRowResolutionMemo::Shape{view.labels, std::move(*shape)}),
                     std::memory_order_release);
  }
  return out;
}

}  // namespace velstrand::query
