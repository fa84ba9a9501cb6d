/*
 * Turns the plan record of a pipeline page into a GraphPipelineExplain. render_pipeline_explain
 * picks one of two routes: a native plan has its stage runs rendered one by one and then assembled
 * by build_pipeline_explain, while a delegated plan has its graph-row explain wrapped as a
 * two-stage pipeline. The compiled stages supply the structure and the recorded runs supply the
 * figures, matched by index, so a run must be rendered against the pipeline it was recorded for.
 * Unions recurse: each branch is rendered against its own pipeline and then flattened into text
 * notes. Records are passed by value and moved from along the way, so the order of reads and moves
 * matters.
 */
#include "query/explain/pipeline_explain.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/explain/pipeline_stage_notes.h"

namespace velstrand::query {

namespace {

const char* project_kind_word(GraphProjectKind k) { return k == GraphProjectKind::With ? "With" : "Return"; }

// Optional stages are not marked here, unlike the kind render_stage_run gives. Union is the
// remaining alternative, so std::get would throw on a stage type added to the variant without a
// test above it.
std::string stage_kind_name(const CompiledPipelineStage& s) {
  if (match_stage_if(s) != nullptr) return "Match";
  if (std::holds_alternative<CompiledShortestPathStage>(s)) return "ShortestPath";
  if (const auto* p = std::get_if<CompiledProjectStage>(&s)) {
    return p->kind == GraphProjectKind::With ? "Project(With)" : "Project(Return)";
  }
  if (std::holds_alternative<CompiledCallStage>(s)) return "Call";
  return std::get<CompiledUnionStage>(s).all ? "UnionAll" : "Union";
}

// Keeps an unrecorded count apart from a recorded zero: no value gives "n/a", zero gives "0".
std::string count_or_na(std::optional<uint64_t> v) { return v ? std::to_string(*v) : "n/a"; }

}  // namespace

std::vector<PipelineRowOp> pipeline_row_ops(std::span<const CompiledPipelineStage> stages) {
  std::vector<PipelineRowOp> ops;
  // Only a starting size: one projection may push several entries and a Match none.
  ops.reserve(stages.size());
  for (const CompiledPipelineStage& s : stages) {
    if (const auto* sp = std::get_if<CompiledShortestPathStage>(&s)) {
      // The algorithm name follows from the weight field alone: with one it is Dijkstra, without
      // one breadth-first search.
      ops.push_back({"ShortestPath", fmt::format("{} {} min_hops={} max_hops={} algorithm={}",
                                                 sp->mode == GraphShortestPathMode::One ? "One" : "All",
                                                 sp->output_path_alias, sp->min_hops, sp->max_hops,
                                                 sp->weight_field ? "bidirectional_dijkstra" : "bidirectional_bfs")});
    } else if (const auto* p = std::get_if<CompiledProjectStage>(&s)) {
      const char* k = project_kind_word(p->kind);
      // The tests below run in the order the operations are listed: aggregate, distinct, filter,
      // sort, skip, limit. Reordering them would change the order a reader sees.
      if (p->aggregation) {
        ops.push_back({"Aggregate", fmt::format("{} group_keys={} aggregate_calls={}", k,
                                                p->aggregation->group_keys.size(),
                                                p->aggregation->aggregate_calls.size())});
      }
      if (p->distinct) ops.push_back({"Distinct", fmt::format("{} DISTINCT visible_slots={}", k, p->visible_slots.size())});
      if (p->filter) ops.push_back({"ProjectFilter", fmt::format("{} WHERE", k)});
      if (!p->order.empty()) ops.push_back({"Sort", fmt::format("{} ORDER BY {} item(s)", k, p->order.size())});
      // A skip of 0 drops nothing and gets no entry, whereas a limit is tested for presence, so a
      // limit of 0 still shows as "LIMIT 0".
      if (p->skip != 0) ops.push_back({"Skip", fmt::format("{} SKIP {}", k, p->skip)});
      if (p->limit) ops.push_back({"Limit", fmt::format("{} LIMIT {}", k, *p->limit)});
    } else if (const auto* c = std::get_if<CompiledCallStage>(&s)) {
      // Aliases a and b give "imports=a,b"; an empty list gives "imports=none". The subquery adds
      // just the kind names of its stages; its own row operations are not listed.
      std::string imports;
      for (const std::string& a : c->imports.aliases) imports += (imports.empty() ? "" : ",") + a;
      ops.push_back({"CallSubquery", fmt::format("imports={} nested_stages={}", imports.empty() ? "none" : imports,
                                                 pipeline_stage_kind_names(c->pipeline->stages))});
    }
  }
  return ops;
}

// A Match, a With projection and a Call give "Match>Project(With)>Call". A Call's nested stages
// are not expanded, and no stages give an empty string.
std::string pipeline_stage_kind_names(std::span<const CompiledPipelineStage> stages) {
  std::string out;
  for (const CompiledPipelineStage& s : stages) out += fmt::format("{}{}", out.empty() ? "" : ">", stage_kind_name(s));
  return out;
}

std::string union_stage_detail(const CompiledUnionStage& stage, std::optional<uint64_t> output_rows,
                               std::optional<uint64_t> distinct_keys) {
  // The cap shown is the first branch's max_groups, or 0 for a union without branches. It is
  // printed for UNION ALL too.
  const uint64_t cap = stage.branches.empty() ? 0 : stage.branches.front().pipeline->options.max_groups;
  return fmt::format("branches={}; all={}; columns={}; output_rows={}; dedupe_keys={}; dedupe_cap={}",
                     stage.branches.size(), stage.all ? "true" : "false", fmt::join(stage.columns, ","),
                     count_or_na(output_rows), count_or_na(distinct_keys), cap);
}

// The first three notes describe the union itself and are present even when `branches` is empty,
// as for an explain that recorded no branch runs.
std::vector<std::string> union_stage_notes(const CompiledUnionStage& stage,
                                           std::span<const UnionBranchRecord> branches) {
  std::vector<std::string> notes;
  notes.push_back(fmt::format("branch columns: {}", fmt::join(stage.columns, ", ")));
  if (stage.all) {
    notes.emplace_back("UNION ALL appends branch rows in source branch order");
  } else {
    notes.push_back(fmt::format(
        "UNION dedupes {} visible output slot(s) with canonical row keys and preserves first occurrence order",
        stage.visible_slots.size()));
  }
  notes.emplace_back("internal ordinal key preserves union order for final cursor paging");
  for (size_t b = 0; b < branches.size(); ++b) {
    // Branches are numbered from one by their position in the span, while stage numbers keep their
    // recorded index: the first stage of the first branch reads "branch 1 graph row plan: stage 0:
    // ...".
    const size_t n = b + 1;
    const UnionBranchRecord& r = branches[b];
    if (!r.stage_notes.empty()) {
      std::string joined;
      for (const PipelineStageNote& s : r.stage_notes) {
        // A stage without a detail still shows its kind, followed by a colon and nothing more.
        joined += (joined.empty() ? "" : " | ") + fmt::format("{}: {}", s.kind, s.detail ? *s.detail : "");
      }
      notes.push_back(fmt::format("branch {} stages: {}", n, joined));
    }
    // A Union is one stage entry, so the graph-row plans of its branches'
    // Match stages would have nowhere else to be shown.
    for (const PipelineStageNote& s : r.stage_notes) {
      if (!s.graph_row) continue;
      // Only the nodes at the top of the plan are written; their children are not walked.
      for (const PlanDetailNode& node : s.graph_row->plan) {
        notes.push_back(fmt::format("branch {} graph row plan: stage {}: {}: {}", n, s.index, node.kind, node.detail));
      }
      for (const GraphRowRowOp& op : s.graph_row->row_ops) {
        notes.push_back(fmt::format("branch {} graph row row op: stage {}: {}: {}", n, s.index, op.kind, op.detail));
      }
    }
    for (const PipelineRowOp& op : r.row_ops) notes.push_back(fmt::format("branch {} row op: {}: {}", n, op.kind, op.detail));
    for (const std::string& w : r.warnings) notes.push_back(fmt::format("branch {} warning: {}", n, w));
  }
  return notes;
}

// `run.index` must be a valid position in `pipeline.stages`, as it is used unchecked. The notes
// are built by position, so their braces must follow the field order of PipelineStageNote: index,
// kind, detail, columns, warnings, notes, graph_row.
PipelineStageNote render_stage_run(const CompiledGraphPipeline& pipeline, PipelineStageRun run) {
  const CompiledPipelineStage& stage = pipeline.stages[run.index];
  if (const auto* m = match_stage_if(stage)) {
    PipelineStageNote n{run.index, m->optional ? "OptionalMatch" : "Match",
                        match_stage_detail(*m, run.figures.output_rows), stage_visible_columns(m->output_schema),
                        std::move(run.warnings), match_stage_notes(*m, run.filter), {}};
    // The box stays empty unless the run recorded a graph-row plan; union_stage_notes tests this
    // to decide whether to list plan nodes.
    if (run.graph_row) n.graph_row = GraphBox<GraphRowExplain>(render_graph_row_explain(*run.graph_row));
    return n;
  }
  if (const auto* p = std::get_if<CompiledProjectStage>(&stage)) {
    // The two empty braces are the warnings and the graph-row plan. Columns are the projection's
    // own names, not derived from a schema as for the other stages with an output schema.
    return {run.index, p->kind == GraphProjectKind::Return ? "Project(Return)" : "Project(With)",
            project_stage_detail(*p, run.figures), p->column_names, {}, project_stage_notes(*p), {}};
  }
  if (const auto* c = std::get_if<CompiledCallStage>(&stage)) {
    return {run.index, "Call", call_stage_detail(*c, run.figures), stage_visible_columns(c->output_schema), {},
            call_stage_notes(*c), {}};
  }
  if (const auto* sp = std::get_if<CompiledShortestPathStage>(&stage)) {
    // The note depends on whether an input count was recorded: 4 gives "consumed 4 row(s)", and so
    // does 0 with its own number, while an absent count gives the general sentence.
    return {run.index,
            sp->optional ? "OptionalShortestPath" : "ShortestPath",
            shortest_path_stage_detail(*sp, pipeline.options.max_paths_per_start, run.paths),
            stage_visible_columns(sp->output_schema),
            {},
            {run.figures.input_rows
                 ? fmt::format("native shortest-path stage consumed {} row(s)", *run.figures.input_rows)
                 : std::string("shortest-path stage uses native graph algorithms")},
            {}};
  }
  const CompiledUnionStage& u = std::get<CompiledUnionStage>(stage);
  std::vector<UnionBranchRecord> records;
  for (UnionBranchRun& b : run.branches) {
    // The stage indexes in `b.stages` count within the branch, so they must be resolved against
    // the branch's pipeline and never the enclosing one. The call recurses through
    // render_stage_run, which also covers a union nested in a branch.
    const CompiledGraphPipeline& branch = *u.branches[b.index].pipeline;
    records.push_back({b.index, render_stage_runs(branch, std::move(b.stages)), pipeline_row_ops(branch.stages),
                       std::move(b.warnings)});
  }
  return union_stage_note(run.index, u, run.figures, std::move(run.warnings), records);
}

PipelineStageNote union_stage_note(uint64_t index, const CompiledUnionStage& stage, const StageRunFigures& figures,
                                   std::vector<std::string> warnings, std::span<const UnionBranchRecord> branches) {
  // The distinct-key figure of the run becomes dedupe_keys in the detail. graph_row is left empty
  // since a union can have many branch plans; they appear as text in the notes.
  return {index,
          stage.all ? "UnionAll" : "Union",
          union_stage_detail(stage, figures.output_rows, figures.aggregate_distinct_keys),
          stage.columns,
          std::move(warnings),
          union_stage_notes(stage, branches),
          {}};
}

std::vector<PipelineStageNote> render_stage_runs(const CompiledGraphPipeline& pipeline,
                                                 std::vector<PipelineStageRun> runs) {
  std::vector<PipelineStageNote> notes;
  notes.reserve(runs.size());
  // Each run is moved from as it is rendered; the notes keep the order of the runs.
  for (PipelineStageRun& r : runs) notes.push_back(render_stage_run(pipeline, std::move(r)));
  return notes;
}

GraphPipelineExplain build_pipeline_explain(const CompiledGraphPipeline& pipeline, std::vector<PipelineStageNote> notes,
                                            GraphPipelineStats stats, const GraphRowFingerprints& fingerprints,
                                            std::vector<std::string> warnings, bool cursor_supplied) {
  GraphPipelineExplain e;
  e.columns = pipeline.columns;
  // `stats` is read here and for intermediate_rows below, so its move into the result has to come
  // after both.
  e.effective_at_epoch = stats.effective_at_epoch;
  e.fingerprint = graph_fingerprint_hex(fingerprints.query);
  e.stages = std::move(notes);
  e.row_ops = pipeline_row_ops(pipeline.stages);
  e.order.items = pipeline.order.size();
  // Derived from the item count: two order items give items = 2 and explicit_order = true, none
  // gives false.
  e.order.explicit_order = e.order.items > 0;
  e.cursor.supplied = cursor_supplied;
  e.projection = {pipeline.columns, pipeline.output.mode, pipeline.output.compact_rows, pipeline.output.include_vectors};
  e.caps = pipeline.options;
  // Takes a copy of the warnings, which must happen before they are moved into e.warnings; the
  // other way round, the summary could end up empty.
  e.summaries = {false, stats.intermediate_rows, warnings};
  e.stats = std::move(stats);
  e.warnings = std::move(warnings);
  e.notes = {"pipeline match stages are graph-row-backed; projection stages use native scalar slots"};
  return e;
}

// `g` is copied from field by field and moved only at the end, into the Match stage, so every read
// of it has to stay above that move.
GraphPipelineExplain explain_delegated_pipeline(GraphOutputMode output_mode, const GraphPipelineOptions& options,
                                                GraphRowExplain g, std::optional<GraphPipelineStats> run_stats) {
  GraphPipelineExplain e;
  e.effective_at_epoch = g.effective_at_epoch;
  e.columns = g.columns;
  for (const GraphRowRowOp& op : g.row_ops) e.row_ops.push_back({op.kind, op.detail});
  e.projection.columns = g.projection.columns;
  e.projection.output_mode = output_mode;
  e.projection.compact_rows = g.projection.compact_rows;
  e.projection.include_vectors = g.projection.include_vectors;
  e.summaries = {g.summaries.validation_only, g.summaries.rows_planned, g.summaries.warnings};
  e.warnings = g.warnings;
  e.notes = g.notes;
  e.cursor = {g.cursor.supplied, g.cursor.codec_implemented, g.cursor.message};
  e.order = {g.order.explicit_order, g.order.stable_logical_row_key, g.order.items};
  e.fingerprint = "pipeline:" + g.fingerprint;
  // The caps are the pipeline's options, not anything taken from the graph-row explain.
  e.caps = options;
  if (run_stats) {
    e.stats = std::move(*run_stats);
  } else {
    // Without a run, the statistics are filled from the explain: its warnings, one row entering
    // the pipeline, and its epoch, or 0 if it has none.
    e.stats.warnings = g.warnings;
    e.stats.rows_entered_pipeline = 1;
    e.stats.effective_at_epoch = g.effective_at_epoch.value_or(0);
  }
  PipelineStageNote match{0, "Match", "graph-row-backed match stage", {}, g.warnings, g.notes, {}};
  // Copies g.columns, so it must be built before `g` is moved into the Match stage on the next
  // line.
  PipelineStageNote ret{1, "Project(Return)", "terminal graph-row projection stage", g.columns, {}, {}, {}};
  match.graph_row = GraphBox<GraphRowExplain>(std::move(g));
  // Pushed in this order so that the stage indexes 0 and 1 match their positions.
  e.stages.push_back(std::move(match));
  e.stages.push_back(std::move(ret));
  return e;
}

GraphPipelineExplain render_pipeline_explain(GraphPipelinePlanRecord record) {
  if (auto* d = std::get_if<DelegatedPipelinePlan>(&record)) {
    return explain_delegated_pipeline(d->output_mode, d->options, render_graph_row_explain(d->graph_row),
                                      std::move(d->run_stats));
  }
  NativePipelinePlan& n = std::get<NativePipelinePlan>(record);
  const CompiledGraphPipeline& pipeline = *n.pipeline;
  // Argument evaluation order is unspecified, which is harmless here because each argument moves a
  // different member. n.pipeline itself is not moved, so `pipeline` stays valid throughout the
  // call.
  return build_pipeline_explain(pipeline, render_stage_runs(pipeline, std::move(n.stage_runs)), std::move(n.stats),
                                n.fingerprints, std::move(n.warnings), n.cursor_supplied);
}

}  // namespace velstrand::query
