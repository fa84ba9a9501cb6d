/*
 * Turns the planned steps of a graph-row query into a structured explain of plan entries, row
 * operations and notes. explain_graph_rows fixes the page state, opens a read and calls the short
 * build_graph_row_explain, which normalizes the query for the longer one. That one checks
 * fingerprints where needed, plans the steps and wraps them in a record without a run summary.
 * render_graph_row_explain then fills one GraphRowPlanNotes by successive calls, so the order of
 * those calls is the order of the output, and moves its parts into the result.
 */
#include "query/explain/graph_row_explain.h"

#include <algorithm>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "engine/engine.h"
#include "query/exec/page/cursor_position.h"
#include "query/exec/rows/graph_row_exec.h"
#include "query/exec/rows/graph_row_plan_pass.h"
#include "query/explain/plan_debug_text.h"
#include "query/plan/graph_fingerprint.h"
#include "query/requests/graph_row_normalize.h"
#include "util/clock.h"

namespace velstrand::query {

using namespace fmt::literals;

namespace {

// Keeps the first occurrence and its position; a repeated text is dropped. The scan is linear over
// the notes gathered so far.
void add_note(std::vector<std::string>& notes, std::string text) {
  if (std::find(notes.begin(), notes.end(), text) == notes.end()) notes.push_back(std::move(text));
}

// Each key is quoted before joining, so the separators stay apart from the key text. An empty list
// prints as [].
std::string key_list(const std::vector<std::string>& keys) {
  std::vector<std::string> quoted;
  quoted.reserve(keys.size());
  for (const std::string& k : keys) quoted.push_back(debug_quoted(k));
  return fmt::format("[{}]"_cf, fmt::join(quoted, ", "));
}

}  // namespace

namespace {

// Indexed by the numeric value of the output mode, so the names must stay in the enumerators'
// order.
constexpr std::string_view kOutputModes[] = {"Ids", "Elements", "Projected"};

std::string_view output_mode_name(const GraphOutputOptions& output) {
  // The remainder keeps the index inside the array for any value; a mode numbered 3 would print as
  // "Ids".
  return kOutputModes[static_cast<size_t>(output.mode) % 3];
}

// One ProjectionNeeds entry per need group, then the final projection's.
void push_projection_entries(GraphRowPlanNotes& notes, const GraphRowQueryFacts& query) {
  // The index doubles as the GraphNeedGroup value, so query.needs must be laid out in that enum's
  // order.
  for (size_t g = 0; g < query.needs.size(); ++g) {
    const NeedGroupKeys& n = query.needs[g];
    notes.entries.push_back(
        {"ProjectionNeeds",
         fmt::format("need_class={}; node_aliases={}; edge_aliases={}; path_aliases={}; hidden_edges={}; "
                     "hidden_paths={}; groups={}"_cf,
                     graph_need_group_name(static_cast<GraphNeedGroup>(g)), key_list(n.nodes), key_list(n.edges),
                     key_list(n.paths), key_list(n.hidden_edges), key_list(n.hidden_paths), n.entries()),
         {}});
  }
  std::vector<std::string> quoted_columns;
  for (const std::string& c : query.columns) quoted_columns.push_back(debug_quoted(c));
  notes.entries.push_back(
      {"FinalHydrationProjection",
       fmt::format("final page hydration/projection only; output_mode={}; include_vectors={}; compact_rows={}; "
                   "columns=[{}]"_cf,
                   output_mode_name(query.output), query.output.include_vectors, query.output.compact_rows,
                   fmt::join(quoted_columns, ", ")),
       {}});
}

// The page's limit after the rows a logical limit already emitted.
uint64_t effective_page_limit(const GraphRowQueryFacts& query, const GraphRowPlanPage& page) {
  if (!query.logical_row_limit) return query.page_limit;
  // Comparing before subtracting keeps the unsigned difference from wrapping. With a logical limit
  // of 100, 95 rows emitted and a page limit of 20, 5 rows are left and the result is 5; with 120
  // emitted it is 0.
  const uint64_t left = *query.logical_row_limit > page.emitted_rows ? *query.logical_row_limit - page.emitted_rows : 0;
  return std::min(left, query.page_limit);
}

// After the runtime's own row operations: the optional groups, the paths,
// WHERE, the order, the cursor seek, the page cut and the final projection.
std::vector<GraphRowRowOp> logical_row_ops(std::vector<GraphRowRowOp> ops, const GraphRowQueryFacts& query,
                                           const GraphRowPlanPage& page) {
  const uint64_t groups = query.optional_groups;
  const uint64_t paths = query.variable_length_paths;
  // Optional groups, variable-length paths and fixed paths get an entry only when the query has
  // some. The operations after them are listed for every query.
  if (groups > 0) {
    ops.push_back({"OptionalApply",
                   fmt::format("groups={}; left-outer apply preserves each incoming row on misses, null-extends "
                               "introduced aliases, and never permits required-piece reordering across optional "
                               "barriers"_cf,
                               groups)});
  }
  if (paths > 0) {
    ops.push_back({"VariableLengthPath",
                   fmt::format("pieces={}; bounded relationship-simple path expansion stores ID vectors only and "
                               "hydrates path elements after final page selection"_cf,
                               paths)});
  }
  if (query.fixed_path_scopes > 0) {
    ops.push_back({"FixedPathCompose",
                   fmt::format("paths={}; composes path ID vectors from already-bound fixed node/edge slots without "
                               "new index scans"_cf,
                               query.fixed_path_scopes)});
  }
  // Shown even without a WHERE, then with the text "none", so that the entry's place in the list
  // is fixed.
  ops.push_back({"ResidualFilter", query.where_present ? "evaluates normalized graph-row WHERE after required and optional "
                                                  "expansion and before final ordering/page selection"
                                                : "none"});
  ops.push_back({"Order", fmt::format("explicit_order={}; order_items={}; stable logical row key is always the "
                                      "deterministic tie-breaker"_cf,
                                      query.explicit_order, query.order_items)});
  ops.push_back({"CursorSeek", fmt::format("cursor_supplied={}; seek compares final (order_atoms, logical_row_key), "
                                           "not physical frontier state"_cf,
                                           page.cursor_supplied)});
  // A page reached by a cursor shows skip 0, whatever page_skip holds. For example, a page_skip of
  // 10 prints as 10 on the first page and as 0 with a cursor; the original skip then appears in
  // the cursor message instead.
  const uint64_t skip = page.cursor_supplied ? 0 : query.page_skip;
  ops.push_back({"SkipLimit", fmt::format("skip={}, logical_limit={}, rows_emitted_before_page={}, "
                                          "effective_page_limit={}, requested_page_limit={}, max_page_limit={}"_cf,
                                          skip, debug_optional_count(query.logical_row_limit), page.emitted_rows,
                                          effective_page_limit(query, page), query.page_limit,
                                          query.options.max_page_limit)});
  const NeedGroupKeys& output = query.needs[static_cast<size_t>(GraphNeedGroup::Output)];
  ops.push_back({"FinalProjection",
                 fmt::format("hydrates/projects only final page rows; output need groups={}"_cf, output.entries())});
  return ops;
}

// After the planner's and runtime's notes: the record's fixed notes, the
// epoch's source, the caps and the cap pressure of a run.
std::vector<std::string> explain_notes(std::vector<std::string> all_notes, const GraphRowQueryFacts& query,
                                       const GraphRowPlanPage& page,
                                       const std::optional<GraphRowExecutionSummary>& summary) {
  // The fixed notes go through add_note too, so one that the planner or runtime has already
  // written is not repeated and keeps its earlier place.
  add_note(all_notes,
           "GraphRowExplain is the root explain shape for graph rows; embedded node/edge source summaries are advisory "
           "and not old graph-pattern explain roots");
  // The groups are read by position: 0 verifier, 1 residual, 2 order, 3 output. Reordering the
  // need groups would mislabel these counts without any error.
  add_note(all_notes,
           fmt::format("normalized return items={}, binding slots={}, projection need groups: verifier={} residual={} "
                       "order={} output={}"_cf,
                       query.return_items, query.binding_slots, query.needs[0].entries(), query.needs[1].entries(),
                       query.needs[2].entries(), query.needs[3].entries()));
  // The cursor is tested first: when a page has a cursor and the query also names an epoch, the
  // note credits the cursor.
  add_note(all_notes, page.cursor_supplied ? "effective_at_epoch source: cursor payload"
                      : query.at_epoch     ? "effective_at_epoch source: explicit request at_epoch"
                                           : "effective_at_epoch source: resolved once at operation start for page 1");
  add_note(all_notes,
           "source correctness: one ReadView is used for graph-row planning/execution/explain; active memtable wins, "
           "immutable memtables and segments are read newest-to-oldest, newer shadows older records, tombstones hide "
           "older records, prune policies apply at read time, temporal edge validity uses effective_at_epoch, and "
           "stale index candidates are finally verified");
  add_note(all_notes,
           "planner statistics and candidate indexes are advisory only; latest visible SourceList verification "
           "remains the correctness boundary");
  add_note(all_notes,
           "fanout-aware physical source choice is advisory only; final logical result order, explicit ORDER BY, "
           "cursor seek, and page boundaries are applied after fixed-row verification");
  const GraphRowOptions& o = query.options;
  add_note(all_notes, fmt::format("caps: max_frontier={}, max_intermediate_bindings={}, max_order_materialization={}, "
                                  "max_page_limit={}, max_cursor_bytes={}, effective_page_limit={}"_cf,
                                  o.max_frontier, o.max_intermediate_bindings, o.max_order_materialization,
                                  o.max_page_limit, o.max_cursor_bytes, effective_page_limit(query, page)));
  // A summary means that rows were really produced, and its measured peaks are printed. Without
  // one the note says that only caps and planned operations are reported, which is what the
  // standalone explain gets.
  add_note(all_notes,
           summary ? fmt::format("cap pressure: frontier_peak={}, intermediate_bindings_peak={}, paths_enumerated={}, "
                                 "rows_after_filter={}, rows_seen_for_page={}, rows_returned={}, next_cursor={}"_cf,
                                 summary->frontier_peak, summary->intermediate_bindings_peak,
                                 summary->paths_enumerated, summary->rows_after_filter, summary->rows_seen_for_page,
                                 summary->rows_returned, summary->next_cursor)
                   : std::string("cap pressure: standalone explain reports configured caps and planned operations "
                                 "without materializing rows"));
  return all_notes;
}

}  // namespace

// Works from the record alone, so it needs no view and cannot fail with an error result. The same
// code serves records with a run summary and records without one.
GraphRowExplain render_graph_row_explain(const GraphRowPlanRecord& record) {
  const GraphRowQueryFacts& query = record.query;
  const GraphRowPlanPage& page = record.page;
  GraphRowPlanNotes notes;
  // Steps come before the run's record because both append to the same notes, and the projection
  // entries have to follow both.
  append_plan_steps(notes, record.steps, query.options);
  append_run_record(notes, record.run);
  GraphRowExplain out;
  out.fingerprint = record.fingerprint;
  out.effective_at_epoch = record.effective_at_epoch;
  push_projection_entries(notes, query);
  // Each move empties one member of `notes` only, so the others can still be used. The entries are
  // moved last, after the projection entries were pushed.
  out.row_ops = logical_row_ops(std::move(notes.row_ops), query, page);
  out.notes = explain_notes(std::move(notes.notes), query, page, record.summary);

  out.plan = std::move(notes.entries);
  out.warnings = std::move(notes.warnings);
  // Duplicates must be adjacent for std::unique to find them, so the sort comes first: {"b", "a",
  // "b"} becomes {"a", "b"}.
  std::sort(out.warnings.begin(), out.warnings.end());
  out.warnings.erase(std::unique(out.warnings.begin(), out.warnings.end()), out.warnings.end());
  // Copied after the sort and the removal of duplicates, so both warning lists in the result are
  // identical.
  out.summaries.warnings = out.warnings;
  out.summaries.rows_planned = query.rows_planned;
  out.columns = query.columns;
  // Filled by position in the order of the struct's fields. The last two are both bool,
  // compact_rows and then include_vectors, so swapping them would still compile.
  out.projection = {query.columns, std::string(output_mode_name(query.output)), query.output.compact_rows,
                    query.output.include_vectors};
  out.cursor.supplied = page.cursor_supplied;
  // The text follows page.cursor, the cursor's decoded content, while `supplied` above is copied
  // from its own flag.
  out.cursor.message =
      page.cursor ? fmt::format("final-row cursor supplied; page_sequence={}, original_skip={}, "
                                "rows_emitted_after_skip={}, effective_at_epoch={} came from cursor and fingerprints "
                                "were validated"_cf,
                                page.cursor->page_sequence, page.cursor->original_skip, page.cursor->emitted_rows,
                                page.cursor->at_epoch)
                  : std::string("no cursor supplied; first page uses final logical row ordering and emitted cursors "
                                "store order atoms plus logical row key");
  out.order.explicit_order = query.explicit_order;
  out.order.items = query.order_items;
  out.caps = query.options;
  return out;
}

Result<GraphRowExplain> build_graph_row_explain(const ReadView& view, const GraphRowQuery& query,
                                                const GraphRowPageState& page) {
  // Normalization errors surface here, before any fingerprint or planning work. The call below
  // leaves the defaults in place: the fingerprint is included and no memos are used.
  const NormalizedGraphRowQuery normalized = VS_TRY(normalize_graph_row_query(query));
  return build_graph_row_explain(view, query, normalized, page);
}

Result<GraphRowExplain> build_graph_row_explain(const ReadView& view, const GraphRowQuery& query,
                                                const NormalizedGraphRowQuery& normalized,
                                                const GraphRowPageState& page, bool with_fingerprint,
                                                GraphRowShapeMemos* memos) {
  // Normalization has checked the depth the hash would refuse, so leaving
  // the hash out fails no query it would have failed.
  std::string fingerprint;
  // A cursor forces the check even when no fingerprint is shown, so that a cursor which does not
  // fit the query still fails the explain. With neither, hashing is skipped and the fingerprint
  // stays empty.
  if (with_fingerprint || page.cursor) {
    const GraphRowFingerprints fingerprints = VS_TRY(check_graph_row_page(query, normalized, page));
    if (with_fingerprint) fingerprint = graph_fingerprint_hex(fingerprints.query);
  }
  // A node-only page resumes after the node its cursor's row key names.
  GraphRowNotesPage notes_page{std::nullopt, page.rows_emitted_after_skip};
  // The size test must come before front(), which is undefined on an empty key. A key of several
  // atoms, or a single atom of another kind, leaves `after` empty.
  if (page.cursor && page.cursor->logical_row_key.size() == 1 &&
      page.cursor->logical_row_key.front().kind() == SortAtomKind::NodeId) {
    notes_page.after = page.cursor->logical_row_key.front().as_node_id();
  }
  // `memos` may be null, as it is by default, and is handed on unchanged.
  std::vector<GraphRowPlanStep> steps =
      VS_TRY(plan_graph_row_steps(view, normalized, normalized.at_epoch, notes_page, memos));
  // The empty summary is what makes the notes describe a standalone explain instead of measured
  // cap pressure. Steps and fingerprint are moved into the record and must not be used afterwards.
  return render_graph_row_explain(graph_row_plan_record(normalized, std::move(steps), std::move(fingerprint),
                                                        page.effective_at_epoch, graph_row_plan_page(normalized, page),
                                                        std::nullopt));
}

Result<GraphRowExplain> explain_graph_rows(DatabaseEngine& engine, const GraphRowQuery& query) {
  // The page state is built before the read begins, so a request whose page is refused never opens
  // one. The clock is read once, and the page carries what was derived from it.
  const GraphRowPageState page = VS_TRY(graph_row_page_state(query, now_millis()));
  // The guard has to stay alive until the explain is built, because the view is passed on by
  // reference.
  ReadGuard guard = VS_TRY(begin_read(engine));
  return build_graph_row_explain(guard.view(), query, page);
}

}  // namespace velstrand::query
