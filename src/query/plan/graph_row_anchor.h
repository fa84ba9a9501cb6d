// Graph-row anchor planning: where the binding rows of a resolved
// graph-row query start and in which order each required segment binds its
// fixed edges. Every node alias with ids, labels or a filter is planned
// once as a node query (capped at max_intermediate_bindings + 1), every
// required fixed edge once as its own unbound candidate source; then each
// required segment ranks its legal node and edge anchors by a simulated
// join (adjacency fan-out from the planner statistics, or the edge's
// source planned for the bound endpoint ids; a hop from an alias with
// explicit ids, keys included, counts those nodes' stored adjacency instead,
// and no hop is estimated above every edge of its labels and directions,
// so a pinned node is never costed above a whole-label edge scan it could
// not exceed) under a fixed total order
// ending in a canonical key, so that one query over one view always gets
// the same plan. Costs only order the work: they never change the rows.
//
// The result is the physical plan the runtime executes and explain shows;
// with the explain flag it also holds the costed and rejected alternatives
// with their details and decisions and the fan-out confidence notes.
// Caller's thread, one view, nothing shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/view/read_view.h"
#include "query/plan/graph_row_edge_source.h"
#include "query/plan/graph_row_resolved.h"
#include "query/plan/node_plan.h"
#include "query/requests/graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

// Where rows start: one empty binding row (with the reason), a node
// alias's candidates (index into the query's nodes) or an edge's
// candidate source (index into its edges).
struct GraphRowInitialDriver {
  enum class Tag : uint8_t { EmptyBindingRow = 0, NodeAnchor = 1, EdgeAnchor = 2 };
  Tag tag = Tag::EmptyBindingRow;
  std::string reason;  // EmptyBindingRow
  uint64_t index = 0;  // NodeAnchor, EdgeAnchor
  std::string name;    // the node alias, or the edge's name
  bool operator==(const GraphRowInitialDriver&) const = default;

  static GraphRowInitialDriver empty_row(std::string reason) { return {Tag::EmptyBindingRow, std::move(reason), 0, {}}; }
  // "EmptyBindingRow({})", "NodeAnchor(alias={}, index={})",
  // "EdgeAnchor(edge={}, index={})".
  std::string text() const;
};

inline constexpr std::string_view kNoRequiredSegmentReason = "no required fixed edge segment";
inline constexpr std::string_view kQueryOrderFallbackReason = "deterministic query-order fallback";

struct GraphRowAlternativeCost {
  uint64_t cost_work = 0;
  uint64_t simulated_frontier = 0;
  bool fanout_complete = true;
  uint8_t confidence_rank = 0;
  uint8_t stale_risk_rank = 0;
  uint8_t hub_risk_rank = 0;
  bool frontier_capped = false;
  uint64_t source_rank = 0;
  std::string canonical_key;
  bool operator==(const GraphRowAlternativeCost&) const = default;
  // "cost_work={}; simulated_frontier={}; ...; canonical_key={}".
  std::string text() const;
};

// What one weighed anchor was.
enum class GraphRowAlternativeKind : uint8_t {
  NodeAnchor,
  EdgeAnchor,
  RejectedNodeAnchor,
  RejectedEdgeAnchor,
  DeterministicFallback,
};

// Its text in explain ("NodeAnchor", "RejectedEdgeAnchor").
std::string_view graph_row_alternative_kind_name(GraphRowAlternativeKind kind);

// The candidate source a costed anchor was weighed with: a node anchor's
// node query plan and its estimate, an edge anchor's own edge source, or
// (`seeded`) the ids the incoming rows bind a node alias to.
struct GraphRowAnchorSource {
  std::optional<NodePlanNode> node_root;
  std::optional<uint64_t> node_estimated_candidates;
  std::optional<EdgeSourceRecord> edge;
  std::vector<PlanWarning> warnings;
  bool seeded = false;
};

// One anchor weighed for a segment.
// `detail` is the planner's own text; a costed anchor's names only its
// segment and alias (or edge), and its `source` is described after it.
struct GraphRowPlanAlternative {
  GraphRowAlternativeKind kind = GraphRowAlternativeKind::NodeAnchor;
  std::string detail;
  std::optional<std::string> decision;
  bool chosen = false;
  std::optional<GraphRowAlternativeCost> cost;  // absent for rejected records
  std::optional<GraphRowAnchorSource> source;   // NodeAnchor and EdgeAnchor
};

struct GraphRowRequiredSegment {
  GraphRowInitialDriver driver;
  std::vector<GraphPrecedingPiece> barriers_before;
  std::vector<uint64_t> edges;  // execution order, positions in the query's edges
  uint64_t segment_id = 0;
};

inline constexpr uint8_t kEdgeSourceNotPlanned = 0xFF;

// What one planning consulted, for a read's profile: the hop sources the
// work estimates looked up and those of them planned afresh, and the node
// queries planned as anchor candidates.
struct GraphRowPlanningCounters {
  uint64_t edge_source_consults = 0;
  uint64_t edge_source_misses = 0;
  uint64_t node_legal_universe_sources = 0;
};

struct GraphRowPhysicalPlan {
  // The first segment's driver; EmptyBindingRow "no required fixed edge
  // segment" without segments unless exactly one node alias anchors.
  GraphRowInitialDriver initial_driver = GraphRowInitialDriver::empty_row(std::string(kNoRequiredSegmentReason));
  std::vector<uint64_t> physical_edge_order;  // every segment's order, in segment order
  std::vector<GraphRowRequiredSegment> required_segments;
  // One EdgeCandidateSourceKind byte per edge; kEdgeSourceNotPlanned where
  // no segment planned it.
  std::vector<uint8_t> edge_sources;
  // Each edge's own candidate source with no endpoint bound, as ranking
  // planned it with `unbound_limit` and `unbound_full_scan` (absent where
  // the edge has none): a run with the same two options over the same view
  // weighs its endpoints' adjacency against it instead of planning it again.
  std::vector<std::optional<EdgeSourcePlan>> unbound_edge_sources;
  uint64_t unbound_limit = 0;
  bool unbound_full_scan = false;
  // The node queries ranking planned as anchor candidates, by node index
  // (absent where none was), each with the limit `node_plan_limit`: a run
  // that reads a node pattern's candidates with that limit over the same
  // view starts from a copy instead of planning it again.
  std::vector<std::optional<NodeQueryPlan>> node_plans;
  uint64_t node_plan_limit = 0;
  std::vector<GraphRowPlanAlternative> alternatives;  // explain only
  std::vector<std::string> planner_notes;              // fan-out confidence notes
  GraphRowPlanningCounters counters;
};

// The edges' own candidate sources (unbound_edge_sources) and the node
// queries of its patterns without ids that one planning of a shape made,
// kept for its next planning. Both are planned from the view alone, so
// they serve again while the view's
// source list, label catalogue and schemas are the very objects they were
// planned over, its memtable postings still intact
// (memtable_postings_intact), and the limit, full-scan and explain
// switches are the same; a new view (every commit, flush, compaction,
// index or schema change publishes one) plans them afresh
// (PlannedViewObjects). Thread-safe: an entry never changes once stored.
struct GraphRowEdgeSourceMemo {
  struct Entry {
    PlannedViewObjects view;
    uint64_t limit = 0;
    bool full_scan = false;
    bool explain = false;
    std::vector<std::optional<EdgeSourcePlan>> plans;  // by edge
    // By node: the node queries ranking planned for patterns without ids
    // (nor keys), with max_intermediate_bindings `node_limit`; such a
    // pattern's query is the same in every call of the shape.
    std::vector<std::optional<NodeQueryPlan>> node_plans;
    uint64_t node_limit = 0;
  };
  std::atomic<std::shared_ptr<const Entry>> entry;
};

// The fan-out confidence notes of the view, in their fixed order.
std::vector<std::string> assess_fanout_confidence(const ReadView& view, std::optional<int64_t> at_epoch);

// Errors of edge source planning end the planning; a node query that fails
// to plan only rejects that node anchor. InvalidOperation "graph row edge
// references missing node alias '{}'" for an edge whose alias names no
// node pattern. `edge_sources`, the memo of the prepared shape `query`
// was resolved from, if any, spares the planning the edges' own sources
// it keeps for this view; the plan is the same with or without it.
Result<GraphRowPhysicalPlan> plan_graph_row_anchor(const ReadView& view, const GraphRowOptions& options,
                                                   std::optional<int64_t> at_epoch,
                                                   const ResolvedGraphRowQuery& query, bool explain,
                                                   GraphRowEdgeSourceMemo* edge_sources = nullptr);

}  // namespace velstrand::query
