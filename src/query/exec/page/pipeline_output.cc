/*
 * Turns binding rows into output cells in two passes: the first evaluates the return items of
 * every row and notes which records the values need, the second projects the values once those
 * records are fetched. Both row entry points feed one template, evaluate_and_project, through a
 * row accessor and a sidecar accessor, and it ends in project_evaluated_rows. The two passes share
 * the evaluated rows and the choice made by cell_projection, which has to be the same in both.
 */
#include "query/exec/page/pipeline_output.h"

#include <fmt/format.h>

#include "query/exec/rows/output_projection.h"
#include "query/expr/bound_eval.h"

namespace velstrand::query {

namespace {

// The reference points into the row's sidecar or into items, so it holds only while they live. A
// sidecar too short for i falls back to the item: with two projections in it, cell 2 uses
// items[2].
const GraphItemProjection& cell_projection(const EvaluatedPipelineRow& row, size_t i,
                                           std::span<const ResolvedReturnItem> items) {
  if (row.sidecar && row.sidecar->size() > i) return (*row.sidecar)[i];
  return items[i].projection;
}

}  // namespace

Result<std::vector<GraphOutputRow>> project_evaluated_rows(std::vector<EvaluatedPipelineRow> rows,
                                                           std::span<const ResolvedReturnItem> items,
                                                           const GraphOutputOptions& options,
                                                           const HydratedValueMaps& maps) {
  std::vector<GraphOutputRow> out;
  out.reserve(rows.size());
  for (EvaluatedPipelineRow& row : rows) {
    GraphOutputRow cells;
    cells.reserve(row.values.size());
    for (size_t i = 0; i < row.values.size(); ++i) {
      RowValue v = VS_TRY(materialize_hydrated_value(std::move(row.values[i]), maps));
      // A Null stays Null under any projection, so none is looked up for it; the test follows
      // materialization, so a value that turns Null there is caught as well.
      if (v.is_null()) {
        cells.push_back(GraphValue::null());
      } else {
        cells.push_back(VS_TRY(project_row_value(std::move(v), cell_projection(row, i, items), options)));
      }
    }
    row.sidecar.reset();
    out.push_back(std::move(cells));
  }
  return out;
}

namespace {

// Phase one and two over `n` rows: row i is `row_at(i)` with sidecar
// `sidecar_at(i)`; then the projection.
template <typename RowAt, typename SidecarAt>
Result<std::vector<GraphOutputRow>> evaluate_and_project(const ReadView& view, size_t n, RowAt row_at,
                                                         SidecarAt sidecar_at, std::span<const ResolvedReturnItem> items,
                                                         const GraphOutputOptions& options) {
  ValueHydrationNeeds needs;
  std::vector<EvaluatedPipelineRow> evaluated;
  evaluated.reserve(n);
  for (size_t r = 0; r < n; ++r) {
    EvaluatedPipelineRow e;
    // Set before the item loop, because cell_projection(e, i, items) below reads it to decide
    // which records the cell needs.
    e.sidecar = sidecar_at(r);
    e.values.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      RowValue v = VS_TRY(eval_graph_expr(items[i].expr, row_at(r)));
      VS_TRY(collect_value_hydration_needs(v, cell_projection(e, i, items), options, needs));
      e.values.push_back(std::move(v));
    }
    evaluated.push_back(std::move(e));
  }
  const HydratedValueMaps maps = VS_TRY(hydrate_value_refs(view, needs));
  return project_evaluated_rows(std::move(evaluated), items, options, maps);
}

}  // namespace

Result<std::vector<GraphOutputRow>> project_output_rows(const ReadView& view, std::span<const GraphBindingRow> rows,
                                                        std::span<const ResolvedReturnItem> items,
                                                        const GraphOutputOptions& options) {
  return evaluate_and_project(
      view, rows.size(), [&](size_t r) -> const GraphBindingRow& { return rows[r]; },
      [](size_t) { return ProjectionSidecar{}; }, items, options);
}

Result<std::vector<GraphOutputRow>> project_sidecar_rows(const ReadView& view, std::span<const OrderedPipelineRow> rows,
                                                         std::span<const ResolvedReturnItem> items,
                                                         const GraphOutputOptions& options) {
  // All lengths are checked before the first expression runs, so a mismatch in the last row is
  // returned ahead of an evaluation error in the first.
  for (const OrderedPipelineRow& row : rows) {
    if (row.sidecar && row.sidecar->size() != items.size()) {
      return Err(EngineError::invalid_operation(
          fmt::format("graph pipeline row projection sidecar has {} projection(s), expected {}", row.sidecar->size(),
                      items.size())));
    }
  }
  return evaluate_and_project(
      view, rows.size(), [&](size_t r) -> const GraphBindingRow& { return rows[r].row; },
      [&](size_t r) { return rows[r].sidecar; }, items, options);
}

}  // namespace velstrand::query
