// normalize_graph_row_query follows its steps top to bottom:
//   1. page; then the nesting checks of every tree of the request, which
//      make every later recursive walk and copy bounded;
//   2. parameters (ascending by name);
//   3-4. incoming slots and node patterns into the alias scope;
//   5. pieces; 6. fixed path scopes and edge-distinct groups; 7. hop
//      limits; 8. required nodes;
//   9. anchors; 10. optional predicates; 11. WHERE; 12. ORDER BY;
//   13. connectivity; 14. RETURN (RETURN * expanded);
//   15-18. validated copies (parameters replaced by literals);
//   19-20. output mode, projections and column names;
//   21-22. binding schema and the incoming slots' places in it;
//   23-25. bound RETURN, ORDER BY and WHERE; 26-27. property needs;
//   28. the result.
#include "query/requests/graph_row_normalize.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "query/expr/nesting.h"
#include "query/expr/shared_helpers.h"
#include "query/requests/graph_expr_kinds.h"
#include "query/requests/graph_param_lookup.h"
#include "query/requests/graph_pattern_checks.h"
#include "query/requests/graph_request_depth.h"
#include "query/requests/graph_validate_expr.h"

namespace velstrand::query {

namespace {

// Gives the kinds that can stand under an alias. Both `declare_incoming` and
// `build_binding_schema` filter with it, so an incoming slot of another kind gets neither an alias
// nor a slot.
bool named_kind(GraphBindingKind k) {
  return k == GraphBindingKind::Node || k == GraphBindingKind::Edge || k == GraphBindingKind::Path ||
         k == GraphBindingKind::Scalar;
}

bool has_slot(const GraphBindingSchema& s, const std::string& alias) {
  return lookup_binding_alias(s, alias).kind != GraphBindingKind::NoSlot;
}

// A slot for each alias that has none yet, nullable where the pattern that
// introduced it is optional.
Result<void> add_introduced_slots(GraphBindingSchema& s, const std::vector<std::string>& aliases,
                                  const absl::flat_hash_map<std::string, bool>& introduced, GraphBindingKind kind) {
  for (const std::string& a : aliases) {
    // An alias that came in from outside already has its slot by now. Skipping it keeps that
    // slot's position and nullability, whatever the pattern says about the same alias.
    if (has_slot(s, a)) continue;
    auto it = introduced.find(a);
    // An alias with no entry in `introduced` counts as required, so its slot is not nullable.
    VS_TRY(add_binding_slot(s, a, kind, it != introduced.end() && it->second));
  }
  return {};
}

// Step 3.
Result<void> declare_incoming(GraphAliasScope& scope, const std::vector<GraphBindingSlot>& incoming) {
  for (const GraphBindingSlot& s : incoming) {
    // Slots without an alias are passed over here because no expression can name them.
    // `build_binding_schema` gives the unnamed scalars among them a place in the schema.
    if (!s.alias || s.kind == GraphBindingKind::Hidden || !named_kind(s.kind)) continue;
    const std::string& a = *s.alias;
    if (a.empty()) return Err(graph_row_empty_alias_error(graph_binding_kind_text(s.kind)));
    switch (s.kind) {
      case GraphBindingKind::Node:
        scope.node_alias_set.insert(a);
        // `outer_node_aliases` is what later lets a node pattern repeat this alias without being
        // refused as a duplicate.
        scope.outer_node_aliases.insert(a);
        // The nullability is recorded first, so the later `emplace(a, false)` in
        // `normalize_request` cannot turn a nullable incoming node into a required one.
        scope.introduced_nodes.emplace(a, s.nullable);
        scope.node_aliases.push_back(a);
        break;
      case GraphBindingKind::Edge:
        scope.edge_alias_set.insert(a);
        // An edge goes into one of two lists by nullability, and `build_binding_schema` lays out
        // the required list before the optional one.
        scope.introduced_edges.emplace(a, s.nullable);
        (s.nullable ? scope.optional_aliases : scope.required_edge_aliases).push_back(a);
        break;
      case GraphBindingKind::Path:
        scope.path_alias_set.insert(a);
        scope.introduced_paths.emplace(a, s.nullable);
        scope.path_aliases.push_back(a);
        break;
      // Only Scalar gets this far, since `named_kind` has turned away the kinds not listed above.
      default:
        scope.scalar_alias_set.insert(a);
        scope.scalar_aliases.push_back(a);
        break;
    }
  }
  return {};
}

// Step 4.
Result<void> declare_node_patterns(GraphAliasScope& scope, const std::vector<GraphNodePattern>& nodes) {
  // `seen` covers this request's patterns alone. With `a` incoming, the first pattern `a` leaves
  // the loop body early without touching `node_alias_set`, so only this set catches a second
  // pattern `a`.
  GraphAliasSet seen;
  for (const GraphNodePattern& n : nodes) {
    if (n.alias.empty()) return Err(graph_row_empty_alias_error("node"));
    const auto repeated = [&] {
      return invalid(fmt::format("graph row node alias '{}' is introduced more than once", n.alias));
    };
    if (!seen.insert(n.alias).second) return Err(repeated());
    if (scope.edge_alias_set.contains(n.alias) || scope.path_alias_set.contains(n.alias) ||
        scope.scalar_alias_set.contains(n.alias)) {
      return Err(invalid(fmt::format("graph row node alias '{}' collides with an existing non-node alias", n.alias)));
    }
    // The pattern constrains a node that is already bound. Its alias was listed by
    // `declare_incoming`, and listing it again would put a repeat in `node_aliases`.
    if (scope.outer_node_aliases.contains(n.alias)) continue;
    if (!scope.node_alias_set.insert(n.alias).second) return Err(repeated());
    scope.node_aliases.push_back(n.alias);
  }
  return {};
}

// Step 6, one fixed path scope.
Result<void> check_fixed_path(GraphAliasScope& scope, const std::vector<GraphPatternPiece>& top,
                              const GraphFixedPathScope& f) {
  // `list` follows the scope downwards. For a scope of [2, 0], piece 2 of the top list must be an
  // optional group, piece 0 of that group must be one too, and `list` ends on the inner group's
  // pieces. An empty scope stays on the top list.
  const std::vector<GraphPatternPiece>* list = &top;
  for (uint64_t i : f.scope) {
    if (i >= list->size()) {
      return Err(invalid(fmt::format("graph row fixed path scope references out-of-range piece {}", i)));
    }
    const GraphOptionalGroup* g = (*list)[i].optional();
    if (!g) return Err(invalid(fmt::format("graph row fixed path scope references non-optional piece {}", i)));
    list = &g->pieces;
  }
  if (f.edge_pieces.empty()) {
    return Err(invalid(fmt::format("graph row fixed path alias '{}' requires at least one edge", f.alias)));
  }
  // A path over edge pieces [0, 1] needs three node aliases, such as [a, b, c]. This equality is
  // what keeps the index `k + 1` below in range.
  if (f.node_aliases.size() != f.edge_pieces.size() + 1) {
    return Err(invalid(fmt::format(
        "graph row fixed path alias '{}' must have exactly one more node alias than edge reference", f.alias)));
  }
  // Together with the test of each `e` against `after_piece_index`, this bounds the lookup in
  // `list`: e <= after_piece_index < list->size().
  if (f.after_piece_index >= list->size()) {
    return Err(invalid(fmt::format("graph row fixed path alias '{}' references out-of-range after_piece_index {}",
                                   f.alias, f.after_piece_index)));
  }
  const bool in_optional = !f.scope.empty();
  for (const std::string& a : f.node_aliases) VS_TRY(reference_node_alias(scope, a, in_optional));
  for (size_t k = 0; k < f.edge_pieces.size(); ++k) {
    const uint64_t e = f.edge_pieces[k];
    if (e > f.after_piece_index) {
      return Err(invalid(fmt::format("graph row fixed path alias '{}' has edge piece {} after composition point {}",
                                     f.alias, e, f.after_piece_index)));
    }
    const GraphEdgePattern* edge = (*list)[e].edge();
    if (!edge) {
      return Err(invalid(fmt::format("graph row fixed path alias '{}' references non-fixed edge piece {}", f.alias, e)));
    }
    // Edge k has to run from node alias k to node alias k + 1 as the pattern is written. For [a,
    // b, c] the first edge must be a to b and the second b to c; an edge stored as b to a is
    // refused.
    if (edge->from_alias != f.node_aliases[k] || edge->to_alias != f.node_aliases[k + 1]) {
      return Err(invalid(fmt::format(
          "graph row fixed path alias '{}' edge piece {} does not match source-order node aliases", f.alias, e)));
    }
  }
  // The path alias is introduced last, once its node aliases and edges have passed, and it counts
  // as optional as soon as its scope enters any group.
  return introduce_path_alias(scope, f.alias, in_optional);
}

// Copies a piece with the parameters in its optional groups' predicates replaced. Edge and
// variable-length pieces are returned as they are, filters included, while groups are rebuilt
// recursively with the order and number of their pieces kept. `level` starts at 1 for a top-level
// piece, the same count the request depth walk uses, and the check bounds the recursion when
// `validate_pattern_pieces` is called without that walk.
Result<GraphPatternPiece> validate_piece(const GraphPatternPiece& p, const PropMap& params, size_t level) {
  const GraphOptionalGroup* g = p.optional();
  if (!g) return p;
  if (level > kMaxRequestNesting) {
    return Err(invalid(fmt::format("graph row optional groups nest deeper than {} levels", kMaxRequestNesting)));
  }
  GraphOptionalGroup out;
  out.pieces.reserve(g->pieces.size());
  for (const GraphPatternPiece& c : g->pieces) out.pieces.push_back(VS_TRY(validate_piece(c, params, level + 1)));
  if (g->where_) out.where_ = VS_TRY(validate_graph_expr(*g->where_, params));
  return GraphPatternPiece(std::move(out));
}

}  // namespace

// Computes the longest cursor text worth decoding for a byte limit. Each full three bytes take
// four characters, one left-over byte takes two and two left-over bytes take three, and a fixed 8
// is added. For a limit of 10, full is 12 and tail is 2, so the bound is 22. From 3 x 2^62 upwards
// the multiplication by four would no longer fit, so there is no bound.
std::optional<uint64_t> graph_row_cursor_text_bound(uint64_t max_cursor_bytes) {
  constexpr uint64_t kNoBound = uint64_t{3} << 62;
  if (max_cursor_bytes >= kNoBound) return std::nullopt;
  const uint64_t rest = max_cursor_bytes % 3;
  const uint64_t full = (max_cursor_bytes / 3) * 4;  // below 2^64: max_cursor_bytes < 3 x 2^62
  const uint64_t tail = rest == 0 ? 0 : rest + 1;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Comparing by subtraction avoids the overflow it tests for. At a limit of 3 x 2^62 - 1, full is
  // 2^64 - 4 and tail is 3, so the sum would wrap and the largest value is returned instead.
  if (full > kMax - tail - 8) return kMax;
  return full + tail + 8;
}

// Checks the parts of a request that may change from page to page. It runs first in full
// normalization and is the only check repeated when a prepared form is reused, so a rule about the
// page or cursor size belongs here. A limit equal to `max_page_limit` is accepted.
Result<void> check_graph_row_page(const GraphPageRequest& page, const GraphRowOptions& options) {
  if (page.limit == 0) return Err(invalid("graph row page limit must be > 0"));
  if (page.limit > options.max_page_limit) {
    return Err(invalid(
        fmt::format("graph row page limit {} exceeds max_page_limit {}", page.limit, options.max_page_limit)));
  }
  if (page.cursor) {
    const std::optional<uint64_t> bound = graph_row_cursor_text_bound(options.max_cursor_bytes);
    // Only the length of the text is looked at, which refuses an oversized cursor before any
    // decoding work. A text exactly as long as the bound passes, and a missing bound means no
    // length check.
    if (bound && page.cursor->size() > *bound) {
      return Err(EngineError::invalid_cursor(fmt::format(
          "encoded graph row cursor is too large to decode within max_cursor_bytes {}", options.max_cursor_bytes)));
    }
  }
  return {};
}

// Gathers the parameters the request reads, each with its own copy of the value. Supplied
// parameters that nothing reads are left out, and a name whose lookup fails ends the collection
// with that error.
Result<std::vector<std::pair<std::string, PropValue>>> collect_used_params(const GraphRowQuery& query) {
  GraphParamNames names;
  collect_graph_row_params(query, names);
  std::vector<std::pair<std::string, PropValue>> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    out.emplace_back(name, *VS_TRY(find_graph_param(query.params, name)));
  }
  return out;
}

// Edge and path labels take their numbers from one shared counter. An unnamed edge followed by an
// unnamed variable-length piece gives `__hidden_edge_occurrence_0` and
// `__hidden_path_occurrence_1`, so a number identifies one occurrence across both kinds.
std::string hidden_edge_occurrence_label(uint64_t n) { return fmt::format("__hidden_edge_occurrence_{}", n); }
std::string hidden_path_occurrence_label(uint64_t n) { return fmt::format("__hidden_path_occurrence_{}", n); }

Result<void> add_hidden_occurrence_slots(GraphBindingSchema& schema, const std::vector<GraphPatternPiece>& pieces,
                                         uint64_t& counter, bool in_optional) {
  // An explicit stack of (piece, in-optional), each group's pieces pushed
  // in reverse so that they are met in order at the group's place.
  std::vector<std::pair<const GraphPatternPiece*, bool>> stack;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) stack.emplace_back(&*it, in_optional);
  while (!stack.empty()) {
    auto [p, opt] = stack.back();
    stack.pop_back();
    if (const auto* e = p->edge()) {
      // A named edge uses up no number. Numbers therefore count the unnamed occurrences and are
      // not piece indexes.
      if (!e->alias) {
        VS_TRY(add_hidden_occurrence_slot(schema, hidden_edge_occurrence_label(counter), opt));
        ++counter;
      }
    } else if (const auto* v = p->variable_length()) {
      // Either alias is enough to make the piece visible, so it gets a hidden slot only when both
      // are absent.
      if (!v->edge_alias && !v->path_alias) {
        VS_TRY(add_hidden_occurrence_slot(schema, hidden_path_occurrence_label(counter), opt));
        ++counter;
      }
    } else {
      const auto& inner = p->optional()->pieces;
      // Everything below an optional group is nullable, however deep, because an unmatched group
      // leaves all of its occurrences unbound.
      for (auto it = inner.rbegin(); it != inner.rend(); ++it) stack.emplace_back(&*it, true);
    }
  }
  return {};
}

// Lays out the slots of a row in a fixed order: incoming slots, nodes, required edges, optional
// edges, paths, scalars, then hidden occurrences. Incoming slots come first so that their own
// nullability wins; the later steps skip an alias that already has a slot. The order decides slot
// positions, so the schema must be complete before expressions are bound against it.
Result<GraphBindingSchema> build_binding_schema(const GraphAliasScope& scope,
                                                const std::vector<GraphPatternPiece>& pieces,
                                                const std::vector<GraphBindingSlot>& incoming_slots) {
  GraphBindingSchema s;
  for (const GraphBindingSlot& in : incoming_slots) {
    if (in.alias && named_kind(in.kind)) {
      VS_TRY(add_binding_slot(s, *in.alias, in.kind, in.nullable));
    } else if (!in.alias && in.kind == GraphBindingKind::Scalar) {
      // A scalar without an alias is carried through under its label, the only handle
      // `map_incoming_slots` has for finding it again.
      VS_TRY(add_internal_scalar_slot(s, in.label, in.nullable));
    }
  }
  VS_TRY(add_introduced_slots(s, scope.node_aliases, scope.introduced_nodes, GraphBindingKind::Node));
  for (const std::string& a : scope.required_edge_aliases) {
    if (!has_slot(s, a)) VS_TRY(add_binding_slot(s, a, GraphBindingKind::Edge, false));
  }
  for (const std::string& a : scope.optional_aliases) {
    // The edge test matters because membership in `optional_aliases` alone does not show that an
    // alias is an edge. A path alias gets its slot in the next step, with the nullability recorded
    // for it.
    if (!has_slot(s, a) && scope.edge_alias_set.contains(a)) VS_TRY(add_binding_slot(s, a, GraphBindingKind::Edge, true));
  }
  VS_TRY(add_introduced_slots(s, scope.path_aliases, scope.introduced_paths, GraphBindingKind::Path));
  for (const std::string& a : scope.scalar_aliases) {
    if (!has_slot(s, a)) VS_TRY(add_binding_slot(s, a, GraphBindingKind::Scalar, true));
  }
  uint64_t counter = 0;
  VS_TRY(add_hidden_occurrence_slots(s, pieces, counter, false));
  return s;
}

// Finds where the incoming slots ended up in the finished schema. Named slots are looked up by
// alias and unnamed scalars by label, taking the first match, and a slot with no counterpart is
// left out. The result is sorted and free of repeats, so its order need not be that of
// `incoming_slots`.
std::vector<SlotRef> map_incoming_slots(const std::vector<GraphBindingSlot>& incoming_slots,
                                        const GraphBindingSchema& schema) {
  std::vector<SlotRef> out;
  for (const GraphBindingSlot& in : incoming_slots) {
    if (in.alias) {
      const SlotRef r = lookup_binding_alias(schema, *in.alias);
      if (r.kind != GraphBindingKind::NoSlot) out.push_back(r);
    } else if (in.kind == GraphBindingKind::Scalar) {
      for (uint64_t pos : schema.scalar_slots) {
        const GraphBindingSlot& s = schema.slots[pos];
        if (!s.alias && s.label == in.label) {
          out.push_back(SlotRef{s.index, GraphBindingKind::Scalar});
          break;
        }
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<GraphPatternPiece>> validate_pattern_pieces(const std::vector<GraphPatternPiece>& pieces,
                                                               const PropMap& params) {
  std::vector<GraphPatternPiece> out;
  out.reserve(pieces.size());
  for (const GraphPatternPiece& p : pieces) out.push_back(VS_TRY(validate_piece(p, params, 1)));
  return out;
}

Result<std::vector<GraphOrderItem>> validate_order_items(const std::vector<GraphOrderItem>& items,
                                                         const PropMap& params) {
  std::vector<GraphOrderItem> out;
  out.reserve(items.size());
  for (const GraphOrderItem& i : items) out.push_back(GraphOrderItem{VS_TRY(validate_graph_expr(i.expr, params)), i.direction});
  return out;
}

GraphNodePatternFilters collect_node_pattern_filters(const std::vector<GraphNodePattern>& nodes) {
  GraphNodePatternFilters out;
  out.reserve(nodes.size());
  for (const GraphNodePattern& n : nodes) out.emplace_back(n.alias, n.filter);
  return out;
}

namespace {

// The parts of a normalized query each request brings as it is: its node
// patterns and requested clauses (moved out of `owned` when given), its
// page, options, output switches and read epoch.
void take_request_parts(NormalizedGraphRowQuery& out, const GraphRowQuery& query, GraphRowQuery* owned) {
  // When `owned` is given it is the same object as `query`. Reading the page, options and output
  // after the moves still works because none of those fields is moved from.
  out.at_epoch = query.at_epoch;
  if (owned) {
    out.nodes = std::move(owned->nodes);
    out.requested_where = std::move(owned->where_);
    out.requested_order_by = std::move(owned->order_by);
    // A RETURN * leaves `requested_return` as it was, so callers that reuse an existing form have
    // to clear it themselves.
    if (!owned->return_items.is_star()) out.requested_return = std::move(owned->return_items.items);
  } else {
    out.nodes = query.nodes;
    out.requested_where = query.where_;
    out.requested_order_by = query.order_by;
    if (!query.return_items.is_star()) out.requested_return = query.return_items.items;
  }
  out.page = query.page;
  out.options = query.options;
  out.output = query.output;
}

// `owned` is `&query` when the caller hands the request over: its node
// patterns (with their filters, which may hold thousands of children) and
// its requested clauses then move into the result instead of being copied.
// Everything before the result is built reads `query` only, so a failing
// request leaves `owned` intact.
Result<NormalizedGraphRowQuery> normalize_request(const GraphRowQuery& query, GraphRowQuery* owned,
                                                  const GraphEdgeIdBindings& edge_id_bindings,
                                                  std::optional<uint64_t> logical_row_limit,
                                                  const std::vector<GraphFixedPathScope>& fixed_path_scopes,
                                                  const std::vector<GraphBindingSlot>& incoming_slots,
                                                  const std::vector<GraphEdgeDistinctGroup>& edge_distinct_groups,
                                                  bool product_of_parts) {
  // 1.
  VS_TRY(check_graph_row_page(query.page, query.options));
  // This has to come before the parameter collection and everything after it, since those steps
  // recurse through or copy trees whose depth is unchecked until now.
  VS_TRY(check_graph_row_query_depth(query));
  // 2.
  std::vector<std::pair<std::string, PropValue>> used_params = VS_TRY(collect_used_params(query));
  // 3-4.
  GraphAliasScope scope;
  // Incoming slots are declared ahead of the node patterns, which need to know the outer aliases
  // in order to tell a reused node from a collision.
  VS_TRY(declare_incoming(scope, incoming_slots));
  VS_TRY(declare_node_patterns(scope, query.nodes));
  // 5-8.
  for (const GraphPatternPiece& p : query.pieces) VS_TRY(check_pattern_piece(p, false, scope));
  // Fixed paths refer to pieces by index and to node aliases by name, so they are checked once the
  // loop above has entered the pieces in the scope.
  for (const GraphFixedPathScope& f : fixed_path_scopes) VS_TRY(check_fixed_path(scope, query.pieces, f));
  for (const GraphEdgeDistinctGroup& g : edge_distinct_groups) VS_TRY(check_edge_distinct_group(query.pieces, g));
  VS_TRY(check_max_path_hops(query.pieces, query.options.max_path_hops));
  // `emplace` does nothing for an alias already recorded with its nullability, so only the
  // remaining node aliases are marked as required.
  for (const std::string& a : scope.node_aliases) scope.introduced_nodes.emplace(a, false);
  // 9-13.
  VS_TRY(check_graph_row_anchors(query, edge_id_bindings, scope.outer_node_aliases));
  VS_TRY(check_optional_where_scopes(query.pieces, fixed_path_scopes, scope.node_alias_set, query.params));
  if (query.where_) VS_TRY(infer_graph_expr_kind(*query.where_, scope, query.params));
  for (const GraphOrderItem& o : query.order_by) VS_TRY(check_order_item(o, scope, query.params));
  // A product of parts may consist of patterns that share no node, so the connectivity rule
  // applies only to ordinary requests.
  if (!product_of_parts) VS_TRY(check_fixed_pattern_connectivity(query, scope.outer_node_aliases));
  // 14-18.
  if (!query.return_items.is_star() && query.return_items.items.empty()) {
    return Err(invalid("graph row return_items must not be empty"));
  }
  // The items are worked on as a copy even when the request is handed over, because
  // `requested_return` must keep the clause as written, with its parameters still in place.
  std::vector<GraphProjectItem> items =
      query.return_items.is_star() ? VS_TRY(expand_return_star(scope)) : query.return_items.items;
  for (GraphProjectItem& i : items) i.expr = VS_TRY(validate_graph_expr(i.expr, query.params));
  std::vector<GraphPatternPiece> pieces = VS_TRY(validate_pattern_pieces(query.pieces, query.params));
  std::optional<GraphExpr> where;
  if (query.where_) where = VS_TRY(validate_graph_expr(*query.where_, query.params));
  std::vector<GraphOrderItem> order_by = VS_TRY(validate_order_items(query.order_by, query.params));
  // 19-20.
  if (query.output.mode == GraphOutputMode::Projected) {
    // Auto leaves the choice of fields open, while projected output needs each item to name its
    // own. One Auto item is enough to refuse the request, including one that came from expanding
    // RETURN *.
    for (const GraphProjectItem& i : items) {
      if (i.projection.kind() == GraphItemProjection::Kind::Auto) {
        return Err(invalid("graph row projected output mode requires selected return projections"));
      }
    }
  }
  std::vector<std::string> columns;
  columns.reserve(items.size());
  for (const GraphProjectItem& i : items) {
    // The kind is inferred from the expression after parameter replacement, and the projection is
    // checked against that kind.
    const GraphExprKind k = VS_TRY(infer_graph_expr_kind(i.expr, scope, query.params));
    VS_TRY(check_item_projection(i.projection, query.output.include_vectors, k));
    columns.push_back(VS_TRY(return_column_name(i)));
  }
  // 21-25.
  GraphBindingSchema schema = VS_TRY(build_binding_schema(scope, query.pieces, incoming_slots));
  std::vector<SlotRef> initially_bound = map_incoming_slots(incoming_slots, schema);
  auto bound_return = VS_TRY(bind_return_items(schema, items));
  auto bound_order = VS_TRY(bind_order_items(schema, order_by));
  std::optional<BoundGraphExpr> bound_where;
  if (where) bound_where = VS_TRY(resolve_expr_bindings(schema, *where));
  // 26-27.
  GraphNodePatternFilterRefs node_filters;
  node_filters.reserve(query.nodes.size());
  // Filters are passed by pointer, null for a node without one, to avoid copying large trees.
  // `query.nodes` must still be filled at this point, so the needs are collected before
  // `take_request_parts` can move the nodes away.
  for (const GraphNodePattern& n : query.nodes) node_filters.emplace_back(n.alias, n.filter ? &*n.filter : nullptr);
  GraphPropertyNeedGroups needs = VS_TRY(collect_graph_row_property_needs(
      schema, node_filters, pieces, where, order_by, items, query.output.include_vectors, query.output.mode));
  // 28.
  NormalizedGraphRowQuery out{.logical_row_limit = logical_row_limit, .schema = std::move(schema)};
  out.initially_bound_slots = std::move(initially_bound);
  out.pieces = std::move(pieces);
  out.fixed_path_scopes = fixed_path_scopes;
  out.edge_distinct_groups = edge_distinct_groups;
  out.return_items = std::move(items);
  out.bound_return_items = std::move(bound_return);
  out.output_columns = std::move(columns);
  out.order_by = std::move(order_by);
  out.bound_order_by = std::move(bound_order);
  out.used_params = std::move(used_params);
  out.where_ = std::move(where);
  out.bound_where = std::move(bound_where);
  out.edge_id_bindings = edge_id_bindings;
  out.product_of_parts = product_of_parts;
  out.property_needs = std::move(needs);
  // This comes last because it may empty parts of `query`; no step that can fail or that reads the
  // request follows it.
  take_request_parts(out, query, owned);
  return out;
}

}  // namespace

Result<NormalizedGraphRowQuery> normalize_graph_row_query(const GraphRowQuery& query,
                                                          const GraphEdgeIdBindings& edge_id_bindings,
                                                          std::optional<uint64_t> logical_row_limit,
                                                          const std::vector<GraphFixedPathScope>& fixed_path_scopes,
                                                          const std::vector<GraphBindingSlot>& incoming_slots,
                                                          const std::vector<GraphEdgeDistinctGroup>& edge_distinct_groups,
                                                          bool product_of_parts) {
  return normalize_request(query, nullptr, edge_id_bindings, logical_row_limit, fixed_path_scopes, incoming_slots,
                           edge_distinct_groups, product_of_parts);
}

Result<NormalizedGraphRowQuery> normalize_graph_row_query(GraphRowQuery&& query,
                                                          const GraphEdgeIdBindings& edge_id_bindings,
                                                          std::optional<uint64_t> logical_row_limit,
                                                          const std::vector<GraphFixedPathScope>& fixed_path_scopes,
                                                          const std::vector<GraphBindingSlot>& incoming_slots,
                                                          const std::vector<GraphEdgeDistinctGroup>& edge_distinct_groups,
                                                          bool product_of_parts) {
  // The named parameter is an lvalue, so both arguments refer to the caller's object: one is read
  // through, the other marks it as free to be moved from.
  return normalize_request(query, &query, edge_id_bindings, logical_row_limit, fixed_path_scopes, incoming_slots,
                           edge_distinct_groups, product_of_parts);
}

// Turns a normalized query into a reusable form by overwriting its per-request parts with those of
// an empty request. What stays is the costly work: schema, bound expressions, validated pieces,
// used parameters and property needs.
NormalizedGraphRowQuery prepared_graph_row_form(const NormalizedGraphRowQuery& normalized) {
  NormalizedGraphRowQuery out = normalized;
  take_request_parts(out, GraphRowQuery{}, nullptr);
  // Needed whichever kind of RETURN the empty request has: a star would leave the copied clause
  // standing, and a list would set an empty one.
  out.requested_return.reset();
  return out;
}

namespace {

// `owned` as in normalize_request.
Result<NormalizedGraphRowQuery> normalize_prepared(const GraphRowQuery& query, GraphRowQuery* owned,
                                                   const NormalizedGraphRowQuery& prepared) {
  // Only the page is checked again, and before the copy, so a bad page costs little. The rest
  // comes from `prepared`, which has parameter values built in as literals and needs chosen for
  // its output mode. The request must therefore agree with the prepared one in its patterns,
  // clauses, parameters and output settings.
  VS_TRY(check_graph_row_page(query.page, query.options));
  NormalizedGraphRowQuery out = prepared;
  take_request_parts(out, query, owned);
  return out;
}

}  // namespace

Result<NormalizedGraphRowQuery> normalize_prepared_graph_row_query(const GraphRowQuery& query,
                                                                   const NormalizedGraphRowQuery& prepared) {
  return normalize_prepared(query, nullptr, prepared);
}

Result<NormalizedGraphRowQuery> normalize_prepared_graph_row_query(GraphRowQuery&& query,
                                                                   const NormalizedGraphRowQuery& prepared) {
  return normalize_prepared(query, &query, prepared);
}

namespace {

// `owned` as in normalize_request. A normalized form from a prepared one
// differs from it only in the parts take_request_parts sets, and it sets
// them all but the requested RETURN of a RETURN *, absent in the prepared
// form.
Result<void> rebind_prepared(const GraphRowQuery& query, GraphRowQuery* owned, NormalizedGraphRowQuery& form) {
  // The check precedes the first write, so a refused page leaves `form` as it was and still usable
  // for the next request.
  VS_TRY(check_graph_row_page(query.page, query.options));
  // `form` may carry the clause of the request it served before. Without this reset, a RETURN *
  // would leave that old clause in place.
  form.requested_return.reset();
  take_request_parts(form, query, owned);
  return {};
}

}  // namespace

// Updates a form in place where `normalize_prepared_graph_row_query` would copy the whole of it,
// which suits a caller that owns the form and runs requests through it one after another.
Result<void> rebind_prepared_graph_row_query(const GraphRowQuery& query, NormalizedGraphRowQuery& form) {
  return rebind_prepared(query, nullptr, form);
}

Result<void> rebind_prepared_graph_row_query(GraphRowQuery&& query, NormalizedGraphRowQuery& form) {
  return rebind_prepared(query, &query, form);
}

}  // namespace velstrand::query
