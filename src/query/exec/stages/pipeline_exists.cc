// run_exists_subqueries: per subquery the keys (and the charges), one
// answer per distinct key in key order, then the answers stored; the three
// routes of an answer below it.
#include "query/exec/stages/pipeline_exists.h"

#include <map>

#include <fmt/format.h>

#include "query/exec/ids/edge_exec.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/exec/stages/correlated_rows.h"
#include "query/exec/stages/pipeline_call.h"
#include "query/exec/ids/graph_row_node_verify.h"
#include "query/exec/stages/pipeline_match.h"
#include "query/exec/stages/pipeline_rows.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_resolve.h"
#include "query/expr/plan_warning.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

// What one seed's run yields. The defaults already mean "no row found", so a route that runs
// nothing can return it with little more than its entry count filled in.
struct Answer {
  bool found = false;
  GraphPipelineStats stats;
  IndexHealthObservations index_health;
};

// Decides whether a projected column may go unevaluated: the probe runs only the Match and never
// computes the columns. Literals, slot and field reads, null tests, Id calls, and lists or maps of
// these pass.
bool is_probe_simple_expr(const BoundGraphExpr& e) {
  using T = BoundGraphExprTag;
  // Bound expressions nest within the request cap; this walk keeps its own
  // stack all the same.
  std::vector<const BoundGraphExpr*> todo{&e};
  while (!todo.empty()) {
    const BoundGraphExpr* x = todo.back();
    todo.pop_back();
    switch (x->tag()) {
      case T::Null: case T::Bool: case T::Int: case T::UInt: case T::Float: case T::String: case T::Bytes:
      case T::Binding: case T::Property: case T::NodeField: case T::EdgeField: case T::PathField: break;
      case T::List:
        for (const BoundGraphExpr& c : std::get<BoundGraphExpr::List>(x->node).items) todo.push_back(&c);
        break;
      case T::Map:
        for (const auto& [k, c] : std::get<BoundGraphExpr::Map>(x->node).entries) todo.push_back(&c);
        break;
      case T::Function: {
        const auto& f = std::get<BoundGraphExpr::Function>(x->node);
        // Id's own arguments are still walked, so an Id around some other function is refused as
        // well.
        if (f.id != FunctionId::Id) return false;
        for (const BoundGraphExpr& c : f.args) todo.push_back(&c);
        break;
      }
      case T::IsNull: todo.push_back(&*std::get<BoundGraphExpr::IsNull>(x->node).expr); break;
      case T::IsNotNull: todo.push_back(&*std::get<BoundGraphExpr::IsNotNull>(x->node).expr); break;
      // A tag not listed above sends the body to the whole run, so a new expression kind stays off
      // the probe until it is added here.
      default: return false;
    }
  }
  return true;
}

bool has_optional_group(const std::vector<GraphPatternPiece>& pieces) {
  for (const GraphPatternPiece& p : pieces) {
    if (p.optional() != nullptr) return true;
  }
  return false;
}

enum class ProbeShape : uint8_t { General, Never, Probe };

// With shape Probe, a null match means the body has no Match stage at all, so any input row is
// itself the answer.
struct ProbeDecision {
  ProbeShape shape = ProbeShape::General;
  const CompiledMatchStage* match = nullptr;
};

// The Matches are counted before the stages are walked, so that a Project met while match is still
// null can be told apart: with a count of 1 it precedes the Match, with 0 the body only projects.
ProbeDecision exists_probe_shape(const CompiledGraphPipeline& p) {
  size_t matches = 0;
  for (const CompiledPipelineStage& s : p.stages) matches += (match_stage_if(s) != nullptr);
  // A second Match can drop every row of the first, so a first row from one of them proves nothing
  // about the body.
  if (matches > 1) return {};
  ProbeDecision d{ProbeShape::Probe, nullptr};
  for (const CompiledPipelineStage& s : p.stages) {
    if (const auto* m = match_stage_if(s)) {
      if (m->optional || m->query.where_ || !m->query.order_by.empty() || has_optional_group(m->query.pieces) ||
          m->optional_candidate_filter) {
        return {};
      }
      d.match = m;
    } else if (const auto* pr = std::get_if<CompiledProjectStage>(&s)) {
      // The probe starts at the Match and would skip a Project ahead of it. The other conditions
      // can part the body's rows from the Match's: SKIP 1 over one row leaves none, and a count
      // over no rows still returns one.
      if ((matches == 1 && d.match == nullptr) || pr->distinct || pr->aggregation || pr->filter ||
          !pr->exists_predicates.empty() || pr->skip != 0 || !pr->order.empty()) {
        return {};
      }
      for (const ProjectColumn& c : pr->columns) {
        if (c.row_expr && !is_probe_simple_expr(*c.row_expr)) return {};
      }
      // Only a zero LIMIT matters here. Since SKIP was refused above, LIMIT 1 and LIMIT 50 both
      // keep the first row and stay probes.
      if (pr->limit && *pr->limit == 0) return {ProbeShape::Never, nullptr};
    } else {
      return {};
    }
  }
  return d;
}

Result<Answer> probe_match(PipelineRunContext& ctx, const CompiledMatchStage& stage,
                           std::vector<GraphBindingRow> rows, bool imports) {
  Answer a;
  // Taken before rows is moved from below.
  a.stats.rows_entered_pipeline = rows.size();
  const NormalizedGraphRowQuery& q = stage.query;
  const ResolvedGraphRowQuery resolved = VS_TRY(resolve_graph_row_query(ctx.view, q));
  const GraphRowPhysicalPlan plan = VS_TRY(plan_graph_row_anchor(ctx.view, q.options, ctx.epoch, resolved, false));
  // Unset means the body imports nothing and the run starts from its own plan. Set but empty means
  // that verification kept none of the imported rows, which is a different case.
  std::optional<std::vector<GraphBindingRow>> seeds;
  if (imports) {
    // The rows arrive in the body's input schema and must be carried into the Match's schema
    // first, because the verification looks at the carried slots there.
    std::vector<GraphBindingRow> bridged = VS_TRY(carry_rows_into_schema(std::move(rows), q.schema, stage.input_carry));
    SeededMatchVerification split =
        VS_TRY(verify_seeded_match_nodes(*ctx.view.sources, stage.carried_slots, resolved.nodes, std::move(bridged)));
    seeds = std::move(split.kept);
  }
  GraphRowRunCounters counters;
  GraphRowRunContext cx;
  cx.view = &ctx.view;
  cx.query = &q;
  cx.at_epoch = ctx.epoch;
  cx.cutoffs = edge_query_prune_cutoffs(ctx.view);
  cx.index_followups = &a.index_health;
  cx.counters = &counters;
  const std::vector<GraphBindingRow> found = VS_TRY(run_graph_row_plan(cx, resolved, plan, std::move(seeds), true));
  a.found = !found.empty();
  a.stats.rows_returned = a.stats.pipeline_rows_materialized = a.found ? 1 : 0;
  // At least 1 when a row was found: a peak of 0 is reported as 1, a peak of 40 stays 40.
  a.stats.intermediate_rows = std::max<uint64_t>(a.found ? 1 : 0, counters.intermediate_bindings_peak);
  for (PlanWarning w : resolved.warnings) a.stats.warnings.emplace_back(plan_warning_name(w));
  return a;
}

Result<Answer> run_exists_branch(PipelineRunContext& ctx, const CompiledGraphPipeline& p,
                                 std::vector<GraphBindingRow> rows) {
  Answer a;
  if (p.stages.size() == 1) {
    if (const auto* u = std::get_if<CompiledUnionStage>(&p.stages[0])) {
      a.stats.rows_entered_pipeline = a.stats.intermediate_rows = a.stats.pipeline_rows_materialized = rows.size();
      a.stats.union_branches = u->branches.size();
      if (rows.empty()) return a;
      for (size_t b = 0; b < u->branches.size() && !a.found; ++b) {
        // Every branch needs the same input, so the rows are cloned for all but the last, which
        // takes them by move: three branches cost at most two clones.
        std::vector<GraphBindingRow> input = b + 1 == u->branches.size() ? std::move(rows) : clone_binding_rows(rows);
        Answer branch = VS_TRY(run_exists_branch(ctx, *u->branches[b].pipeline, std::move(input)));
        a.index_health.insert(a.index_health.end(), std::make_move_iterator(branch.index_health.begin()),
                              std::make_move_iterator(branch.index_health.end()));
        // Merged before the loop can stop, so branches that found nothing still count in the
        // totals.
        merge_stage_stats(a.stats, branch.stats);
        a.found = branch.found;
      }
      if (a.found) {
        a.stats.rows_returned = a.stats.rows_after_filter = 1;
        a.stats.pipeline_rows_materialized = std::max<uint64_t>(a.stats.pipeline_rows_materialized, 1);
      }
      return a;
    }
  }
  const ProbeDecision d = exists_probe_shape(p);
  // The empty check must come before the probe below, which would otherwise answer true for a body
  // without a Match even with no input row.
  if (d.shape == ProbeShape::Never || rows.empty()) {
    a.stats.rows_entered_pipeline = rows.size();
    return a;
  }
  if (d.shape == ProbeShape::Probe) {
    if (d.match == nullptr) {
      a.found = true;
      a.stats.rows_entered_pipeline = rows.size();
      a.stats.rows_returned = a.stats.rows_after_filter = a.stats.intermediate_rows = a.stats.pipeline_rows_materialized = 1;
      return a;
    }
    return probe_match(ctx, *d.match, std::move(rows), !p.input_schema.alias_slots.empty());
  }
  // The whole body, cut to its page.
  PipelineStageOutput out = VS_TRY(run_subquery_pipeline(ctx, p, std::move(rows), false));
  a.found = !out.rows.empty();
  a.stats = std::move(out.stats);
  a.index_health = std::move(out.index_health);
  return a;
}

}  // namespace

bool exists_body_is_probed(const CompiledGraphPipeline& body) {
  return exists_probe_shape(body).shape != ProbeShape::General;
}

// Each subquery goes through three passes: key all rows, run the body once per table entry, store
// the answers. Rows keyed A, B, A, A, B give two entries, with first rows 0 and 1, and two runs.
// Rows are written in place, so an error in a later subquery leaves the earlier ones' slots
// filled.
Result<ExistsResult> run_exists_subqueries(PipelineRunContext& ctx, std::span<const CompiledExistsSubquery> subqueries,
                                           std::span<GraphBindingRow> rows) {
  ExistsResult result;
  for (const CompiledExistsSubquery& sq : subqueries) {
    std::map<GraphCanonicalKey, std::pair<size_t, bool>, CanonicalKeyLess> table;
    const std::vector<const GraphCanonicalKey*> row_keys = VS_TRY(key_correlated_rows(
        ctx, rows, sq.imports.outer_slots, "EXISTS", std::nullopt, table, result.cache_hits,
        [](size_t first_row) { return std::pair<size_t, bool>{first_row, false}; }, [](std::pair<size_t, bool>&) {}));
    for (auto& [key, entry] : table) {
      std::vector<GraphBindingRow> seed;
      // The first row with the key stands for all that share it.
      seed.push_back(VS_TRY(seed_import_row(rows[entry.first], sq.imports)));
      Answer a = VS_TRY(run_exists_branch(ctx, *sq.pipeline, std::move(seed)));
      result.index_health.insert(result.index_health.end(), std::make_move_iterator(a.index_health.begin()),
                                 std::make_move_iterator(a.index_health.end()));
      merge_stage_stats(result.stats, a.stats);
      entry.second = a.found;
    }
    // Reached only once every body of this subquery has run without error.
    result.evaluations = saturating_add(result.evaluations, table.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      auto it = table.find(*row_keys[i]);
      // A key without an answer is an error, not a silent false that the predicate would read as a
      // real answer.
      if (it == table.end()) {
        return Err(EngineError::invalid_operation("graph pipeline EXISTS cache is missing a correlation key"));
      }
      VS_TRY(bind_value_to_slot(rows[i], sq.result_slot, RowValue::boolean(it->second.second)));
    }
  }
  return result;
}

}  // namespace velstrand::query
