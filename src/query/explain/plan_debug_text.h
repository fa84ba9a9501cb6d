// The one-line (or, on request, indented multi-line) debug text of an
// explain plan node, as graph-row and pipeline explain details print it:
//   Intersect { inputs: [EdgeLabelIndex, EdgeWeightIndex], mode: Streamed }
//   BufferedIdSort { input: EdgeWeightIndex }
//   CompoundEqualityIndex { details: CompoundIndexPlanDetails { index_id: 7, ... } }
// Texts are double-quoted with backslash escapes, optional values print as
// Some(v) or None, lists as [a, b].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "query/explain/node_explain.h"

namespace velstrand::query {

// The name of a plan node kind ("EdgeLabelIndex", "Intersect", ...).
std::string_view query_plan_node_kind_name(QueryPlanNodeKind kind);

// The debug text of `node`; `multiline` puts each field on its own line,
// indented by four spaces per level and followed by a comma.
std::string query_plan_node_debug_text(const QueryPlanNode& node, bool multiline = false);

// The debug text of compound index details on their own.
std::string compound_index_plan_details_debug_text(const CompoundIndexPlanDetails& details,
                                                   bool multiline = false);

// A text quoted as the debug form prints it.
std::string debug_quoted(std::string_view text);

// An optional count as the debug form prints it: "Some(7)" or "None".
std::string debug_optional_count(const std::optional<uint64_t>& value);

}  // namespace velstrand::query
