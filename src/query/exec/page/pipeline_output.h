// The output cells of a pipeline page: every return item evaluated on
// every row, the records the cells' projections read fetched in one batch
// for the whole page (value_hydration.h), then each cell projected
// (project_row_value). A row may carry its own projections (the sidecar of
// the Union branch that produced it), which replace the items' own.
#pragma once

#include <span>
#include <vector>

#include "engine/view/read_view.h"
#include "query/exec/stages/pipeline_order.h"
#include "query/exec/rows/value_hydration.h"
#include "query/expr/binding_row.h"
#include "query/expr/graph_value.h"
#include "query/plan/compiled_pipeline.h"
#include "util/result.h"

namespace velstrand::query {

using GraphOutputRow = std::vector<GraphValue>;

// The values of one row, one per return item, with the row's sidecar.
struct EvaluatedPipelineRow {
  std::vector<RowValue> values;
  ProjectionSidecar sidecar;
};

// All three phases over hydrated binding rows: evaluation with need
// collection, one fetch, projection. The first error ends the call before
// anything is projected.
Result<std::vector<GraphOutputRow>> project_output_rows(const ReadView& view, std::span<const GraphBindingRow> rows,
                                                        std::span<const ResolvedReturnItem> items,
                                                        const GraphOutputOptions& options);

// Only the projection, over values already evaluated and records already
// fetched: cell i uses the row's sidecar projection i when it has one.
Result<std::vector<GraphOutputRow>> project_evaluated_rows(std::vector<EvaluatedPipelineRow> rows,
                                                           std::span<const ResolvedReturnItem> items,
                                                           const GraphOutputOptions& options,
                                                           const HydratedValueMaps& maps);

// The cells of ordered rows whose projections come from their sidecars:
// "graph pipeline row projection sidecar has {} projection(s), expected {}"
// for a sidecar of another length than the items.
Result<std::vector<GraphOutputRow>> project_sidecar_rows(const ReadView& view, std::span<const OrderedPipelineRow> rows,
                                                         std::span<const ResolvedReturnItem> items,
                                                         const GraphOutputOptions& options);

}  // namespace velstrand::query
