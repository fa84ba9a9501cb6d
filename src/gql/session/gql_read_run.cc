// The graph-row and pipeline routes of a read, their statistics, cap
// warnings, profile timing and plans.
#include "gql/session/gql_read_run.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/engine.h"
#include "gql/lower/read/gql_read_plan.h"
#include "gql/bind/gql_semantic.h"
#include "query/exec/stages/pipeline_match.h"
#include "query/exec/stages/pipeline_run.h"
#include "query/explain/graph_row_explain.h"
#include "query/explain/pipeline_explain.h"
#include "query/explain/pipeline_static_explain.h"
#include "query/plan/pipeline_compile.h"
#include "query/plan/prepared_requests.h"
#include "query/requests/graph_row_normalize.h"
#include "util/clock.h"
#include "util/saturating.h"

namespace velstrand::gql {

namespace {

// The executor's refusals a read reports as its own errors, by the code
// they carry (their texts are for the caller alone).
bool names_full_scan(const EngineError& e) { return e.refuses(RefusalCode::FullScanRequired); }

bool names_ordering(const EngineError& e) { return e.refuses(RefusalCode::NotOrderable); }

// Spans of full-scan refusals on the graph-row route come from here. The emptiness test must stay
// first, since `front()` on an empty vector is undefined; a query with no leading MATCH is blamed
// on its RETURN.
SourceSpan first_match_or_return(const GqlLoweredRead& read) {
  const GqlQuery& q = read.analyzed.query;
  if (!q.leading_matches.empty()) return q.leading_matches.front().span;
  return q.final_return.span;
}

// Only the code and span change: the executor's own message is carried over, whereas `order_error`
// replaces the text with a fixed one.
EngineError full_scan_error(const EngineError& e, SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::FullScanNotAllowed, e.message(), span);
}

EngineError order_error(SourceSpan span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::string(kGqlOrderKeyMessage), span);
}

// An error of planning or running a read's graph-row query, at the
// statement's span that caused it.
EngineError graph_row_error(EngineError e, const GqlLoweredRead& read) {
  // Both refusals are recognised by their code, so a change to the executor's wording does not
  // affect the mapping.
  if (names_full_scan(e)) return full_scan_error(e, first_match_or_return(read));
  if (names_ordering(e)) {
    // The span is that of the first ORDER BY item, whichever key was refused. Without ORDER BY
    // items the RETURN takes the blame.
    return order_error(read.order_items.empty() ? read.analyzed.query.final_return.span
                                                : read.order_items.front().span);
  }
  return e;
}

// A negative difference becomes 0 before the cast; converted to unsigned it would turn into a huge
// duration.
uint64_t elapsed_ns(GqlClock::time_point since) {
  auto d = GqlClock::now() - since;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Unset means that profiling was off, which differs from a measured 0. The cast truncates, so 1999
// ns is reported as 1 us.
std::optional<uint64_t> elapsed_us_if(const GqlOptions& o, GqlClock::time_point start) {
  if (!o.profile) return std::nullopt;
  auto d = GqlClock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Decides the route. The `std::get` calls on `read.target.v` rely on this test having been made,
// as they throw when the other alternative is held.
bool is_graph_rows(const GqlLoweredRead& read) {
  return std::holds_alternative<GqlReadTarget::GraphRows>(read.target.v);
}

// Columns and warnings are copied up to the statement level before `read_plan` is moved into
// `read`; with the move first, the copies would read a moved-from object.
GqlStatementPlan statement_plan(GqlReadPlan read_plan) {
  GqlStatementPlan p;
  p.kind = GqlResultKind::Query;
  p.columns = read_plan.columns;
  p.warnings = read_plan.warnings;
  p.read = std::move(read_plan);
  return p;
}

// The first eight fields, up to `projection`, are nanoseconds and the last four are counts. The
// times overlap, because planning and execution are parts of `plan_and_execute`, so adding them up
// counts work twice.
struct StageTimings {
  uint64_t bind = 0, lower = 0, prepare = 0, snapshot = 0, plan_and_execute = 0, planning = 0, execution = 0,
           projection = 0, edge_source_consults = 0, edge_source_misses = 0, node_legal_universe_sources = 0,
           secondary_index_followups = 0;
};

// The arguments are matched to the placeholders by position, and the counters are printed in
// another order than the struct declares them. A new field needs its label and its argument at the
// same place in both lists.
std::string profile_note(const StageTimings& t) {
  return fmt::format(
      "stage timing (nanoseconds): bind={} lower={} prepare={} snapshot={} graph_row_plan_and_execute={} "
      "graph_row_planning={} graph_row_execution={} projection={}; planning counters: "
      "node_legal_universe_sources={} edge_source_consults={} edge_source_misses={} secondary_index_followups={}; "
      "graph_row_planning covers runtime-plan normalization and cost-based physical planning inside the shared "
      "read view; graph_row_execution covers index probe, traversal, hydration, filtering, ordering, pagination, "
      "and projection; graph_row_plan_and_execute also includes GQL target normalization and cursor preparation",
      t.bind, t.lower, t.prepare, t.snapshot, t.plan_and_execute, t.planning, t.execution, t.projection,
      t.node_legal_universe_sources, t.edge_source_consults, t.edge_source_misses, t.secondary_index_followups);
}

// Returns a reference into the binding or the read, so whichever is used must outlive the request.
// With no binding, the read must hold a graph-row target.
const query::GraphRowQuery& graph_row_request(const GqlLoweredRead& read, const GqlGraphRowBinding* bound) {
  return bound ? bound->query : std::get<GqlReadTarget::GraphRows>(read.target.v).query;
}

// A statement's SKIP is part of its window on every call, a SKIP of 0 too:
// a cursor resumes only the call with the skip it was cut for (its LIMIT
// is in the query fingerprint).
Result<query::GraphRowPageState> gql_graph_row_page_state(const query::GraphRowQuery& request) {
  return query::graph_row_page_state(request, now_millis(), query::ResumeSkip::Exact);
}

// Runs one graph-row page and builds the statement's result from it. `t` is taken by value with
// the bind and lower times already in it; the remaining measurements are added only when
// profiling.
Result<GqlResult> run_graph_row_route(DatabaseEngine& engine, const GqlLoweredRead& read, const GqlGraphRowBinding* bound,
                                      const GqlOptions& options, GqlClock::time_point start, StageTimings t) {
  std::vector<std::string> columns = gql_output_column_names(read);
  const GqlEvaluatedTail tail = read.tail;
  const std::vector<GqlOrderItem>& items = read.resolved_order;

  GqlResult out;
  out.kind = GqlResultKind::Query;
  out.columns = std::move(columns);
  out.stats.warnings = read.warnings;
  // LIMIT 0 is answered without opening a read: no rows, no next cursor, and row statistics left
  // at their defaults. A requested plan is rendered from the lowered read alone, as there is no
  // executed plan to show.
  if (tail.limit && *tail.limit == 0) {
    // No LIMIT 0 page hands out a cursor, so one given here was cut for
    // another window: it is refused as the run would refuse it.
    if (options.cursor) {
      const query::GraphRowPageState page = VS_TRY(gql_graph_row_page_state(graph_row_request(read, bound)));
      VS_TRY(query::check_cursor_row_limit(tail.limit, *page.cursor));
    }
    out.stats.elapsed_us = elapsed_us_if(options, start);
    if (options.include_plan) {
      out.plan = statement_plan(render_gql_graph_row_plan(read, gql_output_columns(read), items, bound));
    }
    return out;
  }

  GqlClock::time_point stage = GqlClock::now();
  // The guard lives until the function returns, so the view stays held while the page runs and the
  // result is assembled.
  ReadGuard guard = VS_TRY(begin_read(engine));
  if (options.profile) t.snapshot = elapsed_ns(stage);
  stage = GqlClock::now();
  query::GraphRowQueryResult run = VS_TRY(run_gql_graph_rows(guard.view(), read, bound));
  if (options.profile) {
    t.plan_and_execute = elapsed_ns(stage);
    // The count must be taken here, before the reports are moved out of `run` below.
    t.secondary_index_followups = run.index_followups.size();
    t.planning = run.stats.planning_ns.value_or(0);
    t.execution = run.stats.execution_ns.value_or(0);
    t.edge_source_consults = run.stats.planning.edge_source_consults;
    t.edge_source_misses = run.stats.planning.edge_source_misses;
    t.node_legal_universe_sources = run.stats.planning.node_legal_universe_sources;
  }
  std::vector<IndexHealthReport> followups = std::move(run.index_followups);
  // A moved-from vector is valid but its contents are unspecified, so it is cleared explicitly.
  run.index_followups.clear();
  for (IndexHealthReport& r : followups) report_index_health(engine, std::move(r));
  for (std::string& w : run.stats.warnings) out.stats.warnings.push_back(std::move(w));

  // The tighter of the two limits is the one that can cut the page short.
  uint64_t m = std::min(options.max_rows, options.max_intermediate_bindings);
  // A next cursor means rows were left, but that is a cap only if the statement's own LIMIT did
  // not stop the page. With max_rows 100 and max_intermediate_bindings 50, `m` is 50: LIMIT 50 is
  // not capped, LIMIT 80 or no LIMIT is. A limit of 0 is compared as 1, so LIMIT 1 is then not
  // called capped.
  bool capped = run.next_cursor && (!tail.limit || *tail.limit > std::max<uint64_t>(m, 1));
  if (capped) {
    // On a tie the warning names max_rows, since the comparison is strict.
    bool by_bindings = options.max_intermediate_bindings < options.max_rows;
    std::string_view name = by_bindings ? "max_intermediate_bindings" : "max_rows";
    uint64_t value = by_bindings ? options.max_intermediate_bindings : options.max_rows;
    out.stats.warnings.push_back(
        items.empty() ? fmt::format("GQL result rows capped at {}={}", name, value)
                      : fmt::format("GQL ORDER BY evaluated over capped rows at {}={}; ordered results may be incomplete",
                                    name, value));
  }

  // The executor has already produced the rows, so this stage times just the move. The total is
  // also taken here, before any plan is built, and so leaves out the plan's cost.
  stage = GqlClock::now();
  out.rows = std::move(run.rows);
  if (options.profile) t.projection = elapsed_ns(stage);
  out.stats.elapsed_us = elapsed_us_if(options, start);

  uint64_t a = run.stats.rows_after_filter;
  uint64_t b = run.stats.intermediate_bindings_peak;
  // A single binding with no row left after filtering counts as no match. For example, a=0, b=1
  // gives 0, a=0, b=5 gives 5, and a=3, b=1 gives 3.
  uint64_t base = (a == 0 && b <= 1) ? 0 : std::max(a, b);
  // Counted from `out.rows`, because `run.rows` has been moved from by now.
  out.stats.rows_returned = out.rows.size();
  out.stats.rows_after_filter = a;
  out.stats.intermediate_bindings = b;
  // A capped read without a LIMIT reports the rows it returned: 50 rows under a cap of 50 with a
  // peak of 51 bindings gives 50, not 51. With a LIMIT, `base` is used even when the page was
  // capped.
  out.stats.rows_matched = tail.limit ? base : (capped ? out.stats.rows_returned : base);
  // On this route the figure is the matched-row count and appears only under profiling; the
  // pipeline route passes on its executor's own counter.
  out.stats.db_hits = options.profile ? out.stats.rows_matched : 0;
  out.next_cursor = std::move(run.next_cursor);

  if (options.include_plan) {
    // The run keeps its normalized form to itself, so the plan normalizes the target again.
    const query::NormalizedGraphRowQuery normalized = VS_TRY(normalize_gql_graph_row_target(read, bound));
    // A missing plan fails the whole call, although the rows are ready. The pipeline route instead
    // leaves the plan unset.
    if (!run.plan) return Err(EngineError::invalid_operation("executed GQL graph-row query did not produce a plan"));
    out.plan = statement_plan(
        explain_gql_graph_rows(read, gql_output_columns(read), items, options, normalized,
                               query::render_graph_row_explain(*run.plan), bound));
    if (options.profile) out.plan->notes.push_back(profile_note(t));
  }
  return out;
}

// The pipeline request of a read: the call's bound one, else its own.
const query::GraphPipelineQuery& pipeline_request(const GqlLoweredRead& read, const GqlGraphRowBinding* bound) {
  return bound && bound->pipeline ? *bound->pipeline : std::get<GqlReadTarget::Pipeline>(read.target.v).query;
}

// Here the options decide only whether a plan is rendered and whether the elapsed time is set. The
// request itself is run as it was lowered or bound.
Result<GqlResult> run_pipeline_route(DatabaseEngine& engine, const GqlLoweredRead& read,
                                     const GqlGraphRowBinding* bound, const GqlOptions& options,
                                     GqlClock::time_point start) {
  Result<query::GraphPipelineResult> ran = query::run_graph_pipeline(engine, pipeline_request(read, bound));
  if (!ran) return Err(map_gql_read_error(std::move(ran).error(), read));
  // `r` refers into `ran`, and its parts are moved out one by one below, so nothing may read the
  // plan, rows or cursor from it after their move.
  query::GraphPipelineResult& r = *ran;

  GqlResult out;
  out.kind = GqlResultKind::Query;
  out.stats.warnings = read.warnings;
  for (std::string& w : r.stats.warnings) out.stats.warnings.push_back(std::move(w));
  // Done after the read's and the run's warnings are joined, so that the whole list is handled at
  // once.
  sort_dedup_strings(out.stats.warnings);
  if (options.include_plan && r.plan) {
    out.plan = render_gql_pipeline_plan(read, query::render_pipeline_explain(std::move(*r.plan)), bound);
  }
  out.rows = std::move(r.rows);
  out.stats.rows_returned = out.rows.size();
  out.stats.rows_after_filter = r.stats.rows_after_filter;
  out.stats.intermediate_bindings = r.stats.intermediate_rows;
  // There is no exception for a lone row here: 0 rows after the filter and 1 intermediate row give
  // 1, where the graph-row route gives 0.
  out.stats.rows_matched = std::max(r.stats.rows_after_filter, r.stats.intermediate_rows);
  out.stats.db_hits = r.stats.db_hits;
  // Taken after the plan was rendered, so unlike on the graph-row route the time includes that
  // work.
  out.stats.elapsed_us = elapsed_us_if(options, start);
  // The pipeline names a repeated column apart; the statement shows the
  // names as written.
  out.columns = gql_output_column_names(read);
  out.next_cursor = std::move(r.next_cursor);
  return out;
}

}  // namespace

// A binding replaces only the request. Edge identities, the statement's limit, path scopes and
// edge groups come from the read's own target in either case.
Result<query::NormalizedGraphRowQuery> normalize_gql_graph_row_target(const GqlLoweredRead& read,
                                                                      const GqlGraphRowBinding* bound) {
  const auto& target = std::get<GqlReadTarget::GraphRows>(read.target.v);
  query::GraphEdgeIdBindings ids(target.edge_identities.begin(), target.edge_identities.end());
  Result<query::NormalizedGraphRowQuery> n =
      query::normalize_graph_row_query(graph_row_request(read, bound), ids, target.limit, target.fixed_path_scopes, {},
                                       target.edge_distinct_groups, target.product_of_parts);
  // Full-scan refusals get their span here because callers pass this function's errors straight
  // on. Other errors leave unchanged.
  if (!n && names_full_scan(n.error())) return Err(full_scan_error(n.error(), first_match_or_return(read)));
  return n;
}

// Runs the request from the slot's prepared form if there is one, else from a fresh normalization.
// Traced over a read with no used parameters: the first call marks the slot, the second builds and
// stores the form, and the third loads it.
Result<query::GraphRowQueryResult> run_gql_graph_rows(const ReadView& view, const GqlLoweredRead& read,
                                                      const GqlGraphRowBinding* bound) {
  const auto& target = std::get<GqlReadTarget::GraphRows>(read.target.v);
  const query::GraphRowQuery& request = graph_row_request(read, bound);
  // A parameter that reaches the run, beyond the keys, may differ between
  // two calls of the read: its filters would then differ from the prepared
  // form's. Most reads lowered afresh run once: the prepared form starts
  // with the second.
  query::PreparedGraphRowSlot* slot = target.prepared.get();
  std::shared_ptr<const query::PreparedGraphRow> prepared =
      slot ? slot->prepared.load(std::memory_order_acquire) : nullptr;
  // `call` and `own` are declared outside the branches because `normalized` may point into either
  // and is used until the run ends.
  query::PreparedGraphRowCall call;
  std::optional<query::NormalizedGraphRowQuery> own;
  const query::NormalizedGraphRowQuery* normalized = nullptr;
  if (prepared) {
    normalized = VS_TRY(call.bind(request, nullptr, prepared));
  } else {
    own = VS_TRY(normalize_gql_graph_row_target(read, bound));
    normalized = &*own;
    // The order of the tests matters: `exchange` marks the slot as called, and must not be reached
    // for a form that used parameters or for a null slot. Two calls racing here may both build a
    // form; the later store wins, and each goes on with its own.
    if (own->used_params.empty() && slot && slot->called.exchange(true)) {
      prepared = std::make_shared<const query::PreparedGraphRow>(query::prepared_graph_row_form(*own));
      // The release store pairs with the acquire load above, so a thread that sees the pointer
      // also sees the finished form.
      slot->prepared.store(prepared, std::memory_order_release);
    }
  }
  const query::GraphRowPageState page = VS_TRY(gql_graph_row_page_state(request));
  // The memos belong to the prepared form, and the local shared pointer keeps them alive during
  // the run even if another call replaces the slot's form. The call that has just built the form
  // uses its memos too.
  Result<query::GraphRowQueryResult> run =
      query::run_graph_row_query(view, *normalized, page, prepared ? &prepared->memos : nullptr);
  if (run) return run;
  return Err(graph_row_error(std::move(run).error(), read));
}

// Coarser than `graph_row_error`: a full scan is blamed on the whole query and an ordering refusal
// on the RETURN, without looking for a MATCH or an ORDER BY item.
EngineError map_gql_read_error(EngineError e, const GqlLoweredRead& read) {
  if (names_full_scan(e)) return full_scan_error(e, read.analyzed.query.span);
  if (names_ordering(e)) return order_error(read.analyzed.query.final_return.span);
  return e;
}

// `start` comes from the caller, so the elapsed time includes what was done before this call. The
// bind and lower times are used only in the graph-row route's profile note.
Result<GqlResult> run_gql_read(DatabaseEngine& engine, const GqlLoweredRead& read, const GqlGraphRowBinding* bound,
                               const GqlOptions& options, GqlClock::time_point start, uint64_t bind_ns,
                               uint64_t lower_ns) {
  if (is_graph_rows(read)) {
    StageTimings t;
    t.bind = bind_ns;
    t.lower = lower_ns;
    return run_graph_row_route(engine, read, bound, options, start, t);
  }
  // A failed check ends the call before the pipeline runs. Graph-row reads have returned above
  // without passing through it.
  VS_TRY(check_gql_column_names(read, options));
  return run_pipeline_route(engine, read, bound, options, start);
}

// No read is opened here: the rows come from the caller's view, and the engine is needed only to
// receive index-health reports. The cursor is reduced to `more`, so the caller cannot resume from
// this result.
Result<GqlViewReadRows> run_gql_read_on_view(DatabaseEngine& engine, const ReadView& view, GqlLoweredRead& read) {
  GqlViewReadRows out;
  if (is_graph_rows(read)) {
    // LIMIT 0 returns the defaults: no rows, nothing more, and no work.
    if (read.tail.limit && *read.tail.limit == 0) return out;
    query::GraphRowQueryResult run = VS_TRY(run_gql_graph_rows(view, read));
    for (IndexHealthReport& r : run.index_followups) report_index_health(engine, std::move(r));
    out.rows = std::move(run.rows);
    out.more = run.next_cursor.has_value();
    // The largest counter, not the sum: 10 returned, 40 after the filter, a peak of 120 and 0 hits
    // give 120.
    out.work = std::max({run.stats.rows_returned, run.stats.rows_after_filter, run.stats.intermediate_bindings_peak,
                         run.stats.db_hits});
    return out;
  }
  const auto& target = std::get<GqlReadTarget::Pipeline>(read.target.v);
  // The lambda gathers the failures of compiling, of the page state and of the run into one
  // result. A `VS_TRY` in the function body would return them past `map_gql_read_error`.
  auto page = [&]() -> Result<query::NativePipelinePage> {
    const query::CompiledGraphPipeline pipeline =
        VS_TRY(query::compile_graph_pipeline(target.query, query::GraphBindingSchema{}, 0));
    const query::PipelinePageState state = VS_TRY(query::native_page_state_of(target.query));
    const query::MatchStageRunner run_match = query::run_match_stage;
    return query::run_native_pipeline_page(view, pipeline, state, &run_match);
  };
  Result<query::NativePipelinePage> ran = page();
  if (!ran) return Err(map_gql_read_error(std::move(ran).error(), read));
  for (IndexHealthObservation& o : ran->index_health) report_index_health(engine, std::move(o));
  query::GraphPipelineResult& r = ran->result;
  out.rows = std::move(r.rows);
  out.more = r.next_cursor.has_value();
  out.work = std::max({r.stats.rows_returned, r.stats.rows_after_filter, r.stats.intermediate_rows, r.stats.db_hits});
  return out;
}

namespace {

// A graph-row read's normalized form for its explain. A request of a shape
// explained before on this database (query/plan/prepared_requests.h: the
// same request but for its page, its node patterns' ids and keys and the
// statement's LIMIT) takes the form kept for the shape, with the request's
// own parts and logical row limit; the explain then plans with the shape's
// memos from its second explain on, when normalization read no parameter
// value. A shape met for the first time has its form kept once the read
// is under way (`fresh_shape`).
struct GraphRowExplainForm {
  // Set only when no kept form was found, and still empty then if the request has no shape, in
  // which case nothing is stored.
  std::optional<std::string> fresh_shape;
  std::shared_ptr<const query::PreparedGraphRow> prepared;
  query::NormalizedGraphRowQuery normalized;

  // Not a plain getter: the first call on a kept form marks it and gets null, and later ones get
  // the memos. Parameters are tested first, so a request that used them does not mark the form.
  query::GraphRowShapeMemos* memos() const {
    if (!prepared || !normalized.used_params.empty()) return nullptr;
    return prepared->memos.called.exchange(true) ? &prepared->memos : nullptr;
  }
};

Result<GraphRowExplainForm> graph_row_explain_form(const DatabaseEngine& engine, const GqlLoweredRead& read,
                                                   const GqlGraphRowBinding* bound) {
  const auto& target = std::get<GqlReadTarget::GraphRows>(read.target.v);
  const query::GraphRowQuery& request = graph_row_request(read, bound);
  const query::GraphEdgeIdBindings ids(target.edge_identities.begin(), target.edge_identities.end());
  GraphRowExplainForm out;
  std::optional<std::string> shape =
      query::graph_row_read_shape(request, ids, target.fixed_path_scopes, target.edge_distinct_groups);
  // Without a cache or a shape the lookup is skipped, and the request takes the full normalization
  // below.
  if (const std::shared_ptr<query::PreparedRequestCache> cache = query::prepared_request_cache(engine); cache && shape) {
    out.prepared = cache->find_graph_row(*shape);
  }
  if (!out.prepared) {
    out.normalized = VS_TRY(normalize_gql_graph_row_target(read, bound));
    out.fresh_shape = std::move(shape);
    return out;
  }
  out.normalized = VS_TRY(query::normalize_prepared_graph_row_query(request, out.prepared->form));
  // The shape ignores the statement's LIMIT, so the kept form may carry another one. If it was
  // kept under LIMIT 10 and this statement says LIMIT 50, the explain would plan for 10 without
  // this line.
  out.normalized.logical_row_limit = target.limit;
  return out;
}

}  // namespace

Result<GqlStatementPlan> explain_gql_read(DatabaseEngine& engine, const GqlLoweredRead& read,
                                          const GqlGraphRowBinding* bound, const GqlOptions& options) {
  if (is_graph_rows(read)) {
    const std::vector<GqlOrderItem>& items = read.resolved_order;
    if (read.tail.limit && *read.tail.limit == 0) {
      return statement_plan(render_gql_graph_row_plan(read, gql_output_columns(read), items, bound));
    }
    // The form and the page state are made before the read is opened, so a request that fails in
    // either never takes a view.
    GraphRowExplainForm form = VS_TRY(graph_row_explain_form(engine, read, bound));
    const query::NormalizedGraphRowQuery& normalized = form.normalized;
    const query::GraphRowQuery& request = graph_row_request(read, bound);
    const query::GraphRowPageState page = VS_TRY(gql_graph_row_page_state(request));
    ReadGuard guard = VS_TRY(begin_read(engine));
    // The form is copied from `normalized`, which is still needed below. `form.prepared` stays
    // null, so this explain plans without memos and leaves the kept form's mark untouched.
    if (form.fresh_shape) {
      query::ensure_prepared_request_cache(engine)->add_graph_row(
          std::move(*form.fresh_shape),
          std::make_shared<const query::PreparedGraphRow>(query::prepared_graph_row_form(normalized)));
    }
    Result<query::GraphRowExplain> explained =
        query::build_graph_row_explain(guard.view(), request, normalized, page, false, form.memos());
    if (!explained) return Err(graph_row_error(std::move(explained).error(), read));
    return statement_plan(
        explain_gql_graph_rows(read, gql_output_columns(read), items, options, normalized, *explained, bound));
  }
  VS_TRY(check_gql_column_names(read, options));
  // An explain describes the statement from its start, whatever cursor
  // the options hold; the query is copied only when it has one to drop.
  const query::GraphPipelineQuery& q = pipeline_request(read, bound);
  std::optional<query::GraphPipelineQuery> from_start;
  if (q.page.cursor) {
    from_start = q;
    from_start->page.cursor.reset();
  }
  Result<query::GraphPipelineExplain> explained = query::explain_graph_pipeline_natively(engine, from_start ? *from_start : q);
  if (!explained) return Err(map_gql_read_error(std::move(explained).error(), read));
  return render_gql_pipeline_plan(read, *explained, bound);
}

}  // namespace velstrand::gql
