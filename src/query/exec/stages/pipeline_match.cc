// run_match_stage, in order: resolve and plan the stage's query (one step,
// plan_match_stage, which the one-step aggregate route shares), verify the
// seeds' nodes against their patterns, run the plan over the accepted
// seeds, append the kept rejected rows of an optional Match, check the
// cap, hydrate, apply WHERE.
#include "query/exec/stages/pipeline_match.h"

#include <algorithm>
#include <map>
#include <set>

#include "query/exec/ids/edge_exec.h"
#include "query/exec/rows/graph_row_caps.h"
#include "query/exec/ids/graph_row_node_verify.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/exec/stages/pipeline_exists.h"
#include "query/exec/stages/pipeline_rows.h"
#include "query/exec/rows/graph_row_plan_pass.h"
#include "util/saturating.h"
#include "query/expr/bound_eval.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_resolve.h"
#include "query/expr/plan_warning.h"

namespace velstrand::query {

namespace {

// Every named entry of M that the incoming rows do not bind becomes Null.
Result<void> null_extend_match(GraphBindingRow& row, const CompiledMatchStage& stage) {
  // Works on the stage's own schema and changes the row in place. Slots without an alias are
  // passed over and stay as they are, and carried slots keep the values the seed brought in.
  const GraphBindingSchema& m = stage.query.schema;
  for (const GraphBindingSlot& e : m.slots) {
    const SlotRef ref{e.index, e.kind};
    if (!e.alias || std::find(stage.carried_slots.begin(), stage.carried_slots.end(), ref) != stage.carried_slots.end()) {
      continue;
    }
    // A slot that is already Null needs no second bind, so bind_null_slot is called only for slots
    // that are not Null yet.
    if (VS_TRY(binding_slot_is_null(row, e.index, e.kind))) continue;
    VS_TRY(bind_null_slot(row, m, e.index, e.kind));
  }
  return {};
}

}  // namespace

Result<GraphRowPlanRecord> match_stage_plan_record(const ReadView& view, const CompiledMatchStage& stage, int64_t epoch,
                                                   const std::optional<GraphRowExecutionSummary>& run) {
  const NormalizedGraphRowQuery& q = stage.query;
  // The steps are planned again from the query, not taken from a PlannedMatchStage, so a record
  // can be made without a run; `run` is then empty.
  std::vector<GraphRowPlanStep> steps = VS_TRY(plan_graph_row_steps(view, q, epoch, GraphRowNotesPage{.paged = false}));
  return graph_row_plan_record(q, std::move(steps), std::string(), epoch, GraphRowPlanPage{}, run);
}

Result<PlannedMatchStage> plan_match_stage(const ReadView& view, const CompiledMatchStage& stage, int64_t epoch,
                                           bool include_plan) {
  const NormalizedGraphRowQuery& q = stage.query;
  PlannedMatchStage out;
  // The memo is optional: a stage without one resolves its query directly. Planning reads
  // out.resolved, so this has to come first.
  out.resolved = stage.resolution ? VS_TRY(resolve_graph_row_query(view, q, *stage.resolution))
                                  : VS_TRY(resolve_graph_row_query(view, q));
  out.plan = VS_TRY(
      plan_graph_row_anchor(view, q.options, epoch, out.resolved, include_plan, stage.edge_sources.get()));
  return out;
}

Result<MatchStageResult> run_match_stage(const ReadView& view, const CompiledMatchStage& stage,
                                         std::optional<std::vector<GraphBindingRow>> rows, int64_t epoch,
                                         bool include_plan) {
  const NormalizedGraphRowQuery& q = stage.query;
  const PlannedMatchStage planned = VS_TRY(plan_match_stage(view, stage, epoch, include_plan));
  const ResolvedGraphRowQuery& resolved = planned.resolved;
  const GraphRowPhysicalPlan& plan = planned.plan;

  MatchStageResult out;
  GraphRowRunCounters counters;
  std::vector<GraphBindingRow> kept_rejected;
  std::optional<std::vector<GraphBindingRow>> seeds;
  // Absent rows and an empty vector differ: absent leaves `seeds` unset and the plan starts from
  // nothing, while an empty vector is passed on as a seed set with no rows in it.
  if (rows) {
    // Taken before the rows are moved into the verification below.
    const uint64_t incoming = rows->size();
    SeededMatchVerification split =
        VS_TRY(verify_seeded_match_nodes(*view.sources, stage.carried_slots, resolved.nodes, std::move(*rows)));
    if (stage.optional) {
      // Only an optional stage keeps its rejected rows; otherwise they go away with `split`.
      for (GraphBindingRow& r : split.rejected) VS_TRY(null_extend_match(r, stage));
      kept_rejected = std::move(split.rejected);
    }
    counters.intermediate_bindings_peak = std::max<uint64_t>(incoming, kept_rejected.size());
    seeds = std::move(split.kept);
  }
  // The context is given the addresses of out.index_health and counters, so both must outlive the
  // run.
  const GraphRowRunContext cx = graph_row_run_context(view, q, epoch, &out.index_health, &counters);
  std::vector<GraphBindingRow> matched = VS_TRY(run_graph_row_plan(cx, resolved, plan, std::move(seeds), false));
  // Kept rejected rows follow all the matches, not their place in the input: seeds A, B, C with B
  // rejected give the matches of A and C, then B. From here on they count towards the caps and go
  // through hydration and WHERE like any match.
  for (GraphBindingRow& r : kept_rejected) matched.push_back(std::move(r));
  counters.intermediate_bindings_peak = std::max<uint64_t>(counters.intermediate_bindings_peak, matched.size());
  // Exactly the cap is allowed: with a cap of 100, 100 rows pass and 101 fail.
  if (matched.size() > q.options.max_intermediate_bindings) {
    return Err(bindings_cap_exceeded_error(q.options));
  }

  // The query's separate groups of needs are merged into one set, so the rows are hydrated in a
  // single call.
  GraphPropertyNeeds needs;
  for (const GraphPropertyNeeds& group : q.property_needs) {
    VS_TRY(merge_property_needs_sets(needs, group, GraphNeedGroup::Output));
  }
  if (!needs.empty()) {
    // Applies only when there is something to hydrate; a query without property needs is held to
    // the bindings cap alone.
    if (matched.size() > q.options.max_order_materialization) {
      return Err(graph_row_cap_exceeded_error("max_order_materialization", q.options.max_order_materialization));
    }
    VS_TRY(hydrate_pipeline_rows(view, matched, q.schema, needs));
  }
  if (q.bound_where) {
    for (GraphBindingRow& r : matched) {
      if (VS_TRY(eval_where_predicate(*q.bound_where, r))) out.rows.push_back(std::move(r));
    }
  } else {
    out.rows = std::move(matched);
  }
  // Counted after WHERE, while the peak below dates from before it: 100 bindings of which 30 pass
  // give 30 matched rows and a peak of at least 100.
  out.matched_rows = out.rows.size();
  out.intermediate_peak = counters.intermediate_bindings_peak;
  for (PlanWarning w : resolved.warnings) out.warnings.emplace_back(plan_warning_name(w));
  if (include_plan) {
    const GraphRowExecutionSummary run{{out.matched_rows, out.matched_rows, out.matched_rows,
                                        counters.intermediate_bindings_peak, counters.frontier_peak,
                                        counters.paths_enumerated},
                                       false};
    // Made last because it carries the finished run's figures. An error here fails the stage even
    // though its rows are ready.
    out.graph_row = VS_TRY(match_stage_plan_record(view, stage, epoch, run));
  }
  return out;
}

// Works in three passes: the matched rows are split by correlation key into misses and candidates,
// the candidates are tested on copies laid out in the filter's schema, and the seeds are then
// walked in order to emit rows. Output therefore follows seed order, not key order.
Result<OptionalFilterResult> run_optional_candidate_filter(PipelineRunContext& ctx, const CompiledMatchStage& stage,
                                                           std::vector<GraphBindingRow> seeds,
                                                           std::vector<GraphBindingRow> matched) {
  if (!stage.optional_candidate_filter) {
    return Err(EngineError::invalid_operation("optional candidate filter execution requires a normalized filter"));
  }
  const OptionalCandidateFilter& filter = *stage.optional_candidate_filter;
  OptionalFilterResult out;
  out.figures.input_rows = seeds.size();
  out.figures.candidate_rows = matched.size();
  using Groups = std::map<GraphCanonicalKey, std::vector<GraphBindingRow>, CanonicalKeyLess>;
  Groups misses;
  Groups passes;
  std::vector<std::pair<GraphCanonicalKey, GraphBindingRow>> candidates;
  for (GraphBindingRow& row : matched) {
    GraphCanonicalKey key = VS_TRY(correlation_key(row, stage.carried_slots));
    // A row is a miss only when every new slot is Null: with two such slots, (Null, Null) is a
    // miss and (7, Null) a candidate. With no new slots nothing marks a miss, so each row is a
    // candidate.
    bool miss = !stage.new_nullable_slots.empty();
    for (SlotRef s : stage.new_nullable_slots) {
      if (!miss) break;
      miss = VS_TRY(binding_slot_is_null(row, s.index, s.kind));
    }
    if (miss) {
      misses[std::move(key)].push_back(std::move(row));
    } else {
      candidates.emplace_back(std::move(key), std::move(row));
    }
  }
  // F extends M: the same slot numbers, plus the EXISTS result slots.
  std::vector<GraphBindingRow> filter_rows;
  filter_rows.reserve(candidates.size());
  std::vector<SlotRef> m_slots;
  for (const GraphBindingSlot& e : stage.query.schema.slots) m_slots.push_back({e.index, e.kind});
  for (const auto& [key, row] : candidates) {
    GraphBindingRow f = new_binding_row(filter.schema);
    VS_TRY(copy_binding_slots(f, row, m_slots));
    filter_rows.push_back(std::move(f));
  }
  // Hydration comes before the EXISTS subqueries, which run over these rows, and both come before
  // the predicate is evaluated.
  VS_TRY(hydrate_pipeline_rows(ctx.view, filter_rows, filter.schema, filter.needs));
  if (!filter.exists.empty()) {
    ExistsResult e = VS_TRY(run_exists_subqueries(ctx, filter.exists, filter_rows));
    out.stats = std::move(e.stats);
    out.index_health = std::move(e.index_health);
    out.figures.subquery_invocations = e.evaluations;
    out.figures.subquery_cache_hits = e.cache_hits;
  }
  // Candidate i is judged through filter_rows[i], so no step in between may drop or reorder filter
  // rows.
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!VS_TRY(eval_where_predicate(filter.predicate, filter_rows[i]))) continue;
    out.figures.passed_rows = saturating_add(out.figures.passed_rows, 1);
    // The original row is kept, not its filter copy, so the filter's hydrated values and EXISTS
    // slots stay out of the result.
    passes[std::move(candidates[i].first)].push_back(std::move(candidates[i].second));
  }
  std::set<GraphCanonicalKey, CanonicalKeyLess> emitted;
  for (GraphBindingRow& seed : seeds) {
    GraphCanonicalKey key = VS_TRY(correlation_key(seed, stage.carried_slots));
    // Passing rows win over misses: a key with two passes and one miss emits just the two.
    if (auto it = passes.find(key); it != passes.end()) {
      // The group already holds the rows of all equal seeds, and emitting moves them out, so a
      // later equal seed must add nothing.
      if (emitted.insert(key).second) {
        for (GraphBindingRow& r : it->second) out.rows.push_back(std::move(r));
      }
    } else if (auto m = misses.find(key); m != misses.end()) {
      if (emitted.insert(key).second) {
        out.figures.preserved_miss_rows = saturating_add(out.figures.preserved_miss_rows, m->second.size());
        for (GraphBindingRow& r : m->second) out.rows.push_back(std::move(r));
      }
    } else {
      // Reached when the key had no matched row, or only candidates that failed. There is no
      // `emitted` check here: two equal seeds give two rows.
      out.figures.synthesized_miss_rows = saturating_add(out.figures.synthesized_miss_rows, 1);
      for (SlotRef s : stage.new_nullable_slots) {
        if (!VS_TRY(binding_slot_is_null(seed, s.index, s.kind))) VS_TRY(bind_null_slot(seed, stage.query.schema, s.index, s.kind));
      }
      out.rows.push_back(std::move(seed));
    }
  }
  return out;
}

}  // namespace velstrand::query
