// The graph-row executor and the engine's graph-row entry points.
#include "query/exec/rows/graph_row_exec.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/engine.h"
#include "query/exec/rows/binding_hydration.h"
#include "query/exec/page/cursor_position.h"
#include "query/exec/rows/graph_row_caps.h"
#include "query/exec/rows/graph_row_prepared_run.h"
#include "query/exec/rows/graph_row_plan_pass.h"
#include "query/exec/page/graph_row_page.h"
#include "query/exec/stages/row_order.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/exec/ids/node_exec.h"
#include "query/exec/rows/return_item_projection.h"
#include "query/expr/bound_eval.h"
#include "query/expr/row_keys.h"
#include "query/plan/graph_fingerprint.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_resolve.h"
#include "query/plan/node_planner.h"
#include "query/plan/prepared_requests.h"
#include "query/requests/graph_remaining_needs.h"
#include "query/requests/graph_row_normalize.h"
#include "util/clock.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

using Clock = std::chrono::steady_clock;

// Measures from a steady clock and gives 0 for a negative difference, since casting one to
// uint64_t would yield a huge count.
uint64_t elapsed_ns(Clock::time_point from) {
  const auto d = Clock::now() - from;
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Shared by both cap checks of the general page, the one before the filter and the one inside it,
// so both name the same option.
EngineError cap_error(uint64_t cap) { return graph_row_cap_exceeded_error("max_order_materialization", cap); }

// Whether a needs set asks for any record data.
bool needs_hydration(const GraphPropertyNeeds& needs) {
  // A node or edge entry counts by being there. Path entries are looked into below, because one
  // with its four flags off asks for no record data.
  if (!needs.nodes.empty() || !needs.edges.empty() || !needs.hidden_edges.empty()) return true;
  const auto path_reads = [](const GraphPathNeed& p) { return p.start || p.end || p.nodes || p.edges; };
  for (const auto& [alias, p] : needs.paths) {
    if (path_reads(p)) return true;
  }
  for (const auto& [occurrence, p] : needs.hidden_paths) {
    if (path_reads(p)) return true;
  }
  return false;
}

// The request a normalized query was made from, as far as its
// fingerprints read it.
GraphRowQuery request_of(const NormalizedGraphRowQuery& q) {
  // Rebuilt from the requested forms of the filter, return and order clauses, not from the bound
  // ones the executor evaluates.
  GraphRowQuery r;
  r.nodes = q.nodes;
  r.pieces = q.pieces;
  r.where_ = q.requested_where;
  // A query that kept no return list stands for the star return, so that form has to come back
  // here rather than an empty item list.
  r.return_items = q.requested_return ? GraphReturn::of_items(*q.requested_return) : GraphReturn::star();
  r.order_by = q.requested_order_by;
  r.page = q.page;
  r.output = q.output;
  r.options = q.options;
  for (const auto& [name, value] : q.used_params) r.params.emplace(name, value);
  r.at_epoch = q.at_epoch;
  return r;
}

// The fingerprints of a page's request, computed by the first reader: a
// page that neither resumes from a cursor nor hands one out nor explains
// itself never needs them.
class PageFingerprints {
 public:
  // Keeps references, so the query and the page state must outlive this object.
  // run_graph_row_query holds both for its whole call.
  PageFingerprints(const NormalizedGraphRowQuery& query, const GraphRowPageState& page) : query_(query), page_(page) {}

  // Checks a resumed page's cursor against them as well.
  Result<const GraphRowFingerprints*> get() {
    // The value is stored on success alone: a failed check returns its error from here and leaves
    // value_ empty. Later calls reuse the stored value, and the returned pointer stays good as
    // long as this object lives.
    if (!value_) value_ = VS_TRY(check_graph_row_page(request_of(query_), query_, page_));
    return &*value_;
  }

 private:
  const NormalizedGraphRowQuery& query_;
  const GraphRowPageState& page_;
  std::optional<GraphRowFingerprints> value_;
};

// Builds the cursor from the state of the page being served: the read epoch and the original skip
// are carried on unchanged, while the emitted total and the two keys describe where this page
// ended.
Result<std::string> next_cursor_text(const GraphRowPageState& page, PageFingerprints& fingerprints,
                                     uint64_t emitted_total, SortAtomList sort_key, SortAtomList row_key,
                                     uint64_t max_cursor_bytes) {
  GraphRowCursor c;
  c.fingerprints = *VS_TRY(fingerprints.get());
  c.effective_at_epoch = page.effective_at_epoch;
  c.original_skip = page.original_skip;
  // Counts the cursors of one paging run: the first page hands out 1, the page resumed from that
  // cursor hands out 2. The addition saturates, so a cursor holding the largest value cannot wrap
  // to 0.
  c.page_sequence = page.cursor ? saturating_add(page.cursor->page_sequence, 1) : 1;
  c.rows_emitted_after_skip = emitted_total;
  c.sort_key = std::move(sort_key);
  c.logical_row_key = std::move(row_key);
  return encode_graph_row_cursor(c, max_cursor_bytes);
}

// The id cell of a bare node or edge binding projected as an id, read
// straight from its slot when the slot is bound or null; nothing otherwise,
// and the general projection then gives the cell or the slot's error. A
// hydrated value is never copied only to be dropped for its id.
std::optional<GraphValue> bound_id_cell(const BoundGraphExpr& expr, const GraphItemProjection& projection,
                                        const GraphOutputOptions& output, const GraphBindingRow& row) {
  // Auto counts as an id projection under the Ids output mode alone; in other modes an Auto item
  // goes through the general projection.
  const bool ids = projection.kind() == GraphItemProjection::Kind::IdOnly ||
                   (projection.kind() == GraphItemProjection::Kind::Auto && output.mode == GraphOutputMode::Ids);
  const auto* binding = ids ? expr.as<BoundGraphExpr::Binding>() : nullptr;
  if (binding == nullptr) return std::nullopt;
  const SlotRef slot = binding->slot;
  // An index past the row's slots gives nothing, like an unbound slot, so the state and id are not
  // read out of range and the general projection decides the outcome.
  const auto cell = [](const auto& slots, uint64_t index, auto make) -> std::optional<GraphValue> {
    if (index >= slots.size()) return std::nullopt;
    switch (slots.state(index)) {
      case SlotState::Bound: return make(slots.id(index));
      case SlotState::Null: return GraphValue::null();
      case SlotState::Unbound: return std::nullopt;
    }
    return std::nullopt;
  };
  if (slot.kind == GraphBindingKind::Node) return cell(row.node_slots, slot.index, GraphValue::node_id);
  if (slot.kind == GraphBindingKind::Edge) return cell(row.edge_slots, slot.index, GraphValue::edge_id);
  return std::nullopt;
}

// Cells come out in the order of the return items, one per item. The row must already carry the
// output needs, since items that are not plain ids are evaluated against its slots here.
Result<std::vector<GraphValue>> project_graph_row(const NormalizedGraphRowQuery& query, const GraphBindingRow& row) {
  std::vector<GraphValue> cells;
  cells.reserve(query.bound_return_items.size());
  for (const auto& [expr, projection] : query.bound_return_items) {
    if (std::optional<GraphValue> id = bound_id_cell(expr, projection, query.output, row)) {
      cells.push_back(std::move(*id));
      continue;
    }
    cells.push_back(VS_TRY(project_return_item(expr, projection, query.output, row, eval_graph_expr)));
  }
  return cells;
}

struct PageOutcome {
  std::vector<GraphBindingRow> rows;  // the page, in order
  std::optional<std::string> next_cursor;
  // What the page rows were hydrated with: the query's residual needs
  // when `loaded_residual`, else `loaded`.
  GraphPropertyNeeds loaded;
  // Spares a copy of the residual needs when nothing was merged into them. A node-only page leaves
  // this false and `loaded` empty, which tells the caller that nothing has been hydrated yet.
  bool loaded_residual = false;
};

// One node pattern with nothing to filter, order or seed: the node query
// stream pages it by itself.
bool node_only_shape(const NormalizedGraphRowQuery& query, const ResolvedGraphRowQuery& resolved) {
  // Judges the query's shape alone. A page that resumes must also have a cursor key of one node
  // id, which run_graph_row_query checks before it takes this path.
  return query.pieces.empty() && resolved.nodes.size() == 1 && query.bound_order_by.empty() && !query.bound_where &&
         query.initially_bound_slots.empty();
}

// Pages ids straight from a node query stream, planned here for this window, and binds them into
// rows without loading records. A cursor's row key must be a single node id: its first atom is
// read as one without a check.
Result<PageOutcome> run_node_only_page(const ReadView& view, const NormalizedGraphRowQuery& query,
                                       const ResolvedGraphRowQuery& resolved, const GraphRowPageState& page,
                                       const GraphRowPageWindow& window, PageFingerprints& fingerprints,
                                       GraphRowQueryResult& out) {
  const ResolvedNodePattern& pattern = resolved.nodes.front();
  NormalizedNodeQuery q = pattern.query;
  q.after = page.cursor ? std::optional<NodeId>(page.cursor->logical_row_key.front().as_node_id()) : std::nullopt;
  // A window of 0 rows still reads one id: a node query's limit 0 is none.
  q.limit = std::max<uint64_t>(window.row_window, 1);
  NodeQueryPlan plan = VS_TRY(plan_node_query(view, q));
  NodeQueryPage stream = VS_TRY(open_node_query_stream(view, q, std::move(plan), false));
  for (IndexHealthReport& r : stream.index_health) out.index_followups.push_back(std::move(r));
  std::vector<NodeId>& ids = stream.ids;
  // There is more to come when the stream says so or when ids had to be trimmed. For a window of 0
  // rows the one id read is dropped below, and having found it sets `more`.
  bool more = stream.next_after.has_value();
  if (ids.size() > window.row_window) {
    ids.resize(window.row_window);
    more = true;
  }
  const uint64_t fetched = ids.size();
  // The cut gives the page as positions in `ids`. With 10 ids and a cut from 3 to 8, after_skip is
  // 7, positions 3 to 7 become rows, and a next cursor names the id at position 7.
  const RowWindowCut cut = cut_row_window(ids.size(), window.skip, window.page_rows);
  const uint64_t after_skip = fetched - cut.first;
  const uint64_t kept = cut.size();
  const uint64_t emitted = VS_TRY(emitted_row_total(page.rows_emitted_after_skip, kept));

  PageOutcome outcome;
  const bool limit_reached = query.logical_row_limit && emitted >= *query.logical_row_limit;
  // A next cursor needs a last row to resume after, so a page that keeps none hands out none.
  // Reaching the logical row limit ends the paging even if the stream has more ids.
  if (!limit_reached && kept > 0 && (more || cut.rows_past)) {
    SortAtomList key;
    key.push_back(CursorSortAtom::node_id(ids[cut.last - 1]));
    // The sort key is empty because this shape has no ORDER BY; the node id alone says where to
    // resume.
    outcome.next_cursor = VS_TRY(
        next_cursor_text(page, fingerprints, emitted, {}, std::move(key), query.options.max_cursor_bytes));
  }
  // One blank row is built from the schema and copied for each id, which then fills the pattern's
  // slot.
  const GraphBindingRow empty = new_binding_row(query.schema);
  for (size_t i = cut.first; i < cut.last; ++i) {
    GraphBindingRow row = empty;
    VS_TRY(bind_node_slot(row.node_slots, pattern.slot.index, pattern.slot.kind, NodeEntry(ids[i])));
    outcome.rows.push_back(std::move(row));
  }
  out.stats.rows_returned = kept;
  // This shape has no filter, so the ids left after trimming to the window count both as filtered
  // rows and as the peak of bindings.
  out.stats.rows_after_filter = fetched;
  out.stats.rows_seen_for_page = after_skip;
  out.stats.intermediate_bindings_peak = fetched;
  return outcome;
}

// `visibility` is the page's endpoint visibility memo: the run's edge steps
// settle it, so a node one step met is not looked up again by the next, and
// the page's hydrations start from the metadata rows it found.
Result<PageOutcome> run_general_page(const ReadView& view, const NormalizedGraphRowQuery& query,
                                     const ResolvedGraphRowQuery& resolved, const GraphRowPhysicalPlan& plan,
                                     const GraphRowPageState& page, const GraphRowPageWindow& window,
                                     PageFingerprints& fingerprints, GraphRowRunRecord* record,
                                     VisibilityCache& visibility, GraphRowQueryResult& out) {
  // The counters are filled through the context while the plan runs, so they are copied to the
  // stats after it returns. Index reports go directly into the result's list.
  GraphRowRunCounters counters;
  GraphRowRunContext cx =
      graph_row_run_context(view, query, page.effective_at_epoch, &out.index_followups, &counters);
  cx.record = record;
  cx.visibility = &visibility;
  std::vector<GraphBindingRow> rows = VS_TRY(run_graph_row_plan(cx, resolved, plan, std::nullopt, false));
  out.stats.intermediate_bindings_peak = counters.intermediate_bindings_peak;
  out.stats.frontier_peak = counters.frontier_peak;
  out.stats.paths_enumerated = counters.paths_enumerated;

  const uint64_t cap = query.options.max_order_materialization;
  const GraphPropertyNeeds& residual = query.property_needs[static_cast<size_t>(GraphNeedGroup::Residual)];
  const GraphPropertyNeeds& order = query.property_needs[static_cast<size_t>(GraphNeedGroup::Order)];
  const bool fits = rows.size() <= cap;
  // Too many rows fail here only if the filter would have to load records for them. With a cap of
  // 1000 and 5000 rows, a filter that needs no record data still runs, and the page fails only if
  // a 1001st row passes.
  if (!fits && needs_hydration(residual)) return Err(cap_error(cap));

  // The residual needs serve as they are unless the order's join them.
  std::optional<GraphPropertyNeeds> merged;
  // When the rows fit the cap, the order's needs join the residual ones so that a single hydration
  // serves both the filter and the sort. Otherwise the order's data waits until the filter has
  // thinned the rows.
  if (fits && !order.empty()) {
    merged = residual;
    VS_TRY(merge_property_needs_sets(*merged, order, GraphNeedGroup::Order));
  }
  const GraphPropertyNeeds& working = merged ? *merged : residual;
  if (needs_hydration(working)) VS_TRY(hydrate_binding_rows(view, rows, query.schema, working, &visibility));

  // The rows that pass stay where they are, closed up in order.
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (query.bound_where && !VS_TRY(eval_where_predicate(*query.bound_where, rows[i]))) continue;
    // Checked after a row has passed, so exactly `cap` passing rows are accepted and the next one
    // fails: with a cap of 2, the third passing row returns the error.
    if (kept >= cap) return Err(cap_error(cap));
    // Skips the move while no row has been dropped yet, as a row must not be moved onto itself.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  // Past `kept` lie rejected rows and rows already moved from; both must go before the list is
  // counted and ordered.
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  std::vector<GraphBindingRow> passed = std::move(rows);
  out.stats.rows_after_filter = passed.size();
  // The rows were over the cap before filtering, so the order's needs are still to be loaded, now
  // for the passing rows alone. `working` refers to the residual needs here, as `merged` was not
  // set above.
  if (!fits) {
    const GraphPropertyNeeds more = remaining_property_needs(order, working);
    if (needs_hydration(more)) VS_TRY(hydrate_binding_rows(view, passed, query.schema, more, &visibility));
    merged = residual;
    VS_TRY(merge_property_needs_sets(*merged, order, GraphNeedGroup::Order));
  }

  const std::vector<GraphRowKeyItem> key_items = schema_key_items(query.schema);
  // A first page without ORDER BY whose window takes every row is ordered
  // by its rows' ids alone, where their keys allow it.
  std::optional<GraphRowPageCut> by_ids;
  // May give nothing even for such a page. `passed` is then ordered the general way below, so the
  // attempt has to leave its rows intact in that case.
  if (query.bound_order_by.empty() && !page.cursor) by_ids = cut_page_by_slot_ids(passed, key_items, window);
  GraphRowPageCut cut;
  if (by_ids) {
    out.stats.rows_seen_for_page = passed.size();
    cut = std::move(*by_ids);
  } else {
    // A resumed page passes both keys of its cursor: the sort key places it among the ORDER BY
    // values, and the row key tells apart rows that tie on them.
    std::optional<GraphRowCursorPosition> position;
    if (page.cursor) position = GraphRowCursorPosition{page.cursor->sort_key, page.cursor->logical_row_key};
    OrderedGraphRows ordered =
        VS_TRY(order_rows_for_page(std::move(passed), query.bound_order_by, key_items, position, window.row_window));
    out.stats.rows_seen_for_page = ordered.rows_seen_for_page;
    cut = select_page(std::move(ordered.rows), window.skip, window.page_rows);
  }
  // The running total over the pages so far, this one included; it is compared with the logical
  // row limit and stored in the next cursor.
  const uint64_t emitted = VS_TRY(emitted_row_total(page.rows_emitted_after_skip, cut.rows.size()));

  PageOutcome outcome;
  if (page_has_next_cursor(cut, query.logical_row_limit, emitted)) {
    // Taken before the rows are moved out below. The keys are copied, so the last row is still
    // whole when it joins the outcome.
    OrderedGraphRow& last = cut.rows.back();
    outcome.next_cursor = VS_TRY(next_cursor_text(page, fingerprints, emitted, last.sort_key, last.row_key,
                                                  query.options.max_cursor_bytes));
  }
  out.stats.rows_returned = cut.rows.size();
  outcome.rows.reserve(cut.rows.size());
  for (OrderedGraphRow& r : cut.rows) outcome.rows.push_back(std::move(r.row));
  // Tells the caller what the rows already hold, so that its later hydration for the output asks
  // just for the rest.
  if (merged) {
    outcome.loaded = std::move(*merged);
  } else {
    outcome.loaded_residual = true;
  }
  return outcome;
}

}  // namespace

// Serves one page against a view: resolve and plan the query, run it by the node-only or the
// general path, load what the output still needs, then project the rows. `memos` may be null, and
// resolving and planning then go without it.
Result<GraphRowQueryResult> run_graph_row_query(const ReadView& view, const NormalizedGraphRowQuery& query,
                                                const GraphRowPageState& page, GraphRowShapeMemos* memos) {
  const bool profile = query.options.profile;
  const Clock::time_point call_start = Clock::now();
  PageFingerprints fingerprints(query, page);
  // A resumed page has its cursor checked before anything is planned or read, so a mismatch costs
  // no work. Other pages leave the fingerprints until a next cursor or the plan asks for them.
  if (page.cursor) VS_TRY(fingerprints.get());
  const uint64_t page_limit = query.page.limit;
  const GraphRowPageWindow window =
      VS_TRY(compute_page_window(page.original_skip, page_limit, query.logical_row_limit, page.cursor.has_value(),
                                 page.rows_emitted_after_skip, query.options.max_order_materialization));

  const Clock::time_point planning_start = Clock::now();
  const ResolvedGraphRowQuery resolved = memos ? VS_TRY(resolve_graph_row_query(view, query, memos->resolution))
                                               : VS_TRY(resolve_graph_row_query(view, query));
  const GraphRowPhysicalPlan plan =
      VS_TRY(plan_graph_row_anchor(view, query.options, query.at_epoch, resolved, query.options.include_plan,
                                   memos ? &memos->edge_sources : nullptr));
  GraphRowQueryResult out;
  out.stats.planning = plan.counters;
  if (profile) out.stats.planning_ns = elapsed_ns(planning_start);
  const Clock::time_point execution_start = Clock::now();

  std::optional<GraphRowPlanPass> pass;
  if (query.options.include_plan) {
    GraphRowNotesPage notes_page{std::nullopt, page.rows_emitted_after_skip};
    // The recorded notes follow a resume point only when the cursor's key is a single node id. For
    // any other key `after` stays empty.
    if (page.cursor && page.cursor->logical_row_key.size() == 1 &&
        page.cursor->logical_row_key.front().kind() == SortAtomKind::NodeId) {
      notes_page.after = page.cursor->logical_row_key.front().as_node_id();
    }
    pass.emplace();
    VS_TRY(record_graph_row_plan(view, query, notes_page, resolved, plan, *pass));
  }
  std::optional<GraphRowRunRecord> record;
  // Set exactly when `pass` is, which the move out of `record` at the end relies on.
  if (pass) record.emplace();

  // A node-only page resumes after the node its cursor names; a cursor
  // whose key is another single atom belongs to the general path.
  const SortAtomList* cursor_key = page.cursor ? &page.cursor->logical_row_key : nullptr;
  bool node_only = node_only_shape(query, resolved);
  if (node_only && cursor_key != nullptr) {
    // A single null atom is an error rather than a reason to take the general path. After this
    // check, a key of two atoms or one atom of another kind turns node_only off, and a lone node
    // id keeps it on.
    if (cursor_key->size() == 1 && cursor_key->front().is_null()) {
      return Err(EngineError::invalid_cursor("node-only cursor logical row key cannot be null"));
    }
    node_only = cursor_key->size() == 1 && cursor_key->front().kind() == SortAtomKind::NodeId;
  }
  PageOutcome outcome;
  const GraphPropertyNeeds& output = query.property_needs[static_cast<size_t>(GraphNeedGroup::Output)];
  // Only the general path fills this memo. After a node-only page it is still empty, and the
  // hydration below starts without known nodes.
  VisibilityCache visibility;
  if (node_only) {
    outcome = VS_TRY(run_node_only_page(view, query, resolved, page, window, fingerprints, out));
  } else {
    outcome = VS_TRY(run_general_page(view, query, resolved, plan, page, window, fingerprints,
                                      record ? &*record : nullptr, visibility, out));
  }
  const GraphPropertyNeeds& loaded =
      outcome.loaded_residual ? query.property_needs[static_cast<size_t>(GraphNeedGroup::Residual)] : outcome.loaded;
  // Output data is loaded last and for the page's own rows, so rows that were filtered out,
  // skipped or left past the page never cost a read for it.
  const GraphPropertyNeeds rest = remaining_property_needs(output, loaded);
  if (needs_hydration(rest)) VS_TRY(hydrate_binding_rows(view, outcome.rows, query.schema, rest, &visibility));
  out.rows.reserve(outcome.rows.size());
  for (const GraphBindingRow& row : outcome.rows) out.rows.push_back(VS_TRY(project_graph_row(query, row)));
  out.next_cursor = std::move(outcome.next_cursor);

  std::vector<std::string> warnings;
  for (PlanWarning w : resolved.warnings) warnings.emplace_back(plan_warning_name(w));
  // Sorted first because std::unique drops only neighbouring duplicates; the names also come out
  // in a fixed order this way.
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  out.stats.warnings = std::move(warnings);

  if (pass) {
    // Built after the row counts, the warnings and the next cursor are in place, as the summary
    // takes its values from them.
    const GraphRowExecutionSummary summary{{out.stats}, out.next_cursor.has_value()};
    const GraphRowFingerprints* f = VS_TRY(fingerprints.get());
    out.plan = graph_row_plan_record(query, std::move(pass->steps), graph_fingerprint_hex(f->query),
                                     page.effective_at_epoch, graph_row_plan_page(query, page), summary);
    out.plan->run = std::move(*record);
  }
  out.columns = query.output_columns;
  if (profile) {
    // Covers the whole call in whole microseconds, rounded down: 1999 ns gives 1. execution_ns
    // starts after planning, so it takes in recording the plan, hydration and projection.
    out.stats.elapsed_us = elapsed_ns(call_start) / 1000;
    out.stats.execution_ns = elapsed_ns(execution_start);
  }
  out.stats.db_hits = 0;
  out.stats.effective_at_epoch = page.effective_at_epoch;
  return out;
}

// Decodes the cursor, if the page has one, and settles the epoch to read at. The caller passes the
// time in, so this function reads no clock itself.
Result<GraphRowPageState> graph_row_page_state(const GraphRowQuery& query, uint64_t now_millis, ResumeSkip rule) {
  std::optional<GraphRowCursor> cursor = VS_TRY(decode_graph_row_cursor(query.page, query.options));
  return resolve_effective_at_epoch(std::move(cursor), query.page.skip, query.at_epoch, now_millis, rule);
}

namespace {

// The page state is read from the request after its form: a request given
// whole has kept its page, options and read epoch.
template <typename Request>
Result<GraphRowQueryResult> run_query_graph_rows(DatabaseEngine& engine, Request&& query) {
  GraphRowQueryResult out;
  {
    // The inner scope ends the read guard and the prepared call before the index reports are sent,
    // so reporting does not run under the read. `out` is declared outside it to survive.
    GraphRowPreparedRun call;
    VS_TRY(call.bind(engine, std::forward<Request>(query)));
    const GraphRowPageState page = VS_TRY(graph_row_page_state(query, now_millis()));
    ReadGuard guard = VS_TRY(begin_read(engine));
    out = VS_TRY(call.run(engine, guard.view(), page));
  }
  std::vector<IndexHealthReport> reports = std::move(out.index_followups);
  out.index_followups.clear();
  // Reached only after a successful run: an error returns earlier, and the reports gathered until
  // then are not passed on. The caller gets the result with its report list emptied.
  for (IndexHealthReport& r : reports) report_index_health(engine, std::move(r));
  return out;
}

}  // namespace

// Passes the request on as a const reference, so the caller's copy stays as it was; the overload
// below gives its request up to the call instead.
Result<GraphRowQueryResult> query_graph_rows(DatabaseEngine& engine, const GraphRowQuery& query) {
  return run_query_graph_rows(engine, query);
}

Result<GraphRowQueryResult> query_graph_rows(DatabaseEngine& engine, GraphRowQuery&& query) {
  return run_query_graph_rows(engine, std::move(query));
}

}  // namespace velstrand::query
