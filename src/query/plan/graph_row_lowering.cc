// Lowering of one piece list, in the order of its pieces:
//   1. select the fixed path scopes of this list and sort them by
//      after_piece_index, then alias;
//   2. an Edge piece joins the open segment; a VariableLength or Optional
//      piece closes it (its barrier; a top-level run of a product of parts
//      closes as one segment per part), places the fixed paths that are due
//      and is lowered (an optional group recursively, on copies of the
//      bound-slot set and the node list);
//   3. at the end the open segment closes and the remaining fixed paths
//      follow;
//   4. the edge-distinct groups of this list name the slots their pieces
//      bind edges in.
// So a composition never lands between two fixed edges, and a segment's
// barrier stands where the piece that ended its run stands.
#include "query/plan/graph_row_lowering.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/view/label_catalog.h"
#include "query/expr/nesting.h"
#include "query/expr/shared_helpers.h"
#include "query/plan/graph_fixed_path_slots.h"
#include "query/requests/graph_bind.h"
#include "query/requests/graph_expr_children.h"
#include "query/requests/graph_pattern_checks.h"
#include "query/requests/graph_request_depth.h"

namespace velstrand::query {
namespace {

// The positions of the node patterns whose slot is in `slots`, ascending.
std::vector<uint64_t> nodes_bound_by(const std::vector<ResolvedNodePattern>& nodes, const BindingSlotSet& slots) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < nodes.size(); ++i) {
    if (slots.contains(nodes[i].slot)) out.push_back(i);
  }
  return out;
}

// The slot of `alias`, or the error `message` (one {} for the alias).
Result<BindingSlotRef> slot_of(const GraphBindingSchema& schema, std::string_view alias,
                               fmt::format_string<std::string_view> message) {
  BindingSlotRef ref = lookup_binding_alias(schema, alias);
  if (ref.kind == GraphBindingKind::NoSlot) return Err(invalid(fmt::format(message, std::string_view(alias))));
  return ref;
}

// Takes hidden occurrence number `counter` when the schema has its slot.
Result<BindingSlotRef> take_hidden_slot(const GraphBindingSchema& schema, uint64_t& counter,
                                        std::string_view what) {
  const uint64_t k = counter;
  if (k >= schema.hidden_slots.size() || schema.hidden_slots[k] >= schema.slots.size()) {
    return Err(invalid(fmt::format("graph row hidden {} occurrence slot {} is missing", what, k)));
  }
  counter = k + 1;
  return BindingSlotRef{k, GraphBindingKind::Hidden};
}

struct ResolvedLabels {
  std::optional<std::vector<LabelId>> label_ids;
  std::vector<PlanWarning> warnings;
};

Result<ResolvedLabels> resolve_labels(const ReadView& view, const std::vector<std::string>& names) {
  ResolvedLabels out;
  if (names.empty()) return out;
  ResolvedEdgeLabelFilter r = VS_TRY(resolve_edge_label_filter(*view.labels, std::span<const std::string>(names)));
  switch (r.filter.kind) {
    case EdgeLabelFilter::Kind::All: break;
    case EdgeLabelFilter::Kind::Ids: out.label_ids = std::move(r.filter.ids); break;
    case EdgeLabelFilter::Kind::NoneMatch: out.label_ids.emplace(); break;
  }
  if (!r.warnings.empty()) out.warnings.push_back(PlanWarning::UnknownEdgeLabel);
  return out;
}

std::vector<EdgeId> bound_edge_ids(const NormalizedGraphRowQuery& query, const std::optional<std::string>& alias) {
  if (!alias) return {};
  auto it = query.edge_id_bindings.find(*alias);
  if (it == query.edge_id_bindings.end()) return {};
  std::vector<EdgeId> ids = it->second;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<EdgeFilter> lower_filter(const std::optional<EdgeFilter>& filter) {
  if (!filter) return EdgeFilter::always(true);
  return normalize_edge_filter(*filter);
}

// What an edge piece and a variable-length piece share, in this order: the
// label ids with their warnings, the edge ids bound to `edge_alias`, the
// endpoint aliases and direction, the normalized filter.
template <typename Piece, typename Record>
Result<void> lower_edge_constraints(const ReadView& view, const NormalizedGraphRowQuery& query, const Piece& p,
                                    const std::optional<std::string>& edge_alias, Record& r) {
  ResolvedLabels labels = VS_TRY(resolve_labels(view, p.label_filter));
  r.label_ids = std::move(labels.label_ids);
  r.warnings = std::move(labels.warnings);
  r.edge_ids = bound_edge_ids(query, edge_alias);
  r.from_alias = p.from_alias;
  r.to_alias = p.to_alias;
  r.direction = p.direction;
  r.filter = VS_TRY(lower_filter(p.filter));
  return {};
}

void merge_warnings(std::vector<PlanWarning>& into, const std::vector<PlanWarning>& from) {
  for (PlanWarning w : from) add_warning(into, w);
}

std::vector<BindingSlotRef> as_list(const BindingSlotSet& s) { return {s.begin(), s.end()}; }

Result<ResolvedEdgePattern> lower_edge_piece(const ReadView& view, const NormalizedGraphRowQuery& query,
                                             const GraphEdgePattern& p, uint64_t& hidden_counter) {
  const GraphBindingSchema& schema = query.schema;
  ResolvedEdgePattern e;
  e.from_slot = VS_TRY(slot_of(schema, p.from_alias, "graph row edge references unknown from alias '{}'"));
  e.to_slot = VS_TRY(slot_of(schema, p.to_alias, "graph row edge references unknown to alias '{}'"));
  if (p.alias) {
    e.edge_slot = VS_TRY(slot_of(schema, *p.alias, "graph row edge alias '{}' is missing from binding schema"));
  } else {
    e.hidden_slot = VS_TRY(take_hidden_slot(schema, hidden_counter, "edge"));
  }
  e.alias = p.alias;
  VS_TRY(lower_edge_constraints(view, query, p, p.alias, e));
  return e;
}

Result<VariableLengthPathRuntime> lower_variable_length_piece(const ReadView& view, uint64_t piece_index,
                                                              const GraphVariableLengthPattern& p,
                                                              const NormalizedGraphRowQuery& query,
                                                              uint64_t& hidden_counter) {
  const GraphBindingSchema& schema = query.schema;
  VariableLengthPathRuntime r;
  r.from_slot =
      VS_TRY(slot_of(schema, p.from_alias, "graph row variable-length pattern references unknown from alias '{}'"));
  r.to_slot = VS_TRY(slot_of(schema, p.to_alias, "graph row variable-length pattern references unknown to alias '{}'"));
  if (p.path_alias) {
    r.path_slot = VS_TRY(slot_of(schema, *p.path_alias, "graph row path alias '{}' is missing from binding schema"));
  }
  if (p.edge_alias) {
    r.edge_slot = VS_TRY(
        slot_of(schema, *p.edge_alias, "graph row variable-length edge alias '{}' is missing from binding schema"));
  }
  if (!p.path_alias && !p.edge_alias) r.hidden_slot = VS_TRY(take_hidden_slot(schema, hidden_counter, "path"));
  r.path_alias = p.path_alias;
  r.edge_alias = p.edge_alias;
  r.min_hops = p.min_hops;
  r.max_hops = p.max_hops;
  r.piece_index = piece_index;
  VS_TRY(lower_edge_constraints(view, query, p, p.edge_alias, r));
  return r;
}

// Adds the already bound slot of `alias` to `correlated`.
Result<void> correlate_alias(const GraphBindingSchema& schema, const BindingSlotSet& bound, std::string_view alias,
                             BindingSlotSet& correlated) {
  BindingSlotRef ref = VS_TRY(slot_of(schema, alias, "graph row references unknown binding '{}'"));
  if (bound.contains(ref)) correlated.insert(ref);
  return {};
}

// The alias references of an expression, in order (pre-order, left to
// right), with an explicit stack: the expression's depth is whatever the
// caller built.
Result<void> collect_expr_correlations(const GraphBindingSchema& schema, const BindingSlotSet& bound,
                                       const GraphExpr& root, BindingSlotSet& correlated) {
  std::vector<const GraphExpr*> stack{&root};
  std::vector<const GraphExpr*> children;
  while (!stack.empty()) {
    const GraphExpr* e = stack.back();
    stack.pop_back();
    children.clear();
    const std::string* alias = nullptr;
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, GraphExpr::Binding> || std::is_same_v<T, GraphExpr::Property> ||
                        std::is_same_v<T, GraphExpr::NodeField> || std::is_same_v<T, GraphExpr::EdgeField> ||
                        std::is_same_v<T, GraphExpr::PathField>) {
            alias = &n.alias;
          }
        },
        e->node);
    // Literals, Param and ExistsSubquery reference no outer binding here.
    for_each_graph_expr_child(*e, [&children](const GraphExpr& c) { children.push_back(&c); });
    if (alias) VS_TRY(correlate_alias(schema, bound, *alias, correlated));
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return {};
}

// The endpoint aliases of a group's pieces and the aliases of its nested
// groups' predicates, in piece order (a nested group's pieces before its
// predicate), with an explicit stack of piece lists.
Result<void> collect_group_correlations(const GraphBindingSchema& schema, const BindingSlotSet& bound,
                                        const GraphOptionalGroup& group, BindingSlotSet& correlated) {
  struct Frame {
    const GraphOptionalGroup* group;
    size_t next = 0;
  };
  std::vector<Frame> stack{{&group}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.group->pieces.size()) {
      const GraphOptionalGroup* done = f.group;
      stack.pop_back();
      if (done->where_) VS_TRY(collect_expr_correlations(schema, bound, *done->where_, correlated));
      continue;
    }
    const GraphPatternPiece& p = f.group->pieces[f.next++];
    if (const GraphEdgePattern* e = p.edge()) {
      VS_TRY(correlate_alias(schema, bound, e->from_alias, correlated));
      VS_TRY(correlate_alias(schema, bound, e->to_alias, correlated));
    } else if (const GraphVariableLengthPattern* v = p.variable_length()) {
      VS_TRY(correlate_alias(schema, bound, v->from_alias, correlated));
      VS_TRY(correlate_alias(schema, bound, v->to_alias, correlated));
    } else {
      stack.push_back(Frame{p.optional()});
    }
  }
  return {};
}

class PieceLowering {
 public:
  PieceLowering(const ReadView& view, const NormalizedGraphRowQuery& query, std::span<const uint64_t> group_path,
                uint64_t& hidden_counter, BindingSlotSet& bound)
      : view_(view), query_(query), group_path_(group_path), hidden_counter_(hidden_counter), bound_(bound) {
    for (const GraphFixedPathScope& s : query.fixed_path_scopes) {
      if (std::equal(s.scope.begin(), s.scope.end(), group_path.begin(), group_path.end())) scopes_.push_back(&s);
    }
    std::stable_sort(scopes_.begin(), scopes_.end(), [](const GraphFixedPathScope* a, const GraphFixedPathScope* b) {
      if (a->after_piece_index != b->after_piece_index) return a->after_piece_index < b->after_piece_index;
      return a->alias < b->alias;
    });
  }

  Result<ResolvedGraphRowQuery> run(const std::vector<GraphPatternPiece>& pieces,
                                    std::vector<ResolvedNodePattern> nodes, GraphNodeIndex node_index) {
    out_.nodes = std::move(nodes);
    out_.node_index = std::move(node_index);
    for (uint64_t i = 0; i < pieces.size(); ++i) {
      const GraphPatternPiece& p = pieces[i];
      if (const GraphEdgePattern* e = p.edge()) {
        VS_TRY(edge(i, *e));
      } else if (const GraphVariableLengthPattern* v = p.variable_length()) {
        close_segment();
        VS_TRY(place_due_fixed_paths(i));
        VariableLengthPathRuntime r = VS_TRY(lower_variable_length_piece(view_, i, *v, query_, hidden_counter_));
        r.distinct_ends = walk_reaches_trail_ends(pieces, *v);
        merge_warnings(out_.warnings, r.warnings);
        bound_.insert(r.from_slot);
        bound_.insert(r.to_slot);
        for (const auto& s : {r.edge_slot, r.path_slot, r.hidden_slot}) {
          if (s) bound_.insert(*s);
        }
        // A path alias's slot holds every edge of the path; a 1..1 piece's
        // edge alias holds the same edge again.
        piece_edge_slots_[i] = r.path_slot ? *r.path_slot : r.edge_slot ? *r.edge_slot : *r.hidden_slot;
        out_.pieces.push_back(GraphRowRuntimePiece{std::move(r)});
        open_preceding_.push_back({i, GraphPrecedingPieceKind::VariableLength});
      } else {
        close_segment();
        VS_TRY(place_due_fixed_paths(i));
        VS_TRY(optional_group(i, *p.optional()));
      }
    }
    close_segment();
    while (next_scope_ < scopes_.size()) VS_TRY(compose(*scopes_[next_scope_++]));
    VS_TRY(place_distinct_edge_groups());
    return std::move(out_);
  }

 private:
  // Whether a walk finds the ends the trails of `p` reach, which is all a
  // reader that keeps one row per distinct binding sees of them: `p` is
  // the query's only piece, with no path or edge alias to read, one
  // direction of travel and at most one hop before the first end. Every
  // node a walk reaches is then reached by a trail of no more hops (a
  // shortest walk repeats no node, a shortest closed walk back to the start
  // no edge; both directions would break the second). A 1..1 piece keeps
  // its one-hop form.
  bool walk_reaches_trail_ends(const std::vector<GraphPatternPiece>& pieces, const GraphVariableLengthPattern& p) const {
    return query_.rows_read_distinct && group_path_.empty() && pieces.size() == 1 && scopes_.empty() &&
           !p.path_alias && !p.edge_alias && p.direction != EdgeDirection::Both && p.min_hops <= 1 &&
           !(p.min_hops == 1 && p.max_hops == 1);
  }

  Result<void> edge(uint64_t i, const GraphEdgePattern& p) {
    ResolvedEdgePattern e = VS_TRY(lower_edge_piece(view_, query_, p, hidden_counter_));
    merge_warnings(out_.warnings, e.warnings);
    if (open_edges_.empty() && query_.product_of_parts) run_bound_ = bound_;
    const uint64_t pos = out_.edges.size();
    open_edges_.push_back(pos);
    bound_.insert(e.from_slot);
    bound_.insert(e.to_slot);
    bound_.insert(e.edge_slot ? *e.edge_slot : *e.hidden_slot);
    piece_edges_[i] = pos;
    piece_edge_slots_[i] = e.edge_slot ? *e.edge_slot : *e.hidden_slot;
    out_.edges.push_back(std::move(e));
    return {};
  }

  Result<void> place_distinct_edge_groups() {
    for (const GraphEdgeDistinctGroup& g : query_.edge_distinct_groups) {
      if (!std::equal(g.scope.begin(), g.scope.end(), group_path_.begin(), group_path_.end())) continue;
      std::vector<BindingSlotRef> slots;
      slots.reserve(g.pieces.size());
      for (uint64_t i : g.pieces) {
        auto it = piece_edge_slots_.find(i);
        if (it == piece_edge_slots_.end()) return Err(edge_distinct_piece_error(i));
        slots.push_back(it->second);
      }
      out_.distinct_edge_slots.push_back(std::move(slots));
    }
    return {};
  }

  // A run without edges leaves its preceding pieces open for the next one.
  // A top-level run of a product of parts closes one segment per part
  // (pattern_has_unjoined_parts), so that each part starts from an anchor of
  // its own, joined with the rows of the parts before it.
  void close_segment() {
    if (open_edges_.empty()) return;
    std::vector<std::vector<uint64_t>> parts;
    if (query_.product_of_parts && group_path_.empty()) {
      parts = run_parts();
    } else {
      parts.push_back(std::move(open_edges_));
    }
    for (std::vector<uint64_t>& part : parts) {
      const uint64_t pos = out_.required_segments.size();
      out_.required_segments.push_back(RequiredEdgeSegment{std::move(part), std::move(open_preceding_)});
      out_.pieces.push_back(GraphRowRuntimePiece{RequiredSegmentBarrier{pos}});
      open_preceding_.clear();
    }
    open_edges_.clear();
  }

  // The open run's edges by part, an end bound before the run joining them.
  std::vector<std::vector<uint64_t>> run_parts() const {
    std::vector<GraphEdgeEnds> ends;
    ends.reserve(open_edges_.size());
    for (uint64_t e : open_edges_) ends.emplace_back(out_.edges[e].from_alias, out_.edges[e].to_alias);
    const auto bound_before = [&](std::string_view alias) {
      auto it = out_.node_index.find(alias);
      return it != out_.node_index.end() && it->second < out_.nodes.size() &&
             run_bound_.contains(out_.nodes[it->second].slot);
    };
    std::vector<std::vector<uint64_t>> parts;
    for (const std::vector<size_t>& part : fixed_edge_run_parts(ends, bound_before)) {
      std::vector<uint64_t>& edges = parts.emplace_back();
      for (size_t i : part) edges.push_back(open_edges_[i]);
    }
    return parts;
  }

  Result<void> place_due_fixed_paths(uint64_t i) {
    while (next_scope_ < scopes_.size() && scopes_[next_scope_]->after_piece_index < i) {
      VS_TRY(compose(*scopes_[next_scope_++]));
    }
    return {};
  }

  Result<void> compose(const GraphFixedPathScope& s) {
    FixedPathComposeRuntime c;
    c.path_alias = s.alias;
    c.path_slot = VS_TRY(slot_of(query_.schema, s.alias, "graph row fixed path alias '{}' is missing from binding schema"));
    c.node_slots.reserve(s.node_aliases.size());
    for (const std::string& a : s.node_aliases) {
      c.node_slots.push_back(VS_TRY(resolve_fixed_path_node_slots(s.alias, a, out_.node_index, out_.nodes)));
    }
    c.edge_slots.reserve(s.edge_pieces.size());
    for (uint64_t piece : s.edge_pieces) {
      c.edge_slots.push_back(VS_TRY(resolve_fixed_path_edge_slots(s.alias, piece, piece_edges_, out_.edges)));
    }
    bound_.insert(c.path_slot);
    out_.pieces.push_back(GraphRowRuntimePiece{std::move(c)});
    return {};
  }

  Result<void> optional_group(uint64_t i, const GraphOptionalGroup& g) {
    if (group_path_.size() >= kMaxRequestNesting) return Err(optional_groups_too_deep_error());
    const GraphBindingSchema& schema = query_.schema;
    OptionalApplyRuntime a;
    a.outer_bound_slots = as_list(bound_);
    BindingSlotSet correlated;
    VS_TRY(collect_group_correlations(schema, bound_, g, correlated));
    a.correlated_slots = as_list(correlated);

    BindingSlotSet group_bound = bound_;
    std::vector<uint64_t> path(group_path_.begin(), group_path_.end());
    path.push_back(i);
    ResolvedGraphRowQuery lowered = VS_TRY(
        lower_graph_row_pieces(view_, query_, g.pieces, path, out_.nodes, out_.node_index, hidden_counter_, group_bound));
    for (const BindingSlotRef& s : group_bound) {
      if (!bound_.contains(s)) a.introduced_slots.push_back(s);
    }
    merge_warnings(out_.warnings, lowered.warnings);
    lowered.seeded_nodes = nodes_bound_by(lowered.nodes, correlated);
    a.group = GraphBox<ResolvedGraphRowQuery>(std::move(lowered));

    if (g.where_) {
      a.predicate = VS_TRY(resolve_expr_bindings(schema, *g.where_));
      GraphPropertyNeeds needs;
      VS_TRY(collect_expr_property_needs(*g.where_, schema, needs, GraphNeedGroup::Residual));
      a.predicate_needs = VS_TRY(validate_property_needs(std::move(needs), GraphNeedGroup::Residual));
      a.has_predicate = true;
    }
    a.piece_index = i;
    a.group_piece_count = g.pieces.size();
    bound_.insert(a.introduced_slots.begin(), a.introduced_slots.end());
    out_.pieces.push_back(GraphRowRuntimePiece{std::move(a)});
    open_preceding_.push_back({i, GraphPrecedingPieceKind::Optional});
    return {};
  }

  const ReadView& view_;
  const NormalizedGraphRowQuery& query_;
  std::span<const uint64_t> group_path_;
  uint64_t& hidden_counter_;
  BindingSlotSet& bound_;
  std::vector<const GraphFixedPathScope*> scopes_;
  size_t next_scope_ = 0;
  GraphPieceEdgeIndex piece_edges_;
  std::map<uint64_t, BindingSlotRef> piece_edge_slots_;  // Edge and VariableLength pieces
  std::vector<uint64_t> open_edges_;
  BindingSlotSet run_bound_;  // the slots bound when the open run began (products of parts only)
  std::vector<GraphPrecedingPiece> open_preceding_;
  ResolvedGraphRowQuery out_;
};

}  // namespace

Result<ResolvedGraphRowQuery> lower_graph_row_pieces(const ReadView& view, const NormalizedGraphRowQuery& query,
                                                     const std::vector<GraphPatternPiece>& pieces,
                                                     std::span<const uint64_t> group_path,
                                                     std::vector<ResolvedNodePattern> nodes, GraphNodeIndex node_index,
                                                     uint64_t& hidden_counter, BindingSlotSet& bound) {
  if (group_path.size() > kMaxRequestNesting) return Err(optional_groups_too_deep_error());
  // Refuse a tree past the cap before any group's correlation walk goes
  // down all of it.
  if (group_path.empty()) VS_TRY(check_graph_pieces_depth(pieces, nullptr));
  PieceLowering lowering(view, query, group_path, hidden_counter, bound);
  return lowering.run(pieces, std::move(nodes), std::move(node_index));
}

Result<ResolvedGraphRowQuery> lower_graph_row_query_pieces(const ReadView& view,
                                                           const NormalizedGraphRowQuery& query,
                                                           std::vector<ResolvedNodePattern> nodes,
                                                           GraphNodeIndex node_index) {
  uint64_t hidden_counter = 0;
  const BindingSlotSet incoming(query.initially_bound_slots.begin(), query.initially_bound_slots.end());
  BindingSlotSet bound = incoming;
  ResolvedGraphRowQuery out = VS_TRY(lower_graph_row_pieces(view, query, query.pieces, {}, std::move(nodes),
                                                            std::move(node_index), hidden_counter, bound));
  out.seeded_nodes = nodes_bound_by(out.nodes, incoming);
  return out;
}

}  // namespace velstrand::query
