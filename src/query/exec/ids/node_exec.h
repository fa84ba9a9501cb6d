// Execution of node plans and the engine's node query entry points.
//
// A plan produces candidate ids three ways: a single leaf is paged by its
// own reader (label postings, the full scan, or the leaf's candidate list
// within its cap); a tree is materialized into one sorted list within its
// candidate caps; a streamed plan is pulled in id order with seek (sorted
// lists, label and equality postings of every source merged, ranges read
// whole within their cap and sorted), its inputs intersected by
// leapfrogging. A streamed input that cannot be read within its caps is
// left out (verification still enforces its predicate); a root that cannot
// be read falls back to the plan's fallback leaf, then to the query's best
// driver. Candidates are verified in chunks until the page holds limit + 1
// accepted ids, so a page costs about its own size. Nothing outlives a call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/record_view.h"
#include "engine/access/read_entries.h"
#include "engine/view/read_view.h"
#include "query/exec/ids/query_pages.h"
#include "query/plan/node_plan.h"
#include "query/requests/node_query.h"
#include "util/result.h"

namespace velstrand {
class DatabaseEngine;
}

namespace velstrand::query {

struct NodeQueryPage {
  std::vector<NodeId> ids;           // strictly ascending
  std::optional<NodeId> next_after;  // the last id, when more ids follow
  std::vector<StoredNodeRecord> records;  // with hydration, in id order
  std::vector<IndexHealthReport> index_health;
};

Result<NodeQueryPage> open_node_query_stream(const ReadView& view, const NormalizedNodeQuery& query,
                                             const NodeQueryPlan& plan, bool hydrate);

// One read of the published view serves normalization, planning and
// execution; index-health reports are queued after a successful call. A
// request repeated over the same view reads the form and plan the engine's
// prepared requests keep for it (PreparedNodeQuery) instead.
using NodeIdPage = QueryIdPage<NodeId>;
using NodeViewPage = QueryViewPage<NodeViewParts, NodeId>;

Result<NodeIdPage> query_node_ids(DatabaseEngine& engine, const NodeQuery& query);
Result<NodeViewPage> query_nodes(DatabaseEngine& engine, const NodeQuery& query);

}  // namespace velstrand::query
