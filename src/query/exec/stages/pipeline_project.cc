// run_project_stage, phase by phase: hydration of the input, the plain
// projection or the grouping with its group output, DISTINCT, ORDER BY,
// SKIP and LIMIT, hydration for the filter, then WHERE.
#include "query/exec/stages/pipeline_project.h"

#include <algorithm>
#include <map>
#include <set>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "query/exec/stages/pipeline_aggregate.h"
#include "query/exec/stages/pipeline_exists.h"
#include "query/exec/stages/pipeline_label_aggregate.h"
#include "query/exec/stages/pipeline_rows.h"
#include "query/exec/stages/row_distinct.h"
#include "query/exec/stages/row_order.h"
#include "query/exec/stages/row_window.h"
#include "query/expr/bound_eval.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

EngineError project_error(std::string text) { return EngineError::invalid_operation(std::move(text)); }

// Only a With stage is held to the cap; a Return stage passes with any number of rows. A count
// equal to the cap passes, and because callers check after each append, a cap of 3 fails on the
// fourth row, before a fifth is evaluated.
Result<void> check_with_row_cap(const CompiledProjectStage& stage, size_t rows, const GraphPipelineOptions& options) {
  if (stage.kind == GraphProjectKind::With && rows > options.max_pipeline_rows) {
    return Err(project_error(fmt::format("graph pipeline exceeded max_pipeline_rows {}", options.max_pipeline_rows)));
  }
  return {};
}

// Makes one output row per input row, in input order. Carried slots and columns are both read from
// the input row and written to a new one, so no column can see a value that another column has
// just produced.
Result<std::vector<GraphBindingRow>> project_plain(const CompiledProjectStage& stage,
                                                   std::vector<GraphBindingRow> rows,
                                                   const GraphPipelineOptions& options) {
  std::vector<GraphBindingRow> out;
  out.reserve(rows.size());
  // Each input row is emptied once its output is built, so the two full sets of rows are not held
  // in memory together.
  for (GraphBindingRow& in : rows) {
    GraphBindingRow row = new_binding_row(stage.output_schema);
    for (const SlotCarry& c : stage.carry) {
      VS_TRY(bind_value_to_slot(row, c.to, VS_TRY(binding_value_at(in, c.from.index, c.from.kind))));
    }
    for (const ProjectColumn& col : stage.columns) {
      VS_TRY(bind_value_to_slot(row, col.slot, VS_TRY(eval_project_column(col, in))));
    }
    in = GraphBindingRow{};
    out.push_back(std::move(row));
    VS_TRY(check_with_row_cap(stage, out.size(), options));
  }
  return out;
}

// Feeds the rows to the table in input order, which matters for order-dependent results such as
// collected lists and float sums. For each row the group keys are evaluated first and the
// arguments after them, which fixes the error that is reported when several would fail.
Result<GroupedRows> project_grouped(const CompiledProjectStage& stage, const ProjectAggregation& agg,
                                    std::vector<GraphBindingRow> rows, const GraphPipelineOptions& options) {
  GroupTable table(agg, options);
  for (GraphBindingRow& in : rows) {
    std::vector<RowValue> key_values;
    key_values.reserve(agg.group_keys.size());
    for (const ProjectGroupKey& k : agg.group_keys) key_values.push_back(VS_TRY(eval_graph_expr(k.expr, in)));
    GroupEntry& group = *VS_TRY(table.find_or_add(std::move(key_values)));
    for (size_t i = 0; i < agg.aggregate_calls.size(); ++i) {
      const ProjectAggregateCall& call = agg.aggregate_calls[i];
      // A call without an argument is fed a null for each row. Its shape in the table records the
      // absent argument, which keeps this null distinguishable from an argument that evaluated to
      // null.
      RowValue v = call.arg ? VS_TRY(eval_graph_expr(*call.arg, in)) : RowValue::null();
      VS_TRY(table.add(group, i, std::move(v)));
    }
    in = GraphBindingRow{};
  }
  return grouped_output(stage, agg, std::move(table), options);
}

}  // namespace

// A column must have exactly one of source and row_expr: a source alone copies the slot, an
// expression alone is evaluated, and both or neither is an error. `how` affects only the
// expression case.
Result<RowValue> eval_project_column(const ProjectColumn& col, const GraphBindingRow& row, const PositionedEval* how) {
  if (col.source && !col.row_expr) return binding_value_at(row, col.source->index, col.source->kind);
  if (!col.row_expr || col.source) {
    return Err(project_error("graph pipeline projection item has invalid source/expression state"));
  }
  if (how != nullptr) return eval_graph_expr_positioned(*col.row_expr, row, *how);
  return eval_graph_expr(*col.row_expr, row);
}

// The shapes follow the order of aggregate_calls, so one index i addresses a call, its shape and
// its accumulator in every group.
GroupTable::GroupTable(const ProjectAggregation& agg, const GraphPipelineOptions& options)
    : limits_{options.max_groups, options.max_collect_items} {
  shapes_.reserve(agg.aggregate_calls.size());
  for (const ProjectAggregateCall& c : agg.aggregate_calls) shapes_.push_back({c.function, c.distinct, !c.arg});
}

// A group keeps the key values of the row that created it; later rows with an equal canonical key
// do not replace them. The cap limits new groups only: with max_groups 2, a third key fails while
// rows of the first two are still accepted.
Result<GroupEntry*> GroupTable::find_or_add(std::vector<RowValue> key_values) {
  GraphCanonicalKey key = VS_TRY(canonical_key_of(key_values));
  // One descent finds the group or the place of a new one: a key compare
  // costs more than the rest of a lookup.
  auto it = groups_.lower_bound(key);
  // The search stops at the first key not below the wanted one. With keys a and c present, b stops
  // at c, the two differ, and b is inserted just before c through the hint.
  if (it == groups_.end() || compare_canonical_keys(key, it->first) != 0) {
    if (groups_.size() >= limits_.max_groups) {
      return Err(project_error(fmt::format("graph pipeline exceeded max_groups {}", limits_.max_groups)));
    }
    it = groups_.emplace_hint(it, std::move(key),
                              GroupEntry{std::move(key_values), new_aggregate_accumulators(shapes_)});
  }
  return &it->second;
}

Result<void> GroupTable::add(GroupEntry& group, size_t call, RowValue value) {
  return group.accumulators[call].add(std::move(value), limits_);
}

namespace {

// The bytes of a plain scalar, after a tag that keeps variants apart; false
// for anything else.
bool append_plain_key(std::string& out, const RowValue& v) {
  // The tag tells the variant and the number of bytes that follow it, so the encodings of several
  // values can be joined without separators and stay unambiguous.
  auto put = [&](char tag, const void* p, size_t n) {
    out.push_back(tag);
    out.append(static_cast<const char*>(p), n);
  };
  switch (v.kind()) {
    case RowValueKind::Null: out.push_back('n'); return true;
    case RowValueKind::Bool: out.push_back(std::get<bool>(v.v) ? 't' : 'f'); return true;
    case RowValueKind::Int: put('i', &std::get<int64_t>(v.v), 8); return true;
    case RowValueKind::UInt: put('u', &std::get<uint64_t>(v.v), 8); return true;
    // Values that differ in bytes, such as 0.0 and -0.0, get separate plain keys. That does not
    // split a group, since the first use of each plain key still goes through the canonical
    // lookup.
    case RowValueKind::Float: put('d', &std::get<double>(v.v), 8); return true;
    case RowValueKind::String: {
      // The length comes before the text so that neighbouring strings cannot run together: ("ab",
      // "c") gives lengths 2 and 1, ("a", "bc") gives 1 and 2, and the keys differ.
      const std::string& s = std::get<std::string>(v.v);
      const uint64_t n = s.size();
      put('s', &n, 8);
      out.append(s);
      return true;
    }
    // `out` may already hold the bytes of earlier values here, so the caller must not use it as a
    // key after a false.
    default: return false;
  }
}

}  // namespace

// A cache in front of the canonical table: a hit needs neither a copy of the values nor a
// canonical key. The cache holds pointers into table_, so entries there must stay in place while
// it is in use. Several plain keys may point to one group.
Result<GroupEntry*> PlainKeyGroups::find_or_add(std::span<const RowValue* const> key_values) {
  plain_.clear();
  bool is_plain = true;
  for (const RowValue* v : key_values) is_plain = is_plain && append_plain_key(plain_, *v);
  if (is_plain) {
    if (auto it = by_plain_key_.find(plain_); it != by_plain_key_.end()) return it->second;
  }
  std::vector<RowValue> values;
  values.reserve(key_values.size());
  for (const RowValue* v : key_values) values.push_back(*v);
  GroupEntry* group = VS_TRY(table_.find_or_add(std::move(values)));
  // Reached only when the table lookup succeeded, so a failed one leaves nothing behind. The key
  // is copied in, which lets plain_ be reused as the buffer for the next call.
  if (is_plain) by_plain_key_.emplace(plain_, group);
  return group;
}

// Consumes the table and makes one row per group, in the order of the canonical keys rather than
// of each group's first input row.
Result<GroupedRows> grouped_output(const CompiledProjectStage& stage, const ProjectAggregation& agg,
                                   GroupTable table, const GraphPipelineOptions& options) {
  auto& groups = table.groups_;
  // An aggregate without group keys yields one row even over no input, so an empty group is added,
  // and it counts in out.groups. With group keys, no input means no rows.
  if (groups.empty() && agg.group_keys.empty()) {
    groups.emplace(GraphCanonicalKey{}, GroupEntry{{}, new_aggregate_accumulators(table.shapes_)});
  }
  GroupedRows out;
  out.groups = groups.size();
  out.rows.reserve(groups.size());
  // The grouping schema is the keys and the calls, each bound anew for
  // every group: one row serves them all.
  GraphBindingRow grouping = new_binding_row(agg.grouping_schema);
  for (auto& [key, group] : groups) {
    for (size_t i = 0; i < agg.group_keys.size(); ++i) {
      VS_TRY(bind_value_to_slot(grouping, agg.group_keys[i].slot, std::move(group.key_values[i])));
    }
    for (size_t i = 0; i < agg.aggregate_calls.size(); ++i) {
      AggregateAccumulator& acc = group.accumulators[i];
      // A collect with DISTINCT adds to both counters. The sums saturate, so a very large total
      // stays at the maximum instead of wrapping round.
      if (agg.aggregate_calls[i].distinct) out.distinct_keys = saturating_add(out.distinct_keys, acc.distinct_values());
      if (agg.aggregate_calls[i].function == GraphAggregateFunction::Collect) {
        out.collect_items = saturating_add(out.collect_items, acc.collected_items());
      }
      VS_TRY(bind_value_to_slot(grouping, agg.aggregate_calls[i].slot, VS_TRY(acc.finish())));
    }
    GraphBindingRow row = new_binding_row(stage.output_schema);
    if (agg.cursor_key_slot) {
      VS_TRY(bind_value_to_slot(row, *agg.cursor_key_slot, RowValue::bytes(VS_TRY(canonical_key_bytes(key)))));
    }
    // These values are worked out now because the grouping row is overwritten by the next group; a
    // later ORDER BY can only read slots of the output row.
    for (const ProjectOrderOutput& o : agg.aggregate_order_outputs) {
      VS_TRY(bind_value_to_slot(row, o.slot, VS_TRY(eval_graph_expr(o.expr, grouping))));
    }
    for (const ProjectColumn& col : stage.columns) {
      if (!col.group_expr) {
        return Err(project_error("graph pipeline aggregate projection item is missing aggregate expression"));
      }
      VS_TRY(bind_value_to_slot(row, col.slot, VS_TRY(eval_graph_expr(*col.group_expr, grouping))));
    }
    out.rows.push_back(std::move(row));
    VS_TRY(check_with_row_cap(stage, out.rows.size(), options));
  }
  return out;
}

namespace {

// The first `keep` rows of the whole sort. The bounded top-K drops a row
// whose keys tie its greatest kept row's, as the stable sort puts the
// earlier first; two rows whose logical keys tie hold the same value in
// every slot, so which of them is kept cannot show. A row whose sort key
// alone puts it past the window gets no logical key.
Result<std::vector<GraphBindingRow>> first_sorted_rows(std::vector<GraphBindingRow>& rows,
                                                       std::span<const BoundOrderItem> order,
                                                       std::span<const GraphRowKeyItem> key_items, uint64_t keep) {
  const std::vector<GraphOrderDirection> directions = order_directions(order);
  BoundedTopK top(keep, directions);
  SortAtomList sort_key;
  for (GraphBindingRow& row : rows) {
    // The sort key is evaluated for every row, even one that is then rejected, so an evaluation
    // error in any row is still reported.
    VS_TRY(eval_order_key_atoms_into(order, row, sort_key));
    if (top.rejects_sort_key(sort_key)) continue;
    // The row member stays empty until the entry is accepted, so a rejected row has not been
    // moved. The sort key has been moved away, hence the fresh list for the next round.
    OrderedGraphRow ordered{std::move(sort_key), VS_TRY(slot_key_atoms(row, key_items)), {}};
    sort_key = SortAtomList();
    if (!top.accepts(ordered)) continue;
    ordered.row = std::move(row);
    top.push(std::move(ordered));
  }
  std::vector<GraphBindingRow> out;
  out.reserve(top.size());
  for (OrderedGraphRow& r : top.take_sorted()) out.push_back(std::move(r.row));
  return out;
}

}  // namespace

// The cap applies to the rows that come in, not to `keep`: ten rows with a cap of 5 fail even if
// only one is wanted. Rows that tie on the ORDER BY are ordered by their slots, so both routes
// below give the same leading rows.
Result<std::vector<GraphBindingRow>> sort_project_rows(std::vector<GraphBindingRow> rows,
                                                       std::span<const BoundOrderItem> order,
                                                       const GraphBindingSchema& schema,
                                                       uint64_t max_order_materialization, uint64_t keep) {
  if (rows.size() > max_order_materialization) {
    return Err(project_error(fmt::format("graph row max_order_materialization exceeded configured cap {}",
                                         max_order_materialization)));
  }
  const std::vector<GraphRowKeyItem> key_items = schema_key_items(schema);
  if (keep < rows.size()) return first_sorted_rows(rows, order, key_items, keep);
  std::vector<RowOrderEntry> entries = VS_TRY(build_row_entries(rows, order, RowKeySource::slots(key_items)));
  sort_row_entries(entries, order_directions(order));
  return take_in_entry_order(rows, entries);
}

namespace {

// The input node slots that decide every value a DISTINCT RETURN compares,
// when each of its visible columns is a node or a property of one; none
// otherwise. Rows that bind those slots alike project alike.
std::optional<std::vector<SlotRef>> distinct_node_slots(const CompiledProjectStage& stage) {
  // A With stage is left out because project_plain counts its rows against max_pipeline_rows
  // before DISTINCT; dropping some earlier would change when that cap fails. Aggregated output
  // depends on many rows, not on one row's nodes.
  if (!stage.distinct || stage.aggregation || stage.kind != GraphProjectKind::Return) return std::nullopt;
  std::vector<SlotRef> slots;
  for (const SlotRef& visible : stage.visible_slots) {
    const auto col = std::find_if(stage.columns.begin(), stage.columns.end(),
                                  [&](const ProjectColumn& c) { return c.slot == visible; });
    if (col == stage.columns.end()) return std::nullopt;
    std::optional<SlotRef> read;
    if (col->source && !col->row_expr && col->source->kind == GraphBindingKind::Node) {
      read = *col->source;
    } else if (!col->source && col->row_expr) {
      if (const BoundGraphExpr::Property* p = aggregate_node_property(*col->row_expr)) read = p->slot;
    }
    if (!read) return std::nullopt;
    // Columns on the same node share one slot: a.x and a.y together need only a.
    if (std::find(slots.begin(), slots.end(), *read) == slots.end()) slots.push_back(*read);
  }
  // With no slots every row would have the same empty key, and all but the first would be dropped.
  if (slots.empty()) return std::nullopt;
  return slots;
}

// Drops every row that binds `slots` as an earlier row does, before the
// rows are hydrated: DISTINCT keeps the first row of each key, and the
// dropped rows would have projected as that one (their hydration and
// evaluation read the same nodes). Leaves the rows alone when one of them
// leaves a slot unbound or lacks it, for the projection's own error.
void drop_rows_of_seen_nodes(std::vector<GraphBindingRow>& rows, std::span<const SlotRef> slots) {
  // This only thins the input and does not replace DISTINCT: two different nodes with equal
  // property values both stay here and are merged after projection. Marking comes before moving,
  // so the early return leaves every row as it was.
  absl::flat_hash_set<std::string> seen;
  std::vector<uint8_t> keep(rows.size(), 0);
  std::string key;
  for (size_t i = 0; i < rows.size(); ++i) {
    key.clear();
    for (const SlotRef& s : slots) {
      const NodeSlotList& nodes = rows[i].node_slots;
      if (s.index >= nodes.size() || nodes.state(s.index) == SlotState::Unbound) return;
      const bool null = nodes.state(s.index) == SlotState::Null;
      const NodeId id = null ? 0 : nodes.id(s.index);
      // The tag keeps a Null slot, written with id 0, apart from a bound node whose id is 0.
      key.push_back(null ? 'n' : 'b');
      key.append(reinterpret_cast<const char*>(&id), sizeof id);
    }
    keep[i] = seen.insert(key).second ? 1 : 0;
  }
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Kept rows close up in order: flags 1, 0, 1 move row 2 to place 1 and the list shrinks to
    // two. The index test avoids moving a row onto itself.
    if (keep[i] && kept != i) rows[kept] = std::move(rows[i]);
    kept += keep[i];
  }
  rows.resize(kept);
}

}  // namespace

Result<ProjectStageResult> run_project_stage(PipelineRunContext& ctx, const CompiledProjectStage& stage,
                                             std::vector<GraphBindingRow> rows, const GraphPipelineOptions& options) {
  const ReadView& view = ctx.view;
  ProjectStageResult result;
  // Has to come before the hydration, since the saving is in the reads for the dropped rows.
  if (const std::optional<std::vector<SlotRef>> slots = distinct_node_slots(stage)) {
    drop_rows_of_seen_nodes(rows, *slots);
  }
  VS_TRY(hydrate_pipeline_rows(view, rows, stage.input_schema, stage.projection_needs()));
  if (stage.aggregation) {
    GroupedRows grouped = VS_TRY(project_grouped(stage, *stage.aggregation, std::move(rows), options));
    result.rows = std::move(grouped.rows);
    result.canonical_keys = grouped.groups;
    result.collect_items = grouped.collect_items;
    result.aggregate_distinct_keys = grouped.distinct_keys;
  } else {
    result.rows = VS_TRY(project_plain(stage, std::move(rows), options));
  }
  return finish_project_stage(ctx, stage, std::move(result), options);
}

// WHERE comes last, on the rows that SKIP and LIMIT left, so a stage with LIMIT 10 and a filter
// can return fewer than ten rows even when later rows would have matched.
Result<ProjectStageResult> finish_project_stage(PipelineRunContext& ctx, const CompiledProjectStage& stage,
                                                ProjectStageResult result, const GraphPipelineOptions& options) {
  const ReadView& view = ctx.view;
  if (stage.distinct) {
    const uint64_t max_groups = options.max_groups;
    const uint64_t keys = VS_TRY(keep_first_distinct_rows(result.rows, stage.visible_slots, max_groups, [max_groups] {
      return project_error(fmt::format("graph pipeline DISTINCT exceeded max_groups {}", max_groups));
    }));
    // Adds to the group count of an aggregated stage: five groups that reduce to three distinct
    // rows give 8.
    result.canonical_keys = saturating_add(result.canonical_keys, keys);
  }
  if (!stage.order.empty()) {
    // sort_project_rows makes the same check, but testing it here fails before the properties for
    // the order are read.
    if (result.rows.size() > options.max_order_materialization) {
      return Err(project_error(fmt::format("graph row max_order_materialization exceeded configured cap {}",
                                           options.max_order_materialization)));
    }
    VS_TRY(hydrate_pipeline_rows(view, result.rows, stage.output_schema, stage.order_needs()));
    // Only the rows up to the window's end are ever read after the sort.
    const RowWindowCut cut = cut_row_window(result.rows.size(), stage.skip, stage.limit);
    // The skipped rows must survive the sort: with SKIP 2 and LIMIT 3 over ten rows the first five
    // are kept, and keep_row_window then removes two of them.
    result.rows = VS_TRY(sort_project_rows(std::move(result.rows), stage.order, stage.output_schema,
                                           options.max_order_materialization, cut.last));
  }
  if (stage.skip > options.max_skip) {
    return Err(project_error(
        fmt::format("graph pipeline projection SKIP {} exceeds max_skip {}", stage.skip, options.max_skip)));
  }
  keep_row_window(result.rows, stage.skip, stage.limit);
  // Placed after the cut so that only rows inside the window are read for the filter.
  VS_TRY(hydrate_pipeline_rows(view, result.rows, stage.output_schema, stage.filter_needs()));
  // Runs before the filter, so rows that the filter then drops have still been through the
  // subqueries and count in their figures.
  if (!stage.exists_predicates.empty()) {
    ExistsResult e = VS_TRY(run_exists_subqueries(ctx, stage.exists_predicates, result.rows));
    result.stats = std::move(e.stats);
    result.index_health = std::move(e.index_health);
    result.subquery_invocations = e.evaluations;
    result.subquery_cache_hits = e.cache_hits;
  }
  if (stage.filter) {
    // The surviving rows keep their sorted order, and an evaluation error fails the stage instead
    // of dropping the row.
    std::vector<GraphBindingRow> kept;
    for (GraphBindingRow& row : result.rows) {
      if (VS_TRY(eval_where_predicate(*stage.filter, row))) kept.push_back(std::move(row));
    }
    result.rows = std::move(kept);
  }
  return result;
}

}  // namespace velstrand::query
