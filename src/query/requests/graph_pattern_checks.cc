// The walks over optional groups recurse, one level per group; each counts
// its level and refuses nesting past the cap (normalization has checked the
// request before; the count keeps a direct caller safe too).
#include "query/requests/graph_pattern_checks.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "query/expr/nesting.h"
#include "query/expr/shared_helpers.h"
#include "query/requests/graph_expr_kinds.h"
#include "query/requests/graph_request_depth.h"

namespace velstrand::query {

namespace {

// An alias bound to an empty id list counts as unbound, as does an absent alias: neither gives the
// pattern a starting edge.
bool has_bound_edges(const std::optional<std::string>& alias, const GraphEdgeIdBindings& bindings) {
  if (!alias) return false;
  auto it = bindings.find(*alias);
  return it != bindings.end() && !it->second.empty();
}

// Both bounds must be 1: 0..1 can match without an edge and 1..2 can use two, so neither has one
// single edge to name or to start from.
bool one_hop(const GraphVariableLengthPattern& v) { return v.min_hops == 1 && v.max_hops == 1; }

EngineError full_scan_required(std::string message) {
  return EngineError::invalid_operation(RefusalCode::FullScanRequired, std::move(message));
}

// Registers the aliases of one piece in `scope`, depth first and in piece order. The first failure
// stops the walk and leaves the aliases registered so far in `scope`.
Result<void> check_piece(const GraphPatternPiece& piece, bool in_optional, GraphAliasScope& scope, size_t level) {
  if (const auto* e = piece.edge()) {
    // The ends come before the edge alias, so when several aliases are bad the error is about an
    // end first.
    VS_TRY(reference_node_alias(scope, e->from_alias, in_optional));
    VS_TRY(reference_node_alias(scope, e->to_alias, in_optional));
    if (e->alias) VS_TRY(introduce_edge_alias(scope, *e->alias, in_optional));
    return {};
  }
  if (const auto* g = piece.optional()) {
    // `level` is 1 for a top-level piece, so exactly kMaxRequestNesting groups may be nested.
    // Everything inside a group is registered as optional, even when the outer call was not.
    if (level > kMaxRequestNesting) return Err(optional_groups_too_deep_error());
    for (const GraphPatternPiece& p : g->pieces) VS_TRY(check_piece(p, true, scope, level + 1));
    return {};
  }
  // The dereference relies on the variant having just three alternatives; a new one needs its own
  // branch before this line.
  const GraphVariableLengthPattern& v = *piece.variable_length();
  VS_TRY(reference_node_alias(scope, v.from_alias, in_optional));
  VS_TRY(reference_node_alias(scope, v.to_alias, in_optional));
  // Equal bounds pass, and so does a minimum of 0; 3..2 is refused. fmt prints uint8_t values as
  // numbers, not characters.
  if (v.min_hops > v.max_hops) {
    return Err(invalid(fmt::format("graph row variable-length pattern has min_hops {} greater than max_hops {}",
                                   v.min_hops, v.max_hops)));
  }
  if (v.edge_alias) {
    if (!one_hop(v)) return Err(invalid("graph row variable-length edge_alias is only supported for 1..1 patterns"));
    VS_TRY(introduce_edge_alias(scope, *v.edge_alias, in_optional));
  }
  if (v.path_alias) VS_TRY(introduce_path_alias(scope, *v.path_alias, in_optional));
  return {};
}

// `level` belongs to the list here, 0 at the top, so the list of a first-level group has level 1,
// the same count check_piece gives that group.
Result<void> check_hops(const std::vector<GraphPatternPiece>& pieces, uint8_t max_path_hops, size_t level) {
  if (level > kMaxRequestNesting) return Err(optional_groups_too_deep_error());
  for (const GraphPatternPiece& p : pieces) {
    if (const auto* v = p.variable_length()) {
      if (v->max_hops > max_path_hops) {
        return Err(invalid(fmt::format("graph row variable-length max_hops {} exceeds max_path_hops {}",
                                       v->max_hops, max_path_hops)));
      }
    } else if (const auto* g = p.optional()) {
      VS_TRY(check_hops(g->pieces, max_path_hops, level + 1));
    }
  }
  return {};
}

// True if some edge or path in the piece, at any depth within the cap, has an end in `anchored`.
// The set is not extended on the way: with only a anchored, b->c does not touch it even when a->b
// stands before it in the group.
bool touches(const GraphPatternPiece& piece, const GraphAliasSet& anchored, size_t level) {
  if (const auto* e = piece.edge()) return anchored.contains(e->from_alias) || anchored.contains(e->to_alias);
  if (const auto* v = piece.variable_length()) {
    return anchored.contains(v->from_alias) || anchored.contains(v->to_alias);
  }
  // Past the cap the answer is no rather than an error, since a bool cannot carry one;
  // piece_anchor reports the depth itself.
  if (level > kMaxRequestNesting) return false;
  for (const GraphPatternPiece& p : piece.optional()->pieces) {
    if (touches(p, anchored, level + 1)) return true;
  }
  return false;
}

// Whether the piece holds something to start matching from without help from aliases outside it.
// Labels and filters of a variable-length pattern count only when it is 1..1.
bool internal_anchor(const GraphPatternPiece& piece, const GraphEdgeIdBindings& bindings, size_t level) {
  if (const auto* e = piece.edge()) return !e->label_filter.empty() || has_bound_edges(e->alias, bindings);
  if (const auto* v = piece.variable_length()) {
    return has_bound_edges(v->edge_alias, bindings) || (one_hop(*v) && (v->filter || !v->label_filter.empty()));
  }
  if (level > kMaxRequestNesting) return false;
  for (const GraphPatternPiece& p : piece.optional()->pieces) {
    if (internal_anchor(p, bindings, level + 1)) return true;
  }
  return false;
}

// Checks one piece against the aliases reachable so far and, on success, adds its own. Order
// therefore matters: with a labelled a->b first, an unlabelled b->c passes because b is already
// anchored; with b->c first and nothing else to anchor it, the same pattern is refused.
Result<void> piece_anchor(const GraphPatternPiece& piece, const GraphEdgeIdBindings& bindings, GraphAliasSet& anchored,
                          size_t level) {
  if (const auto* e = piece.edge()) {
    const bool ok = !e->label_filter.empty() || e->filter || has_bound_edges(e->alias, bindings) ||
                    anchored.contains(e->from_alias) || anchored.contains(e->to_alias);
    if (!ok) return Err(full_scan_required("graph row required edge pattern requires an anchor or allow_full_scan=true"));
    // One anchored end, or an anchored edge, makes both ends reachable for the pieces that follow.
    anchored.insert(e->from_alias);
    anchored.insert(e->to_alias);
    return {};
  }
  if (const auto* v = piece.variable_length()) {
    const bool ok = anchored.contains(v->from_alias) || anchored.contains(v->to_alias) ||
                    has_bound_edges(v->edge_alias, bindings) ||
                    (one_hop(*v) && (v->filter || !v->label_filter.empty()));
    if (!ok) return Err(full_scan_required("graph row variable-length pattern requires an anchor or allow_full_scan=true"));
    anchored.insert(v->from_alias);
    anchored.insert(v->to_alias);
    return {};
  }
  if (level > kMaxRequestNesting) return Err(optional_groups_too_deep_error());
  const GraphOptionalGroup& g = *piece.optional();
  bool correlated = false;
  bool internal = false;
  // A group needs one piece that touches an outer anchor or brings its own. A group with no pieces
  // has neither and is refused.
  for (const GraphPatternPiece& p : g.pieces) {
    correlated = correlated || touches(p, anchored, level + 1);
    internal = internal || internal_anchor(p, bindings, level + 1);
  }
  if (!correlated && !internal) {
    return Err(full_scan_required("graph row optional group requires correlation, an internal anchor, or allow_full_scan=true"));
  }
  // The test above is not enough alone: in a group of x->y without constraints and then a labelled
  // y->z, the label satisfies it, yet x->y still fails here because nothing anchors it at its
  // turn. Working on a copy means a refused group adds nothing to the caller's set.
  GraphAliasSet inner = anchored;
  for (const GraphPatternPiece& p : g.pieces) VS_TRY(piece_anchor(p, bindings, inner, level + 1));
  anchored.insert(inner.begin(), inner.end());
  return {};
}

// Gathers the end aliases of edges and paths at every level up to the cap; deeper ones are dropped
// silently. Edge and path aliases are not collected.
void collect_endpoints(const std::vector<GraphPatternPiece>& pieces, GraphAliasSet& out, size_t level) {
  if (level > kMaxRequestNesting) return;
  for (const GraphPatternPiece& p : pieces) {
    if (const auto* e = p.edge()) {
      out.insert(e->from_alias);
      out.insert(e->to_alias);
    } else if (const auto* v = p.variable_length()) {
      out.insert(v->from_alias);
      out.insert(v->to_alias);
    } else {
      collect_endpoints(p.optional()->pieces, out, level + 1);
    }
  }
}

struct Visible {
  GraphAliasSet nodes;
  GraphAliasSet edges;
  GraphAliasSet paths;
};

// Checks each optional group's predicate against the aliases visible at its place, moving through
// the pieces in order. The references must outlive the walker.
class OptionalWhereWalk {
 public:
  OptionalWhereWalk(const std::vector<GraphFixedPathScope>& fixed, const PropMap& params)
      : fixed_(fixed), params_(params) {}

  // `path` holds the piece indexes of the groups that enclose `pieces`, so its size is the nesting
  // depth and it is empty at the top. `vis` gains the aliases of each piece in turn.
  Result<void> walk(const std::vector<GraphPatternPiece>& pieces, std::vector<uint64_t>& path, Visible& vis) {
    if (path.size() > kMaxRequestNesting) return Err(optional_groups_too_deep_error());
    for (size_t i = 0; i < pieces.size(); ++i) {
      const GraphPatternPiece& p = pieces[i];
      if (const auto* e = p.edge()) {
        vis.nodes.insert(e->from_alias);
        vis.nodes.insert(e->to_alias);
        if (e->alias) vis.edges.insert(*e->alias);
      } else if (const auto* v = p.variable_length()) {
        vis.nodes.insert(v->from_alias);
        vis.nodes.insert(v->to_alias);
        if (v->edge_alias) vis.edges.insert(*v->edge_alias);
        if (v->path_alias) vis.paths.insert(*v->path_alias);
      } else {
        const GraphOptionalGroup& g = *p.optional();
        // The group starts with all that is visible before it and adds its own aliases to a copy,
        // which its predicate then sees.
        Visible inner = vis;
        path.push_back(i);
        VS_TRY(walk(g.pieces, path, inner));
        path.pop_back();
        if (g.where_) {
          GraphAliasScope scope;
          scope.node_alias_set = inner.nodes;
          scope.edge_alias_set = inner.edges;
          scope.path_alias_set = inner.paths;
          // The predicate is checked after the group's pieces, so it may use any alias they
          // introduce. Only an error matters; the inferred kind is dropped.
          VS_TRY(infer_graph_expr_kind(*g.where_, scope, params_));
        }
        vis.nodes.insert(inner.nodes.begin(), inner.nodes.end());
        vis.edges.insert(inner.edges.begin(), inner.edges.end());
        vis.paths.insert(inner.paths.begin(), inner.paths.end());
      }
      // A fixed path becomes visible after the piece it names, in the list it names: scope {2}
      // with index 0 means after the first piece of the group at piece 2. This must follow
      // pop_back above, so that `path` names this list again.
      for (const GraphFixedPathScope& f : fixed_) {
        if (f.after_piece_index == i && f.scope == path) vis.paths.insert(f.alias);
      }
    }
    return {};
  }

 private:
  const std::vector<GraphFixedPathScope>& fixed_;
  const PropMap& params_;
};

}  // namespace

// Starts at level 1 because the count belongs to a piece; the walk over hops below starts at 0
// because it counts lists. Both allow the same depth.
Result<void> check_pattern_piece(const GraphPatternPiece& piece, bool in_optional, GraphAliasScope& scope) {
  return check_piece(piece, in_optional, scope, 1);
}

Result<void> check_max_path_hops(const std::vector<GraphPatternPiece>& pieces, uint8_t max_path_hops) {
  return check_hops(pieces, max_path_hops, 0);
}

// A label filter without labels does not anchor the node, while a present filter does, whatever it
// contains.
bool anchored_node_pattern(const GraphNodePattern& n) {
  return !n.ids.empty() || !n.keys.empty() || n.filter.has_value() ||
         (n.label_filter && !n.label_filter->labels.empty());
}

// Without pieces the node patterns are judged directly; with pieces each one must be reachable in
// order, starting from the outer aliases and the constrained nodes.
Result<void> check_graph_row_anchors(const GraphRowQuery& query, const GraphEdgeIdBindings& edge_id_bindings,
                                     const GraphAliasSet& outer_node_aliases) {
  if (query.pieces.empty()) {
    const GraphNodePattern* own = nullptr;
    size_t count = 0;
    for (const GraphNodePattern& n : query.nodes) {
      // Outer aliases are already bound, so they need no anchor and do not count as unconnected.
      if (outer_node_aliases.contains(n.alias)) continue;
      own = &n;
      ++count;
    }
    if (count == 0) return {};
    // Comes before the allow_full_scan test, so that option does not permit several unconnected
    // nodes. It also leaves exactly one node for `own` below.
    if (count > 1) return Err(invalid("graph row queries with multiple unconnected node aliases are out of scope"));
    if (query.options.allow_full_scan || anchored_node_pattern(*own)) return {};
    return Err(full_scan_required("graph row query requires an anchor or allow_full_scan=true"));
  }
  if (query.options.allow_full_scan) return {};
  GraphAliasSet anchored = outer_node_aliases;
  for (const GraphNodePattern& n : query.nodes) {
    if (anchored_node_pattern(n)) anchored.insert(n.alias);
  }
  for (const GraphPatternPiece& p : query.pieces) VS_TRY(piece_anchor(p, edge_id_bindings, anchored, 1));
  return {};
}

// Extends the caller's `anchored` on success, so a caller checking several pieces must pass the
// same set in piece order.
Result<void> check_piece_anchor(const GraphPatternPiece& piece, const GraphEdgeIdBindings& edge_id_bindings,
                                GraphAliasSet& anchored) {
  return piece_anchor(piece, edge_id_bindings, anchored, 1);
}

bool piece_touches_anchored_alias(const GraphPatternPiece& piece, const GraphAliasSet& anchored) {
  return touches(piece, anchored, 1);
}

bool piece_has_internal_anchor(const GraphPatternPiece& piece, const GraphEdgeIdBindings& edge_id_bindings) {
  return internal_anchor(piece, edge_id_bindings, 1);
}

// Seeds the walk with the node aliases that are no end of any piece, since no piece would make
// them visible. An end becomes visible only at its piece: in a->b, optional { b->c }, c->d, the
// group's predicate can use a, b and c but not d.
Result<void> check_optional_where_scopes(const std::vector<GraphPatternPiece>& pieces,
                                         const std::vector<GraphFixedPathScope>& fixed_paths,
                                         const GraphAliasSet& node_alias_set, const PropMap& params) {
  GraphAliasSet endpoints;
  collect_endpoints(pieces, endpoints, 0);
  Visible vis;
  for (const std::string& a : node_alias_set) {
    if (!endpoints.contains(a)) vis.nodes.insert(a);
  }
  std::vector<uint64_t> path;
  return OptionalWhereWalk(fixed_paths, params).walk(pieces, path, vis);
}

// Judges only patterns made entirely of edges; a list with any other piece, or an empty one,
// passes. Each node pattern that is not an outer alias must lie in the component of the first
// edge's source.
bool fixed_pattern_is_connected(const std::vector<GraphNodePattern>& nodes, const std::vector<GraphPatternPiece>& pieces,
                                const GraphAliasSet& outer_node_aliases) {
  if (pieces.empty()) return true;
  for (const GraphPatternPiece& p : pieces) {
    if (!p.edge()) return true;
  }
  // The node aliases by their first place, joined into components by the
  // edges whose two ends both name a node pattern (union by index, the
  // aliases viewed in the request, not copied).
  absl::flat_hash_map<std::string_view, size_t> place;
  place.reserve(nodes.size());
  // emplace keeps the first entry of a repeated alias, and the size grows only with new ones, so
  // the indexes stay dense: a, b, a, c gives a 0, b 1, c 2.
  for (const GraphNodePattern& n : nodes) place.emplace(n.alias, place.size());
  std::vector<size_t> parent(place.size());
  for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  // Finds the component's representative and shortens the chain in `parent` as it climbs, so even
  // a lookup writes to it.
  const auto root = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (const GraphPatternPiece& p : pieces) {
    const GraphEdgePattern& e = *p.edge();
    auto from = place.find(e.from_alias);
    auto to = place.find(e.to_alias);
    // An edge with an end outside the node patterns joins nothing. For an edge within one
    // component both roots are equal and the assignment changes nothing.
    if (from != place.end() && to != place.end()) parent[root(from->second)] = root(to->second);
  }
  // The first edge's source reaches only itself when it names no node
  // pattern.
  auto start = place.find(pieces.front().edge()->from_alias);
  const std::optional<size_t> reached = start == place.end() ? std::nullopt : std::optional<size_t>(root(start->second));
  for (const GraphNodePattern& n : nodes) {
    if (outer_node_aliases.contains(n.alias)) continue;
    // The lookup cannot miss, as every node pattern was placed above. With nodes a, b, c, d and
    // edges a->b, c->d, the answer is false at c.
    if (!reached || root(place.find(n.alias)->second) != *reached) return false;
  }
  return true;
}

// Cuts the pieces into runs of consecutive edges and tests each run against the aliases bound
// before it. Any other piece ends the run.
bool pattern_has_unjoined_parts(const std::vector<GraphPatternPiece>& pieces, const GraphAliasSet& outer_node_aliases) {
  GraphAliasSet bound = outer_node_aliases;
  std::vector<GraphEdgeEnds> run;
  const auto split = [&] {
    const bool parts =
        run.size() > 1 &&
        fixed_edge_run_parts(run, [&](std::string_view alias) {
          return bound.contains(absl::string_view(alias.data(), alias.size()));
        }).size() > 1;
    // Binds the run's aliases only after its test; bound earlier, they would look as if they came
    // from outside the run. Copies are made because `bound` outlives the run's entries.
    for (const auto& [from, to] : run) {
      bound.emplace(std::string(from));
      bound.emplace(std::string(to));
    }
    run.clear();
    return parts;
  };
  for (const GraphPatternPiece& p : pieces) {
    if (const GraphEdgePattern* e = p.edge()) {
      run.emplace_back(e->from_alias, e->to_alias);
      continue;
    }
    // Tests the run before this piece's own aliases are bound, since they come later and must not
    // count for it.
    if (split()) return true;
    if (const GraphVariableLengthPattern* v = p.variable_length()) {
      bound.insert(v->from_alias);
      bound.insert(v->to_alias);
    } else {
      // Level 1 because this list already lies inside one group.
      collect_endpoints(p.optional()->pieces, bound, 1);
    }
  }
  // The last run has no following piece to end it. A run of fewer than two edges never counts as
  // split.
  return split();
}

Result<void> check_fixed_pattern_connectivity(const GraphRowQuery& query, const GraphAliasSet& outer_node_aliases) {
  if (!fixed_pattern_is_connected(query.nodes, query.pieces, outer_node_aliases)) {
    return Err(invalid("graph row required fixed patterns must be connected"));
  }
  return {};
}

EngineError edge_distinct_piece_error(uint64_t piece) {
  return invalid(fmt::format("graph row edge-distinct group references piece {}, not an edge piece", piece));
}

// Follows `scope` from group to group, then checks the indexes in the list it reaches. Scope {2,
// 0} with pieces {1} means the second piece of the group at index 0 inside the group at top-level
// index 2; an empty scope means the top-level list.
Result<void> check_edge_distinct_group(const std::vector<GraphPatternPiece>& pieces, const GraphEdgeDistinctGroup& g) {
  const std::vector<GraphPatternPiece>* list = &pieces;
  for (uint64_t i : g.scope) {
    // The range test comes first, so an index past the end gives the same refusal as a piece that
    // is no group.
    const GraphOptionalGroup* o = i < list->size() ? (*list)[i].optional() : nullptr;
    if (o == nullptr) {
      return Err(invalid(fmt::format("graph row edge-distinct group scope references piece {}, not an optional group", i)));
    }
    list = &o->pieces;
  }
  for (uint64_t i : g.pieces) {
    if (i >= list->size() || (*list)[i].optional() != nullptr) return Err(edge_distinct_piece_error(i));
  }
  return {};
}

}  // namespace velstrand::query
