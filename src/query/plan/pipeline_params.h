// The parameters a pipeline compile checks: the names its stages reference
// (nested Call queries, Union branches and EXISTS bodies included), looked
// up in the request's map, and each referenced value bounded in bytes,
// items and depth. Parameters no stage references are never looked at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/prop_value.h"
#include "query/requests/graph_pipeline.h"
#include "query/requests/graph_validate_expr.h"
#include "util/result.h"

namespace velstrand::query {

using GraphReferencedParams = std::vector<std::pair<std::string, PropValue>>;

// One (name, value copy) per name of `names`, ascending; the first name the
// request lacks fails with "graph pipeline expression references missing
// param '{}'".
Result<GraphReferencedParams> lookup_referenced_params(const GraphParamNames& names, const GraphPipelineQuery& q);

// The running totals of one compile; both start at 0.
struct PipelineParamTotals {
  uint64_t bytes = 0;  // string, bytes and map-key bytes
  uint64_t items = 0;  // list elements and map entries
};

// Checks one referenced value against max_param_bytes, max_literal_items
// and max_ast_depth (a list or map given as the value is at depth 1) and
// adds it to the totals. Walks with an explicit stack, whatever the depth.
Result<void> check_pipeline_param(std::string_view name, const PropValue& value,
                                  const GraphPipelineOptions& options, PipelineParamTotals& totals);

}  // namespace velstrand::query
