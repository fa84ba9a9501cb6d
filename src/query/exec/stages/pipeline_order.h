// The final order of a pipeline's rows, from which a page is cut: each row
// gets its sort key (the terminal ORDER BY) and its logical row key (its
// slots, or its position for a pipeline with a CALL stage and no ORDER BY),
// the rows are sorted by the two (row_order.h), and with a cursor only the
// rows strictly after the cursor's position stay. A row's projection sidecar
// (the per-column projections of the Union branch it came from) travels
// with it by reference.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "query/exec/page/pipeline_cursor.h"
#include "query/expr/binding_row.h"
#include "query/expr/sort_atom.h"
#include "query/plan/compiled_pipeline.h"
#include "util/result.h"

namespace velstrand::query {

// The projections of a Union branch's columns, shared by its rows.
using ProjectionSidecar = std::shared_ptr<const std::vector<GraphItemProjection>>;

struct OrderedPipelineRow {
  GraphBindingRow row;
  SortAtomList sort_key;
  SortAtomList logical_row_key;
  ProjectionSidecar sidecar;  // null when the rows have none
};

// The ordered rows. Fails, before any key is built, with "graph row {}
// exceeded configured cap {}" ("max_order_materialization") for more rows
// than the cap, and with "graph pipeline row projection sidecar length {}
// does not match row length {}"; then with the first key evaluation error;
// then, given a cursor, with the fingerprint and key checks' InvalidCursor.
Result<std::vector<OrderedPipelineRow>> order_pipeline_rows(std::vector<GraphBindingRow> rows,
                                                            std::optional<std::vector<ProjectionSidecar>> sidecars,
                                                            const CompiledGraphPipeline& pipeline,
                                                            const GraphPipelineCursor* cursor,
                                                            const GraphRowFingerprints& page_fingerprints);

// The page fingerprints of a native page: the query fingerprint bound to
// the epoch and the original skip, the other three the compiled ones.
GraphRowFingerprints derive_page_fingerprints(const CompiledGraphPipeline& pipeline, int64_t epoch,
                                              uint64_t original_skip);
// InvalidCursor "graph pipeline cursor {query|order|output|params}
// fingerprint mismatch" for the first that differs.
Result<void> check_pipeline_cursor_fingerprints(const GraphPipelineCursor& cursor,
                                                const GraphRowFingerprints& page_fingerprints);

}  // namespace velstrand::query
