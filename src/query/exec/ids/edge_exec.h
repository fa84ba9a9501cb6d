// Execution of edge plans and the engine's edge query entry points.
//
// A plan yields candidate edge ids only; every candidate is verified
// against the whole query (its newest visible version, both endpoints
// visible and not pruned, label, id and endpoint lists, the filter) before
// it enters a page. A single leaf is read by its own pager (label postings
// merged across sources, the endpoint adjacency, a metadata scan, or the
// leaf's candidate list); a tree is materialized within the candidate caps
// or, for streamed plans, opened as seekable id streams intersected by
// leapfrogging. Whatever cannot be bounded falls back to the plan's basic
// source, then to the query's universe. Pages hold limit + 1 accepted rows
// at most, the extra one only setting the next cursor. Nothing outlives a
// call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/prune_cutoff.h"
#include "core/record_view.h"
#include "engine/access/edge_candidates.h"
#include "engine/view/read_view.h"
#include "query/exec/ids/query_pages.h"
#include "query/plan/edge_plan.h"
#include "query/requests/edge_query.h"
#include "util/result.h"

namespace velstrand {
class DatabaseEngine;
}

namespace velstrand::query {

using EdgePruneCutoffs = std::optional<std::vector<PruneCutoff>>;

struct EdgeQueryPage {
  std::optional<EdgeId> next_after;      // the last row's id, when more rows matched
  std::vector<EdgeMetadataRecord> rows;  // strictly ascending by id
  std::vector<IndexHealthReport> index_health;
};

struct EdgeQueryResult {
  std::optional<EdgeId> next_after;
  std::vector<EdgeId> ids;
  std::vector<EdgeRecord> records;  // with records: the found ones, in id order
  std::vector<IndexHealthReport> index_health;
};

// Verifies a chunk of candidates and appends the accepted rows, in chunk
// order, until `rows` holds `target`; true when it does.
Result<bool> verify_edge_candidates(const SourceList& sources, std::span<const EdgeId> chunk,
                                    const NormalizedEdgeQuery& query, const EdgePruneCutoffs& cutoffs,
                                    VisibilityCache& cache, std::vector<EdgeMetadataRecord>& rows,
                                    uint64_t target);

// Settles the candidates of `found` the metadata left undecided (state 2;
// `waiting` holds their ids in order) on their newest records, fetched with
// only the keys and times the filter reads: state 1 accepted, 0 dropped. A
// candidate without a visible record is dropped.
Result<void> settle_edges_on_records(const SourceList& sources, const EdgeFilter& filter,
                                     std::span<const EdgeMetadataRecord> found, std::span<const EdgeId> waiting,
                                     std::vector<uint8_t>& state);

// Pages an ascending, duplicate-free candidate list.
Result<EdgeQueryPage> page_edge_candidates(const SourceList& sources, std::span<const EdgeId> candidates,
                                           const NormalizedEdgeQuery& query, const EdgePruneCutoffs& cutoffs);

Result<EdgeQueryPage> open_edge_query_stream(const ReadView& view, const NormalizedEdgeQuery& query,
                                             EdgeQueryPlan plan, const EdgePruneCutoffs& cutoffs);

Result<EdgeQueryResult> execute_edge_query(const ReadView& view, const NormalizedEdgeQuery& query,
                                           EdgeQueryPlan plan, bool with_records, const EdgePruneCutoffs& cutoffs);

// The candidate ids a plan stands for, read as the materialized tree
// reads them but not verified: `ids` when the tree is served with at most
// `limit` of them, absent when it yields more (or a leaf is not served).
// `followups` holds the plan's own observations and those of the reads.
struct EdgePlanProbe {
  std::optional<std::vector<EdgeId>> ids;
  std::vector<IndexHealthReport> followups;
};
Result<EdgePlanProbe> probe_edge_plan_candidates(const ReadView& view, const NormalizedEdgeQuery& query,
                                                 const EdgeQueryPlan& plan, uint64_t limit);

// The cutoffs of the view's prune policies now; none without policies.
EdgePruneCutoffs edge_query_prune_cutoffs(const ReadView& view);

// One read of the published view serves normalization, planning and
// execution; index-health reports are queued after a successful call.
using EdgeIdPage = QueryIdPage<EdgeId>;
using EdgeViewPage = QueryViewPage<EdgeView, EdgeId>;

Result<EdgeIdPage> query_edge_ids(DatabaseEngine& engine, const EdgeQuery& query);
Result<EdgeViewPage> query_edges(DatabaseEngine& engine, const EdgeQuery& query);

}  // namespace velstrand::query
