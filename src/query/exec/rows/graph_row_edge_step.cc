// Fixed edge steps of required segments.
#include "query/exec/rows/graph_row_edge_step.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "query/exec/rows/graph_row_caps.h"
#include "query/exec/rows/graph_row_edge_read.h"

namespace velstrand::query {

namespace {

// Whether the row binds the node slot, and to which id (0 when it does not).
Result<std::pair<bool, NodeId>> bound_node_at(const GraphBindingRow& row, SlotRef slot) {
  if (slot.index >= row.node_slots.size()) {
    return Err(slot_out_of_bounds_error("node", slot.index));
  }
  // A Null slot reports false just as an Unbound one does, with the placeholder id 0, so callers
  // must test the flag and never the id.
  if (row.node_slots.state(slot.index) != SlotState::Bound) return std::pair<bool, NodeId>{false, 0};
  return std::pair<bool, NodeId>{true, row.node_slots.id(slot.index)};
}

// The ids each end admits; null admits every candidate's.
struct StepSets {
  // Borrowed pointers: the sets they point to must outlive the join. A set is consulted only for
  // an end the row leaves unbound.
  const absl::flat_hash_set<NodeId>* from;
  const absl::flat_hash_set<NodeId>* to;
};

// A slot the step does not have counts as unbound, since there is nothing to store. A wrong kind,
// an index past the end or a value already held gives false, which sends the candidate through the
// copying path in bind_edge_candidate.
template <typename List>
bool slot_unbound(const List& slots, const std::optional<SlotRef>& slot, GraphBindingKind kind) {
  return !slot || (slot->kind == kind && slot->index < slots.size() && slots.state(slot->index) == SlotState::Unbound);
}

// Appends the row joined with one candidate (or hands the join to `sink`),
// or skips a candidate that does not fit the row's endpoints.
Result<void> bind_edge_candidate(const GraphRowOptions& caps, const ResolvedEdgePattern& step, StepSets sets, bool from_bound,
                                 NodeId from, bool to_bound, NodeId to, const GraphBindingRow& row,
                                 const OrientedEdgeCandidate& c, std::vector<GraphBindingRow>& out,
                                 GraphRowBindingSink* sink) {
  // A bound end is compared with the row's own id, and its set is not looked at. With from bound
  // to 7, a candidate from 9 is skipped; with from unbound and the set {3, 5}, it is skipped as
  // well.
  if (from_bound ? c.from_id != from : sets.from != nullptr && !sets.from->contains(c.from_id)) return {};
  if (to_bound ? c.to_id != to : sets.to != nullptr && !sets.to->contains(c.to_id)) return {};
  const auto hand_over = [&]() -> Result<void> {
    VS_TRY(sink->take(row, step.from_slot, c.from_id, step.to_slot, c.to_id));
    // The count lives in the sink, so joins it counted earlier weigh against the cap too. It is
    // raised after the take: with a cap of 100 the 101st join reaches the sink and then fails the
    // step.
    if (++sink->taken + out.size() > caps.max_intermediate_bindings) return Err(bindings_cap_exceeded_error(caps));
    return {};
  };
  // Fresh edge and hidden slots take the candidate's edge without fail;
  // anything else is bound into a copy first, for its own outcome.
  if (sink != nullptr && slot_unbound(row.edge_slots, step.edge_slot, GraphBindingKind::Edge) &&
      slot_unbound(row.hidden_slots, step.hidden_slot, GraphBindingKind::Hidden)) {
    // Tests both node ends against the row without copying it. Ends that do not fit skip the
    // candidate, as the failed node bindings further down do.
    if (!node_ends_bind(row, step.from_slot, c.from_id, step.to_slot, c.to_id)) return {};
    return hand_over();
  }
  // The row may join many candidates, so each one binds into its own copy and the row stays as it
  // was for the next.
  GraphBindingRow copy = row;
  // One alias at both ends takes only loops: the second binding conflicts.
  if (!bind_node_slot(copy.node_slots, step.from_slot.index, step.from_slot.kind, NodeEntry(c.from_id))) return {};
  if (!bind_node_slot(copy.node_slots, step.to_slot.index, step.to_slot.kind, NodeEntry(c.to_id))) return {};
  if (step.edge_slot) {
    // Unlike a node end that does not fit, a failure to bind the edge or hidden slot is returned
    // as an error and ends the whole join.
    VS_TRY(bind_edge_slot(copy.edge_slots, step.edge_slot->index, step.edge_slot->kind, EdgeEntry(c.edge.id)));
  }
  if (step.hidden_slot) {
    VS_TRY(store_hidden_occurrence(copy.hidden_slots, step.hidden_slot->index, step.hidden_slot->kind,
                                   EdgeOccurrence{c.edge.id}));
  }
  // With a sink, the copy has only served to show that all bindings succeed. The sink is handed
  // the original row and the two node ids, and the copy is dropped.
  if (sink != nullptr) return hand_over();
  out.push_back(std::move(copy));
  // Exactly max_intermediate_bindings rows are allowed; the row that goes past that number turns
  // the whole result into an error, not a shortened list.
  if (out.size() > caps.max_intermediate_bindings) return Err(bindings_cap_exceeded_error(caps));
  return {};
}

// Used where a step ends before reading any candidates; `flag` carries the reason. Without a
// record nothing is built.
void push_skipped_note(GraphRowRunRecord* record, const ResolvedEdgePattern& step, uint8_t planned,
                       std::string_view flag) {
  if (record == nullptr) return;
  GraphRowSourceReadNote note;
  note.edge_alias = step.alias;
  note.choice = EdgeCandidateSourceKind::SkippedEmptyFrontier;
  note.planned_driver = planned_edge_driver_name(step, planned);
  note.skip_flag = flag;
  note.skipped = true;
  record->entries.emplace_back(std::move(note));
}

}  // namespace

// Needs the candidates sorted by from id, then to id, as orient_edge_candidates leaves them. For
// the (from, to) pairs (2,5), (2,8), (2,8), (4,1), from 2 alone gives the first three, from 2 with
// to 8 gives the second and third, and from 3 gives an empty span.
std::span<const OrientedEdgeCandidate> EdgeCandidateLookup::from_run(NodeId from, bool to_bound, NodeId to) const {
  auto first = std::lower_bound(candidates_.begin(), candidates_.end(), from,
                                [](const OrientedEdgeCandidate& c, NodeId id) { return c.from_id < id; });
  auto last = std::upper_bound(first, candidates_.end(), from,
                               [](NodeId id, const OrientedEdgeCandidate& c) { return id < c.from_id; });
  if (to_bound) {
    // To ids ascend only among candidates that share a from id, so this search must stay inside
    // the run found above.
    first = std::lower_bound(first, last, to, [](const OrientedEdgeCandidate& c, NodeId id) { return c.to_id < id; });
    last = std::upper_bound(first, last, to, [](NodeId id, const OrientedEdgeCandidate& c) { return id < c.to_id; });
  }
  return {first, last};
}

// The candidates are not ordered by to id, so the first call builds a map from to id to positions
// and later calls reuse it. To ids 5, 8, 5 give 5 the positions 0 and 2; positions ascend, which
// keeps the candidates' order. An unknown id gives an empty span.
std::span<const uint32_t> EdgeCandidateLookup::to_positions(NodeId to) {
  if (!by_to_) {
    by_to_.emplace();
    for (size_t p = 0; p < candidates_.size(); ++p) (*by_to_)[candidates_[p].to_id].push_back(static_cast<uint32_t>(p));
  }
  auto it = by_to_->find(to);
  if (it == by_to_->end()) return {};
  return it->second;
}

Result<absl::flat_hash_set<NodeId>> build_endpoint_id_set(const SourceList& sources,
                                                          const ResolvedNodePattern& pattern,
                                                          std::vector<NodeId> ids, bool endpoints_verified,
                                                          const VisibilityCache* known) {
  // No node needs checking here: the source has verified the endpoints and the pattern asks for
  // nothing more. `ids` may hold repeats, which the set folds together.
  if (endpoints_verified && !node_pattern_constrains(pattern)) return absl::flat_hash_set<NodeId>(ids.begin(), ids.end());
  return verify_endpoint_node_candidates(sources, pattern, std::move(ids), known);
}

Result<void> store_hidden_occurrence(HiddenSlotList& slots, uint64_t index, GraphBindingKind kind,
                                     HiddenOccurrenceValue value) {
  // Kind and index are checked before the slot is touched, so either error leaves the list
  // unchanged.
  if (kind != GraphBindingKind::Hidden) return Err(slot_kind_error(kind, GraphBindingKind::Hidden));
  if (index >= slots.size()) {
    return Err(EngineError::invalid_operation(fmt::format("graph row hidden slot {} is out of bounds", index)));
  }
  const SlotState state = slots.state(index);
  if (state == SlotState::Unbound) {
    slots.set(index, HiddenSlot{SlotState::Bound, std::move(value)});
    return {};
  }
  // Storing the same occurrence again succeeds and changes nothing. A slot holding edge 12 accepts
  // edge 12 again but refuses edge 13 or a path, and a path must match in both its node ids and
  // its edge ids. A slot that is neither Unbound nor Bound refuses every value.
  bool same = false;
  if (state == SlotState::Bound) {
    if (const PathOccurrence* p = slots.path(index)) {
      const auto* n = std::get_if<PathOccurrence>(&value);
      same = n != nullptr && n->node_ids == p->node_ids && n->edge_ids == p->edge_ids;
    } else {
      const auto* n = std::get_if<EdgeOccurrence>(&value);
      same = n != nullptr && n->edge_id == slots.id(index);
    }
  }
  if (same) return {};
  return Err(EngineError::invalid_operation("graph row conflicting hidden occurrence binding"));
}

Result<bool> some_row_binds_neither_end(const ResolvedEdgePattern& step, std::span<const GraphBindingRow> rows) {
  for (const GraphBindingRow& row : rows) {
    // The to end is looked at only when the from end is not bound, and the first row that binds
    // neither ends the search.
    if (!VS_TRY(bound_node_at(row, step.from_slot)).first && !VS_TRY(bound_node_at(row, step.to_slot)).first) {
      return true;
    }
  }
  return false;
}

Result<bool> step_has_own_source(const GraphRowRunContext& cx, const ResolvedEdgePattern& step,
                                 const std::optional<EdgeSourcePlan>* own) {
  // A null `own` means no plan was handed in, while a pointer to an empty optional means planning
  // found no source. Only the first case plans again below.
  if (own != nullptr) return own->has_value();
  const GraphRowOptions& options = cx.query->options;
  // Planned with empty endpoint lists, so the answer tells whether the step can be read without
  // help from any row.
  const std::optional<EdgeSourcePlan> planned = VS_TRY(
      plan_graph_row_edge_source(*cx.view, options.max_frontier, options.allow_full_scan, step, {}, {}, false));
  return planned.has_value();
}

// Builds rows that serve only to steer the candidate read, each binding exactly one end. A row
// with from 3 and to 9, a row binding neither, and starts 20 and 21 at the from end give four
// rows: from 3, to 9, from 20, from 21. Every row binds an end, so the read is not left needing
// the step's own source.
Result<std::vector<GraphBindingRow>> pattern_start_read_rows(const GraphBindingSchema& schema,
                                                             const ResolvedEdgePattern& step,
                                                             std::span<const GraphBindingRow> rows,
                                                             std::span<const NodeId> starts, bool at_to_end) {
  const GraphBindingRow empty = new_binding_row(schema);
  std::vector<GraphBindingRow> out;
  const auto bound_at = [&](SlotRef slot, NodeId id) -> Result<void> {
    GraphBindingRow row = empty;
    VS_TRY(bind_node_slot(row.node_slots, slot.index, slot.kind, NodeEntry(id)));
    out.push_back(std::move(row));
    return {};
  };
  for (const GraphBindingRow& row : rows) {
    const auto [from_bound, from] = VS_TRY(bound_node_at(row, step.from_slot));
    const auto [to_bound, to] = VS_TRY(bound_node_at(row, step.to_slot));
    if (from_bound) VS_TRY(bound_at(step.from_slot, from));
    if (to_bound) VS_TRY(bound_at(step.to_slot, to));
  }
  for (NodeId id : starts) VS_TRY(bound_at(at_to_end ? step.to_slot : step.from_slot, id));
  return out;
}

// Drops rows with a null at either end, since a required edge cannot match there; an unbound end
// does not drop a row. Survivors keep their order and are moved out, so the caller's list must not
// be used afterwards: it is empty on success and may hold moved-from rows on an error.
Result<std::vector<GraphBindingRow>> rows_with_both_ends(std::vector<GraphBindingRow>& rows, SlotRef from,
                                                         SlotRef to) {
  std::vector<GraphBindingRow> live;
  for (GraphBindingRow& row : rows) {
    const bool from_null = VS_TRY(binding_slot_is_null(row, from.index, from.kind));
    const bool to_null = VS_TRY(binding_slot_is_null(row, to.index, to.kind));
    if (!from_null && !to_null) live.push_back(std::move(row));
  }
  rows.clear();
  return live;
}

namespace {

// The node pattern of one end of the step.
Result<const ResolvedNodePattern*> step_end_pattern(const ResolvedGraphRowQuery& resolved, const std::string& alias) {
  auto it = resolved.node_index.find(alias);
  if (it == resolved.node_index.end() || it->second >= resolved.nodes.size()) {
    return Err(EngineError::invalid_operation(fmt::format("graph row edge references missing node alias '{}'", alias)));
  }
  // Points into resolved.nodes, which run_required_edge_step relies on when it works out the
  // anchor's index by subtraction.
  return &resolved.nodes[it->second];
}

// Which ends the rows bind decides what the join reads: an end's id set
// only serves rows that leave it unbound, and the candidate index only
// rows that bind an end. A missing slot is reported by the join itself.
struct BoundEnds {
  // Each flag is set by a single row. One row binding only from and another binding only to set
  // all three.
  bool some_from_free = false;
  bool some_to_free = false;
  bool some_bound = false;
};

BoundEnds bound_ends_of(const std::vector<GraphBindingRow>& rows, const ResolvedEdgePattern& step) {
  BoundEnds b;
  for (const GraphBindingRow& row : rows) {
    // A slot index past the row's end counts as free here, which keeps this function free of
    // errors.
    const bool f = step.from_slot.index < row.node_slots.size() &&
                   row.node_slots.state(step.from_slot.index) == SlotState::Bound;
    const bool t = step.to_slot.index < row.node_slots.size() &&
                   row.node_slots.state(step.to_slot.index) == SlotState::Bound;
    b.some_from_free = b.some_from_free || !f;
    b.some_to_free = b.some_to_free || !t;
    b.some_bound = b.some_bound || f || t;
  }
  return b;
}

// The admissible ids of one end of the candidates (`end` of each).
Result<absl::flat_hash_set<NodeId>> end_id_set(const SourceList& sources, const ResolvedNodePattern& pattern,
                                               const EdgeSourceRead& read, NodeId OrientedEdgeCandidate::*end,
                                               const VisibilityCache* known) {
  std::vector<NodeId> ids;
  ids.reserve(read.candidates.size());
  // One id per candidate, so a node shared by several edges appears several times until the set is
  // built.
  for (const OrientedEdgeCandidate& c : read.candidates) ids.push_back(c.*end);
  return build_endpoint_id_set(sources, pattern, std::move(ids), read.endpoints_verified, known);
}

// The id sets of both ends, and the sets the join reads of them.
struct StepEndSets {
  absl::flat_hash_set<NodeId> from;
  absl::flat_hash_set<NodeId> to;
  // Points at `from` and `to` of this same object, so it must not be copied or moved once
  // build_step_sets has filled it.
  StepSets sets;
};

// An end whose ids the source verified and whose pattern constrains
// nothing admits every candidate: it needs no set. One alias at both ends
// joins loops only: the from side's ids serve.
Result<void> build_step_sets(const SourceList& sources, const ResolvedEdgePattern& step,
                             const ResolvedNodePattern& from_pattern, const ResolvedNodePattern& to_pattern,
                             const EdgeSourceRead& read, const BoundEnds& bound, const VisibilityCache* known,
                             StepEndSets& out) {
  const bool loops_only = step.from_alias == step.to_alias;
  const bool from_open = read.endpoints_verified && !node_pattern_constrains(from_pattern);
  const bool to_open = loops_only ? from_open : read.endpoints_verified && !node_pattern_constrains(to_pattern);
  // Verifying ids can cost reads, so the set is built only when some row leaves the end free. For
  // loops, the from set also has to serve rows whose to end is free.
  if (!from_open && (bound.some_from_free || (loops_only && bound.some_to_free))) {
    out.from = VS_TRY(end_id_set(sources, from_pattern, read, &OrientedEdgeCandidate::from_id, known));
  }
  if (!to_open && bound.some_to_free && !loops_only) {
    out.to = VS_TRY(end_id_set(sources, to_pattern, read, &OrientedEdgeCandidate::to_id, known));
  }
  // A set skipped above because every row binds that end is still pointed to, though empty. That
  // works only because the join ignores the set of a bound end; `bound` must therefore describe
  // the very rows that are joined.
  out.sets = StepSets{from_open ? nullptr : &out.from, to_open ? nullptr : (loops_only ? &out.from : &out.to)};
  return {};
}

// Every row joined with each candidate that fits the ends it binds. One
// row scans the candidates in order; more rows look theirs up by their
// bound ends (EdgeCandidateLookup).
Result<std::vector<GraphBindingRow>> join_step_candidates(const ResolvedEdgePattern& step, const GraphRowOptions& caps,
                                                          const std::vector<GraphBindingRow>& live,
                                                          const EdgeSourceRead& read, const StepSets& sets,
                                                          bool indexed, bool exists_mode, GraphRowBindingSink* sink) {
  std::vector<GraphBindingRow> out;
  // One lookup serves all rows, so the map by to id, once built for a row, is there for the rows
  // after it.
  EdgeCandidateLookup lookup(read.candidates);
  // A single row joins at most every candidate once; rows whose bound
  // ends look their candidates up mostly join each candidate once between
  // them, so the candidates' count saves the growth of a later step too.
  if (!exists_mode && sink == nullptr && (live.size() == 1 || indexed)) {
    // With 5000 candidates and a cap of 1000, room is made for 1000 rows. An exists check stops at
    // its first row and a sink leaves `out` empty, so neither reserves.
    out.reserve(std::min<uint64_t>(read.candidates.size(), caps.max_intermediate_bindings));
  }
  for (const GraphBindingRow& row : live) {
    const auto [from_bound, from] = VS_TRY(bound_node_at(row, step.from_slot));
    const auto [to_bound, to] = VS_TRY(bound_node_at(row, step.to_slot));
    // `indexed` speaks for the rows as a whole; a row among them that binds neither end still
    // scans every candidate.
    if ((from_bound || to_bound) && indexed) {
      VS_TRY(lookup.each_match(from_bound, from, to_bound, to, [&](const OrientedEdgeCandidate& c) -> Result<bool> {
        VS_TRY(bind_edge_candidate(caps, step, sets, from_bound, from, to_bound, to, row, c, out, sink));
        return exists_mode && !out.empty();
      }));
      // One joined row settles an exists check, so the remaining rows are not joined.
      if (exists_mode && !out.empty()) return out;
    } else {
      for (const OrientedEdgeCandidate& c : read.candidates) {
        VS_TRY(bind_edge_candidate(caps, step, sets, from_bound, from, to_bound, to, row, c, out, sink));
        if (exists_mode && !out.empty()) return out;
      }
    }
  }
  return out;
}

}  // namespace

// Narrows the rows to those that can match, reads one candidate list for all of them, then joins.
// The skipped cases come first so that no source is read for them. With a sink the returned list
// is empty and the joins are in the sink.
Result<std::vector<GraphBindingRow>> run_required_edge_step(const GraphRowRunContext& cx,
                                                            const ResolvedGraphRowQuery& resolved,
                                                            const GraphRowPhysicalPlan& plan, uint64_t edge_index,
                                                            std::vector<GraphBindingRow> rows, bool exists_mode,
                                                            GraphRowBindingSink* sink) {
  if (edge_index >= resolved.edges.size()) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph row physical plan references missing edge index {}", edge_index)));
  }
  const ResolvedEdgePattern& step = resolved.edges[edge_index];
  // A plan with no entry for this edge is no error: the value only names the intended driver in
  // notes and does not pick the source.
  const uint8_t planned = edge_index < plan.edge_sources.size() ? plan.edge_sources[edge_index] : kEdgeSourceNotPlanned;
  const GraphRowOptions& options = cx.query->options;
  if (rows.empty()) {
    push_skipped_note(cx.record, step, planned, "skipped_due_to_empty_frontier");
    return rows;
  }
  std::vector<GraphBindingRow> live = VS_TRY(rows_with_both_ends(rows, step.from_slot, step.to_slot));
  if (live.empty()) {
    push_skipped_note(cx.record, step, planned, "skipped_due_to_null_required_endpoint");
    return live;
  }
  const std::optional<EdgeSourcePlan>* own = nullptr;
  // A source planned under another frontier cap or scan permission may not be legal for this
  // query. On a mismatch `own` stays null and the source is planned afresh where it is needed.
  if (edge_index < plan.unbound_edge_sources.size() && plan.unbound_limit == options.max_frontier &&
      plan.unbound_full_scan == options.allow_full_scan) {
    own = &plan.unbound_edge_sources[edge_index];
  }
  // The request keeps a reference to this empty optional, so it has to be a named local that
  // outlives the read, not a temporary.
  const std::optional<GraphRowCapContext> no_cap_context;
  EdgeSourceReadRequest request = run_edge_source_request(cx, step, planned, no_cap_context);
  request.own = own;
  request.visibility = cx.visibility;
  const ResolvedNodePattern* from_pattern = VS_TRY(step_end_pattern(resolved, step.from_alias));
  const ResolvedNodePattern* to_pattern = VS_TRY(step_end_pattern(resolved, step.to_alias));
  // A step that does not touch what the segment bound so far (a second
  // pattern of one OPTIONAL MATCH) starts, where its edges have no source
  // of their own, from the nodes of an anchored end: the from end's when
  // its pattern constrains it.
  std::optional<std::vector<GraphBindingRow>> start_rows;
  // The checks run from cheap to costly: planning the step's own source happens only when an end
  // can be an anchor and some row binds neither end.
  if ((node_pattern_constrains(*from_pattern) || node_pattern_constrains(*to_pattern)) &&
      VS_TRY(some_row_binds_neither_end(step, live)) && !VS_TRY(step_has_own_source(cx, step, own))) {
    // The from end wins when both patterns constrain; the to end is used only when the from
    // pattern constrains nothing.
    const bool at_to_end = !node_pattern_constrains(*from_pattern);
    const ResolvedNodePattern* anchor = at_to_end ? to_pattern : from_pattern;
    const std::vector<NodeId> starts =
        VS_TRY(read_node_anchor_candidates(cx, options.max_intermediate_bindings, *anchor, false, &plan,
                                           static_cast<uint64_t>(anchor - resolved.nodes.data())));
    start_rows = VS_TRY(pattern_start_read_rows(cx.query->schema, step, live, starts, at_to_end));
    // Empty only when the anchor gave no nodes and no live row binds an end, so there is nothing
    // an edge could join.
    if (start_rows->empty()) {
      push_skipped_note(cx.record, step, planned, "skipped_due_to_empty_frontier");
      return std::vector<GraphBindingRow>();
    }
  }
  // The start rows decide only which edges are read. The join below still runs over `live`, whose
  // rows carry the bindings made so far.
  EdgeSourceRead read = VS_TRY(read_graph_row_edge_source(request, start_rows ? *start_rows : live));
  if (read.candidates.empty()) return std::vector<GraphBindingRow>();

  // The join takes a failed node binding for a candidate that does not fit. A slot of the wrong
  // kind is therefore reported here, before it could pass for an empty result.
  if (step.from_slot.kind != GraphBindingKind::Node) return Err(slot_kind_error(step.from_slot.kind, GraphBindingKind::Node));
  if (step.to_slot.kind != GraphBindingKind::Node) return Err(slot_kind_error(step.to_slot.kind, GraphBindingKind::Node));
  // Taken from `live`, not from the start rows: those bind ends that the joined rows leave free,
  // and the sets needed for these ends would go unbuilt.
  const BoundEnds bound = bound_ends_of(live, step);
  StepEndSets ends;
  VS_TRY(build_step_sets(*cx.view->sources, step, *from_pattern, *to_pattern, read, bound, cx.visibility, ends));
  // A single row needs at most one pass over the candidates, so the lookup is used only from two
  // rows on, and only if some row has an end to look up by.
  const bool indexed = bound.some_bound && live.size() > 1;
  return join_step_candidates(step, options, live, read, ends.sets, indexed, exists_mode,
                              sink);
}

}  // namespace velstrand::query
