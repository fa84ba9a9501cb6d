// The explain record of a graph-row query: the planner and runtime notes
// of its physical plan followed by its projection needs, the logical row
// operations (optional apply, paths, WHERE, order, cursor seek, the page
// cut, the final projection), the cursor, projection and cap summaries and
// the notes on where correctness comes from. Advisory text only; building
// it reads nothing but the plan notes and the query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/view/read_view.h"
#include "query/exec/page/graph_row_cursor.h"
#include "query/exec/rows/graph_row_run_record.h"
#include "query/explain/graph_row_plan_notes.h"
#include "query/requests/graph_row_query.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

// The positions of a decoded cursor explain shows.
struct GraphRowExplainCursor {
  uint64_t page_sequence = 0;
  uint64_t original_skip = 0;
  uint64_t emitted_rows = 0;
  int64_t at_epoch = 0;
};

struct GraphRowExplain {
  std::vector<std::string> columns;
  std::optional<int64_t> effective_at_epoch;
  std::string fingerprint;  // 32 lower-case hex digits, the caller's
  std::vector<PlanDetailNode> plan;
  std::vector<GraphRowRowOp> row_ops;
  struct Order {
    bool explicit_order = false;
    uint64_t items = 0;
    bool stable_logical_row_key = true;
  } order;
  struct Cursor {
    bool supplied = false;
    bool codec_implemented = true;
    std::string message;
  } cursor;
  struct Projection {
    std::vector<std::string> columns;
    std::string output_mode;  // "Ids", "Elements" or "Projected"
    bool compact_rows = false;
    bool include_vectors = false;
  } projection;
  GraphRowOptions caps;
  struct Summaries {
    std::vector<std::string> warnings;
    bool validation_only = false;
    uint64_t rows_planned = 0;
  } summaries;
  std::vector<std::string> warnings;  // byte order, each once
  std::vector<std::string> notes;     // each once
};

// The page an explain describes: whether the request carried a cursor
// text, the cursor once decoded, and the rows emitted before the page.
struct GraphRowExplainPage {
  bool cursor_supplied = false;
  std::optional<GraphRowExplainCursor> cursor;
  uint64_t emitted_rows = 0;
};

// The page of a request at `page`: its cursor text, once decoded.
GraphRowExplainPage graph_row_explain_page(const NormalizedGraphRowQuery& query, const GraphRowPageState& page);

// The entries of the query's fixed path compositions, optional groups
// (each with the anchor plan of its own pattern) and variable-length
// pieces, in piece order. Errors of the groups' anchor planning.
Result<void> describe_graph_row_pieces(const ReadView& view, const NormalizedGraphRowQuery& query,
                                       const ResolvedGraphRowQuery& resolved, GraphRowPlanNotes& notes);

// `fingerprint` is the query's fingerprint text. Without notes the plan
// starts empty.
GraphRowExplain explain_graph_row_plan(const NormalizedGraphRowQuery& query, std::string fingerprint,
                                       int64_t effective_at_epoch, const GraphRowExplainPage& page,
                                       std::optional<GraphRowPlanNotes> notes,
                                       const std::optional<GraphRowExecutionSummary>& summary);

// The standalone explain of a query at a page, planned without reading a
// row: the query normalized, its fingerprints (against the page's cursor,
// whose position must fit the query), resolution and its warnings, the
// piece entries, the anchor plan and its notes. The first error of those
// steps is returned.
Result<GraphRowExplain> build_graph_row_explain(const ReadView& view, const GraphRowQuery& query,
                                                const GraphRowPageState& page);
// The same for a query its caller normalized already (a GQL read adds its
// statement's edge identities and fixed path scopes).
Result<GraphRowExplain> build_graph_row_explain(const ReadView& view, const GraphRowQuery& query,
                                                const NormalizedGraphRowQuery& normalized,
                                                const GraphRowPageState& page);

}  // namespace velstrand::query
