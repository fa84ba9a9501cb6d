// The stage loop: each compiled stage runs on the rows of the one before,
// then the running schema becomes its output schema and the row cap is
// checked. Match, Project and Union are run here (Match through the
// context's runner); the statistics follow each stage as its section of
// run_pipeline_stages says.
#include "query/exec/stages/pipeline_stages.h"

#include <algorithm>
#include <string>


#include <fmt/format.h>

#include "query/exec/stages/pipeline_call.h"
#include "query/exec/stages/pipeline_label_aggregate.h"
#include "query/exec/stages/pipeline_match.h"
#include "query/exec/stages/pipeline_match_aggregate.h"
#include "query/exec/stages/pipeline_project.h"
#include "query/exec/stages/pipeline_shortest_path.h"
#include "query/exec/stages/pipeline_rows.h"
#include "query/exec/stages/row_distinct.h"
#include "query/expr/cursor_text.h"
#include "query/expr/row_keys.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

EngineError stage_error(std::string text) { return EngineError::invalid_operation(std::move(text)); }

// Exactly the limit passes; only one row more fails.
Result<void> check_row_cap(size_t rows, const GraphPipelineOptions& options) {
  if (rows > options.max_pipeline_rows) {
    return Err(stage_error(fmt::format("graph pipeline exceeded {} {}", "max_pipeline_rows", options.max_pipeline_rows)));
  }
  return {};
}

// Judges the running total of this run, not one stage alone: with a cap of 10, a Project that made
// 6 invocations followed by a Call that made 5 fails at the Call.
Result<void> check_subquery_cap(const GraphPipelineStats& stats, const GraphPipelineOptions& options) {
  if (stats.subquery_invocations > options.max_subquery_invocations) {
    return Err(stage_error(
        fmt::format("graph pipeline exceeded max_subquery_invocations {}", options.max_subquery_invocations)));
  }
  return {};
}

// rows_after_filter is the latest count, while the other two are peaks. After stages that leave 5,
// 9 and 2 rows it reads 2 and the peaks are at least 9.
void raise_row_peaks(GraphPipelineStats& stats, uint64_t rows) {
  stats.rows_after_filter = rows;
  stats.intermediate_rows = std::max(stats.intermediate_rows, rows);
  stats.pipeline_rows_materialized = std::max(stats.pipeline_rows_materialized, rows);
}

// `from` is taken by value, so a caller that passes a named vector without std::move keeps its own
// copy, and one that moves it gives it up.
template <typename T>
void append_all(std::vector<T>& to, std::vector<T> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The state carried from stage to stage in one run_pipeline_stages call. Each stage method
// consumes `out.rows` and puts its own rows there. On an error the whole object is dropped, so a
// method need not restore what it has already moved or counted.
struct StageRun {
  // The same context also serves the nested runs of union branches, so they read the same view at
  // the same epoch.
  PipelineRunContext& ctx;
  const CompiledGraphPipeline& pipeline;
  PipelineStageOutput out;
  // The schema of the rows in `out`: the pipeline's input, then each run
  // stage's output.
  const GraphBindingSchema* schema;

  // With include_plan only: what explain renders of the stage.
  void record(PipelineStageRun run) {
    if (ctx.include_plan) out.stage_runs.push_back(std::move(run));
  }

  // Rows pass through three schemas here: the running one, the match query's own, in which the
  // runner and the optional filter work, and the stage's output schema, built by
  // build_match_output_rows.
  Result<void> match(uint64_t index, const CompiledMatchStage& stage) {
    if (ctx.run_match == nullptr) return Err(stage_error("graph pipeline Match stages cannot run here"));
    // Stays unset when the running schema has no slots, since there are then no values to carry
    // into the match.
    std::optional<std::vector<GraphBindingRow>> bridged;
    std::vector<GraphBindingRow> seeds;
    if (!schema->slots.empty()) {
      bridged = VS_TRY(carry_rows_into_schema(std::move(out.rows), stage.query.schema, stage.input_carry));
      // The copy has to be made before the runner is given `bridged`, because the filter further
      // down needs these rows as well as the matched ones.
      if (stage.optional_candidate_filter) seeds = clone_binding_rows(*bridged);
    } else if (stage.optional_candidate_filter) {
      // With no incoming slots the filter still gets one seed, an empty row in the query's schema.
      seeds.push_back(new_binding_row(stage.query.schema));
    }
    // The rows were moved from on one path and left untouched on the other; clearing brings both
    // to the same empty state.
    out.rows.clear();
    MatchStageResult m = VS_TRY((*ctx.run_match)(ctx.view, stage, std::move(bridged), ctx.epoch, ctx.include_plan));
    append_all(out.index_health, std::move(m.index_health));
    out.stats.intermediate_rows = std::max(out.stats.intermediate_rows, m.intermediate_peak);
    out.stats.rows_after_filter = m.matched_rows;
    // Counted only when profiling, and from the matched rows before the optional filter runs.
    if (pipeline.options.profile) out.stats.db_hits = saturating_add(out.stats.db_hits, m.matched_rows);
    // Copied before the move below, because the plan record wants this stage's warnings apart from
    // those of the whole run.
    std::vector<std::string> stage_warnings = m.warnings;
    append_all(out.warnings, std::move(m.warnings));
    std::optional<OptionalFilterFigures> filter_figures;
    if (stage.optional_candidate_filter) {
      OptionalFilterResult f =
          VS_TRY(run_optional_candidate_filter(ctx, stage, std::move(seeds), std::move(m.rows)));
      filter_figures = f.figures;
      append_all(out.index_health, std::move(f.index_health));
      append_all(out.warnings, f.stats.warnings);
      merge_stage_stats(out.stats, f.stats);
      out.stats.subquery_invocations = saturating_add(out.stats.subquery_invocations, f.figures.subquery_invocations);
      out.stats.subquery_cache_hits = saturating_add(out.stats.subquery_cache_hits, f.figures.subquery_cache_hits);
      m.rows = std::move(f.rows);
    }
    out.rows = VS_TRY(build_match_output_rows(std::move(m.rows), stage));
    // The cap is checked on the rows the stage hands on, after the optional filter has replaced
    // the matched ones.
    VS_TRY(check_row_cap(out.rows.size(), pipeline.options));
    if (ctx.include_plan) {
      // The fields are positional: after the index and figures come the shortest-path figures, the
      // optional filter's figures, the warnings and the union branch runs. Each kind of stage
      // leaves the ones it does not use empty.
      PipelineStageRun run{index, {}, {}, filter_figures, std::move(stage_warnings), {}, {}};
      run.figures.output_rows = out.rows.size();
      if (m.graph_row) run.graph_row = GraphBox<GraphRowPlanRecord>(std::move(*m.graph_row));
      record(std::move(run));
    }
    return {};
  }

  // Match `m` and Project `p` as one step (pipeline_label_aggregate.h,
  // pipeline_match_aggregate.h), with each stage's bookkeeping as match()
  // and project() do it; false, having done nothing, where that does not
  // apply.
  Result<bool> aggregate_step(const CompiledMatchStage& m, const CompiledProjectStage& p) {
    // A plan needs a record for each stage, which one combined step does not produce, and rows
    // that carry slots have to go through match() to be bridged.
    if (ctx.include_plan || !schema->slots.empty() || ctx.run_match == nullptr) return false;
    using Runner = Result<MatchStageResult> (*)(const ReadView&, const CompiledMatchStage&,
                                                std::optional<std::vector<GraphBindingRow>>, int64_t, bool);
    // target() gives a pointer only when the stored callable is a plain function of this exact
    // type. A runner that is a lambda, or another function, therefore stays on the ordinary path
    // and is still called.
    const Runner* runner = ctx.run_match->target<Runner>();
    if (runner == nullptr || *runner != &run_match_stage) return false;
    std::optional<LabelAggregateRun> run;
    // The label form is tried first. It may apply and still give no run, in which case the match
    // form gets its chance.
    if (label_aggregate_applies(m, p)) run = VS_TRY(run_label_aggregate(ctx.view, m, p, ctx.epoch, pipeline.options));
    if (!run && match_aggregate_applies(m, p)) {
      run = VS_TRY(run_match_aggregate(ctx.view, m, p, ctx.epoch, pipeline.options));
    }
    // Has to come before anything in `out` changes, because the caller then falls back to match(),
    // which still needs the incoming rows and unchanged statistics.
    if (!run) return false;
    out.rows.clear();
    append_all(out.index_health, std::move(run->index_health));
    out.stats.intermediate_rows = std::max(out.stats.intermediate_rows, run->intermediate_peak);
    out.stats.rows_after_filter = run->matched_rows;
    if (pipeline.options.profile) out.stats.db_hits = saturating_add(out.stats.db_hits, run->matched_rows);
    append_all(out.warnings, std::move(run->warnings));

    // The grouped rows are put into the shape of a Project result, so that finish_project_stage
    // and take_stage_rows treat them like those of an ordinary Project.
    ProjectStageResult r;
    r.rows = std::move(run->grouped.rows);
    r.canonical_keys = run->grouped.groups;
    r.collect_items = run->grouped.collect_items;
    r.aggregate_distinct_keys = run->grouped.distinct_keys;
    r = VS_TRY(finish_project_stage(ctx, p, std::move(r), pipeline.options));
    out.stats.groups = saturating_add(out.stats.groups, r.canonical_keys);
    out.stats.collect_items = saturating_add(out.stats.collect_items, r.collect_items);
    // The rows of a Return are not held to the row cap at this point; those of other projection
    // kinds are.
    VS_TRY(take_stage_rows(std::move(r), p.kind != GraphProjectKind::Return));
    return true;
  }

  // The bookkeeping Project and Call share: subquery counters, health,
  // warnings and statistics taken in, the subquery cap, the new rows and
  // their peaks, the row cap when `capped`.
  Result<void> take_stage_rows(SubqueryStageResult&& r, bool capped) {
    GraphPipelineStats& s = out.stats;
    s.subquery_invocations = saturating_add(s.subquery_invocations, r.subquery_invocations);
    s.subquery_cache_hits = saturating_add(s.subquery_cache_hits, r.subquery_cache_hits);
    append_all(out.index_health, std::move(r.index_health));
    append_all(out.warnings, std::move(r.warnings));
    merge_stage_stats(s, r.stats);
    // The counters are added first, so that the cap sees the total including this stage. On
    // failure the new rows are not taken over.
    VS_TRY(check_subquery_cap(s, pipeline.options));
    out.rows = std::move(r.rows);
    raise_row_peaks(s, out.rows.size());
    if (capped) VS_TRY(check_row_cap(out.rows.size(), pipeline.options));
    return {};
  }

  Result<void> project(uint64_t index, const CompiledProjectStage& stage) {
    // Read before the rows are moved into the stage; afterwards the size would no longer be
    // reliable.
    const uint64_t entering = out.rows.size();
    ProjectStageResult r = VS_TRY(run_project_stage(ctx, stage, std::move(out.rows), pipeline.options));
    out.stats.groups = saturating_add(out.stats.groups, r.canonical_keys);
    out.stats.collect_items = saturating_add(out.stats.collect_items, r.collect_items);
    // Taken before `r` is given away, since take_stage_rows moves its rows out.
    const StageRunFigures figures{entering, r.rows.size(), r.aggregate_distinct_keys, r.subquery_invocations,
                                  r.subquery_cache_hits};
    VS_TRY(take_stage_rows(std::move(r), stage.kind != GraphProjectKind::Return));
    record({index, figures, {}, {}, {}, {}, {}});
    return {};
  }

  // Follows project() without the group and collect counters, and its rows are held to the row cap
  // in every case.
  Result<void> call(uint64_t index, const CompiledCallStage& stage) {
    const uint64_t entering = out.rows.size();
    CallStageResult r = VS_TRY(run_call_stage(ctx, stage, std::move(out.rows), pipeline.options));
    const StageRunFigures figures{entering, r.rows.size(), std::nullopt, r.subquery_invocations,
                                  r.subquery_cache_hits};
    VS_TRY(take_stage_rows(std::move(r), true));
    record({index, figures, {}, {}, {}, {}, {}});
    return {};
  }

  Result<void> shortest_path(uint64_t index, const CompiledShortestPathStage& stage) {
    const uint64_t entering = out.rows.size();
    ShortestPathStageResult r =
        VS_TRY(run_shortest_path_stage(ctx.view, stage, std::move(out.rows), ctx.epoch, pipeline.options));
    GraphPipelineStats& s = out.stats;
    s.shortest_path_pairs = saturating_add(s.shortest_path_pairs, r.distinct_pair_count);
    s.shortest_path_cache_hits = saturating_add(s.shortest_path_cache_hits, r.cache_hits);
    const uint64_t r_pairs = r.distinct_pair_count, r_hits = r.cache_hits, r_no_path = r.no_path_count,
                   r_emitted = r.emitted_path_count;
    out.rows = std::move(r.rows);
    raise_row_peaks(s, out.rows.size());
    VS_TRY(check_row_cap(out.rows.size(), pipeline.options));
    // Only the entering rows are set here; what the search did is told by the four path figures in
    // the record.
    StageRunFigures figures;
    figures.input_rows = entering;
    record({index, figures, {r_pairs, r_hits, r_no_path, r_emitted}, {}, {}, {}, {}});
    return {};
  }

  // Each branch runs as a pipeline of its own over the same incoming rows. Its rows are put in the
  // branch's order, numbered and carried into the union's schema. Unless the union keeps all rows,
  // duplicates across the branches are then dropped.
  Result<void> union_stage(uint64_t index, const CompiledUnionStage& stage) {
    const uint64_t entering = out.rows.size();
    // Branch figures are gathered apart from the run's and merged into them once at the end.
    GraphPipelineStats us;
    us.rows_entered_pipeline = us.intermediate_rows = us.pipeline_rows_materialized = entering;
    // Unions nested in a branch add to this when the branch is merged: three branches, one of
    // which holds a union of two, count as 5.
    us.union_branches = stage.branches.size();
    us.effective_at_epoch = ctx.epoch;
    std::vector<std::string> union_warnings;
    std::vector<GraphBindingRow> rows;
    std::vector<ProjectionSidecar> sidecars;
    std::vector<UnionBranchRun> branch_runs;
    uint64_t ordinal = 0;
    for (size_t b = 0; b < stage.branches.size(); ++b) {
      const CompiledUnionBranch& branch = stage.branches[b];
      // The last branch takes the rows themselves, while earlier ones get a copy because a later
      // branch still needs them. Three branches make two copies.
      std::vector<GraphBindingRow> input =
          b + 1 == stage.branches.size() ? std::move(out.rows) : clone_binding_rows(out.rows);
      // Recursion with fresh stage state: the branch starts its own statistics and is held to its
      // own pipeline's options.
      PipelineStageOutput bo = VS_TRY(run_pipeline_stages(ctx, *branch.pipeline, std::move(input)));
      append_all(out.index_health, std::move(bo.index_health));
      if (ctx.include_plan) {
        // The warnings are copied here because the next step moves them into the union's list.
        branch_runs.push_back({b, std::move(bo.stage_runs), bo.warnings});
      }
      append_all(union_warnings, std::move(bo.warnings));
      merge_stage_stats(us, bo.stats);
      // Without a cursor the order reads no fingerprints.
      std::vector<OrderedPipelineRow> ordered = VS_TRY(order_pipeline_rows(
          std::move(bo.rows), std::move(bo.projection_sidecars), *branch.pipeline, nullptr, GraphRowFingerprints{}));
      // One list shared by the rows of this branch that bring no sidecar of their own. Shared
      // ownership keeps it alive for as long as a row's sidecar refers to it.
      auto projections = std::make_shared<std::vector<GraphItemProjection>>();
      for (const ResolvedReturnItem& item : branch.pipeline->return_items) projections->push_back(item.projection);
      const ProjectionSidecar branch_sidecar = std::move(projections);
      // Decided once for the branch, as it depends only on the carry list. A slot read by two
      // carries cannot give its value away at the first read.
      const bool take = carries_read_distinct_slots(branch.carry);
      for (OrderedPipelineRow& r : ordered) {
        GraphBindingRow row = new_binding_row(stage.output_schema);
        // The number runs on across branches: if the first leaves three rows they get 0, 1 and 2,
        // and the second starts at 3. Sorting by this slot gives branch order, then each branch's
        // own order.
        VS_TRY(bind_value_to_slot(row, stage.union_order_slot, RowValue::uint64(ordinal)));
        VS_TRY(carry_values(row, r.row, branch.carry, take));
        // Stops before the counter would wrap to 0, which would give later rows the numbers of the
        // first ones.
        if (ordinal == UINT64_MAX) return Err(stage_error("GraphUnionStage internal ordinal overflowed"));
        ++ordinal;
        rows.push_back(std::move(row));
        // Pushed in step with `rows`, so that index i in both vectors means the same row.
        sidecars.push_back(r.sidecar ? std::move(r.sidecar) : branch_sidecar);
      }
    }
    uint64_t keys = 0;
    if (!stage.all) {
      // The duplicate removal below works on both vectors by position, so a difference in length
      // would pair rows with the wrong projections.
      if (rows.size() != sidecars.size()) {
        return Err(stage_error(fmt::format("GraphUnionStage projection sidecar length {} does not match row length {}",
                                           sidecars.size(), rows.size())));
      }
      const uint64_t max_groups = pipeline.options.max_groups;
      // Rows are compared by the visible slots only, as the order number differs in each row. The
      // first of equal rows stays and numbers are not reassigned: branches A, B and B, C leave A,
      // B, C with 0, 1, 3.
      keys = VS_TRY(keep_first_distinct_rows(rows, stage.visible_slots, max_groups, [max_groups] {
        return stage_error(fmt::format("GraphUnionStage DISTINCT exceeded max_groups {}", max_groups));
      }, &sidecars));
    }
    us.union_dedup_keys = saturating_add(us.union_dedup_keys, keys);
    raise_row_peaks(us, rows.size());
    std::vector<std::string> note_warnings = union_warnings;
    append_all(out.warnings, std::move(union_warnings));
    merge_stage_stats(out.stats, us);
    out.rows = std::move(rows);
    out.projection_sidecars = std::move(sidecars);
    // merge_stage_stats does not touch rows_after_filter, so the union's final row count is set on
    // the run here.
    raise_row_peaks(out.stats, out.rows.size());
    VS_TRY(check_row_cap(out.rows.size(), pipeline.options));
    StageRunFigures figures;
    figures.output_rows = out.rows.size();
    figures.aggregate_distinct_keys = keys;
    record({index, figures, {}, {}, std::move(note_warnings), std::move(branch_runs), {}});
    return {};
  }
};

// The reference points into the stage itself, so the compiled pipeline has to outlive its use as
// the running schema.
const GraphBindingSchema& stage_output_schema(const CompiledPipelineStage& stage) {
  return std::visit(
      [](const auto& s) -> const GraphBindingSchema& {
        // Some stages sit in the variant directly and others behind a pointer-like holder. The
        // test picks the right access at compile time.
        if constexpr (requires { s.output_schema; }) {
          return s.output_schema;
        } else {
          return s->output_schema;
        }
      },
      stage);
}

}  // namespace

// Peaks take the larger value and counters add up: peaks of 8 and 5 stay 8, groups of 2 and 3
// become 5. Entered rows, rows after the filter and the epoch stay those of `running`.
void merge_stage_stats(GraphPipelineStats& running, const GraphPipelineStats& other) {
  running.intermediate_rows = std::max(running.intermediate_rows, other.intermediate_rows);
  running.pipeline_rows_materialized = std::max(running.pipeline_rows_materialized, other.pipeline_rows_materialized);
  // The sums stop at the largest value instead of wrapping to a small one.
  running.groups = saturating_add(running.groups, other.groups);
  running.collect_items = saturating_add(running.collect_items, other.collect_items);
  running.union_branches = saturating_add(running.union_branches, other.union_branches);
  running.union_dedup_keys = saturating_add(running.union_dedup_keys, other.union_dedup_keys);
  running.subquery_invocations = saturating_add(running.subquery_invocations, other.subquery_invocations);
  running.subquery_cache_hits = saturating_add(running.subquery_cache_hits, other.subquery_cache_hits);
  running.shortest_path_pairs = saturating_add(running.shortest_path_pairs, other.shortest_path_pairs);
  running.shortest_path_cache_hits = saturating_add(running.shortest_path_cache_hits, other.shortest_path_cache_hits);
  running.db_hits = saturating_add(running.db_hits, other.db_hits);
  running.warnings.insert(running.warnings.end(), other.warnings.begin(), other.warnings.end());
}

// Besides the carried values, each output row gets a byte key made from the slots of the match
// query's schema, including slots that the output does not carry.
Result<std::vector<GraphBindingRow>> build_match_output_rows(std::vector<GraphBindingRow> rows,
                                                             const CompiledMatchStage& stage) {
  const std::vector<GraphRowKeyItem> key_items = schema_key_items(stage.query.schema);
  const bool take = carries_read_distinct_slots(stage.output_carry);
  std::vector<GraphBindingRow> out;
  out.reserve(rows.size());
  for (GraphBindingRow& r : rows) {
    // The key has to be read before the carry below, which may take the values out of `r`.
    const SortAtomList atoms = VS_TRY(slot_key_atoms(r, key_items));
    Bytes key;
    // The count, then a kind byte and eight bytes for each id atom: the
    // usual key in one allocation.
    key.reserve(4 + 9 * atoms.size());
    VS_TRY(encode_sort_atoms(key, atoms));
    GraphBindingRow row = new_binding_row(stage.output_schema);
    VS_TRY(carry_values(row, r, stage.output_carry, take, &stage.cursor_key));
    VS_TRY(bind_scalar_slot(row, stage.cursor_key.index, RowValue::bytes(std::move(key))));
    // Frees each source row as soon as it is used, so the old and new rows are not both held in
    // full.
    r = GraphBindingRow{};
    out.push_back(std::move(row));
  }
  return out;
}

// `rows` have to be in the pipeline's input schema. Union branches come through here too, so a run
// may be nested inside another one.
Result<PipelineStageOutput> run_pipeline_stages(PipelineRunContext& ctx, const CompiledGraphPipeline& pipeline,
                                                std::vector<GraphBindingRow> rows) {
  StageRun run{ctx, pipeline, {}, &pipeline.input_schema};
  GraphPipelineStats& s = run.out.stats;
  const uint64_t n = rows.size();
  // The peaks start at the entering count: if 10 rows come in and no stage leaves more, they still
  // read 10. A pipeline without stages returns its input with these figures.
  s.rows_entered_pipeline = s.rows_after_filter = s.intermediate_rows = s.pipeline_rows_materialized = n;
  s.effective_at_epoch = ctx.epoch;
  run.out.rows = std::move(rows);
  for (size_t i = 0; i < pipeline.stages.size(); ++i) {
    // Sidecars describe the rows of the stage that made them, so they reach the caller only when
    // that stage is the last one.
    run.out.projection_sidecars.reset();
    const CompiledPipelineStage& stage = pipeline.stages[i];
    if (const auto* m = match_stage_if(stage)) {
      // Looks one stage ahead, since only a Project directly after the Match can be run together
      // with it.
      const auto* p = i + 1 < pipeline.stages.size() ? std::get_if<CompiledProjectStage>(&pipeline.stages[i + 1])
                                                     : nullptr;
      if (p != nullptr && VS_TRY(run.aggregate_step(*m, *p))) {
        // Skips the Project that has just been run: with the Match at 0, `i` becomes 1 here and
        // the loop goes on at 2. The running schema is the Project's, not the Match's.
        run.schema = &stage_output_schema(pipeline.stages[++i]);
        continue;
      }
      VS_TRY(run.match(i, *m));
    } else if (const auto* p = std::get_if<CompiledProjectStage>(&stage)) {
      VS_TRY(run.project(i, *p));
    } else if (const auto* u = std::get_if<CompiledUnionStage>(&stage)) {
      VS_TRY(run.union_stage(i, *u));
    } else if (const auto* c = std::get_if<CompiledCallStage>(&stage)) {
      VS_TRY(run.call(i, *c));
    } else {
      // The remaining kind. std::get throws if the variant holds another type, so a new stage kind
      // needs its own branch above.
      VS_TRY(run.shortest_path(i, std::get<CompiledShortestPathStage>(stage)));
    }
    // Changed only after the stage has run, because match() reads it as the schema of the rows
    // coming in.
    run.schema = &stage_output_schema(stage);
  }
  // Replaces the list instead of adding to it: merge_stage_stats has already appended some of the
  // same warnings to the statistics, and they would appear twice.
  s.warnings = run.out.warnings;
  // The move is needed because a member of a local object is not moved implicitly on return;
  // without it all the rows would be copied.
  return std::move(run.out);
}

}  // namespace velstrand::query
