#include "query/explain/graph_row_explain.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "query/exec/page/cursor_position.h"
#include "query/exec/rows/graph_row_caps.h"
#include "query/explain/plan_debug_text.h"
#include "query/expr/binding_row.h"
#include "query/plan/graph_fingerprint.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_resolve.h"
#include "query/requests/graph_row_normalize.h"

namespace velstrand::query {

namespace {

void add_note(std::vector<std::string>& notes, std::string text) {
  if (std::find(notes.begin(), notes.end(), text) == notes.end()) notes.push_back(std::move(text));
}

template <typename Map>
std::string key_list(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(fmt::format("{}", k));
  std::vector<std::string> quoted;
  for (const std::string& k : keys) quoted.push_back(debug_quoted(k));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

uint64_t need_entries(const GraphPropertyNeeds& n) {
  return n.nodes.size() + n.edges.size() + n.paths.size() + n.hidden_edges.size() + n.hidden_paths.size();
}

// Optional groups (a group and every group inside it) and variable-length
// pieces at any level, through an explicit stack.
std::pair<uint64_t, uint64_t> count_pieces(const std::vector<GraphPatternPiece>& top) {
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

}  // namespace

Result<void> describe_graph_row_pieces(const ReadView& view, const NormalizedGraphRowQuery& query,
                                       const ResolvedGraphRowQuery& resolved, GraphRowPlanNotes& notes) {
  // Nested groups are walked with an explicit stack; each level's pieces
  // are described in order, a group's own pieces right after its entries.
  struct Frame {
    const ResolvedGraphRowQuery* q;
    size_t next = 0;
  };
  std::vector<Frame> stack{{&resolved, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.q->pieces.size()) {
      stack.pop_back();
      continue;
    }
    const GraphRowRuntimePiece& piece = f.q->pieces[f.next++];
    if (const FixedPathComposeRuntime* p = piece.fixed_path()) {
      notes.entries.push_back(
          {"FixedPathCompose",
           fmt::format("path={}; nodes={}; edges={}; stores ID vectors only and hydrates path elements after final "
                       "page selection",
                       p->path_alias, p->node_slots.size(), p->edge_slots.size()),
           {}});
    } else if (const OptionalApplyRuntime* g = piece.optional()) {
      notes.entries.push_back(
          {"OptionalApply",
           fmt::format("piece_index={}; pieces={}; introduced_slots={}; dependency_slots={}; left_slots={}; "
                       "left_outer=true; barrier=true; where_present={}; optional filters affect matching only; "
                       "misses null-extend introduced aliases without overwriting outer aliases",
                       g->piece_index, g->group_piece_count, slot_list_text(query.schema, g->introduced_slots),
                       slot_list_text(query.schema, g->correlated_slots),
                       slot_list_text(query.schema, g->outer_bound_slots), g->has_predicate),
           {}});
      const ResolvedGraphRowQuery& group = *g->group;
      const GraphRowPhysicalPlan sub = VS_TRY(plan_graph_row_anchor(view, query.options, query.at_epoch, group, true));
      write_plan_segment_entries(notes, group, sub);
      stack.push_back({&group, 0});
    } else if (const VariableLengthPathRuntime* v = piece.variable_length()) {
      const std::string path = variable_length_path_label(v->path_alias, v->edge_alias, v->piece_index);
      notes.entries.push_back(
          {"VariableLengthPath",
           fmt::format("piece_index={}; path={}; from={}; to={}; min_hops={}; max_hops={}; direction={}; "
                       "path_alias={}; edge_alias={}; relationship_simple=true; caps=max_frontier:{} "
                       "max_paths_per_start:{} max_intermediate_bindings:{}; "
                       "source_verification=latest_visible_edges_properties_temporal_prune_tombstone_shadow_and_"
                       "endpoint_visibility",
                       v->piece_index, path, v->from_alias, v->to_alias, v->min_hops, v->max_hops,
                       edge_direction_name(v->direction), v->path_alias.has_value(), v->edge_alias.has_value(),
                       query.options.max_frontier, query.options.max_paths_per_start,
                       query.options.max_intermediate_bindings),
           {}});
      for (const std::string* alias : {&v->from_alias, &v->to_alias}) {
        auto it = f.q->node_index.find(*alias);
        static const std::vector<NodeId> kNone;
        mark_alias_described(notes, *alias, it != f.q->node_index.end() ? f.q->nodes[it->second].query.ids : kNone);
      }
      if (v->edge_alias) notes.described_aliases.insert(*v->edge_alias);
      if (v->path_alias) notes.described_aliases.insert(*v->path_alias);
    }
  }
  return {};
}

namespace {

constexpr std::string_view kOutputModes[] = {"Ids", "Elements", "Projected"};

std::string_view output_mode_name(const NormalizedGraphRowQuery& query) {
  return kOutputModes[static_cast<size_t>(query.output.mode) % 3];
}

// One ProjectionNeeds entry per need group, then the final projection's.
void push_projection_entries(GraphRowPlanNotes& notes, const NormalizedGraphRowQuery& query) {
  for (size_t g = 0; g < query.property_needs.size(); ++g) {
    const GraphPropertyNeeds& n = query.property_needs[g];
    notes.entries.push_back(
        {"ProjectionNeeds",
         fmt::format("need_class={}; node_aliases={}; edge_aliases={}; path_aliases={}; hidden_edges={}; "
                     "hidden_paths={}; groups={}",
                     graph_need_group_name(static_cast<GraphNeedGroup>(g)), key_list(n.nodes), key_list(n.edges),
                     key_list(n.paths), key_list(n.hidden_edges), key_list(n.hidden_paths), need_entries(n)),
         {}});
  }
  std::vector<std::string> quoted_columns;
  for (const std::string& c : query.output_columns) quoted_columns.push_back(debug_quoted(c));
  notes.entries.push_back(
      {"FinalHydrationProjection",
       fmt::format("final page hydration/projection only; output_mode={}; include_vectors={}; compact_rows={}; "
                   "columns=[{}]",
                   output_mode_name(query), query.output.include_vectors, query.output.compact_rows,
                   fmt::join(quoted_columns, ", ")),
       {}});
}

// The page's limit after the rows a logical limit already emitted.
uint64_t effective_page_limit(const NormalizedGraphRowQuery& query, const GraphRowExplainPage& page) {
  if (!query.logical_row_limit) return query.page.limit;
  const uint64_t left = *query.logical_row_limit > page.emitted_rows ? *query.logical_row_limit - page.emitted_rows : 0;
  return std::min(left, query.page.limit);
}

// After the runtime's own row operations: the optional groups, the paths,
// WHERE, the order, the cursor seek, the page cut and the final projection.
std::vector<GraphRowRowOp> logical_row_ops(std::vector<GraphRowRowOp> ops, const NormalizedGraphRowQuery& query,
                                           const GraphRowExplainPage& page) {
  const auto [groups, paths] = count_pieces(query.pieces);
  if (groups > 0) {
    ops.push_back({"OptionalApply",
                   fmt::format("groups={}; left-outer apply preserves each incoming row on misses, null-extends "
                               "introduced aliases, and never permits required-piece reordering across optional "
                               "barriers",
                               groups)});
  }
  if (paths > 0) {
    ops.push_back({"VariableLengthPath",
                   fmt::format("pieces={}; bounded relationship-simple path expansion stores ID vectors only and "
                               "hydrates path elements after final page selection",
                               paths)});
  }
  if (!query.fixed_path_scopes.empty()) {
    ops.push_back({"FixedPathCompose",
                   fmt::format("paths={}; composes path ID vectors from already-bound fixed node/edge slots without "
                               "new index scans",
                               query.fixed_path_scopes.size())});
  }
  ops.push_back({"ResidualFilter", query.where_ ? "evaluates normalized graph-row WHERE after required and optional "
                                                  "expansion and before final ordering/page selection"
                                                : "none"});
  ops.push_back({"Order", fmt::format("explicit_order={}; order_items={}; stable logical row key is always the "
                                      "deterministic tie-breaker",
                                      !query.order_by.empty(), query.bound_order_by.size())});
  ops.push_back({"CursorSeek", fmt::format("cursor_supplied={}; seek compares final (order_atoms, logical_row_key), "
                                           "not physical frontier state",
                                           page.cursor_supplied)});
  const uint64_t skip = page.cursor_supplied ? 0 : query.page.skip;
  ops.push_back({"SkipLimit", fmt::format("skip={}, logical_limit={}, rows_emitted_before_page={}, "
                                          "effective_page_limit={}, requested_page_limit={}, max_page_limit={}",
                                          skip, debug_optional_count(query.logical_row_limit), page.emitted_rows,
                                          effective_page_limit(query, page), query.page.limit,
                                          query.options.max_page_limit)});
  const GraphPropertyNeeds& output = query.property_needs[static_cast<size_t>(GraphNeedGroup::Output)];
  ops.push_back({"FinalProjection",
                 fmt::format("hydrates/projects only final page rows; output need groups={}", need_entries(output))});
  return ops;
}

// After the planner's and runtime's notes: the record's fixed notes, the
// epoch's source, the caps and the cap pressure of a run.
std::vector<std::string> explain_notes(std::vector<std::string> all_notes, const NormalizedGraphRowQuery& query,
                                       const GraphRowExplainPage& page,
                                       const std::optional<GraphRowExecutionSummary>& summary) {
  add_note(all_notes,
           "GraphRowExplain is the root explain shape for graph rows; embedded node/edge source summaries are advisory "
           "and not old graph-pattern explain roots");
  add_note(all_notes,
           fmt::format("normalized return items={}, binding slots={}, projection need groups: verifier={} residual={} "
                       "order={} output={}",
                       query.bound_return_items.size(), query.schema.slots.size(),
                       need_entries(query.property_needs[0]), need_entries(query.property_needs[1]),
                       need_entries(query.property_needs[2]), need_entries(query.property_needs[3])));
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
                                  "max_page_limit={}, max_cursor_bytes={}, effective_page_limit={}",
                                  o.max_frontier, o.max_intermediate_bindings, o.max_order_materialization,
                                  o.max_page_limit, o.max_cursor_bytes, effective_page_limit(query, page)));
  add_note(all_notes,
           summary ? fmt::format("cap pressure: frontier_peak={}, intermediate_bindings_peak={}, paths_enumerated={}, "
                                 "rows_after_filter={}, rows_seen_for_page={}, rows_returned={}, next_cursor={}",
                                 summary->frontier_peak, summary->intermediate_bindings_peak,
                                 summary->paths_enumerated, summary->rows_after_filter, summary->rows_seen_for_page,
                                 summary->rows_returned, summary->next_cursor)
                   : std::string("cap pressure: standalone explain reports configured caps and planned operations "
                                 "without materializing rows"));
  return all_notes;
}

}  // namespace

GraphRowExplain explain_graph_row_plan(const NormalizedGraphRowQuery& query, std::string fingerprint,
                                       int64_t effective_at_epoch, const GraphRowExplainPage& page,
                                       std::optional<GraphRowPlanNotes> given,
                                       const std::optional<GraphRowExecutionSummary>& summary) {
  GraphRowPlanNotes notes = given ? std::move(*given) : GraphRowPlanNotes{};
  GraphRowExplain out;
  out.fingerprint = std::move(fingerprint);
  out.effective_at_epoch = effective_at_epoch;
  push_projection_entries(notes, query);
  out.row_ops = logical_row_ops(std::move(notes.row_ops), query, page);
  out.notes = explain_notes(std::move(notes.notes), query, page, summary);

  out.plan = std::move(notes.entries);
  out.warnings = std::move(notes.warnings);
  std::sort(out.warnings.begin(), out.warnings.end());
  out.warnings.erase(std::unique(out.warnings.begin(), out.warnings.end()), out.warnings.end());
  out.summaries.warnings = out.warnings;
  out.summaries.rows_planned = query.pieces.size() + query.nodes.size();
  out.columns = query.output_columns;
  out.projection = {query.output_columns, std::string(output_mode_name(query)), query.output.compact_rows, query.output.include_vectors};
  out.cursor.supplied = page.cursor_supplied;
  out.cursor.message =
      page.cursor ? fmt::format("final-row cursor supplied; page_sequence={}, original_skip={}, "
                                "rows_emitted_after_skip={}, effective_at_epoch={} came from cursor and fingerprints "
                                "were validated",
                                page.cursor->page_sequence, page.cursor->original_skip, page.cursor->emitted_rows,
                                page.cursor->at_epoch)
                  : std::string("no cursor supplied; first page uses final logical row ordering and emitted cursors "
                                "store order atoms plus logical row key");
  out.order.explicit_order = !query.order_by.empty();
  out.order.items = query.bound_order_by.size();
  out.caps = query.options;
  return out;
}

GraphRowExplainPage graph_row_explain_page(const NormalizedGraphRowQuery& query, const GraphRowPageState& page) {
  GraphRowExplainPage out;
  out.cursor_supplied = query.page.cursor.has_value();
  out.emitted_rows = page.emitted_rows;
  if (page.cursor) {
    out.cursor = GraphRowExplainCursor{page.cursor->page_sequence, page.cursor->original_skip,
                                       page.cursor->rows_emitted_after_skip, page.cursor->effective_at_epoch};
  }
  return out;
}

Result<GraphRowExplain> build_graph_row_explain(const ReadView& view, const GraphRowQuery& query,
                                                const GraphRowPageState& page) {
  const NormalizedGraphRowQuery normalized = VS_TRY(normalize_graph_row_query(query));
  return build_graph_row_explain(view, query, normalized, page);
}

Result<GraphRowExplain> build_graph_row_explain(const ReadView& view, const GraphRowQuery& query,
                                                const NormalizedGraphRowQuery& normalized,
                                                const GraphRowPageState& page) {
  const GraphRowFingerprints fingerprints = VS_TRY(check_graph_row_page(query, normalized, page));

  GraphRowPlanNotes notes;
  const ResolvedGraphRowQuery resolved = VS_TRY(resolve_graph_row_query(view, normalized));
  for (PlanWarning w : resolved.warnings) push_plan_warning(notes, plan_warning_explain_name(w));
  VS_TRY(describe_graph_row_pieces(view, normalized, resolved, notes));
  const GraphRowPhysicalPlan plan =
      VS_TRY(plan_graph_row_anchor(view, normalized.options, normalized.at_epoch, resolved, true));

  // A node-only page resumes after the node its cursor's row key names.
  GraphRowNotesPage notes_page{std::nullopt, page.emitted_rows};
  if (page.cursor && page.cursor->logical_row_key.size() == 1) {
    if (const NodeId* id = std::get_if<5>(&page.cursor->logical_row_key.front().v)) notes_page.after = *id;  // NodeId
  }
  VS_TRY(plan_graph_row_query(view, normalized, notes_page, resolved, plan, notes));

  return explain_graph_row_plan(normalized, graph_fingerprint_hex(fingerprints.query), page.effective_at_epoch,
                                graph_row_explain_page(normalized, page), std::move(notes), std::nullopt);
}

}  // namespace velstrand::query
