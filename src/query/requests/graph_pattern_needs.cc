// The collectors of pattern and RETURN needs, and the driver that runs them
// in group order for a normalized query: verifier (node filters, then piece
// filters), residual (WHERE, then optional where_), order, output (each
// RETURN item's expression, then its projection), then the finalization of
// the four sets. Each public collector checks the nesting of its input
// first, so the recursions below stay within the cap.
#include "query/requests/graph_pattern_needs.h"

#include <fmt/format.h>

#include "query/requests/graph_bind.h"
#include "query/requests/graph_request_depth.h"

namespace velstrand::query {

namespace {

// Works out, for each binding of a normalized query, which properties and fields its filters,
// predicates and RETURN items read, and reports them to a GraphNeedsBuilder per need group.
// Filters are first reduced to a flat FilterReads, which then becomes a node, edge or path need.
// PieceFilterNeeds walks the pattern and numbers the unnamed pieces with a counter that must stay
// in step with the schema's hidden slots. ReturnNeeds combines an item's expression with its
// projection. The public collectors wrap one such walk each through into_set, while the driver
// calls the inner walkers directly after checking all nesting itself.
constexpr GraphNeedGroup kVerifier = GraphNeedGroup::Verifier;
constexpr GraphNeedGroup kOutput = GraphNeedGroup::Output;

// What the leaves of one filter read, gathered in leaf order; the keys are
// normalized once at the end, so a filter of many leaves costs one pass.
struct FilterReads {
  bool recorded = false;  // some leaf needs the binding
  std::vector<std::string> keys;
  bool key = false;
  bool created_at = false;

  // Keys are pushed once per leaf, so a filter such as a = 1 OR a = 2 arrives here with "a" twice.
  // With no keys the selection is none, and normalization is not called.
  Result<PropertySelection> props() const {
    if (keys.empty()) return PropertySelection::none();
    return normalize_property_selection(PropertySelection::of_keys(keys), kVerifier);
  }
};

// The leaves of both sides; a leaf of the other side's kinds (which filter
// normalization refuses) reads nothing.
void gather_filter_reads(const FilterExpr& f, FilterSide side, FilterReads& r) {
  // The operator does not matter to the result: And, Or and Not all take the union of what their
  // children read. For example, NOT (a = 1 OR created_at in a range) gathers the key a and sets
  // created_at.
  switch (f.kind) {
    case FilterKind::And:
    case FilterKind::Or:
    case FilterKind::Not:
      for (const FilterExpr& c : f.children) gather_filter_reads(c, side, r);
      return;
    case FilterKind::PropertyEquals:
    case FilterKind::PropertyIn:
    case FilterKind::PropertyRange:
    case FilterKind::PropertyExists:
    case FilterKind::PropertyMissing:
      r.recorded = true;
      r.keys.push_back(f.key);
      return;
    case FilterKind::KeyEquals:
    case FilterKind::KeyIn:
      // A key leaf counts on the node side only. On an edge it leaves recorded false, so an edge
      // filter made only of such leaves produces no need.
      if (side == FilterSide::Node) r.recorded = r.key = true;
      return;
    case FilterKind::CreatedAtRange: r.recorded = r.created_at = true; return;
    case FilterKind::IdRange:
    case FilterKind::WeightRange:
    // These leaves need the binding but no property, key or created_at, so a filter with only an
    // id range gives a need whose selection is none. That differs from giving no need.
    case FilterKind::UpdatedAtRange: r.recorded = true; return;
    case FilterKind::ValidAt:
    case FilterKind::ValidFromRange:
    case FilterKind::ValidToRange:
      // Validity is read on the edge side only, and it too marks the binding without adding a
      // property or a flag.
      if (side == FilterSide::Edge) r.recorded = true;
      return;
    default: return;  // True and False, which only normalized trees hold
  }
}

// The filter's edge need, absent when no leaf records anything (an And or
// Or without children).
Result<std::optional<GraphEdgeNeed>> edge_filter_needs(const EdgeFilter& f) {
  FilterReads r;
  gather_filter_reads(f, FilterSide::Edge, r);
  // Absent and empty are different answers here. An Or without children returns nullopt, while a
  // lone weight range returns a need with no properties; named_edge_needs skips the first and
  // records the second.
  if (!r.recorded) return std::optional<GraphEdgeNeed>();
  return std::optional<GraphEdgeNeed>(GraphEdgeNeed{VS_TRY(r.props()), r.created_at});
}

// A filter that reads nothing leaves the alias out of the builder altogether, rather than adding
// an empty need for it.
Result<void> named_edge_needs(GraphNeedsBuilder& needs, std::string_view alias, const EdgeFilter& f) {
  std::optional<GraphEdgeNeed> need = VS_TRY(edge_filter_needs(f));
  if (!need) return {};
  return needs.edge(alias, *need);
}

// The node counterpart of named_edge_needs. It builds the need directly because a node also
// carries the key flag, which the edge need built from a filter does not.
Result<void> node_filter_needs(GraphNeedsBuilder& needs, std::string_view alias, const NodeFilter& f) {
  FilterReads r;
  gather_filter_reads(f, FilterSide::Node, r);
  if (!r.recorded) return {};
  return needs.node(alias, GraphNodeNeed{.props = VS_TRY(r.props()), .key = r.key, .created_at = r.created_at});
}

// For unnamed edges and path edges, where the caller has already decided to record an entry: a
// filter that reads nothing becomes a default need instead of an absent one.
Result<GraphEdgeNeed> standalone_edge_need(const EdgeFilter& f) {
  std::optional<GraphEdgeNeed> need = VS_TRY(edge_filter_needs(f));
  return need.value_or(GraphEdgeNeed{});
}

// Visits pieces depth first in list order, entering an optional group where it stands. Occurrence
// numbers are handed out in that order, so changing the traversal would attach hidden needs to
// other slots.
class PieceFilterNeeds {
 public:
  // The counter is held by reference and belongs to the caller, so a later walk given the same
  // variable continues the numbering. It must outlive this object, as must the builder and the
  // schema.
  PieceFilterNeeds(GraphNeedsBuilder& needs, const GraphBindingSchema& schema, uint64_t& occurrence)
      : needs_(needs), schema_(schema), n_(occurrence) {}

  Result<void> walk(const std::vector<GraphPatternPiece>& pieces) {
    for (const GraphPatternPiece& p : pieces) {
      if (const auto* e = p.edge()) {
        VS_TRY(edge(*e));
      } else if (const auto* v = p.variable_length()) {
        VS_TRY(variable_length(*v));
      } else {
        VS_TRY(walk(p.optional()->pieces));
      }
    }
    return {};
  }

 private:
  Result<void> edge(const GraphEdgePattern& e) {
    // A named edge is recorded under its alias and takes no occurrence number.
    if (e.alias) return e.filter ? named_edge_needs(needs_, *e.alias, *e.filter) : Result<void>{};
    // The number is taken before the filter is looked at, since an unfiltered unnamed edge still
    // uses up one. With two unnamed edges of which only the second has a filter, the need is
    // recorded for occurrence 1, not 0.
    const uint64_t n = n_++;
    if (!e.filter) return {};
    VS_TRY(check_occurrence(n));
    return needs_.hidden_edge(n, VS_TRY(standalone_edge_need(*e.filter)));
  }

  Result<void> variable_length(const GraphVariableLengthPattern& v) {
    // The edge alias wins over the path alias: when both are present, the filter's reads go to the
    // edge alias and the path gets nothing from this walk.
    if (v.edge_alias) return v.filter ? named_edge_needs(needs_, *v.edge_alias, *v.filter) : Result<void>{};
    // A piece with only a path alias is reached through that name, so it takes no occurrence
    // number. The filter's reads become the need of the path's edges.
    if (v.path_alias) {
      if (!v.filter) return {};
      GraphPathNeed need{.edges = VS_TRY(standalone_edge_need(*v.filter))};
      return needs_.path(*v.path_alias, need);
    }
    // With neither alias the piece draws from the same counter as unnamed edges. An unnamed edge
    // followed by such a piece gives them occurrences 0 and 1.
    const uint64_t n = n_++;
    if (!v.filter) return {};
    VS_TRY(check_occurrence(n));
    // The hidden path asks for its edge ids explicitly as well as for what the filter reads; the
    // named path above leaves that flag at its default.
    GraphPathNeed need{.edges = VS_TRY(standalone_edge_need(*v.filter)), .edge_ids = true};
    return needs_.hidden_path(n, need);
  }

  // Occurrence n of this walk is entry n of the schema's hidden slots.
  Result<void> check_occurrence(uint64_t n) const {
    // Two bounds are checked: n must index hidden_slots, and the slot number stored there must
    // index slots. Callers check only when there is a filter to record, so an unfiltered piece
    // never fails here.
    if (n < schema_.hidden_slots.size() && schema_.hidden_slots[n] < schema_.slots.size()) return {};
    return Err(EngineError::invalid_operation(
        fmt::format("graph row hidden occurrence slot {} is missing from binding schema", n)));
  }

  GraphNeedsBuilder& needs_;
  const GraphBindingSchema& schema_;
  uint64_t& n_;
};

Result<void> optional_where_needs(GraphNeedsBuilder& needs, const GraphBindingSchema& schema,
                                  const std::vector<GraphPatternPiece>& pieces) {
  for (const GraphPatternPiece& p : pieces) {
    const GraphOptionalGroup* g = p.optional();
    if (g == nullptr) continue;
    // Inner groups are collected before this group's own where_, so for a group nested in another
    // the inner predicate reaches the builder first.
    VS_TRY(optional_where_needs(needs, schema, g->pieces));
    if (g->where_) VS_TRY(collect_expr_property_needs(*g->where_, schema, needs));
  }
  return {};
}

// What materializing one RETURN item needs of the bindings it returns.
class ReturnNeeds {
 public:
  ReturnNeeds(GraphNeedsBuilder& needs, const GraphBindingSchema& schema, const GraphItemProjection& projection,
              bool include_vectors, GraphOutputMode mode)
      : needs_(needs), schema_(schema), projection_(projection), include_vectors_(include_vectors), mode_(mode) {}

  // Follows only the parts of an expression whose value is itself returned: list items, map
  // values, an aggregate's argument and the results of a CASE. The projection then applies to each
  // binding found there, so [a, b] projects both a and b.
  Result<void> walk(const GraphExpr& e) {
    switch (e.tag()) {
      case GraphExprTag::List:
        for (const GraphExpr& x : e.as<GraphExpr::List>()->items) VS_TRY(walk(x));
        return {};
      case GraphExprTag::Map:
        for (const auto& [k, x] : e.as<GraphExpr::Map>()->entries) VS_TRY(walk(x));
        return {};
      case GraphExprTag::AggregateCall: {
        const auto& a = *e.as<GraphExpr::AggregateCall>();
        return a.arg ? walk(*a.arg) : Result<void>{};
      }
      case GraphExprTag::Case: {
        const auto& c = *e.as<GraphExpr::Case>();
        // Only the THEN values and the ELSE can be returned. The WHEN conditions are not
        // projected; the driver covers the whole item separately with collect_expr_property_needs.
        for (const GraphCaseBranch& b : c.branches) VS_TRY(walk(b.then));
        return c.else_expr ? walk(*c.else_expr) : Result<void>{};
      }
      case GraphExprTag::Binding: return binding(e.as<GraphExpr::Binding>()->alias);
      case GraphExprTag::Function: return path_function(*e.as<GraphExpr::Function>());
      // Other expressions return no element to materialize, so the projection adds nothing for
      // them.
      default: return {};
    }
  }

 private:
  // Auto means full elements only in the Elements output mode. In another mode an Auto projection
  // records nothing for a returned binding.
  bool elements_auto() const {
    return projection_.kind() == GraphItemProjection::Kind::Auto && mode_ == GraphOutputMode::Elements;
  }
  const GraphElementDetail* element_detail() const { return std::get_if<GraphElementDetail>(&projection_.v); }
  template <typename T>
  const T* selected() const {
    // The projection is a variant holding a variant: the outer one must be a selected projection
    // and the inner one of kind T, otherwise the result is null.
    const auto* s = std::get_if<GraphSelectedProjection>(&projection_.v);
    return s ? std::get_if<T>(s) : nullptr;
  }

  // Compact: the key only; Full: everything (vectors when asked for).
  GraphNodeNeed element_node_need(GraphElementDetail d) const {
    if (d == GraphElementDetail::Compact) return {.key = true};
    return {.props = PropertySelection::all(),
            .key = true,
            .created_at = true,
            .vectors = include_vectors_ ? GraphVectorSelection::Both : GraphVectorSelection::None};
  }
  static GraphEdgeNeed element_edge_need(GraphElementDetail d) {
    // An empty edge need, not an absent one: element() still records the edge for Compact, whereas
    // IdOnly records nothing.
    if (d == GraphElementDetail::Compact) return {};
    return {.props = PropertySelection::all(), .created_at = true};
  }

  // Nothing when the projection selects nothing beyond the id.
  static std::optional<GraphNodeNeed> selected_node_need(const GraphSelectedNodeProjection& p) {
    // Each field takes part in this test, including labels, weight and updated_at, which have no
    // counterpart in the need built below. Selecting labels alone therefore still records the
    // node, with no properties and no flags.
    if (!p.labels && !p.key && p.props.kind == PropertySelection::Kind::None && !p.weight && !p.created_at &&
        !p.updated_at && p.vectors == GraphVectorSelection::None) {
      return std::nullopt;
    }
    return GraphNodeNeed{.props = p.props, .key = p.key, .created_at = p.created_at, .vectors = p.vectors};
  }
  static std::optional<GraphEdgeNeed> selected_edge_need(const GraphSelectedEdgeProjection& p) {
    // The same rule for edges: selecting only the label or an endpoint records the edge with an
    // otherwise empty need.
    if (!p.from && !p.to && !p.label && p.props.kind == PropertySelection::Kind::None && !p.weight &&
        !p.created_at && !p.updated_at && !p.valid_from && !p.valid_to) {
      return std::nullopt;
    }
    return GraphEdgeNeed{.props = p.props, .created_at = p.created_at};
  }
  static std::optional<GraphPathNeed> selected_path_need(const GraphSelectedPathProjection& p) {
    GraphPathNeed need;
    if (p.nodes) need.nodes = selected_node_need(*p.nodes);
    if (p.edges) need.edges = selected_edge_need(*p.edges);
    // Both halves may be present and still select nothing beyond ids, in which case the path is
    // not recorded. Otherwise ids are asked for just on the side that has a need, so selecting
    // only node keys sets node_ids and leaves edge_ids false.
    if (!need.nodes && !need.edges) return std::nullopt;
    need.node_ids = need.nodes.has_value();
    need.edge_ids = need.edges.has_value();
    return need;
  }

  // The element detail the projection asks for beyond ids (Full for Auto).
  std::optional<GraphElementDetail> detail_beyond_ids() const {
    // Auto in Elements mode gives Full, and an explicit Compact or Full is passed through. IdOnly,
    // Auto in other modes and selected projections give nullopt.
    if (elements_auto()) return GraphElementDetail::Full;
    const GraphElementDetail* d = element_detail();
    if (d != nullptr && *d != GraphElementDetail::IdOnly) return *d;
    return std::nullopt;
  }
  std::optional<GraphNodeNeed> node_need_of_projection() const {
    // A selected node projection is final, even when it selects nothing beyond the id. A selected
    // edge or path projection falls through both tests and yields nullopt.
    if (const auto* s = selected<GraphSelectedNodeProjection>()) return selected_node_need(*s);
    if (auto d = detail_beyond_ids()) return element_node_need(*d);
    return std::nullopt;
  }
  std::optional<GraphEdgeNeed> edge_need_of_projection() const {
    if (const auto* s = selected<GraphSelectedEdgeProjection>()) return selected_edge_need(*s);
    if (auto d = detail_beyond_ids()) return element_edge_need(*d);
    return std::nullopt;
  }

  Result<void> element(std::string_view alias, GraphBindingKind kind, GraphElementDetail d) {
    if (d == GraphElementDetail::IdOnly) return {};
    switch (kind) {
      case GraphBindingKind::Node: return needs_.node(alias, element_node_need(d));
      case GraphBindingKind::Edge: return needs_.edge(alias, element_edge_need(d));
      case GraphBindingKind::Path: {
        // The detail applies to both element kinds of the path. Compact thus asks for node keys,
        // an empty edge need and both id lists.
        GraphPathNeed need{
            .nodes = element_node_need(d), .edges = element_edge_need(d), .node_ids = true, .edge_ids = true};
        return needs_.path(alias, need);
      }
      default: return {};
    }
  }

  Result<void> binding(const std::string& alias) {
    // The alias is resolved before the projection is examined, so an unknown alias is an error
    // even under a projection that needs nothing.
    const SlotRef ref = lookup_binding_alias(schema_, alias);
    if (ref.kind == GraphBindingKind::NoSlot) {
      return Err(EngineError::invalid_operation(
          fmt::format("graph row return references unknown alias '{}'", alias)));
    }
    if (elements_auto()) return element(alias, ref.kind, GraphElementDetail::Full);
    if (const GraphElementDetail* d = element_detail()) return element(alias, ref.kind, *d);
    if (const auto* s = selected<GraphSelectedNodeProjection>()) {
      std::optional<GraphNodeNeed> need = selected_node_need(*s);
      return need ? needs_.node(alias, *need) : Result<void>{};
    }
    if (const auto* s = selected<GraphSelectedEdgeProjection>()) {
      std::optional<GraphEdgeNeed> need = selected_edge_need(*s);
      return need ? needs_.edge(alias, *need) : Result<void>{};
    }
    if (const auto* s = selected<GraphSelectedPathProjection>()) {
      std::optional<GraphPathNeed> need = selected_path_need(*s);
      return need ? needs_.path(alias, *need) : Result<void>{};
    }
    return {};  // IdOnly, or Auto outside the Elements mode
  }

  // startNode, endNode, nodes and relationships of a path binding.
  Result<void> path_function(const GraphExpr::Function& f) {
    // Only the first argument is examined. If it is not a plain binding, or the binding is not a
    // path (an unknown alias included), nothing is recorded and no error is raised here.
    if (f.args.empty()) return {};
    const auto* b = f.args.front().as<GraphExpr::Binding>();
    if (b == nullptr || lookup_binding_alias(schema_, b->alias).kind != GraphBindingKind::Path) return {};
    GraphPathNeed need;
    // The function decides which part of the path takes the projection. For nodes(p) with Compact
    // detail only need.nodes is set, to the key.
    switch (f.id) {
      case FunctionId::StartNode: need.start = node_need_of_projection(); break;
      case FunctionId::EndNode: need.end = node_need_of_projection(); break;
      case FunctionId::Nodes: need.nodes = node_need_of_projection(); break;
      case FunctionId::Relationships: need.edges = edge_need_of_projection(); break;
      default: return {};
    }
    if (!need.start && !need.end && !need.nodes && !need.edges) return {};
    // At most one of the four parts was filled above, so exactly one id list is requested: edge
    // ids for relationships, node ids for the other three functions.
    need.node_ids = !need.edges.has_value();
    need.edge_ids = need.edges.has_value();
    return needs_.path(b->alias, need);
  }

  // The references and the alias lookups rely on the caller's objects, so an instance is meant to
  // live for one walk call; both users create it as a temporary.
  GraphNeedsBuilder& needs_;
  const GraphBindingSchema& schema_;
  const GraphItemProjection& projection_;
  bool include_vectors_;
  GraphOutputMode mode_;
};

// Runs `collect` into a builder of `group` and merges what it gathered into
// `needs`, also after a failure.
template <typename Collect>
Result<void> into_set(GraphPropertyNeeds& needs, GraphNeedGroup group, const Collect& collect) {
  // A fresh builder keeps the walk's findings apart until the merge. When both steps fail, the
  // collecting error is the one returned, and the merge has been attempted by then.
  GraphNeedsBuilder builder(group);
  Result<void> collected = collect(builder);
  Result<void> merged = std::move(builder).merge_into(needs);
  return collected ? merged : collected;
}

}  // namespace

Result<void> collect_node_filter_needs(GraphPropertyNeeds& needs, std::string_view alias, const NodeFilter& filter) {
  VS_TRY(check_filter_depth(filter, FilterSide::Node));
  return into_set(needs, kVerifier, [&](GraphNeedsBuilder& b) { return node_filter_needs(b, alias, filter); });
}

Result<void> collect_named_edge_filter_needs(GraphPropertyNeeds& needs, std::string_view alias,
                                             const EdgeFilter& filter) {
  VS_TRY(check_filter_depth(filter, FilterSide::Edge));
  return into_set(needs, kVerifier, [&](GraphNeedsBuilder& b) { return named_edge_needs(b, alias, filter); });
}

// Returns the need instead of merging it, so there is no alias. A filter that reads nothing gives
// a default need, not an error.
Result<GraphEdgeNeed> edge_filter_need(const EdgeFilter& filter) {
  VS_TRY(check_filter_depth(filter, FilterSide::Edge));
  return standalone_edge_need(filter);
}

// The caller owns the occurrence counter. Start it at 0 for a whole pattern, and pass the same
// variable on when the pieces are handed over in several calls, or the numbers will not match the
// schema's hidden slots.
Result<void> collect_edge_filter_needs(GraphPropertyNeeds& needs, const GraphBindingSchema& schema,
                                       const std::vector<GraphPatternPiece>& pieces, uint64_t& occurrence) {
  VS_TRY(check_graph_pieces_depth(pieces, nullptr));
  return into_set(needs, kVerifier,
                  [&](GraphNeedsBuilder& b) { return PieceFilterNeeds(b, schema, occurrence).walk(pieces); });
}

Result<void> collect_optional_where_needs(GraphPropertyNeeds& needs, const GraphBindingSchema& schema,
                                          const std::vector<GraphPatternPiece>& pieces) {
  VS_TRY(check_graph_pieces_depth(pieces, nullptr));
  return into_set(needs, GraphNeedGroup::Residual,
                  [&](GraphNeedsBuilder& b) { return optional_where_needs(b, schema, pieces); });
}

Result<void> collect_return_projection_needs(GraphPropertyNeeds& needs, const GraphBindingSchema& schema,
                                             const GraphExpr& expr, const GraphItemProjection& projection,
                                             bool include_vectors, GraphOutputMode mode) {
  VS_TRY(check_graph_expr_depth(expr, nullptr));
  return into_set(needs, kOutput, [&](GraphNeedsBuilder& b) {
    return ReturnNeeds(b, schema, projection, include_vectors, mode).walk(expr);
  });
}

Result<GraphPropertyNeedGroups> collect_graph_row_property_needs(
    const GraphBindingSchema& schema, const GraphNodePatternFilters& node_filters,
    const std::vector<GraphPatternPiece>& pieces, const std::optional<GraphExpr>& where,
    const std::vector<GraphOrderItem>& order_by, const std::vector<GraphProjectItem>& return_items,
    bool include_vectors, GraphOutputMode mode) {
  GraphNodePatternFilterRefs refs;
  refs.reserve(node_filters.size());
  // Turns each optional filter into a pointer, null when absent. The pointers refer into
  // node_filters, which outlives the forwarded call.
  for (const auto& [alias, filter] : node_filters) refs.emplace_back(alias, filter ? &*filter : nullptr);
  return collect_graph_row_property_needs(schema, refs, pieces, where, order_by, return_items, include_vectors, mode);
}

Result<GraphPropertyNeedGroups> collect_graph_row_property_needs(
    const GraphBindingSchema& schema, const GraphNodePatternFilterRefs& node_filters,
    const std::vector<GraphPatternPiece>& pieces, const std::optional<GraphExpr>& where,
    const std::vector<GraphOrderItem>& order_by, const std::vector<GraphProjectItem>& return_items,
    bool include_vectors, GraphOutputMode mode) {
  // The nesting of everything is checked first; then each group's needs are
  // gathered by one builder, in the collectors' order, and merged into the
  // group's empty set.
  for (const auto& [alias, filter] : node_filters) {
    // A null filter means the node pattern has none, here and in the gathering loop below.
    if (filter) VS_TRY(check_filter_depth(*filter, FilterSide::Node));
  }
  VS_TRY(check_graph_pieces_depth(pieces, nullptr));
  if (where) VS_TRY(check_graph_expr_depth(*where, nullptr));
  for (const GraphOrderItem& o : order_by) VS_TRY(check_graph_expr_depth(o.expr, nullptr));
  for (const GraphProjectItem& i : return_items) VS_TRY(check_graph_expr_depth(i.expr, nullptr));

  GraphNeedsBuilder verifier(kVerifier);
  for (const auto& [alias, filter] : node_filters) {
    if (filter) VS_TRY(node_filter_needs(verifier, alias, *filter));
  }
  // One walk covers the whole pattern, so the numbering starts at 0 and runs through the nested
  // groups.
  uint64_t occurrence = 0;
  VS_TRY(PieceFilterNeeds(verifier, schema, occurrence).walk(pieces));

  GraphNeedsBuilder residual(GraphNeedGroup::Residual);
  if (where) VS_TRY(collect_expr_property_needs(*where, schema, residual));
  VS_TRY(optional_where_needs(residual, schema, pieces));

  GraphNeedsBuilder order(GraphNeedGroup::Order);
  for (const GraphOrderItem& o : order_by) VS_TRY(collect_expr_property_needs(o.expr, schema, order));

  GraphNeedsBuilder output(kOutput);
  for (const GraphProjectItem& item : return_items) {
    // Both collectors write into the same output builder, so one item can add needs twice over:
    // what evaluating the expression reads, and what its projection materializes.
    VS_TRY(collect_expr_property_needs(item.expr, schema, output));
    VS_TRY(ReturnNeeds(output, schema, item.projection, include_vectors, mode).walk(item.expr));
  }

  GraphPropertyNeedGroups groups;
  // The index is the group's place in the result: 0 verifier, 1 residual, 2 order, 3 output.
  // Merging starts only after all four gathered without error, and each builder is consumed by its
  // merge, so it must not be used afterwards.
  VS_TRY(std::move(verifier).merge_into(groups[0]));
  VS_TRY(std::move(residual).merge_into(groups[1]));
  VS_TRY(std::move(order).merge_into(groups[2]));
  VS_TRY(std::move(output).merge_into(groups[3]));
  return finalize_property_needs(std::move(groups));
}

}  // namespace velstrand::query
