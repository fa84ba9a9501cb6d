// The graph-row runtime driver, its drivers and its optional groups.
#include "query/exec/rows/graph_row_run.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "query/exec/rows/binding_hydration.h"
#include "query/exec/rows/graph_row_caps.h"
#include "query/exec/rows/graph_row_edge_step.h"
#include "query/exec/ids/node_exec.h"
#include "query/exec/rows/variable_length_path.h"
#include "query/expr/bound_eval.h"
#include "query/expr/row_keys.h"
#include "query/expr/sort_atom.h"
#include "query/plan/node_planner.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

using Rows = std::vector<GraphBindingRow>;

// The peak is raised before the comparison, so a run that fails still reports the count that broke
// the cap. The cap itself is allowed: with a cap of 100, 100 rows pass and 101 fail.
Result<void> check_intermediate_cap(const GraphRowRunContext& cx, uint64_t rows) {
  GraphRowRunCounters& c = *cx.counters;
  c.intermediate_bindings_peak = std::max(c.intermediate_bindings_peak, rows);
  if (rows > cx.query->options.max_intermediate_bindings) return Err(bindings_cap_exceeded_error(cx.query->options));
  return {};
}

// A plan anchored at a seeded alias reads its candidates from the rows
// alone: a row that leaves it unbound contradicts the plan.
EngineError seeded_anchor_unbound_error(const ResolvedNodePattern& pattern) {
  return EngineError::invalid_operation(fmt::format(
      "graph row anchor alias '{}' is bound by the incoming rows but one leaves it unbound", pattern.alias));
}

// The driver's index is a position in this query's node list, so the plan must have been made for
// the same resolved query. The pointer returned points into that list and lives no longer than it
// does.
Result<const ResolvedNodePattern*> anchor_pattern(const ResolvedGraphRowQuery& resolved,
                                                  const GraphRowInitialDriver& driver) {
  if (driver.index >= resolved.nodes.size()) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph row physical plan references missing node index {}", driver.index)));
  }
  return &resolved.nodes[driver.index];
}

// Finds the segment by its id, not its position, then feeds rows through its edges in planned
// order. Absent rows mean that nothing has run yet and the driver makes the first ones; present
// but empty rows mean that earlier pieces matched nothing, and they must not be replaced by fresh
// ones.
Result<Rows> run_required_segment(const GraphRowRunContext& cx, const ResolvedGraphRowQuery& resolved,
                                  const GraphRowPhysicalPlan& plan, uint64_t segment_id, std::optional<Rows> rows,
                                  bool exists_mode, GraphRowBindingSink* sink) {
  const GraphRowRequiredSegment* segment = nullptr;
  for (const GraphRowRequiredSegment& s : plan.required_segments) {
    if (s.segment_id == segment_id) {
      segment = &s;
      break;
    }
  }
  if (segment == nullptr) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph row physical plan is missing required segment {}", segment_id)));
  }
  Rows current;
  if (!rows) {
    // Exists mode is withheld from the driver because its first candidate may fail an edge. If
    // nodes 5 and 9 are candidates and only 9 has the edge, reading just 5 would wrongly report no
    // match.
    current = VS_TRY(initial_driver_rows(cx, resolved, segment->driver, false, &plan));
  } else {
    current = VS_TRY(anchor_input_rows(cx, cx.query->options.max_intermediate_bindings, resolved, segment->driver,
                                       std::move(*rows), &plan));
  }
  for (size_t i = 0; i < segment->edges.size(); ++i) {
    // Rows are complete for this segment only after its last edge, so no earlier edge may stop at
    // one row or write to the sink.
    const bool last = i + 1 == segment->edges.size();
    current = VS_TRY(run_required_edge_step(cx, resolved, plan, segment->edges[i], std::move(current),
                                            exists_mode && last, last ? sink : nullptr));
  }
  return current;
}

// --- optional groups ---

struct AtomListLess {
  // Lexicographic order, with a list that is a prefix of another placed first: [1] comes before
  // [1, 2]. Two lists are the same map key only when their lengths agree and each pair of atoms
  // compares as 0.
  bool operator()(const SortAtomList& a, const SortAtomList& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const int c = compare_sort_atoms(a[i], b[i]);
      if (c != 0) return c < 0;
    }
    return a.size() < b.size();
  }
};

// The group's WHERE on its matches: hydrated with what it reads, kept when
// it is true.
Result<Rows> filter_optional_rows(const GraphRowRunContext& cx, const OptionalApplyRuntime& piece, Rows rows) {
  if (!piece.has_predicate || !piece.predicate) return rows;
  VS_TRY(hydrate_binding_rows(*cx.view, rows, cx.query->schema, piece.predicate_needs));
  Rows kept;
  for (GraphBindingRow& row : rows) {
    if (VS_TRY(eval_where_predicate(*piece.predicate, row))) kept.push_back(std::move(row));
  }
  return kept;
}

// Marks the group's slots as null instead of leaving them unbound. The difference matters later:
// anchor_input_rows drops a row whose anchor is null but expands one whose anchor is merely
// unbound.
Result<void> null_extend(const GraphRowRunContext& cx, const OptionalApplyRuntime& piece, GraphBindingRow& row) {
  for (const SlotRef& slot : piece.introduced_slots) {
    VS_TRY(bind_null_slot(row, cx.query->schema, slot.index, slot.kind));
  }
  return {};
}

// Checking after each push stops a large product one row past the cap, before the rest of it is
// built.
Result<void> append_capped(const GraphRowRunContext& cx, Rows& out, GraphBindingRow row) {
  out.push_back(std::move(row));
  if (out.size() > cx.query->options.max_intermediate_bindings) return Err(bindings_cap_exceeded_error(cx.query->options));
  return {};
}

// Starts from the left row and takes only the introduced slots from the match. In the correlated
// case the match grew from another row of the same group, whose remaining slots can differ from
// this left row's and must not overwrite them.
Result<void> append_match(const GraphRowRunContext& cx, const OptionalApplyRuntime& piece, Rows& out,
                          const GraphBindingRow& left, const GraphBindingRow& match) {
  GraphBindingRow row = left;
  VS_TRY(copy_binding_slots(row, match, piece.introduced_slots));
  return append_capped(cx, out, std::move(row));
}

std::string slots_text(const GraphRowRunContext& cx, const std::vector<BindingSlotRef>& slots) {
  return slot_list_text(cx.query->schema, slots);
}

// No slot ties the group to the left rows, so it runs once from a single empty row and every left
// row is paired with every match. Three left rows and four matches give 12 rows; with no match,
// the three left rows come out null-extended. Left order is kept.
Result<Rows> apply_uncorrelated(const GraphRowRunContext& cx, const OptionalApplyRuntime& piece,
                                const GraphRowPhysicalPlan& plan, Rows left) {
  Rows sub = VS_TRY(run_graph_row_plan(cx, *piece.group, plan, Rows{new_binding_row(cx.query->schema)}, false));
  sub = VS_TRY(filter_optional_rows(cx, piece, std::move(sub)));
  Rows out;
  for (GraphBindingRow& row : left) {
    if (sub.empty()) {
      VS_TRY(null_extend(cx, piece, row));
      VS_TRY(append_capped(cx, out, std::move(row)));
      continue;
    }
    for (const GraphBindingRow& match : sub) VS_TRY(append_match(cx, piece, out, row, match));
  }
  if (cx.record != nullptr) {
    // Moving rows out of the vector does not change its length, so left.size() still gives the
    // number of left rows. The product saturates instead of wrapping round.
    const uint64_t hits = sub.empty() ? 0 : saturating_mul(left.size(), sub.size());
    cx.record->runtime("OptionalApplyRuntime",
        fmt::format("piece_index={}; correlated=false; left_rows={}; reusable_subplan_rows={}; hit_rows={}; "
                    "miss_rows={}; output_rows={}; left_outer=true; full_scan_per_left_row=false; where_present={}; "
                    "introduced_slots={}; dependency_slots={}; left_slots={}",
                    piece.piece_index, left.size(), sub.size(), hits, sub.empty() ? left.size() : 0, out.size(),
                    piece.has_predicate, slots_text(cx, piece.introduced_slots),
                    slots_text(cx, piece.correlated_slots), slots_text(cx, piece.outer_bound_slots)));
  }
  return out;
}

// Groups the left rows by their dependency values, runs the subplan once for all distinct values,
// then joins the matches back by key. Say four left rows have keys A, B, A and one null: two seeds
// run. If A has three matches and B none, the output is 2 * 3 rows for A, one null-extended row
// for B and one for the null key, 8 in all.
Result<Rows> apply_correlated_optional(const GraphRowRunContext& cx, const OptionalApplyRuntime& piece,
                                       const GraphRowPhysicalPlan& plan, Rows left) {
  const GraphBindingSchema& schema = cx.query->schema;
  struct Group {
    Rows rows;
  };
  std::vector<Group> groups;
  std::vector<SortAtomList> group_keys;
  std::map<SortAtomList, size_t, AtomListLess> by_key;
  Rows null_rows;
  const uint64_t left_count = left.size();
  for (GraphBindingRow& row : left) {
    // One null among the dependencies is enough to make the row a miss. It is set aside so that it
    // never seeds the subplan, but it still has to come out once, null-extended, because the join
    // is left outer.
    bool has_null = false;
    for (const SlotRef& slot : piece.correlated_slots) {
      if (VS_TRY(binding_slot_is_null(row, slot.index, slot.kind))) {
        has_null = true;
        break;
      }
    }
    if (has_null) {
      null_rows.push_back(std::move(row));
      continue;
    }
    SortAtomList key = VS_TRY(slot_ref_key_atoms(row, schema, piece.correlated_slots));
    // The value offered is the index the next group would get. A fresh key takes it and the two
    // pushes below make it true; a known key ignores it and keeps its own. This keeps
    // group_keys[g] the key of groups[g], which the output loop relies on.
    auto [it, fresh] = by_key.try_emplace(std::move(key), groups.size());
    if (fresh) {
      groups.emplace_back();
      group_keys.push_back(it->first);
    }
    groups[it->second].rows.push_back(std::move(row));
  }
  std::map<SortAtomList, Rows, AtomListLess> matches;
  if (!groups.empty()) {
    Rows seeds;
    seeds.reserve(groups.size());
    // One row stands for its whole group, since the rows of a group agree on the dependency slots.
    // It is copied, not moved, because the output loop still needs it.
    for (const Group& g : groups) seeds.push_back(g.rows.front());
    Rows sub = VS_TRY(run_graph_row_plan(cx, *piece.group, plan, std::move(seeds), false));
    sub = VS_TRY(filter_optional_rows(cx, piece, std::move(sub)));
    for (GraphBindingRow& row : sub) {
      // The key is computed again from the subplan's row to find its way back to the group. This
      // holds only while the subplan leaves the dependency slots as the seed bound them.
      SortAtomList key = VS_TRY(slot_ref_key_atoms(row, schema, piece.correlated_slots));
      matches[std::move(key)].push_back(std::move(row));
    }
  }
  // Output follows the order in which keys were first seen, with the null rows last, so it is not
  // the left order: left rows A1, B1, A2 come out as A1, A2, B1. Anything that needs an order must
  // sort afterwards.
  Rows out;
  uint64_t hit_groups = 0;
  uint64_t missed_groups = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    auto it = matches.find(group_keys[g]);
    if (it != matches.end() && !it->second.empty()) {
      ++hit_groups;
      for (const GraphBindingRow& row : groups[g].rows) {
        for (const GraphBindingRow& match : it->second) VS_TRY(append_match(cx, piece, out, row, match));
      }
    } else {
      ++missed_groups;
      for (GraphBindingRow& row : groups[g].rows) {
        VS_TRY(null_extend(cx, piece, row));
        VS_TRY(append_capped(cx, out, std::move(row)));
      }
    }
  }
  // The record adds these rows to the missed groups, so missed_groups mixes both: one missed group
  // and two null rows are written as 3.
  const uint64_t null_misses = null_rows.size();
  for (GraphBindingRow& row : null_rows) {
    VS_TRY(null_extend(cx, piece, row));
    VS_TRY(append_capped(cx, out, std::move(row)));
  }
  if (cx.record != nullptr) {
    cx.record->runtime("OptionalApplyRuntime",
        fmt::format("piece_index={}; correlated=true; left_rows={}; distinct_dependency_bindings={}; "
                    "dependency_null_misses={}; hit_groups={}; missed_groups={}; output_rows={}; left_outer=true; "
                    "batched_by_dependency_bindings=true; where_present={}; introduced_slots={}; "
                    "dependency_slots={}; left_slots={}",
                    piece.piece_index, left_count, groups.size(), null_misses, hit_groups,
                    saturating_add(missed_groups, null_misses), out.size(), piece.has_predicate,
                    slots_text(cx, piece.introduced_slots), slots_text(cx, piece.correlated_slots),
                    slots_text(cx, piece.outer_bound_slots)));
  }
  return out;
}

// The node patterns of a top-level run that no piece binds: neither an end
// of a required edge or a variable-length path nor introduced by an
// optional group. A run that starts from nothing binds them first, each to
// every candidate of its pattern.
std::vector<uint64_t> loose_node_patterns(const ResolvedGraphRowQuery& resolved) {
  // Edge and path ends are known by alias, while optional groups list slots, hence the two sets
  // and the two tests at the end. With nodes a, b, c and a single edge from a to b, the result is
  // [2].
  std::set<std::string, std::less<>> bound;
  for (const ResolvedEdgePattern& e : resolved.edges) {
    bound.insert(e.from_alias);
    bound.insert(e.to_alias);
  }
  std::set<SlotRef> introduced;
  // A fixed-path piece is passed over on purpose: it binds no node itself, and compose_fixed_paths
  // fails on an unbound one. A node that appears only in such a path therefore stays loose and
  // gets bound first.
  for (const GraphRowRuntimePiece& piece : resolved.pieces) {
    if (const OptionalApplyRuntime* o = piece.optional()) {
      introduced.insert(o->introduced_slots.begin(), o->introduced_slots.end());
    } else if (const VariableLengthPathRuntime* v = piece.variable_length()) {
      bound.insert(v->from_alias);
      bound.insert(v->to_alias);
    }
  }
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < resolved.nodes.size(); ++i) {
    const ResolvedNodePattern& n = resolved.nodes[i];
    if (!bound.contains(n.alias) && !introduced.contains(n.slot)) out.push_back(i);
  }
  return out;
}

// The edges of `slot` in `row` appended to `out`: none for a slot that is
// not Bound (an optional miss), one for an edge, every edge of a path.
Result<void> append_slot_edges(const GraphBindingRow& row, SlotRef slot, std::vector<EdgeId>& out) {
  switch (slot.kind) {
    case GraphBindingKind::Edge: {
      if (slot.index >= row.edge_slots.size()) return Err(slot_out_of_bounds_error("edge", slot.index));
      if (row.edge_slots.state(slot.index) == SlotState::Bound) out.push_back(row.edge_slots.id(slot.index));
      return {};
    }
    case GraphBindingKind::Path: {
      if (slot.index >= row.path_slots.size()) return Err(slot_out_of_bounds_error("path", slot.index));
      const PathSlot& s = row.path_slots[slot.index];
      if (s.state == SlotState::Bound) out.insert(out.end(), s.value.edge_ids.begin(), s.value.edge_ids.end());
      return {};
    }
    case GraphBindingKind::Hidden: {
      if (slot.index >= row.hidden_slots.size()) return Err(slot_out_of_bounds_error("hidden", slot.index));
      const HiddenSlotList& slots = row.hidden_slots;
      if (slots.state(slot.index) != SlotState::Bound) return {};
      // A hidden slot holds either a whole path or a single edge; a null path pointer means the
      // single edge.
      if (const PathOccurrence* p = slots.path(slot.index)) {
        out.insert(out.end(), p->edge_ids.begin(), p->edge_ids.end());
      } else {
        out.push_back(slots.id(slot.index));
      }
      return {};
    }
    // Other kinds carry no edges. The error names Edge as the expected kind, though Path and
    // Hidden slots are accepted as well.
    default:
      return Err(slot_kind_error(slot.kind, GraphBindingKind::Edge));
  }
}

// Keeps, in order, the rows that bind no edge twice within any of
// `groups`.
Result<Rows> keep_distinct_edge_rows(const std::vector<std::vector<BindingSlotRef>>& groups, Rows rows) {
  std::vector<EdgeId> edges;
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    bool repeats = false;
    for (const std::vector<BindingSlotRef>& group : groups) {
      // Emptied for each group, because the rule holds within a group only. Edges [7, 3, 7] in one
      // group sort to [3, 7, 7] and drop the row, while 7 once in each of two groups is allowed.
      edges.clear();
      for (const BindingSlotRef& slot : group) VS_TRY(append_slot_edges(rows[i], slot, edges));
      std::sort(edges.begin(), edges.end());
      if (std::adjacent_find(edges.begin(), edges.end()) != edges.end()) {
        repeats = true;
        break;
      }
    }
    if (repeats) continue;
    // Survivors are moved down in place, which keeps their order. The test avoids moving a row
    // onto itself, which could leave it emptied.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return rows;
}

}  // namespace

EngineError slot_kind_error(GraphBindingKind got, GraphBindingKind expected) {
  return EngineError::invalid_operation(fmt::format("graph row binding slot has kind {}, expected {}",
                                                    binding_kind_name(got), binding_kind_name(expected)));
}

EngineError slot_out_of_bounds_error(std::string_view word, uint64_t index) {
  return EngineError::invalid_operation(fmt::format("graph row {} slot {} is out of bounds", word, index));
}

// Runs the pattern's node query and returns its ids, or fails when there are more than the cap. A
// result outside exists mode is therefore the full candidate set and never a silently cut one.
Result<std::vector<NodeId>> read_node_anchor_candidates(const GraphRowRunContext& cx, uint64_t cap,
                                                        const ResolvedNodePattern& pattern, bool exists_mode,
                                                        const GraphRowPhysicalPlan* plan, uint64_t index) {
  NormalizedNodeQuery q = pattern.query;
  // An anchor needs the candidates from the start, so a resume position in the pattern's query is
  // dropped.
  q.after.reset();
  // One id more than the cap is requested so that an overflow shows without reading everything: a
  // cap of 100 asks for 101. The largest cap is used as it stands, since adding 1 would wrap to 0
  // and ask for nothing.
  q.limit = exists_mode ? 1 : (cap == std::numeric_limits<uint64_t>::max() ? cap : cap + 1);
  // Ranking planned the pattern's own query, which differs from this one
  // only where it resumes after an id or is limited otherwise.
  const bool planned = plan != nullptr && !pattern.query.after && index < plan->node_plans.size() &&
                       plan->node_plans[index] && plan->node_plan_limit == *q.limit;
  // The plan kept from ranking is copied, as the physical plan is const and may be consulted
  // again. If it was made for another limit, as can happen when exists mode asks for just 1, the
  // query is planned afresh.
  NodeQueryPlan node_plan = planned ? *plan->node_plans[index] : VS_TRY(plan_node_query(*cx.view, q));
  NodeQueryPage page = VS_TRY(open_node_query_stream(*cx.view, q, std::move(node_plan), false));
  // The reports are handed over before the cap check, so they reach the caller even when that
  // check fails.
  for (IndexHealthReport& r : page.index_health) cx.index_followups->push_back(std::move(r));
  // Either sign is enough: a further page, or more ids than the cap. In exists mode the read stops
  // at one id by design, so remaining candidates are no error.
  if (!exists_mode && (page.next_after.has_value() || page.ids.size() > cap)) {
    return Err(graph_row_cap_exceeded_error(cx.query->options.bindings_cap_option, cap));
  }
  return std::move(page.ids);
}

Result<std::vector<GraphBindingRow>> initial_driver_rows(const GraphRowRunContext& cx,
                                                         const ResolvedGraphRowQuery& resolved,
                                                         const GraphRowInitialDriver& driver, bool exists_mode,
                                                         const GraphRowPhysicalPlan* plan) {
  Rows out;
  if (driver.tag != GraphRowInitialDriver::Tag::NodeAnchor) {
    // A driver that anchors no node still yields one row with nothing bound. Pieces extend the
    // rows they are given, so no row at all would end the match before it began.
    out.push_back(new_binding_row(cx.query->schema));
    return out;
  }
  const ResolvedNodePattern* pattern = VS_TRY(anchor_pattern(resolved, driver));
  if (resolved.seeded(driver.index)) return Err(seeded_anchor_unbound_error(*pattern));
  std::vector<NodeId> ids = VS_TRY(read_node_anchor_candidates(cx, cx.query->options.max_intermediate_bindings,
                                                               *pattern, exists_mode, plan, driver.index));
  if (exists_mode && ids.size() > 1) ids.erase(ids.begin() + 1, ids.end());
  const GraphBindingRow empty = new_binding_row(cx.query->schema);
  for (NodeId id : ids) {
    GraphBindingRow row = empty;
    VS_TRY(bind_node_slot(row.node_slots, pattern->slot.index, pattern->slot.kind, NodeEntry(id)));
    out.push_back(std::move(row));
  }
  return out;
}

// Each row meets one of three fates at the anchor slot: null drops it, bound keeps it as it is,
// unbound replaces it by one copy per candidate. Three rows with 5, null and unbound, and
// candidates 5 and 9, give 1 + 0 + 2 = 3 rows. A driver without a node anchor returns the rows
// untouched.
Result<std::vector<GraphBindingRow>> anchor_input_rows(const GraphRowRunContext& cx, uint64_t cap,
                                                       const ResolvedGraphRowQuery& resolved,
                                                       const GraphRowInitialDriver& driver,
                                                       std::vector<GraphBindingRow> rows,
                                                       const GraphRowPhysicalPlan* plan) {
  if (driver.tag != GraphRowInitialDriver::Tag::NodeAnchor || rows.empty()) return rows;
  const ResolvedNodePattern* pattern = VS_TRY(anchor_pattern(resolved, driver));
  const SlotRef slot = pattern->slot;
  std::optional<std::vector<NodeId>> candidates;
  Rows out;
  for (GraphBindingRow& row : rows) {
    if (VS_TRY(binding_slot_is_null(row, slot.index, slot.kind))) continue;
    if (slot.kind != GraphBindingKind::Node) return Err(slot_kind_error(slot.kind, GraphBindingKind::Node));
    if (slot.index >= row.node_slots.size()) return Err(slot_out_of_bounds_error("node", slot.index));
    if (row.node_slots.state(slot.index) == SlotState::Bound) {
      out.push_back(std::move(row));
      continue;
    }
    if (resolved.seeded(driver.index)) return Err(seeded_anchor_unbound_error(*pattern));
    // Read when the first unbound row turns up and shared by the later ones, so rows that all bind
    // the anchor cost no node query.
    if (!candidates) candidates = VS_TRY(read_node_anchor_candidates(cx, cap, *pattern, false, plan, driver.index));
    for (NodeId id : *candidates) {
      GraphBindingRow copy = row;
      VS_TRY(bind_node_slot(copy.node_slots, slot.index, slot.kind, NodeEntry(id)));
      out.push_back(std::move(copy));
      // Checked per copy because the product grows fast: 1,000 unbound rows and 1,000 candidates
      // would make a million rows.
      if (out.size() > cap) return Err(graph_row_cap_exceeded_error(cx.query->options.bindings_cap_option, cap));
    }
  }
  return out;
}

// Fills the path slot of each row, in place, from node and edge ids the row already holds. The
// pieces that bind those slots must have run before, and an unbound or null one is an error, not a
// miss. After an error some rows may already carry their path, so the rows should be discarded.
Result<void> compose_fixed_paths(const GraphRowRunContext& cx, const FixedPathComposeRuntime& piece,
                                 std::vector<GraphBindingRow>& rows, bool exists_mode) {
  const auto unbound = [&](std::string_view what) {
    return EngineError::invalid_operation(
        fmt::format("graph row fixed path '{}' cannot compose from an unbound {} slot", piece.path_alias, what));
  };
  for (GraphBindingRow& row : rows) {
    std::vector<NodeId> node_ids;
    std::vector<EdgeId> edge_ids;
    // The ids are gathered in the order of the slot lists, so those lists decide the order of the
    // path.
    for (const SlotRef& s : piece.node_slots) {
      if (s.kind != GraphBindingKind::Node) return Err(slot_kind_error(s.kind, GraphBindingKind::Node));
      if (s.index >= row.node_slots.size()) return Err(slot_out_of_bounds_error("node", s.index));
      if (row.node_slots.state(s.index) != SlotState::Bound) return Err(unbound("node"));
      node_ids.push_back(row.node_slots.id(s.index));
    }
    for (const FixedPathEdgeSlot& e : piece.edge_slots) {
      if (e.hidden) {
        if (e.slot.kind != GraphBindingKind::Hidden) return Err(slot_kind_error(e.slot.kind, GraphBindingKind::Hidden));
        if (e.slot.index >= row.hidden_slots.size()) return Err(slot_out_of_bounds_error("hidden", e.slot.index));
        if (row.hidden_slots.state(e.slot.index) != SlotState::Bound) return Err(unbound("edge"));
        // A hidden slot can also hold a whole path, whose several edges cannot stand in for the
        // one edge needed here.
        if (row.hidden_slots.path(e.slot.index) != nullptr) {
          return Err(EngineError::invalid_operation(fmt::format(
              "graph row hidden slot {} contains a path occurrence, not an edge occurrence", e.slot.index)));
        }
        edge_ids.push_back(row.hidden_slots.id(e.slot.index));
      } else {
        if (e.slot.kind != GraphBindingKind::Edge) return Err(slot_kind_error(e.slot.kind, GraphBindingKind::Edge));
        if (e.slot.index >= row.edge_slots.size()) return Err(slot_out_of_bounds_error("edge", e.slot.index));
        if (row.edge_slots.state(e.slot.index) != SlotState::Bound) return Err(unbound("edge"));
        edge_ids.push_back(row.edge_slots.id(e.slot.index));
      }
    }
    RowPathValue path = VS_TRY(validate_path_ids(std::move(node_ids), std::move(edge_ids)));
    VS_TRY(bind_path_slot(row.path_slots, piece.path_slot.index, piece.path_slot.kind, std::move(path)));
  }
  if (cx.record != nullptr) {
    cx.record->runtime("FixedPathComposeRuntime",
                      fmt::format("path={}; rows={}; edges_per_path={}; no_new_index_scans=true; "
                                  "hydration_deferred=true",
                                  piece.path_alias, rows.size(), piece.edge_slots.size()));
  }
  // Cutting down to one row is right only for the last piece, which is when the caller sets
  // exists_mode. It comes after the record is written, so the recorded row count covers all
  // composed rows.
  if (exists_mode && rows.size() > 1) rows.resize(1);
  return {};
}

Result<std::vector<GraphBindingRow>> apply_optional_group(const GraphRowRunContext& cx,
                                                          const OptionalApplyRuntime& piece,
                                                          std::vector<GraphBindingRow> rows) {
  // A left outer join of no rows is empty whatever the group matches, so this returns before the
  // group is even planned.
  if (rows.empty()) {
    if (cx.record != nullptr) {
      cx.record->runtime("OptionalApplyRuntime",
                        fmt::format("piece_index={}; left_rows=0; hits=0; misses=0; output_rows=0; "
                                    "skipped_due_to_empty_frontier=true",
                                    piece.piece_index));
    }
    return rows;
  }
  const GraphRowPhysicalPlan plan =
      VS_TRY(plan_graph_row_anchor(*cx.view, cx.query->options, cx.query->at_epoch, *piece.group, false));
  // Without dependency slots a single run of the group serves all left rows; with them the runs
  // must be seeded by value.
  if (piece.correlated_slots.empty()) return apply_uncorrelated(cx, piece, plan, std::move(rows));
  return apply_correlated_optional(cx, piece, plan, std::move(rows));
}

// The context keeps pointers to the view, the query, the followups and the counters, so all four
// must outlive it. The run record is not set here; a caller that wants one assigns it afterwards.
GraphRowRunContext graph_row_run_context(const ReadView& view, const NormalizedGraphRowQuery& query, int64_t at_epoch,
                                         std::vector<IndexHealthReport>* index_followups,
                                         GraphRowRunCounters* counters) {
  GraphRowRunContext cx;
  cx.view = &view;
  cx.query = &query;
  cx.at_epoch = at_epoch;
  cx.cutoffs = edge_query_prune_cutoffs(view);
  cx.index_followups = index_followups;
  cx.counters = counters;
  return cx;
}

namespace {

Result<std::vector<GraphBindingRow>> run_graph_row_pieces(const GraphRowRunContext& cx,
                                                          const ResolvedGraphRowQuery& resolved,
                                                          const GraphRowPhysicalPlan& plan,
                                                          std::optional<std::vector<GraphBindingRow>> rows,
                                                          bool exists_mode, GraphRowBindingSink* sink);

}  // namespace

// Entry point for the top-level run and, through the optional groups, for nested ones, so the two
// functions call each other to the depth of the nesting.
Result<std::vector<GraphBindingRow>> run_graph_row_plan(const GraphRowRunContext& cx,
                                                        const ResolvedGraphRowQuery& resolved,
                                                        const GraphRowPhysicalPlan& plan,
                                                        std::optional<std::vector<GraphBindingRow>> rows,
                                                        bool exists_mode, GraphRowBindingSink* sink) {
  if (!resolved.distinct_edge_slots.empty()) {
    // Exists mode and the sink are both withheld here, since the distinct-edge filter needs
    // finished rows. The first row found might repeat an edge and be dropped while a later one is
    // good, and a row already in the sink could not be taken back. The rows come back as the
    // result even when a sink was passed.
    Rows out = VS_TRY(run_graph_row_pieces(cx, resolved, plan, std::move(rows), false, nullptr));
    out = VS_TRY(keep_distinct_edge_rows(resolved.distinct_edge_slots, std::move(out)));
    if (exists_mode && out.size() > 1) out.resize(1);
    return out;
  }
  return run_graph_row_pieces(cx, resolved, plan, std::move(rows), exists_mode, sink);
}

namespace {

// Threads one set of rows through the pieces in order, each taking what the one before returned.
// Absent rows mean a start from nothing, and only then are loose nodes bound first.
Result<std::vector<GraphBindingRow>> run_graph_row_pieces(const GraphRowRunContext& cx,
                                                          const ResolvedGraphRowQuery& resolved,
                                                          const GraphRowPhysicalPlan& plan,
                                                          std::optional<std::vector<GraphBindingRow>> rows,
                                                          bool exists_mode, GraphRowBindingSink* sink) {
  if (resolved.pieces.empty()) {
    GraphRowInitialDriver driver = plan.initial_driver;
    // With no piece to bind it, the node would stay unbound in a lone empty row, so the run is
    // anchored at the first pattern to read its candidates.
    if (driver.tag == GraphRowInitialDriver::Tag::EmptyBindingRow && !resolved.nodes.empty()) {
      driver = GraphRowInitialDriver{GraphRowInitialDriver::Tag::NodeAnchor, {}, 0, resolved.nodes[0].alias};
    }
    Rows out;
    if (!rows) {
      out = VS_TRY(initial_driver_rows(cx, resolved, driver, exists_mode, &plan));
    } else {
      out = VS_TRY(anchor_input_rows(cx, cx.query->options.max_intermediate_bindings, resolved, driver,
                                     std::move(*rows), &plan));
    }
    VS_TRY(check_intermediate_cap(cx, out.size()));
    return out;
  }
  if (!rows) {
    const std::vector<uint64_t> loose = loose_node_patterns(resolved);
    if (!loose.empty()) {
      rows = Rows{new_binding_row(cx.query->schema)};
      for (uint64_t index : loose) {
        const GraphRowInitialDriver driver{GraphRowInitialDriver::Tag::NodeAnchor, {}, index,
                                           resolved.nodes[index].alias};
        // Each loose pattern multiplies the rows: 3 candidates for one and 4 for the next make 12.
        // If one has none, the rows are empty and later patterns are not read. From here on the
        // rows are present, so a first required segment extends them instead of starting from its
        // driver.
        rows = VS_TRY(anchor_input_rows(cx, cx.query->options.max_intermediate_bindings, resolved, driver,
                                        std::move(*rows), &plan));
      }
      VS_TRY(check_intermediate_cap(cx, rows->size()));
    }
  }
  for (size_t i = 0; i < resolved.pieces.size(); ++i) {
    const GraphRowRuntimePiece& piece = resolved.pieces[i];
    const bool last = i + 1 == resolved.pieces.size();
    // A row that satisfies an early piece can still fail a later one, so only the last piece may
    // stop at its first row. The sink is held back in the same way and receives finished rows
    // only.
    const bool piece_exists = exists_mode && last;
    if (const RequiredSegmentBarrier* barrier = piece.barrier()) {
      rows = VS_TRY(run_required_segment(cx, resolved, plan, barrier->segment, std::move(rows), piece_exists,
                                         last && !exists_mode ? sink : nullptr));
    } else {
      // A leading optional group needs a left row to extend. Given none, it would be skipped and
      // its null-extended row lost.
      if (!rows) rows = Rows{new_binding_row(cx.query->schema)};
      if (const FixedPathComposeRuntime* path = piece.fixed_path()) {
        VS_TRY(compose_fixed_paths(cx, *path, *rows, piece_exists));
      } else if (const OptionalApplyRuntime* optional = piece.optional()) {
        // An optional group gets neither the exists flag nor the sink. When it comes last, exists
        // mode can return several rows, so callers should test for emptiness and not for a count
        // of one.
        rows = VS_TRY(apply_optional_group(cx, *optional, std::move(*rows)));
      } else if (const VariableLengthPathRuntime* var_path = piece.variable_length()) {
        rows = VS_TRY(run_variable_length_piece(cx, resolved, *var_path, std::move(*rows), piece_exists,
                                                last && !exists_mode ? sink : nullptr));
      }
    }
    // Rows the last piece handed to the sink have left the vector but still count against the cap:
    // 40 returned and 70 taken make 110.
    VS_TRY(check_intermediate_cap(cx, rows->size() + (last && sink != nullptr ? sink->taken : 0)));
  }
  // The list of pieces is not empty here and each piece leaves rows present, so the dereference
  // holds.
  return std::move(*rows);
}

}  // namespace

}  // namespace velstrand::query
