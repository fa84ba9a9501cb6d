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
  if (row.node_slots.state(slot.index) != SlotState::Bound) return std::pair<bool, NodeId>{false, 0};
  return std::pair<bool, NodeId>{true, row.node_slots.id(slot.index)};
}

// The ids each end admits; null admits every candidate's.
struct StepSets {
  const absl::flat_hash_set<NodeId>* from;
  const absl::flat_hash_set<NodeId>* to;
};

template <typename List>
bool slot_unbound(const List& slots, const std::optional<SlotRef>& slot, GraphBindingKind kind) {
  return !slot || (slot->kind == kind && slot->index < slots.size() && slots.state(slot->index) == SlotState::Unbound);
}

// Appends the row joined with one candidate (or hands the join to `sink`),
// or skips a candidate that does not fit the row's endpoints.
Result<void> bind_edge_candidate(uint64_t cap, const ResolvedEdgePattern& step, StepSets sets, bool from_bound,
                                 NodeId from, bool to_bound, NodeId to, const GraphBindingRow& row,
                                 const OrientedEdgeCandidate& c, std::vector<GraphBindingRow>& out,
                                 GraphRowBindingSink* sink) {
  if (from_bound ? c.from_id != from : sets.from != nullptr && !sets.from->contains(c.from_id)) return {};
  if (to_bound ? c.to_id != to : sets.to != nullptr && !sets.to->contains(c.to_id)) return {};
  const auto hand_over = [&]() -> Result<void> {
    VS_TRY(sink->take(row, step.from_slot, c.from_id, step.to_slot, c.to_id));
    if (++sink->taken + out.size() > cap) return Err(graph_row_cap_exceeded_error("max_intermediate_bindings", cap));
    return {};
  };
  // Fresh edge and hidden slots take the candidate's edge without fail;
  // anything else is bound into a copy first, for its own outcome.
  if (sink != nullptr && slot_unbound(row.edge_slots, step.edge_slot, GraphBindingKind::Edge) &&
      slot_unbound(row.hidden_slots, step.hidden_slot, GraphBindingKind::Hidden)) {
    if (!node_ends_bind(row, step.from_slot, c.from_id, step.to_slot, c.to_id)) return {};
    return hand_over();
  }
  GraphBindingRow copy = row;
  // One alias at both ends takes only loops: the second binding conflicts.
  if (!bind_node_slot(copy.node_slots, step.from_slot.index, step.from_slot.kind, NodeEntry(c.from_id))) return {};
  if (!bind_node_slot(copy.node_slots, step.to_slot.index, step.to_slot.kind, NodeEntry(c.to_id))) return {};
  if (step.edge_slot) {
    VS_TRY(bind_edge_slot(copy.edge_slots, step.edge_slot->index, step.edge_slot->kind, EdgeEntry(c.edge.id)));
  }
  if (step.hidden_slot) {
    VS_TRY(store_hidden_occurrence(copy.hidden_slots, step.hidden_slot->index, step.hidden_slot->kind,
                                   EdgeOccurrence{c.edge.id}));
  }
  if (sink != nullptr) return hand_over();
  out.push_back(std::move(copy));
  if (out.size() > cap) return Err(graph_row_cap_exceeded_error("max_intermediate_bindings", cap));
  return {};
}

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

std::span<const OrientedEdgeCandidate> EdgeCandidateLookup::from_run(NodeId from, bool to_bound, NodeId to) const {
  auto first = std::lower_bound(candidates_.begin(), candidates_.end(), from,
                                [](const OrientedEdgeCandidate& c, NodeId id) { return c.from_id < id; });
  auto last = std::upper_bound(first, candidates_.end(), from,
                               [](NodeId id, const OrientedEdgeCandidate& c) { return id < c.from_id; });
  if (to_bound) {
    first = std::lower_bound(first, last, to, [](const OrientedEdgeCandidate& c, NodeId id) { return c.to_id < id; });
    last = std::upper_bound(first, last, to, [](NodeId id, const OrientedEdgeCandidate& c) { return id < c.to_id; });
  }
  return {first, last};
}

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
                                                          std::vector<NodeId> ids, bool endpoints_verified) {
  if (endpoints_verified && !node_pattern_constrains(pattern)) return absl::flat_hash_set<NodeId>(ids.begin(), ids.end());
  return verify_endpoint_node_candidates(sources, pattern, std::move(ids));
}

Result<void> store_hidden_occurrence(HiddenSlotList& slots, uint64_t index, GraphBindingKind kind,
                                     HiddenOccurrenceValue value) {
  if (kind != GraphBindingKind::Hidden) return Err(slot_kind_error(kind, GraphBindingKind::Hidden));
  if (index >= slots.size()) {
    return Err(EngineError::invalid_operation(fmt::format("graph row hidden slot {} is out of bounds", index)));
  }
  const SlotState state = slots.state(index);
  if (state == SlotState::Unbound) {
    slots.set(index, HiddenSlot{SlotState::Bound, std::move(value)});
    return {};
  }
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
  const uint8_t planned = edge_index < plan.edge_sources.size() ? plan.edge_sources[edge_index] : kEdgeSourceNotPlanned;
  const GraphRowOptions& options = cx.query->options;
  if (rows.empty()) {
    push_skipped_note(cx.record, step, planned, "skipped_due_to_empty_frontier");
    return rows;
  }
  std::vector<GraphBindingRow> live;
  for (GraphBindingRow& row : rows) {
    const bool from_null = VS_TRY(binding_slot_is_null(row, step.from_slot.index, step.from_slot.kind));
    const bool to_null = VS_TRY(binding_slot_is_null(row, step.to_slot.index, step.to_slot.kind));
    if (!from_null && !to_null) live.push_back(std::move(row));
  }
  rows.clear();
  if (live.empty()) {
    push_skipped_note(cx.record, step, planned, "skipped_due_to_null_required_endpoint");
    return live;
  }
  const std::optional<EdgeSourcePlan>* own = nullptr;
  if (edge_index < plan.unbound_edge_sources.size() && plan.unbound_limit == options.max_frontier &&
      plan.unbound_full_scan == options.allow_full_scan) {
    own = &plan.unbound_edge_sources[edge_index];
  }
  EdgeSourceRead read = VS_TRY(read_graph_row_edge_source(
      *cx.view, options.max_frontier, options.allow_full_scan, step, planned, live, cx.at_epoch, cx.cutoffs,
      *cx.index_followups, cx.counters->frontier_peak, cx.record, std::nullopt, cx.forced_edge_source, own,
      cx.visibility));
  std::vector<GraphBindingRow> out;
  if (read.candidates.empty()) return out;

  auto from_it = resolved.node_index.find(step.from_alias);
  if (from_it == resolved.node_index.end() || from_it->second >= resolved.nodes.size()) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph row edge references missing node alias '{}'", step.from_alias)));
  }
  auto to_it = resolved.node_index.find(step.to_alias);
  if (to_it == resolved.node_index.end() || to_it->second >= resolved.nodes.size()) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph row edge references missing node alias '{}'", step.to_alias)));
  }
  if (step.from_slot.kind != GraphBindingKind::Node) return Err(slot_kind_error(step.from_slot.kind, GraphBindingKind::Node));
  if (step.to_slot.kind != GraphBindingKind::Node) return Err(slot_kind_error(step.to_slot.kind, GraphBindingKind::Node));
  // Which ends the rows bind decides what the join reads: an end's id set
  // only serves rows that leave it unbound, and the candidate index only
  // rows that bind an end. A missing slot is reported by the join itself.
  bool some_from_free = false, some_to_free = false, some_bound = false;
  for (const GraphBindingRow& row : live) {
    const bool f = step.from_slot.index < row.node_slots.size() &&
                   row.node_slots.state(step.from_slot.index) == SlotState::Bound;
    const bool t = step.to_slot.index < row.node_slots.size() &&
                   row.node_slots.state(step.to_slot.index) == SlotState::Bound;
    some_from_free = some_from_free || !f;
    some_to_free = some_to_free || !t;
    some_bound = some_bound || f || t;
  }
  const SourceList& sources = *cx.view->sources;
  const ResolvedNodePattern& from_pattern = resolved.nodes[from_it->second];
  const ResolvedNodePattern& to_pattern = resolved.nodes[to_it->second];
  const bool loops_only = step.from_alias == step.to_alias;
  // An end whose ids the source verified and whose pattern constrains
  // nothing admits every candidate: it needs no set.
  const bool from_open = read.endpoints_verified && !node_pattern_constrains(from_pattern);
  const bool to_open = loops_only ? from_open : read.endpoints_verified && !node_pattern_constrains(to_pattern);
  absl::flat_hash_set<NodeId> from_set;
  absl::flat_hash_set<NodeId> to_set;
  const bool from_needed = !from_open && (some_from_free || (loops_only && some_to_free));
  const bool to_needed = !to_open && some_to_free && !loops_only;
  if (from_needed) {
    std::vector<NodeId> from_ids;
    from_ids.reserve(read.candidates.size());
    for (const OrientedEdgeCandidate& c : read.candidates) from_ids.push_back(c.from_id);
    from_set = VS_TRY(build_endpoint_id_set(sources, from_pattern, std::move(from_ids), read.endpoints_verified));
  }
  if (to_needed) {
    std::vector<NodeId> to_ids;
    to_ids.reserve(read.candidates.size());
    for (const OrientedEdgeCandidate& c : read.candidates) to_ids.push_back(c.to_id);
    to_set = VS_TRY(build_endpoint_id_set(sources, to_pattern, std::move(to_ids), read.endpoints_verified));
  }
  // One alias at both ends joins loops only: the from side's ids serve.
  const StepSets sets{from_open ? nullptr : &from_set, to_open ? nullptr : (loops_only ? &from_set : &to_set)};
  // One row scans the candidates in order; more rows look theirs up by
  // their bound ends (EdgeCandidateLookup).
  const bool indexed = some_bound && live.size() > 1;
  EdgeCandidateLookup lookup(read.candidates);
  const uint64_t cap = options.max_intermediate_bindings;
  // A single row joins at most every candidate once.
  if (live.size() == 1 && !exists_mode && sink == nullptr) out.reserve(std::min<uint64_t>(read.candidates.size(), cap));
  for (const GraphBindingRow& row : live) {
    const auto [from_bound, from] = VS_TRY(bound_node_at(row, step.from_slot));
    const auto [to_bound, to] = VS_TRY(bound_node_at(row, step.to_slot));
    if ((from_bound || to_bound) && indexed) {
      VS_TRY(lookup.each_match(from_bound, from, to_bound, to, [&](const OrientedEdgeCandidate& c) -> Result<bool> {
        VS_TRY(bind_edge_candidate(cap, step, sets, from_bound, from, to_bound, to, row, c, out, sink));
        return exists_mode && !out.empty();
      }));
      if (exists_mode && !out.empty()) return out;
    } else {
      for (const OrientedEdgeCandidate& c : read.candidates) {
        VS_TRY(bind_edge_candidate(cap, step, sets, from_bound, from, to_bound, to, row, c, out, sink));
        if (exists_mode && !out.empty()) return out;
      }
    }
  }
  return out;
}

}  // namespace velstrand::query
