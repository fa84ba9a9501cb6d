#include "query/exec/stages/pipeline_order.h"

#include <algorithm>

#include <fmt/format.h>

#include "query/exec/stages/pipeline_project.h"
#include "query/expr/bound_eval.h"
#include "query/expr/row_keys.h"

namespace velstrand::query {

std::vector<GraphOrderDirection> collect_order_directions(std::span<const BoundOrderItem> order) {
  std::vector<GraphOrderDirection> out;
  out.reserve(order.size());
  for (const auto& item : order) out.push_back(item.second);
  return out;
}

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
  const std::vector<GraphOrderDirection> directions = collect_order_directions(pipeline.order);
  const bool positional = pipeline.has_call_stage && pipeline.order.empty();
  const std::vector<GraphRowKeyItem> key_items =
      positional ? std::vector<GraphRowKeyItem>{} : schema_key_items(pipeline.output_schema);

  std::vector<OrderedPipelineRow> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    OrderedPipelineRow& r = out.emplace_back();
    // Without ORDER BY items every sort key is empty.
    if (!pipeline.order.empty()) r.sort_key = VS_TRY(eval_order_key_atoms(pipeline.order, rows[i]));
    if (positional) {
      r.logical_row_key.push_back(pipeline_order_atom(i));
    } else {
      r.logical_row_key = VS_TRY(slot_key_atoms(rows[i], key_items));
    }
    r.row = std::move(rows[i]);
    if (sidecars) r.sidecar = std::move((*sidecars)[i]);
  }
  const auto less = [&](const OrderedPipelineRow& a, const OrderedPipelineRow& b) {
    return compare_order_keys(a.sort_key, a.logical_row_key, b.sort_key, b.logical_row_key, directions) < 0;
  };
  // Rows often arrive in order already (a Union's are numbered as they
  // come, a positional key is the position): one pass tells, and spares
  // the sort's moves.
  if (!std::is_sorted(out.begin(), out.end(), less)) std::stable_sort(out.begin(), out.end(), less);
  if (cursor) {
    VS_TRY(check_pipeline_cursor_fingerprints(*cursor, page_fingerprints));
    VS_TRY(validate_pipeline_cursor_keys(pipeline, *cursor));
    // Rows are ascending: the first one past the position starts what stays.
    auto first = std::find_if(out.begin(), out.end(), [&](const OrderedPipelineRow& r) {
      return compare_order_keys(r.sort_key, r.logical_row_key, cursor->sort_key, cursor->logical_row_key,
                                directions) > 0;
    });
    out.erase(out.begin(), first);
  }
  return out;
}

}  // namespace velstrand::query
