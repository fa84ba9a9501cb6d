// The explain record of a graph-row query: the planner and runtime notes
// of its physical plan followed by its projection needs, the logical row
// operations (optional apply, paths, WHERE, order, cursor seek, the page
// cut, the final projection), the cursor, projection and cap summaries and
// the notes on where correctness comes from. Advisory text only; rendering
// it reads nothing but the plan record (query/exec/rows/graph_row_plan_record.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/view/read_view.h"
#include "query/exec/page/graph_row_cursor.h"
#include "query/exec/rows/graph_row_plan_record.h"
#include "query/explain/graph_row_plan_notes.h"
#include "query/plan/prepared_requests.h"
#include "query/requests/graph_row_query.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand {
class DatabaseEngine;
}

namespace velstrand::query {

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

// The explain record of a plan record: the steps rendered, the run's
// entries after them, then the projection needs, the logical row
// operations and the notes of the query and its page.
GraphRowExplain render_graph_row_explain(const GraphRowPlanRecord& record);

// The standalone explain of a query at a page, planned without reading a
// row: the query normalized, its fingerprints (against the page's cursor,
// whose position must fit the query), resolution and its warnings, the
// piece entries, the anchor plan and its notes. The first error of those
// steps is returned.
Result<GraphRowExplain> build_graph_row_explain(const ReadView& view, const GraphRowQuery& query,
                                                const GraphRowPageState& page);
// The same for a query its caller normalized already (a GQL read adds its
// statement's edge identities and fixed path scopes). A caller that shows
// no fingerprint passes `with_fingerprint` false: the record's fingerprint
// is then left empty, and the query is hashed only to check a cursor.
// `memos` as plan_graph_row_steps takes them.
Result<GraphRowExplain> build_graph_row_explain(const ReadView& view, const GraphRowQuery& query,
                                                const NormalizedGraphRowQuery& normalized,
                                                const GraphRowPageState& page, bool with_fingerprint = true,
                                                GraphRowShapeMemos* memos = nullptr);

// The standalone explain of a request at its page, on one read of the
// published view.
Result<GraphRowExplain> explain_graph_rows(DatabaseEngine& engine, const GraphRowQuery& query);

}  // namespace velstrand::query
