/*
 * Evaluates return items on pipeline rows and projects the values into output cells.
 * project_output_rows and project_sidecar_rows each run their own evaluation loop, gathering the
 * hydration needs of all rows into one set, then make a single fetch and hand rows and maps to
 * project_evaluated_rows. The loops differ in where a cell's projection comes from: the item
 * alone, or the row's sidecar when it has one.
 */
#include "query/exec/pipeline_output.h"

#include <fmt/format.h>

#include "query/exec/output_projection.h"
#include "query/expr/bound_eval.h"

namespace velstrand::query {

namespace {

const GraphItemProjection& cell_projection(const EvaluatedPipelineRow& row, size_t i,
                                           std::span<const ResolvedReturnItem> items) {
  // The size test lets a short sidecar cover only its first cells; project_sidecar_rows refuses
  // such rows, but project_evaluated_rows can be called with them directly.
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
      // The value is moved out, so row.values[i] must not be read again; cell_projection below
      // looks only at the sidecar.
      RowValue v = VS_TRY(materialize_hydrated_value(std::move(row.values[i]), maps));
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

Result<std::vector<GraphOutputRow>> project_output_rows(const ReadView& view, std::span<const GraphBindingRow> rows,
                                                        std::span<const ResolvedReturnItem> items,
                                                        const GraphOutputOptions& options) {
  ValueHydrationNeeds needs;
  std::vector<EvaluatedPipelineRow> evaluated;
  evaluated.reserve(rows.size());
  for (const GraphBindingRow& row : rows) {
    EvaluatedPipelineRow e;
    e.values.reserve(items.size());
    for (const ResolvedReturnItem& item : items) {
      RowValue v = VS_TRY(eval_graph_expr(item.expr, row));
      // No sidecar is set on e here, so the later projection falls back to items[i].projection,
      // the same one whose needs are collected now.
      VS_TRY(collect_value_hydration_needs(v, item.projection, options, needs));
      e.values.push_back(std::move(v));
    }
    evaluated.push_back(std::move(e));
  }
  const HydratedValueMaps maps = VS_TRY(hydrate_value_refs(view, needs));
  return project_evaluated_rows(std::move(evaluated), items, options, maps);
}

Result<std::vector<GraphOutputRow>> project_sidecar_rows(const ReadView& view, std::span<const OrderedPipelineRow> rows,
                                                         std::span<const ResolvedReturnItem> items,
                                                         const GraphOutputOptions& options) {
  ValueHydrationNeeds needs;
  std::vector<EvaluatedPipelineRow> evaluated;
  evaluated.reserve(rows.size());
  for (const OrderedPipelineRow& row : rows) {
    // Checked as the loop reaches the row, so an evaluation error in an earlier row is returned
    // first. With three items, a sidecar of two is refused, while a row with no sidecar passes and
    // uses the items' projections.
    if (row.sidecar && row.sidecar->size() != items.size()) {
      return Err(EngineError::invalid_operation(
          fmt::format("graph pipeline row projection sidecar has {} projection(s), expected {}", row.sidecar->size(),
                      items.size())));
    }
    EvaluatedPipelineRow e;
    e.sidecar = row.sidecar;
    e.values.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      RowValue v = VS_TRY(eval_graph_expr(items[i].expr, row.row));
      VS_TRY(collect_value_hydration_needs(v, cell_projection(e, i, items), options, needs));
      e.values.push_back(std::move(v));
    }
    evaluated.push_back(std::move(e));
  }
  const HydratedValueMaps maps = VS_TRY(hydrate_value_refs(view, needs));
  return project_evaluated_rows(std::move(evaluated), items, options, maps);
}

}  // namespace velstrand::query
