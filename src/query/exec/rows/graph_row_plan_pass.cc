/*
 * Turns a normalized graph-row query into the ordered list of plan steps an explain shows,
 * planning node and edge queries without reading a row. The entry point either hands back steps
 * kept for the query's shape or resolves the query, records its pieces, makes the anchor plan and
 * records that plan, in this order. All recorders append to one pass object, whose set of
 * described aliases and map of candidate ids decide how later edges are described, so the order of
 * the calls shapes the output. The first planning error ends the pass, except for anchor
 * alternatives, which are left out when they fail. The last two functions copy the page and the
 * query's facts into the record beside the steps.
 */
#include "query/exec/rows/graph_row_plan_pass.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "query/exec/page/graph_row_page.h"
#include "query/exec/rows/graph_row_caps.h"
#include "query/plan/edge_planner.h"
#include "query/plan/graph_fingerprint.h"
#include "query/plan/graph_row_resolve.h"
#include "query/plan/node_planner.h"
#include "query/requests/edge_query.h"
#include "query/requests/graph_pattern_checks.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

// An undirected edge is its own reverse. record_bound_edge_source relies on this to fold the two
// ends of such an edge into one adjacency step.
EdgeDirection reversed_direction(EdgeDirection d) {
  if (d == EdgeDirection::Outgoing) return EdgeDirection::Incoming;
  if (d == EdgeDirection::Incoming) return EdgeDirection::Outgoing;
  return d;
}

// Gives one entry per index, in the given order, so positions match the plan's edge order. An
// unnamed edge and an index past the resolved edges both become an empty entry rather than being
// dropped.
EdgeAliasOrder edge_alias_order(const ResolvedGraphRowQuery& q, const std::vector<uint64_t>& edges) {
  EdgeAliasOrder out;
  out.reserve(edges.size());
  for (uint64_t e : edges) out.push_back(e < q.edges.size() ? q.edges[e].alias : std::nullopt);
  return out;
}

// Stores the ids ascending and unique, e.g. {7, 3, 7} becomes {3, 7}, because
// record_bound_edge_source merges two such lists with std::set_union, which needs sorted input.
void mark_alias_described(GraphRowPlanPass& pass, const std::string& alias, const std::vector<NodeId>& ids) {
  pass.described_aliases.insert(alias);
  // An alias without ids counts as described but gets no map entry, so later edges see a bound end
  // with unknown candidates. Ids stored for the alias earlier stay.
  if (ids.empty()) return;
  std::vector<NodeId> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  pass.alias_candidate_ids[alias] = std::move(sorted);
}

// The node pattern of `alias` in `q` and its explicit ids (none when the
// alias names no node pattern of `q`).
void mark_node_alias_described(GraphRowPlanPass& pass, const ResolvedGraphRowQuery& q, const std::string& alias) {
  auto it = q.node_index.find(alias);
  static const std::vector<NodeId> kNone;
  mark_alias_described(pass, alias, it != q.node_index.end() ? q.nodes[it->second].query.ids : kNone);
}

// A node can serve as an anchor when something narrows it: explicit ids, a label filter or a
// property filter. One with none of these is not listed as an alternative.
bool node_anchor_candidate(const NormalizedNodeQuery& q) {
  return !q.ids.empty() || q.label_resolution.kind != ResolvedNodeLabelFilter::Kind::Unfiltered ||
         q.filter.kind != FilterKind::AlwaysTrue;
}

// Plans a copy, so the limit set here never reaches the resolved query that other steps still
// read.
Result<NodeQueryPlan> plan_capped(const ReadView& view, const NormalizedNodeQuery& query, uint64_t limit) {
  NormalizedNodeQuery q = query;
  q.limit = limit;
  return plan_node_query(view, q);
}

// The plan of node `index` capped at `limit`: a copy of the one ranking
// made when it planned that node with the same limit over the same view.
Result<NodeQueryPlan> planned_or_capped(const ReadView& view, const GraphRowPhysicalPlan& plan,
                                        const ResolvedGraphRowQuery& resolved, size_t index, uint64_t limit) {
  // The ranking may have planned only some nodes, so the slot can be absent or empty. The limit
  // must match too, since a plan made for another cap describes a different query.
  if (index < plan.node_plans.size() && plan.node_plans[index] && plan.node_plan_limit == limit) {
    return *plan.node_plans[index];
  }
  return plan_capped(view, resolved.nodes[index].query, limit);
}

void record_node_candidate(GraphRowPlanPass& pass, const std::string& alias, std::string context,
                           NodeQueryPlan plan) {
  pass.steps.emplace_back(NodeCandidateStep{alias, std::move(context), std::move(plan)});
}

// Plans one edge query for a single label, or for no label restriction when `label` is empty, and
// records the plan. The cap is one above max_frontier, e.g. 100 gives 101, and saturates so that
// the largest value does not wrap to 0.
Result<void> record_delegated_edge(GraphRowPlanPass& pass, const ReadView& view, const GraphRowOptions& options,
                                   const ResolvedEdgePattern& edge, std::optional<LabelId> label,
                                   const std::string& context) {
  NormalizedEdgeQuery q;
  q.limit = saturating_add(options.max_frontier, 1);
  q.filter = edge.filter;
  q.ids = edge.edge_ids;
  q.label_id = label;
  q.allow_full_scan = options.allow_full_scan;
  EdgeQueryPlan plan = VS_TRY(plan_edge_query(view, q));
  pass.steps.emplace_back(EdgeCandidateStep{edge.alias, context, label, std::move(plan)});
  return {};
}

// An absent label list means any label and gives one query. An empty list means that no label can
// match, so nothing is planned and an empty source is recorded. Otherwise each label gets its own
// query and step in list order, e.g. labels {2, 5} give two steps.
Result<void> record_delegated_by_label(GraphRowPlanPass& pass, const ReadView& view, const GraphRowOptions& options,
                                       const ResolvedEdgePattern& edge, const std::string& context) {
  if (!edge.label_ids) return record_delegated_edge(pass, view, options, edge, std::nullopt, context);
  if (edge.label_ids->empty()) {
    pass.steps.emplace_back(EmptyEdgeSourceStep{edge.alias, true});
    return {};
  }
  for (LabelId l : *edge.label_ids) VS_TRY(record_delegated_edge(pass, view, options, edge, l, context));
  return {};
}

// Records how many ids the edge names, not the ids themselves.
void record_explicit_ids(GraphRowPlanPass& pass, const ResolvedEdgePattern& edge) {
  pass.steps.emplace_back(ExplicitEdgeIdsStep{edge.alias, edge.edge_ids.size(), edge.label_ids});
}

// The source of an edge one of whose ends an earlier step described: its
// explicit ids, or the source the planner picks from the described ends'
// candidate ids (endpoint adjacency when it picks none).
Result<void> record_bound_edge_source(GraphRowPlanPass& pass, const ReadView& view, const GraphRowOptions& options,
                                      const ResolvedEdgePattern& edge, bool from_bound, bool to_bound,
                                      uint8_t choice) {
  // Explicit edge ids win over the planned choice and over whatever is known about the ends, so
  // the planner is not asked.
  if (!edge.edge_ids.empty()) {
    record_explicit_ids(pass, edge);
    return {};
  }
  // Returns a copy, so the swap and clears below leave the pass's map alone. An empty list means
  // either that the end is not bound or that its ids are unknown.
  const auto ids_of = [&](bool bound, const std::string& alias) {
    auto it = pass.alias_candidate_ids.find(alias);
    return bound && it != pass.alias_candidate_ids.end() ? it->second : std::vector<NodeId>();
  };
  std::vector<NodeId> from = ids_of(from_bound, edge.from_alias);
  std::vector<NodeId> to = ids_of(to_bound, edge.to_alias);
  std::vector<NodeId> either;
  // An incoming edge runs against the pattern, so the lists trade places and `from` holds the
  // candidates of the pattern's to end.
  if (edge.direction == EdgeDirection::Incoming) std::swap(from, to);
  // With no direction, either end may sit on either side, so both lists merge into one. For
  // example, {1, 4} and {4, 9} give `either` = {1, 4, 9}, and the one-sided lists are emptied so
  // that the ids are passed once.
  if (edge.direction == EdgeDirection::Both) {
    std::set_union(from.begin(), from.end(), to.begin(), to.end(), std::back_inserter(either));
    from.clear();
    to.clear();
  }
  // Known ids allow a fresh choice that replaces the one from the physical plan. Without them the
  // planned choice passed in stands.
  if (!from.empty() || !to.empty() || !either.empty()) {
    choice = static_cast<uint8_t>(VS_TRY(
        plan_bound_endpoint_edge_source(view, options.max_frontier, options.allow_full_scan, edge, {from, to, either})));
  }
  // Three sources are handled here. Any other value, including one for an edge that was not
  // planned, goes on to endpoint adjacency below.
  switch (static_cast<EdgeCandidateSourceKind>(choice)) {
    case EdgeCandidateSourceKind::ExplicitIds: record_explicit_ids(pass, edge); return {};
    case EdgeCandidateSourceKind::EdgeCandidateSource:
      return record_delegated_by_label(pass, view, options, edge, "bound endpoint selective edge candidate source");
    case EdgeCandidateSourceKind::EmptyResult: pass.steps.emplace_back(EmptyEdgeSourceStep{edge.alias, false}); return {};
    default: break;
  }
  // Expansion from the to end walks the edge backwards, hence the reversed direction. With both
  // ends bound, an outgoing edge gives two steps, Outgoing and Incoming, while an undirected one
  // gives Both twice, which the sort and unique reduce to one. The steps follow the enum's order,
  // not the order of the ends.
  std::vector<EdgeDirection> dirs;
  if (from_bound) dirs.push_back(edge.direction);
  if (to_bound) dirs.push_back(reversed_direction(edge.direction));
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (EdgeDirection d : dirs) {
    pass.steps.emplace_back(
        AdjacencyExpansionStep{edge.alias, d, edge.from_alias, from_bound, edge.to_alias, to_bound, edge.label_ids});
  }
  return {};
}

// Describes one edge as its source steps, then its verification. Which ends are bound is read
// before this edge marks its own, so the result depends on the edges recorded earlier: for a-b
// followed by b-c, the second edge finds b bound.
Result<void> record_edge_steps(GraphRowPlanPass& pass, const ReadView& view, const GraphRowOptions& options,
                         const ResolvedGraphRowQuery& query, const std::vector<uint8_t>& edge_sources, uint64_t index) {
  const ResolvedEdgePattern& edge = query.edges[index];
  const bool from_bound = pass.described_aliases.contains(edge.from_alias);
  const bool to_bound = pass.described_aliases.contains(edge.to_alias);
  // A source list shorter than the edge list is accepted; an edge past its end counts as not
  // planned.
  const uint8_t choice = index < edge_sources.size() ? edge_sources[index] : kEdgeSourceNotPlanned;

  if (from_bound || to_bound) {
    VS_TRY(record_bound_edge_source(pass, view, options, edge, from_bound, to_bound, choice));
  } else if (!edge.edge_ids.empty()) {
    // Two kinds of step follow for an unbound edge with ids: the id count, then the edge query
    // plan, which carries the same ids.
    record_explicit_ids(pass, edge);
    VS_TRY(record_delegated_by_label(pass, view, options, edge, "unbound required edge candidate source"));
  } else if (edge.label_ids) {
    VS_TRY(record_delegated_by_label(pass, view, options, edge, "unbound required edge candidate source"));
  } else if (edge.filter.kind == FilterKind::AlwaysTrue && !options.allow_full_scan) {
    // Neither an end, an id, a label nor a filter narrows this edge, and full scans are off, so a
    // rejection is recorded instead of a plan. This is a step, not an error: the verification
    // below is still recorded and the pass goes on.
    pass.steps.emplace_back(RejectedUnanchoredEdgeStep{edge.alias});
  } else {
    VS_TRY(record_delegated_edge(pass, view, options, edge, std::nullopt, "unbound required edge candidate source"));
  }

  pass.steps.emplace_back(EdgeVerificationStep{edge.alias, edge.filter, edge.from_alias, edge.to_alias});
  // From here on both ends are bound for later edges. Their candidate ids are the explicit ids of
  // the node patterns, not ids found through this edge. The edge's own alias goes into the same
  // set as the node aliases.
  for (const std::string* alias : {&edge.from_alias, &edge.to_alias}) mark_node_alias_described(pass, query, *alias);
  if (edge.alias) pass.described_aliases.insert(*edge.alias);
  return {};
}

void record_plan_segments(GraphRowPlanPass& pass, const ResolvedGraphRowQuery& resolved,
                          const GraphRowPhysicalPlan& plan) {
  PlanSegmentsStep step;
  for (const GraphRowRequiredSegment& s : plan.required_segments) {
    step.segments.push_back({s.segment_id, s.barriers_before, s.driver, edge_alias_order(resolved, s.edges)});
  }
  step.alternatives = plan.alternatives;
  step.planner_notes = plan.planner_notes;
  pass.steps.emplace_back(std::move(step));
}

// The node aliases the incoming rows bind when a run starts from them
// rather than from the plan's empty binding row: pieces without a required
// segment, run over the rows a later stage is given (run_graph_row_pieces).
std::optional<std::string> incoming_node_aliases(const NormalizedGraphRowQuery& query,
                                                 const ResolvedGraphRowQuery& resolved,
                                                 const GraphRowPhysicalPlan& plan) {
  // All of these must hold: the query has pieces, no segment is required, some nodes are seeded,
  // and the plan starts from the empty binding row. Otherwise the driver step names no incoming
  // aliases.
  if (query.pieces.empty() || !plan.required_segments.empty() || resolved.seeded_nodes.empty() ||
      plan.initial_driver.tag != GraphRowInitialDriver::Tag::EmptyBindingRow) {
    return std::nullopt;
  }
  // Only those a piece starts from: the rows may bind other aliases too,
  // carried through the stage untouched.
  std::string out;
  for (uint64_t i : resolved.seeded_nodes) {
    if (i >= resolved.nodes.size()) continue;
    // The set holds just this alias, so the test below asks whether any piece touches this very
    // node. With a, b and c seeded and pieces touching a and c, the text is "a, c".
    const GraphAliasSet alias{resolved.nodes[i].alias};
    if (std::none_of(query.pieces.begin(), query.pieces.end(),
                     [&](const GraphPatternPiece& p) { return piece_touches_anchored_alias(p, alias); })) {
      continue;
    }
    if (!out.empty()) out += ", ";
    out += resolved.nodes[i].alias;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The page's first node: the fast path's, else the physical plan's node
// driver; without either, an empty binding row, or the incoming rows that
// bind `incoming_aliases`.
Result<void> record_initial_driver(GraphRowPlanPass& pass, const ReadView& view, const NormalizedGraphRowQuery& query,
                                   const GraphRowNotesPage& page, const ResolvedGraphRowQuery& resolved,
                                   const GraphRowPhysicalPlan& plan, bool fast_path, uint64_t anchor_limit,
                                   const std::optional<std::string>& incoming_aliases) {
  // The fast path comes first because its plan depends on the page, whereas the physical plan's
  // driver knows nothing of the cursor.
  if (fast_path && !resolved.nodes.empty()) {
    const ResolvedNodePattern& n = resolved.nodes[0];
    const GraphRowPageWindow window =
        VS_TRY(compute_page_window(query.page.skip, query.page.limit, query.logical_row_limit, page.after.has_value(),
                                   page.emitted_rows, query.options.max_order_materialization));
    NormalizedNodeQuery q = n.query;
    q.after = page.after;
    // Always planned anew: the after-id and the row window make this a different query from the
    // one the ranking may have planned.
    NodeQueryPlan p = VS_TRY(plan_capped(view, q, window.row_window));
    record_node_candidate(pass, n.alias, "node-only default-order fast path candidate source", std::move(p));
    mark_alias_described(pass, n.alias, n.query.ids);
  } else if (plan.initial_driver.tag == GraphRowInitialDriver::Tag::NodeAnchor &&
             plan.initial_driver.index < resolved.nodes.size()) {
    const ResolvedNodePattern& n = resolved.nodes[plan.initial_driver.index];
    NodeQueryPlan p = VS_TRY(planned_or_capped(view, plan, resolved, plan.initial_driver.index, anchor_limit));
    record_node_candidate(pass, n.alias, "physical initial node driver", std::move(p));
    mark_alias_described(pass, n.alias, n.query.ids);
  } else {
    pass.steps.emplace_back(InitialRowsStep{std::nullopt, incoming_aliases});
  }
  return {};
}

// Records a segment as its barrier, its driver and then its edges. The driver comes before the
// edges because marking its alias is what makes the first edge that touches it bound.
Result<void> record_required_segment(GraphRowPlanPass& pass, const ReadView& view, const GraphRowOptions& options,
                                     const ResolvedGraphRowQuery& resolved, const GraphRowPhysicalPlan& plan,
                                     const GraphRowRequiredSegment& s, uint64_t anchor_limit) {
  if (!s.barriers_before.empty()) pass.steps.emplace_back(SegmentBarrierStep{s.segment_id, s.barriers_before});
  // Tested before the plain node anchor, since a seeded node is already bound by the incoming rows
  // and needs no candidate query. It is marked without ids, so this step adds none for later edges
  // to plan from.
  if (s.driver.tag == GraphRowInitialDriver::Tag::NodeAnchor && resolved.seeded(s.driver.index)) {
    const ResolvedNodePattern& n = resolved.nodes[s.driver.index];
    pass.steps.emplace_back(InitialRowsStep{s.segment_id, n.alias});
    mark_alias_described(pass, n.alias, {});
  } else if (s.driver.tag == GraphRowInitialDriver::Tag::NodeAnchor && s.driver.index < resolved.nodes.size()) {
    const ResolvedNodePattern& n = resolved.nodes[s.driver.index];
    // A node described earlier, by a previous segment or as the end of a variable-length piece,
    // gets no second driver step. The segment's edges are still recorded.
    if (!pass.described_aliases.contains(n.alias)) {
      NodeQueryPlan p = VS_TRY(planned_or_capped(view, plan, resolved, s.driver.index, anchor_limit));
      record_node_candidate(pass, n.alias,
                            fmt::format("physical initial node driver for required segment {}", s.segment_id),
                            std::move(p));
      mark_alias_described(pass, n.alias, n.query.ids);
    }
  } else {
    pass.steps.emplace_back(InitialRowsStep{s.segment_id, std::nullopt});
  }
  for (uint64_t e : s.edges) {
    if (e < resolved.edges.size()) VS_TRY(record_edge_steps(pass, view, options, resolved, plan.edge_sources, e));
  }
  return {};
}

// Optional groups (a group and every group inside it) and variable-length
// pieces at any level, through an explicit stack.
std::pair<uint64_t, uint64_t> count_pieces(const std::vector<GraphPatternPiece>& top) {
  // Only totals are kept, so the order in which lists leave the stack does not matter. An optional
  // group holding another group with one path, beside a top-level path, gives 2 groups and 2
  // paths.
  uint64_t groups = 0, paths = 0;
  std::vector<const std::vector<GraphPatternPiece>*> stack{&top};
  while (!stack.empty()) {
    const std::vector<GraphPatternPiece>* list = stack.back();
    stack.pop_back();
    for (const GraphPatternPiece& p : *list) {
      if (const GraphOptionalGroup* g = p.optional()) {
        ++groups;
        stack.push_back(&g->pieces);
      } else if (p.variable_length()) {
        ++paths;
      }
    }
  }
  return {groups, paths};
}

// Writes out the keys in the map's own iteration order and ignores the values.
template <typename Map>
std::vector<std::string> key_texts(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(fmt::format("{}", k));
  return keys;
}

}  // namespace

Result<void> record_graph_row_pieces(const ReadView& view, const NormalizedGraphRowQuery& query,
                                     const ResolvedGraphRowQuery& resolved, GraphRowPlanPass& pass) {
  // Nested groups are walked with an explicit stack; each level's pieces
  // are described in order, a group's own pieces right after its steps.
  struct Frame {
    // Points into the resolved query tree, which the caller must keep alive for the whole walk.
    const ResolvedGraphRowQuery* q;
    size_t next = 0;
  };
  // The last frame is the level being described. For a group A holding path B, followed by path C,
  // the steps are A's apply step and plan segments, then B, then C, because A's frame is finished
  // before the top level resumes.
  std::vector<Frame> stack{{&resolved, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.q->pieces.size()) {
      stack.pop_back();
      continue;
    }
    // The position moves on before the piece is handled, so when a group's frame is popped its
    // parent continues with the next piece.
    const GraphRowRuntimePiece& piece = f.q->pieces[f.next++];
    const ResolvedGraphRowQuery& level = *f.q;  // `f` dangles once a frame is pushed
    if (const FixedPathComposeRuntime* p = piece.fixed_path()) {
      pass.steps.emplace_back(FixedPathComposeStep{p->path_alias, p->node_slots.size(), p->edge_slots.size()});
    } else if (const OptionalApplyRuntime* g = piece.optional()) {
      pass.steps.emplace_back(OptionalApplyStep{g->piece_index, g->group_piece_count,
                                                slot_list_text(query.schema, g->introduced_slots),
                                                slot_list_text(query.schema, g->correlated_slots),
                                                slot_list_text(query.schema, g->outer_bound_slots), g->has_predicate});
      const ResolvedGraphRowQuery& group = *g->group;
      // A group is planned as a pattern of its own. Its segments and alternatives are recorded
      // here, but its edges get no edge steps in this walk.
      const GraphRowPhysicalPlan sub = VS_TRY(plan_graph_row_anchor(view, query.options, query.at_epoch, group, true));
      record_plan_segments(pass, group, sub);
      stack.push_back({&group, 0});
    } else if (const VariableLengthPathRuntime* v = piece.variable_length()) {
      pass.steps.emplace_back(VariableLengthPathStep{
          v->piece_index, variable_length_path_label(v->path_alias, v->edge_alias, v->piece_index), v->from_alias,
          v->to_alias, v->min_hops, v->max_hops, v->direction, v->path_alias.has_value(), v->edge_alias.has_value(),
          v->distinct_ends});
      // The ends are looked up among the nodes of the piece's own level. An alias that names no
      // node pattern there is still marked as described, only without ids.
      for (const std::string* alias : {&v->from_alias, &v->to_alias}) mark_node_alias_described(pass, level, *alias);
      if (v->edge_alias) pass.described_aliases.insert(*v->edge_alias);
      if (v->path_alias) pass.described_aliases.insert(*v->path_alias);
    }
  }
  return {};
}

Result<void> record_graph_row_plan(const ReadView& view, const NormalizedGraphRowQuery& query,
                                   const GraphRowNotesPage& page, const ResolvedGraphRowQuery& resolved,
                                   const GraphRowPhysicalPlan& plan, GraphRowPlanPass& pass) {
  const GraphRowOptions& options = query.options;
  // One above the binding cap, saturating. It has to equal the limit the ranking used for that
  // ranking's node plans to be reused.
  const uint64_t anchor_limit = saturating_add(options.max_intermediate_bindings, 1);

  GraphRowPhysicalPlanStep head;
  head.nodes = query.nodes.size();
  head.fixed_path_compositions = query.fixed_path_scopes.size();
  // Counts the top level only; the totals that include nested groups are made in
  // graph_row_plan_record.
  for (const GraphPatternPiece& p : query.pieces) {
    switch (p.tag()) {
      case GraphPatternPieceTag::Edge: ++head.fixed_edges; break;
      case GraphPatternPieceTag::Optional: ++head.optional_groups; break;
      case GraphPatternPieceTag::VariableLength: ++head.variable_length_paths; break;
    }
  }
  head.initial_driver = plan.initial_driver;
  head.incoming_aliases = incoming_node_aliases(query, resolved, plan);
  head.physical_edge_order = edge_alias_order(resolved, plan.physical_edge_order);
  // Copied out because `head` is moved into the steps on the next line, while the initial driver
  // step still needs the aliases.
  const std::optional<std::string> head_incoming = head.incoming_aliases;
  pass.steps.emplace_back(std::move(head));
  record_plan_segments(pass, resolved, plan);

  const bool fast_path = page.paged && query.pieces.empty() && query.nodes.size() == 1 && query.order_by.empty() &&
                         !query.where_ && query.initially_bound_slots.empty();
  // With required segments each one names its own driver, so a page-wide driver is recorded only
  // when there are none.
  if (plan.required_segments.empty()) {
    VS_TRY(record_initial_driver(pass, view, query, page, resolved, plan, fast_path, anchor_limit,
                                 head_incoming));
  }
  if (!fast_path) {
    for (size_t i = 0; i < resolved.nodes.size(); ++i) {
      const ResolvedNodePattern& n = resolved.nodes[i];
      // Skips the driver just recorded and any alias the pieces pass has described, as both passes
      // share one set. Alternatives are not marked themselves, so a node listed here can still
      // appear later as a segment's driver.
      if (pass.described_aliases.contains(n.alias) || !node_anchor_candidate(n.query)) continue;
      // Kept as a Result and not passed up: a node whose planning fails is left out, and the
      // remaining nodes are still tried.
      Result<NodeQueryPlan> p = planned_or_capped(view, plan, resolved, i, anchor_limit);
      if (p) record_node_candidate(pass, n.alias, "considered physical node anchor alternative", std::move(*p));
    }
  }
  for (const GraphRowRequiredSegment& s : plan.required_segments) {
    VS_TRY(record_required_segment(pass, view, options, resolved, plan, s, anchor_limit));
  }
  // Exactly one of the two edge loops does work: edges are taken segment by segment when there are
  // segments, else in the plan's physical order.
  if (plan.required_segments.empty()) {
    for (uint64_t e : plan.physical_edge_order) {
      if (e < resolved.edges.size()) VS_TRY(record_edge_steps(pass, view, options, resolved, plan.edge_sources, e));
    }
  }
  return {};
}

namespace {

// The steps an explain planned for a shape's query over one view.
struct KeptPlanSteps final : GraphRowShapeMemoSlot {
  // The view, node bytes and epoch form the key that a later call must match. The object is filled
  // before it is stored and only read afterwards, so several readers may share it.
  PlannedViewObjects view;
  std::string nodes;  // the node patterns' bytes, ids and keys with them
  std::optional<int64_t> at_epoch;
  std::vector<GraphRowPlanStep> steps;
};

// The node patterns as the fingerprint writes them, or none past the
// bytes a shape may take.
std::optional<std::string> node_pattern_bytes(const NormalizedGraphRowQuery& query) {
  // The hasher is used as a recorder, so `out` receives the bytes themselves and the comparison is
  // exact, not one of hashes. Past the size cap the bytes are incomplete and cannot serve as a
  // key.
  std::string out;
  GraphFingerprintHasher h = GraphFingerprintHasher::recorder(out, kMaxPreparedShapeBytes);
  hash_node_patterns(h, query.nodes);
  if (h.overflowed()) return std::nullopt;
  return out;
}

Result<std::vector<GraphRowPlanStep>> planned_steps(const ReadView& view, const NormalizedGraphRowQuery& query,
                                                    std::optional<int64_t> at_epoch, const GraphRowNotesPage& page,
                                                    GraphRowShapeMemos* memos);

}  // namespace

// Looks up the shape's kept steps, plans on a miss and stores the result. Calls that miss at the
// same time each plan and return their own steps, and the last store remains.
Result<std::vector<GraphRowPlanStep>> plan_graph_row_steps(const ReadView& view, const NormalizedGraphRowQuery& query,
                                                           std::optional<int64_t> at_epoch,
                                                           const GraphRowNotesPage& page,
                                                           GraphRowShapeMemos* memos) {
  // A query without pieces may take the node-only fast path, whose steps
  // read the page; a cursor's node names where the page resumes.
  const bool keeps = memos != nullptr && !query.pieces.empty() && !page.after && view.sources &&
                     memtable_postings_intact(*view.sources);
  // Empty both when the result may not be kept and when the node patterns are too large; either
  // way the steps are planned directly and nothing is stored.
  const std::optional<std::string> nodes = keeps ? node_pattern_bytes(query) : std::nullopt;
  if (!nodes) return planned_steps(view, query, at_epoch, page, memos);
  // The acquire pairs with the release store below, so a reader that sees the pointer also sees
  // the finished fields. The cast relies on this slot holding nothing but KeptPlanSteps.
  const auto kept = std::static_pointer_cast<const KeptPlanSteps>(memos->explain_steps.load(std::memory_order_acquire));
  // The shape alone is not enough, since node ids and keys may differ between its calls: a query
  // for node 5 and then node 6 compares unequal here and is planned again. Two absent epochs count
  // as equal.
  if (kept && kept->view.same_as(view) && kept->at_epoch == at_epoch && kept->nodes == *nodes) {
    return kept->steps;
  }
  auto made = std::make_shared<KeptPlanSteps>();
  // An error returns before the store, so a failed plan is never kept and an earlier entry stays
  // in place.
  made->steps = VS_TRY(planned_steps(view, query, at_epoch, page, memos));
  made->view = PlannedViewObjects::of(view);
  made->nodes = std::move(*nodes);
  made->at_epoch = at_epoch;
  // Copied before the store, which gives `made` away and leaves the kept object shared with other
  // callers.
  std::vector<GraphRowPlanStep> steps = made->steps;
  memos->explain_steps.store(std::move(made), std::memory_order_release);
  return steps;
}

namespace {

Result<std::vector<GraphRowPlanStep>> planned_steps(const ReadView& view, const NormalizedGraphRowQuery& query,
                                                    std::optional<int64_t> at_epoch, const GraphRowNotesPage& page,
                                                    GraphRowShapeMemos* memos) {
  GraphRowPlanPass pass;
  const ResolvedGraphRowQuery resolved = memos ? VS_TRY(resolve_graph_row_query(view, query, memos->resolution))
                                               : VS_TRY(resolve_graph_row_query(view, query));
  pass.steps.emplace_back(ResolvedWarningsStep{resolved.warnings});
  // Runs before the anchor plan is made, so an error in planning a group is reported ahead of one
  // in the main pattern. It also marks the aliases that the plan's steps then treat as described.
  VS_TRY(record_graph_row_pieces(view, query, resolved, pass));
  const GraphRowPhysicalPlan plan = VS_TRY(
      plan_graph_row_anchor(view, query.options, at_epoch, resolved, true, memos ? &memos->edge_sources : nullptr));
  VS_TRY(record_graph_row_plan(view, query, page, resolved, plan, pass));
  // The explicit move matters because a member of a local is not moved implicitly on return;
  // without it the whole step list would be copied.
  return std::move(pass.steps);
}

}  // namespace

// Whether a cursor was supplied is read from the request, while its figures come from the decoded
// page state, so they are filled in only when that state holds a cursor.
GraphRowPlanPage graph_row_plan_page(const NormalizedGraphRowQuery& query, const GraphRowPageState& page) {
  GraphRowPlanPage out;
  out.cursor_supplied = query.page.cursor.has_value();
  out.emitted_rows = page.rows_emitted_after_skip;
  if (page.cursor) {
    out.cursor = GraphRowPlanCursor{page.cursor->page_sequence, page.cursor->original_skip,
                                    page.cursor->rows_emitted_after_skip, page.cursor->effective_at_epoch};
  }
  return out;
}

GraphRowPlanRecord graph_row_plan_record(const NormalizedGraphRowQuery& query, std::vector<GraphRowPlanStep> steps,
                                         std::string fingerprint, int64_t effective_at_epoch, GraphRowPlanPage page,
                                         std::optional<GraphRowExecutionSummary> summary) {
  GraphRowPlanRecord r;
  r.steps = std::move(steps);
  r.fingerprint = std::move(fingerprint);
  r.effective_at_epoch = effective_at_epoch;
  r.page = std::move(page);
  r.summary = summary;
  GraphRowQueryFacts& f = r.query;
  f.columns = query.output_columns;
  f.output = query.output;
  // Bounded by both sizes: surplus groups of needs are not copied, and slots without a group keep
  // their defaults.
  for (size_t g = 0; g < query.property_needs.size() && g < f.needs.size(); ++g) {
    const GraphPropertyNeeds& n = query.property_needs[g];
    f.needs[g] = {key_texts(n.nodes), key_texts(n.edges), key_texts(n.paths), key_texts(n.hidden_edges),
                  key_texts(n.hidden_paths)};
  }
  // Counts at every depth, unlike the physical plan step, which counts the optional and
  // variable-length pieces of the top level only.
  std::tie(f.optional_groups, f.variable_length_paths) = count_pieces(query.pieces);
  f.fixed_path_scopes = query.fixed_path_scopes.size();
  // Top-level pieces plus node patterns, so two nodes joined by one edge give 3. It is a figure of
  // the pattern, not an estimate of result rows.
  f.rows_planned = query.pieces.size() + query.nodes.size();
  f.where_present = query.where_.has_value();
  f.explicit_order = !query.order_by.empty();
  f.order_items = query.bound_order_by.size();
  f.return_items = query.bound_return_items.size();
  f.binding_slots = query.schema.slots.size();
  // Only tells whether the query named an epoch; the epoch in effect is kept in the record's
  // effective_at_epoch.
  f.at_epoch = query.at_epoch.has_value();
  f.page_skip = query.page.skip;
  f.page_limit = query.page.limit;
  f.logical_row_limit = query.logical_row_limit;
  f.options = query.options;
  return r;
}

}  // namespace velstrand::query
