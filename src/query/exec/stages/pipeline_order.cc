/*
 * Orders a page's rows through an index: the size checks run first, then one entry of sort key and
 * row key is built per row and the entries are sorted while the rows stay put. A cursor is
 * compared with the page's fingerprints before its keys are used to find the first entry to
 * return. Rows, keys and sidecars are then moved out from that entry on.
 */
#include "query/exec/stages/pipeline_order.h"

#include <algorithm>

#include <fmt/format.h>

#include "query/exec/stages/row_order.h"

namespace velstrand::query {

// A cursor taken at another epoch or original skip therefore fails the "query" check below, even
// for the same pipeline.
GraphRowFingerprints derive_page_fingerprints(const CompiledGraphPipeline& pipeline, int64_t epoch,
                                              uint64_t original_skip) {
  GraphRowFingerprints f = pipeline.fingerprints();
  f.query = fingerprint_pipeline_page(pipeline.query_fingerprint, epoch, original_skip);
  return f;
}

Result<void> check_pipeline_cursor_fingerprints(const GraphPipelineCursor& cursor,
                                                const GraphRowFingerprints& page) {
  const auto mismatch = [](const char* which) {
    return Err(EngineError::invalid_cursor(fmt::format("graph pipeline cursor {} fingerprint mismatch", which)));
  };
  if (cursor.fingerprints.query != page.query) return mismatch("query");
  if (cursor.fingerprints.order != page.order) return mismatch("order");
  if (cursor.fingerprints.output != page.output) return mismatch("output");
  if (cursor.fingerprints.params != page.params) return mismatch("params");
  return {};
}

Result<std::vector<OrderedPipelineRow>> order_pipeline_rows(std::vector<GraphBindingRow> rows,
                                                            std::optional<std::vector<ProjectionSidecar>> sidecars,
                                                            const CompiledGraphPipeline& pipeline,
                                                            const GraphPipelineCursor* cursor,
                                                            const GraphRowFingerprints& page_fingerprints) {
  // A row count equal to the cap passes. The count is of all rows, including those the cursor will
  // pass over.
  const uint64_t cap = pipeline.options.max_order_materialization;
  if (rows.size() > cap) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph row {} exceeded configured cap {}", "max_order_materialization", cap)));
  }
  if (sidecars && sidecars->size() != rows.size()) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph pipeline row projection sidecar length {} does not match row length {}",
                    sidecars->size(), rows.size())));
  }
  const std::vector<GraphOrderDirection> directions = order_directions(pipeline.order);
  // Without ORDER BY the row key alone decides, so positions keep the incoming order; the key
  // items are left empty because that source does not read them.
  const bool positional = pipeline.has_call_stage && pipeline.order.empty();
  const std::vector<GraphRowKeyItem> key_items =
      positional ? std::vector<GraphRowKeyItem>{} : schema_key_items(pipeline.output_schema);
  std::vector<RowOrderEntry> entries = VS_TRY(build_row_entries(
      rows, pipeline.order, positional ? RowKeySource::position() : RowKeySource::slots(key_items)));
  sort_row_entries(entries, directions);
  size_t first = 0;
  if (cursor) {
    VS_TRY(check_pipeline_cursor_fingerprints(*cursor, page_fingerprints));
    VS_TRY(validate_pipeline_cursor_keys(pipeline, *cursor));
    // A cursor at the third of five entries gives 3, so two rows are returned; one at the last
    // entry gives an empty result.
    first = entries_up_to_position(entries, cursor->sort_key, cursor->logical_row_key, directions);
  }
  std::vector<OrderedPipelineRow> out;
  out.reserve(entries.size() - first);
  for (size_t k = first; k < entries.size(); ++k) {
    RowOrderEntry& e = entries[k];
    OrderedPipelineRow& r = out.emplace_back();
    // The sort permuted the entries only, so rows and sidecars must both be read at e.index, not
    // at k. Each index occurs once, which makes the moves possible.
    r.row = std::move(rows[e.index]);
    r.sort_key = std::move(e.sort_key);
    r.logical_row_key = std::move(e.row_key);
    if (sidecars) r.sidecar = std::move((*sidecars)[e.index]);
  }
  return out;
}

}  // namespace velstrand::query
