// The planning pass of a graph-row explain: what the planner notes of a
// physical plan describe, written as the steps of a GraphRowPlanRecord
// (graph_row_plan_record.h) in their fixed order. The pass plans the node
// and edge queries it describes (capped at max_intermediate_bindings + 1
// and max_frontier + 1) but never executes them, and nothing here changes
// what the runtime does; query/explain renders the steps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/view/read_view.h"
#include "query/exec/page/graph_row_cursor.h"
#include "query/exec/rows/graph_row_plan_record.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/prepared_requests.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

// Where a node-only query's page resumes, for its fast-path step. A Match
// stage of a pipeline is not paged (it hands every row to the next stage)
// and never takes the fast path, so its steps leave the page window out.
struct GraphRowNotesPage {
  std::optional<NodeId> after;  // the cursor's node
  uint64_t emitted_rows = 0;
  bool paged = true;
};

// The steps so far and the aliases they described (an alias is described
// once; the candidate ids of a described node alias anchor the edge steps
// after it).
struct GraphRowPlanPass {
  std::vector<GraphRowPlanStep> steps;
  std::set<std::string> described_aliases;
  std::map<std::string, std::vector<NodeId>> alias_candidate_ids;  // ascending, unique
};

// The query's fixed path compositions, optional groups (each with the
// anchor plan of its own pattern) and variable-length pieces, in piece
// order. Errors of the groups' anchor planning.
Result<void> record_graph_row_pieces(const ReadView& view, const NormalizedGraphRowQuery& query,
                                     const ResolvedGraphRowQuery& resolved, GraphRowPlanPass& pass);

// The steps of a physical plan. Fails with the planning errors of the node
// queries it describes (but those of anchor alternatives, which are left
// out), the page window errors of the node-only fast path and the planning
// errors of the edge steps.
Result<void> record_graph_row_plan(const ReadView& view, const NormalizedGraphRowQuery& query,
                                   const GraphRowNotesPage& page, const ResolvedGraphRowQuery& resolved,
                                   const GraphRowPhysicalPlan& plan, GraphRowPlanPass& pass);

// The steps of a plan made without reading a row: the query resolved (its
// warnings), its pieces, its anchor plan at `at_epoch` and that plan's
// steps. The first error of those. `memos`, when given, are those of the
// query's shape (a query whose normalization read no parameter value):
// resolution and the anchor plan read and fill them as a run does, and the
// steps of a query with pieces, planned without a cursor, are kept there
// and given again to a query of the same node patterns and read epoch
// over the same view (the page and the row limit take no part in such a
// plan).
Result<std::vector<GraphRowPlanStep>> plan_graph_row_steps(const ReadView& view, const NormalizedGraphRowQuery& query,
                                                           std::optional<int64_t> at_epoch,
                                                           const GraphRowNotesPage& page,
                                                           GraphRowShapeMemos* memos = nullptr);

// The page of a request at `page`: its cursor text, once decoded.
GraphRowPlanPage graph_row_plan_page(const NormalizedGraphRowQuery& query, const GraphRowPageState& page);

// The record of `steps` with the query's facts beside them.
GraphRowPlanRecord graph_row_plan_record(const NormalizedGraphRowQuery& query, std::vector<GraphRowPlanStep> steps,
                                         std::string fingerprint, int64_t effective_at_epoch, GraphRowPlanPage page,
                                         std::optional<GraphRowExecutionSummary> summary);

}  // namespace velstrand::query
