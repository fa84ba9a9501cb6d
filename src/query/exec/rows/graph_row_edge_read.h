// Where a graph-row edge step's candidates come from: the step's explicit
// edge ids, the adjacency of the endpoints its rows bind, or an edge query
// for rows that bind neither end. Whatever the source, every candidate is
// the newest visible version of its edge, of the step's labels, valid at the
// read time, with both endpoints visible and unpruned, and passing the
// step's filter; it is oriented to the step's from and to aliases. The
// planned source kind only chooses how the candidates are read, never which
// ones result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/indexes/index_health_report.h"
#include "engine/view/read_view.h"
#include "query/exec/ids/edge_exec.h"
#include "query/exec/rows/graph_row_caps.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/exec/rows/graph_row_run_record.h"
#include "query/expr/binding_row.h"
#include "query/plan/graph_row_edge_source.h"
#include "query/plan/graph_row_resolved.h"
#include "util/result.h"

namespace velstrand::query {

// What one step's candidate read works from, and the counters and notes it
// adds to (read_graph_row_edge_source tells what each is for).
struct EdgeSourceReadRequest {
  const ReadView& view;
  uint64_t max_frontier = 0;
  bool allow_full_scan = false;
  const ResolvedEdgePattern& step;
  uint8_t planned_kind = 0;
  int64_t at_epoch = 0;
  const EdgePruneCutoffs& cutoffs;
  std::vector<IndexHealthReport>& index_followups;
  uint64_t& frontier_peak;
  GraphRowRunRecord* record = nullptr;
  const std::optional<GraphRowCapContext>& cap_context;
  std::optional<EdgeCandidateSourceKind> forced;
  const std::optional<EdgeSourcePlan>* own = nullptr;
  VisibilityCache* visibility = nullptr;
};

// The request of a run's read for `step`: the run's view, epoch, cutoffs,
// counters, record and forced source, the query's frontier cap and full
// scan permission; neither the step's own source nor a visibility memo.
EdgeSourceReadRequest run_edge_source_request(const GraphRowRunContext& cx, const ResolvedEdgePattern& step,
                                              uint8_t planned_kind,
                                              const std::optional<GraphRowCapContext>& cap_context);

// The candidates of one step for `rows`. `planned_kind` is the plan's source
// kind byte for the step (kEdgeSourceNotPlanned when none); it names the
// plan's intent in the note, and the source is chosen here from the step
// and the rows: the explicit ids; nothing for a step that matches nothing;
// for rows that all bind an endpoint, edge queries anchored on the
// endpoints (filtered steps), or the endpoints' adjacency or the step's own
// source read whole (unfiltered steps, by the planner's estimates); for
// rows of which some bind none, the step's own edge query beside the
// endpoint part. `forced` replaces the choice for rows that all bind an
// endpoint (EndpointAdjacency, EdgeCandidateSource, DelegatedEdgeQuery):
// every source gives the same candidates, which tests and benchmarks
// compare. `own`, when given, is the step's own source with no endpoint
// bound as the planner planned it for this view, `max_frontier` and
// `allow_full_scan` (plan_graph_row_edge_source), so that it is not planned
// again. `visibility`, when given, is the run's endpoint visibility memo
// (GraphRowRunContext::visibility). Every list on the way is held to
// `max_frontier`; the read's source note is added to `record` when one is
// given. Rows without a bound endpoint whose step has no legal source alone fail with "graph row
// required edge pattern requires an anchor or allow_full_scan=true".
Result<EdgeSourceRead> read_graph_row_edge_source(const EdgeSourceReadRequest& request,
                                                  std::span<const GraphBindingRow> rows);

// The planned-driver name of a step's notes: the planned kind's name, else
// ExplicitEdgeIds, EmptyResult or EndpointAdjacency by what the step holds.
std::string planned_edge_driver_name(const ResolvedEdgePattern& step, uint8_t planned);

// Appends to `candidates` (left ascending and unique) the ids of the edges
// adjacent to the nodes, one direction after the other, of the labels when
// given; each node list, each direction's edges and the accumulated list
// are held to `max_frontier`.
Result<void> read_endpoint_adjacency(const SourceList& sources, std::vector<EdgeId>& candidates,
                                     std::vector<NodeId> outgoing_ids, std::vector<NodeId> incoming_ids,
                                     std::vector<NodeId> both_ids, const std::optional<std::vector<LabelId>>& labels,
                                     uint64_t max_frontier, uint64_t& frontier_peak,
                                     const std::optional<GraphRowCapContext>& cap_context);

// The candidates among `ids` (ascending, unique) whose newest visible
// version has one of the labels (when given), is valid at `at_epoch`, has
// both endpoints visible and unpruned and passes `filter`; in id order.
// Records are fetched only for edges the metadata leaves undecided.
// Endpoint visibility is settled in `visibility` when given.
Result<std::vector<EdgeCandidate>> verify_graph_row_edges(const SourceList& sources, std::span<const EdgeId> ids,
                                                          const std::optional<std::vector<LabelId>>& labels,
                                                          const EdgeFilter& filter, int64_t at_epoch,
                                                          const EdgePruneCutoffs& cutoffs,
                                                          VisibilityCache* visibility = nullptr);

// verify_graph_row_edges over read_endpoint_adjacency's edges, held to
// `max_frontier` at the same counts; for an unfiltered read whose view is
// served by single_segment_adjacent_edges, the metadata comes with the
// postings instead of from the metadata rows, and the candidates of one
// endpoint set of one direction alone come in posting order, not by id.
Result<std::vector<EdgeCandidate>> read_verified_endpoint_adjacency(
    const SourceList& sources, std::vector<NodeId> outgoing_ids, std::vector<NodeId> incoming_ids,
    std::vector<NodeId> both_ids, const std::optional<std::vector<LabelId>>& labels, const EdgeFilter& filter,
    int64_t at_epoch, const EdgePruneCutoffs& cutoffs, uint64_t max_frontier, uint64_t& frontier_peak,
    const std::optional<GraphRowCapContext>& cap_context, VisibilityCache* visibility = nullptr);

// The candidates oriented to the step's aliases and sorted (from id, to id,
// edge id): a Both step gives each edge both ways, a loop once.
std::vector<OrientedEdgeCandidate> orient_edge_candidates(std::span<const EdgeCandidate> edges,
                                                          EdgeDirection direction);

}  // namespace velstrand::query
