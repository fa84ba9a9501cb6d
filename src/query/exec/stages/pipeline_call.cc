// run_call_stage in its three passes: the keys (and the charges), one inner
// run per distinct key, the join.
#include "query/exec/stages/pipeline_call.h"

#include <map>

#include <fmt/format.h>

#include "query/exec/stages/correlated_rows.h"
#include "query/exec/stages/pipeline_order.h"
#include "query/exec/stages/pipeline_rows.h"
#include "query/plan/pipeline_schema.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

// Shared by all row limits of the stage: the inner rows summed over the keys, the joined rows
// computed in advance, and the join loop itself.
EngineError call_row_cap_error(uint64_t limit) {
  return EngineError::invalid_operation(fmt::format("graph pipeline exceeded {} {}", "max_pipeline_rows", limit));
}

// What the passes share about one key. Pass 1 sets first_row and counts rows, pass 2 uses both and
// fills inner, and pass 3 reads inner once for each input row with the key.
struct Invocation {
  size_t first_row = 0;
  uint64_t rows = 0;  // input rows with this key
  std::vector<GraphBindingRow> inner;
};

}  // namespace

Result<GraphBindingRow> seed_import_row(const GraphBindingRow& outer, const SubqueryImports& imports) {
  GraphBindingRow row = new_binding_row(imports.schema);
  for (const SlotCarry& c : imports.carry) {
    VS_TRY(bind_value_to_slot(row, c.to, VS_TRY(binding_value_at(outer, c.from.index, c.from.kind))));
  }
  return row;
}

Result<PipelineStageOutput> run_subquery_pipeline(PipelineRunContext& ctx, const CompiledGraphPipeline& pipeline,
                                                  std::vector<GraphBindingRow> input, bool cap_mode) {
  PipelineRunContext inner{ctx.view, ctx.epoch, false, ctx.budget, ctx.run_match};
  PipelineStageOutput out = VS_TRY(run_pipeline_stages(inner, pipeline, std::move(input)));
  const GraphRowFingerprints fp = derive_page_fingerprints(pipeline, ctx.epoch, 0);
  std::vector<OrderedPipelineRow> ordered =
      VS_TRY(order_pipeline_rows(std::move(out.rows), std::move(out.projection_sidecars), pipeline, nullptr, fp));
  // Taken before the cut, so the statistics show how many rows there were and not only how many
  // are kept. With 10 ordered rows, max_rows 100 and page limit 3, rows_returned is 3 and
  // rows_after_filter is 10.
  const uint64_t before_cut = ordered.size();
  if (cap_mode) {
    // Both limits come from the inner pipeline's own options. In cap mode too many rows are an
    // error and never a cut, so a caller that joins the result does not work on a shortened list.
    const uint64_t cap = pipeline.options.max_pipeline_rows;
    if (ordered.size() > cap) {
      return Err(EngineError::invalid_operation(
          fmt::format("graph row {} exceeded configured cap {}", "max_pipeline_rows", cap)));
    }
  } else {
    const uint64_t k = std::min(pipeline.options.max_rows, pipeline.page.limit);
    if (ordered.size() > k) ordered.resize(static_cast<size_t>(k));
  }
  // Both members were moved from for the ordering above, so they are emptied before the rows go
  // back in final order.
  out.rows.clear();
  out.projection_sidecars.reset();
  for (OrderedPipelineRow& r : ordered) out.rows.push_back(std::move(r.row));
  out.stats.rows_returned = out.rows.size();
  out.stats.rows_after_filter = before_cut;
  out.stats.pipeline_rows_materialized = std::max<uint64_t>(out.stats.pipeline_rows_materialized, before_cut);
  return out;
}

Result<CallStageResult> run_call_stage(PipelineRunContext& ctx, const CompiledCallStage& stage,
                                       std::vector<GraphBindingRow> rows, const GraphPipelineOptions& options) {
  CallStageResult result;
  // Pass 1: every key taken and every invocation charged.
  std::map<GraphCanonicalKey, Invocation, CanonicalKeyLess> table;
  // The returned pointers refer to keys inside `table`. std::map does not move its nodes, so they
  // stay valid through pass 3 as long as no entry is erased. A new entry starts at rows = 1 for
  // the row that created it, and each repeat adds one.
  const std::vector<const GraphCanonicalKey*> row_keys = VS_TRY(key_correlated_rows(
      ctx, rows, stage.imports.outer_slots, "CALL", options.max_subquery_invocations, table, result.subquery_cache_hits,
      [](size_t first_row) { return Invocation{first_row, 1, {}}; },
      [](Invocation& inv) { inv.rows = saturating_add(inv.rows, 1); }));

  // Pass 2: one inner run per key, in key order.
  uint64_t inner_rows = 0;
  // The number of rows pass 3 will build: for each key, its inner rows times the input rows that
  // share it.
  uint64_t projected = 0;
  const uint64_t cap = options.max_pipeline_rows;
  for (auto& [key, inv] : table) {
    std::vector<GraphBindingRow> seed;
    // Rows under one key agree in the canonical values of the imported slots, so the first of them
    // stands for all.
    seed.push_back(VS_TRY(seed_import_row(rows[inv.first_row], stage.imports)));
    PipelineStageOutput run = VS_TRY(run_subquery_pipeline(ctx, *stage.pipeline, std::move(seed), true));
    result.index_health.insert(result.index_health.end(), std::make_move_iterator(run.index_health.begin()),
                               std::make_move_iterator(run.index_health.end()));
    result.warnings.insert(result.warnings.end(), run.warnings.begin(), run.warnings.end());
    merge_stage_stats(result.stats, run.stats);
    const uint64_t n = run.rows.size();
    uint64_t product = 0;
    if (__builtin_add_overflow(inner_rows, n, &inner_rows) || inner_rows > cap) return Err(call_row_cap_error(cap));
    // Tested after each run, so a join that is too large stops before the remaining keys run. With
    // a cap of 100, 3 inner rows for 20 input rows make 60; a second key with 5 for 10 adds 50,
    // and 110 fails although only 8 inner rows exist. An overflow counts as over the cap.
    if (__builtin_mul_overflow(n, inv.rows, &product) || __builtin_add_overflow(projected, product, &projected) ||
        projected > cap) {
      return Err(call_row_cap_error(cap));
    }
    inv.inner = std::move(run.rows);
  }
  result.subquery_invocations = table.size();

  // Pass 3: the join, in input order.
  const std::optional<SlotRef> cursor_key = find_pipeline_cursor_key(stage.output_schema);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto it = table.find(*row_keys[i]);
    if (it == table.end()) {
      return Err(EngineError::invalid_operation("graph pipeline CALL cache is missing a correlation key"));
    }
    for (size_t k = 0; k < it->second.inner.size(); ++k) {
      if (result.rows.size() >= cap) return Err(call_row_cap_error(cap));
      GraphBindingRow row = new_binding_row(stage.output_schema);
      for (const SlotCarry& c : stage.outer_carry) {
        VS_TRY(bind_value_to_slot(row, c.to, VS_TRY(binding_value_at(rows[i], c.from.index, c.from.kind))));
      }
      // Held by reference and left in place, because a later input row with the same key joins the
      // same inner rows again.
      const GraphBindingRow& inner = it->second.inner[k];
      for (const SlotCarry& c : stage.output_carry) {
        VS_TRY(bind_value_to_slot(row, c.to, VS_TRY(binding_value_at(inner, c.from.index, c.from.kind))));
      }
      if (cursor_key) {
        // Two inner rows of one outer row must not share a key.
        Bytes key;
        // Has to follow the carries above, which bring the incoming key into this row. An unbound
        // or non-Bytes slot leaves the prefix empty. An incoming key AB CD at k = 1 becomes AB CD
        // 00 00 00 00 00 00 00 01.
        const ScalarSlot& outer_key = row.scalar_slots[cursor_key->index];
        if (outer_key.state == SlotState::Bound && outer_key.value.kind() == RowValueKind::Bytes) {
          key = outer_key.value.as_bytes();
        }
        put_be<uint64_t>(key, k);
        VS_TRY(bind_scalar_slot(row, cursor_key->index, RowValue::bytes(std::move(key))));
      }
      result.rows.push_back(std::move(row));
    }
  }
  return result;
}

}  // namespace velstrand::query
