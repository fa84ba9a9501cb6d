// Edge steps handed to the edge query engine: a step whose filter is a
// real predicate is read through edge queries, whose planner knows the
// property, weight, time and compound indexes and whose streams verify
// every candidate (filter, label, validity at the read time, both
// endpoints visible and not pruned). One query per label branch (one per
// label id of the step, or one without a label) and per bucket of bound
// endpoints ("outgoing", "incoming", "both"); rows that bind no endpoint
// are served by the single bucket "unbound", anchored on the step alone.
//
// Every query asks for max_frontier + 1 ids, and the merged run is checked
// against max_frontier after every merge, so a read never runs far past
// the cap. Runs on the caller's thread against the caller's view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/indexes/index_health_report.h"
#include "engine/view/read_view.h"
#include "query/exec/ids/edge_exec.h"
#include "query/exec/rows/graph_row_caps.h"
#include "query/plan/graph_row_resolved.h"
#include "util/result.h"

namespace velstrand::query {

// What a source note says of the delegated reads: the buckets, label
// branches and query count always; the planned roots, modes and warnings
// only when texts are wanted (modes and warnings ascending by bytes, each
// once). The explain side renders the roots.
struct DelegatedEdgeDescription {
  std::vector<std::string> buckets;
  uint64_t label_branches = 0;
  uint64_t queries = 0;
  std::vector<EdgePlanNode> drivers;
  std::vector<std::string> planned_modes;
  std::vector<std::string> planned_warnings;
};

// What the delegated readers found: the verified run (ascending by edge
// id, each id once), the followups of its streams and its description.
struct DelegatedEdgeQueryRead {
  std::vector<EdgeCandidate> run;
  std::vector<IndexHealthReport> followups;
  DelegatedEdgeDescription description;
};

// Queries anchored on the rows' bound endpoints, in the stored edge's own
// direction: `outgoing_ids` at the source, `incoming_ids` at the target,
// `both_ids` at either end (repeats allowed; empty lists are skipped).
// Errors of planning and streams are returned; the frontier cap fails with
// the cap context's form when one is given.
Result<DelegatedEdgeQueryRead> run_endpoint_anchored_edge_queries(
    const ReadView& view, uint64_t max_frontier, bool allow_full_scan, const ResolvedEdgePattern& step,
    std::span<const NodeId> outgoing_ids, std::span<const NodeId> incoming_ids, std::span<const NodeId> both_ids,
    int64_t at_epoch, const EdgePruneCutoffs& cutoffs, uint64_t& frontier_peak, bool texts,
    const std::optional<GraphRowCapContext>& cap_context = std::nullopt);

// The query anchored on the step alone (its label, filter and explicit
// ids). Nothing when a query has no legal source (its planning failed with
// InvalidOperation, typically for want of allow_full_scan); other errors
// are returned.
Result<std::optional<DelegatedEdgeQueryRead>> run_delegated_edge_query(
    const ReadView& view, uint64_t max_frontier, bool allow_full_scan, const ResolvedEdgePattern& step,
    int64_t at_epoch, const EdgePruneCutoffs& cutoffs, uint64_t& frontier_peak, bool texts,
    const std::optional<GraphRowCapContext>& cap_context = std::nullopt);

// Two runs merged by edge id; on equal ids the record of `first` stays.
std::vector<EdgeCandidate> merge_edge_candidate_runs(std::vector<EdgeCandidate> first,
                                                     std::vector<EdgeCandidate> second);

// `filter` (normalized) that also demands valid_from <= at_epoch < valid_to,
// normalized again.
Result<NormalizedEdgeFilter> with_valid_at_filter(const NormalizedEdgeFilter& filter, int64_t at_epoch);

// The query of one label branch: the step's filter and label, `limit`
// ids at most (none for the largest cap), no endpoint lists.
NormalizedEdgeQuery delegated_branch_query(const ResolvedEdgePattern& step, std::optional<LabelId> label,
                                           uint64_t max_frontier, bool allow_full_scan);

// The step's label branches: its label ids in order, or one without label.
std::vector<std::optional<LabelId>> edge_label_branches(const ResolvedEdgePattern& step);

// Appends the description lists of `from` (a later read) to `to`'s, modes
// and warnings sorted and unique again; the runs are merged by the caller.
void append_delegated_description(DelegatedEdgeDescription& to, DelegatedEdgeDescription from);

}  // namespace velstrand::query
