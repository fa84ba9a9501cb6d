// The graph-row edge step's candidate read.
#include "query/exec/graph_row_edge_read.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/access/edge_candidates.h"
#include "engine/access/fetch_rows.h"
#include "engine/sources/source_list_adjacency.h"
#include "query/exec/graph_row_run.h"
#include "query/plan/edge_planner.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_edge_source.h"

namespace velstrand::query {

namespace {

// Ids verified per round, which bounds how many metadata records are held at once: 600 ids go as
// 256, 256 and 88.
constexpr size_t kVerifyChunk = 256;

// std::unique drops only neighbouring equals, so the sort has to come first.
void sort_unique(std::vector<uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// An empty label list matches no edge, while an absent one means any label, so the two must not be
// confused.
bool edge_step_matches_nothing(const ResolvedEdgePattern& step) {
  return step.filter.kind == FilterKind::AlwaysFalse || (step.label_ids && step.label_ids->empty());
}

// Which endpoints the rows bind, by direction, and whether some row binds
// one and some row binds none.
struct RowEndpoints {
  EndpointIdSets sets;
  // Both flags are set when rows are mixed, and both stay false when there are no rows.
  bool some_bound = false;
  bool some_unbound = false;
};

// Returns false and leaves the id untouched when the slot is not bound. A slot of the wrong kind
// or past the end of the row is an error, so a row that does not fit the schema is never read out
// of bounds.
Result<bool> bound_node(const GraphBindingRow& row, SlotRef slot, NodeId& id) {
  if (slot.kind != GraphBindingKind::Node) {
    return Err(slot_kind_error(slot.kind, GraphBindingKind::Node));
  }
  if (slot.index >= row.node_slots.size()) {
    return Err(slot_out_of_bounds_error("node", slot.index));
  }
  const NodeSlot& s = row.node_slots[slot.index];
  if (s.state != SlotState::Bound) return false;
  id = s.value.id;
  return true;
}

// Sorts bound node ids by the side of the stored edge they sit on. For an Incoming step the from
// slot holds the edge's target, so its id goes to incoming_ids and the to slot's id to
// outgoing_ids. A row with both ends bound adds both ids, which makes the later read a union of
// their edges and not just those joining the two. Repeated ids are kept here and removed before
// reading.
Result<RowEndpoints> classify_rows(const ResolvedEdgePattern& step, std::span<const GraphBindingRow> rows) {
  RowEndpoints out;
  for (const GraphBindingRow& row : rows) {
    NodeId from = 0;
    NodeId to = 0;
    const bool has_from = VS_TRY(bound_node(row, step.from_slot, from));
    const bool has_to = VS_TRY(bound_node(row, step.to_slot, to));
    auto put = [&](bool has, NodeId id, bool is_from) {
      if (!has) return;
      switch (step.direction) {
        case EdgeDirection::Outgoing:
          (is_from ? out.sets.outgoing_ids : out.sets.incoming_ids).push_back(id);
          break;
        case EdgeDirection::Incoming:
          (is_from ? out.sets.incoming_ids : out.sets.outgoing_ids).push_back(id);
          break;
        case EdgeDirection::Both:
          out.sets.both_ids.push_back(id);
          break;
      }
    };
    put(has_from, from, true);
    put(has_to, to, false);
    // One bound end is enough to reach a row's edges through adjacency, so such a row does not
    // count as unbound.
    if (has_from || has_to) {
      out.some_bound = true;
    } else {
      out.some_unbound = true;
    }
  }
  return out;
}

std::string detail_text(std::string_view planned, std::string_view materialized, std::string_view fallback,
                        bool skipped) {
  return fmt::format(
      "planned_driver={}; materialized_source={}; fallback_source={}; skipped_due_to_empty_frontier={}; "
      "subset_intersection_source_materialized=none",
      planned, materialized, fallback, skipped);
}

// The edges a step can match, whatever its endpoints: one edge query per
// label option of the step, each held to the frontier cap.
Result<std::vector<EdgeId>> read_unanchored_edges(const ReadView& view, const ResolvedEdgePattern& step,
                                                  uint64_t max_frontier, bool allow_full_scan,
                                                  std::vector<IndexHealthReport>& index_followups,
                                                  uint64_t& frontier_peak,
                                                  const std::optional<GraphRowCapContext>& cap_context) {
  // A step without labels gets one query with no label; a step with two labels gets two queries,
  // whose ids are merged below.
  std::vector<std::optional<LabelId>> labels;
  if (step.label_ids) {
    labels.assign(step.label_ids->begin(), step.label_ids->end());
  } else {
    labels.push_back(std::nullopt);
  }
  std::vector<EdgeId> ids;
  for (const std::optional<LabelId>& label : labels) {
    NormalizedEdgeQuery q;
    q.limit = frontier_read_limit(max_frontier);
    q.filter = step.filter;
    q.label_id = label;
    q.allow_full_scan = allow_full_scan;
    Result<EdgeQueryPlan> plan = plan_edge_query(view, q, false);
    if (!plan) {
      // Both the kind and the message are compared, because only the lack of an anchor gets the
      // graph-row wording. Other invalid operations pass through with their own text.
      if (plan.error().is(EngineErrorKind::InvalidOperation) && plan.error().message() == kUnanchoredEdgePlan) {
        return Err(EngineError::invalid_operation(
            "graph row required edge pattern requires an anchor or allow_full_scan=true"));
      }
      return Err(std::move(plan).error());
    }
    // Validity and endpoint prune rules are applied by verification.
    EdgeQueryPage page = VS_TRY(open_edge_query_stream(view, q, std::move(*plan), std::nullopt));
    for (IndexHealthReport& r : page.index_health) index_followups.push_back(std::move(r));
    // A following page counts as one more row, so a full page of 100 with more behind it is
    // checked as 101 and does not look like an exact fit.
    uint64_t read = page.rows.size() + (page.next_after ? 1 : 0);
    VS_TRY(check_frontier_cap(frontier_peak, read, max_frontier, cap_context));
    for (const EdgeMetadataRecord& r : page.rows) ids.push_back(r.id);
    sort_unique(ids);
    // Labels that each stay within the cap can exceed it together, so the merged set is checked
    // again.
    VS_TRY(check_frontier_cap(frontier_peak, ids.size(), max_frontier, cap_context));
  }
  return ids;
}

}  // namespace

// A planned value up to SkippedEmptyFrontier is cast to the enum and named from it. A larger one
// names no kind, and the name is then derived from the step: explicit ids first, then a step that
// matches nothing, then adjacency.
std::string planned_edge_driver_name(const ResolvedEdgePattern& step, uint8_t planned) {
  if (planned <= static_cast<uint8_t>(EdgeCandidateSourceKind::SkippedEmptyFrontier)) {
    // Spelled out so that a planned kind and the fallback below give the same name for explicit
    // ids.
    if (planned == static_cast<uint8_t>(EdgeCandidateSourceKind::ExplicitIds)) return "ExplicitEdgeIds";
    return std::string(edge_candidate_source_kind_name(static_cast<EdgeCandidateSourceKind>(planned)));
  }
  if (!step.edge_ids.empty()) return "ExplicitEdgeIds";
  if (edge_step_matches_nothing(step)) return "EmptyResult";
  return "EndpointAdjacency";
}

// Reads each direction's nodes in turn and merges the edges into candidates, which ends up sorted
// and without duplicates, ids already in it included. The node lists are taken by value because
// they are sorted in place. If a later direction fails, candidates still holds the edges of the
// earlier ones.
Result<void> read_endpoint_adjacency(const SourceList& sources, std::vector<EdgeId>& candidates,
                                     std::vector<NodeId> outgoing_ids, std::vector<NodeId> incoming_ids,
                                     std::vector<NodeId> both_ids, const std::optional<std::vector<LabelId>>& labels,
                                     uint64_t max_frontier, uint64_t& frontier_peak,
                                     const std::optional<GraphRowCapContext>& cap_context) {
  const std::pair<EdgeDirection, std::vector<NodeId>*> directions[] = {
      {EdgeDirection::Outgoing, &outgoing_ids}, {EdgeDirection::Incoming, &incoming_ids}, {EdgeDirection::Both, &both_ids}};
  AdjacencyLabelFilter label_filter;
  // The filter only views the caller's label vector, which outlives the reads in this call.
  // Without labels it keeps its default value.
  if (labels) label_filter = std::span<const LabelId>(*labels);
  // When there is no read limit the largest integer stands in for one.
  const uint64_t limit = frontier_read_limit(max_frontier).value_or(std::numeric_limits<uint64_t>::max());
  for (const auto& [direction, nodes] : directions) {
    // If all three lists are empty nothing is read, and the call succeeds with candidates
    // unchanged.
    if (nodes->empty()) continue;
    sort_unique(*nodes);
    // The cap is checked on the nodes before the read, on the edges of this direction after it,
    // and on the merged set, since directions that fit alone may not fit together.
    VS_TRY(check_frontier_cap(frontier_peak, nodes->size(), max_frontier, cap_context));
    std::vector<EdgeId> edges = VS_TRY(gather_adjacent_edges(sources, *nodes, direction, label_filter, limit));
    VS_TRY(check_frontier_cap(frontier_peak, edges.size(), max_frontier, cap_context));
    candidates.insert(candidates.end(), edges.begin(), edges.end());
    sort_unique(candidates);
    VS_TRY(check_frontier_cap(frontier_peak, candidates.size(), max_frontier, cap_context));
  }
  return {};
}

// Narrows ids to the edges that match, cheapest tests first: label and validity window from the
// metadata, then visibility of the endpoints, then the filter on metadata. Full records are
// consulted only for edges the metadata cannot decide. Ids without metadata are dropped silently.
Result<std::vector<EdgeCandidate>> verify_graph_row_edges(const SourceList& sources, std::span<const EdgeId> ids,
                                                          const std::optional<std::vector<LabelId>>& labels,
                                                          const EdgeFilter& filter, int64_t at_epoch,
                                                          const EdgePruneCutoffs& cutoffs) {
  std::vector<EdgeCandidate> out;
  // Kept outside the loop so that what one chunk learns about endpoints stays available to the
  // next.
  VisibilityCache cache;
  for (size_t start = 0; start < ids.size(); start += kVerifyChunk) {
    std::span<const EdgeId> chunk = ids.subspan(start, std::min(kVerifyChunk, ids.size() - start));
    std::vector<std::optional<EdgeMetadataRecord>> metas = VS_TRY(get_edge_metadata_batch(sources, chunk));
    std::vector<EdgeMetadataRecord> kept;
    for (std::optional<EdgeMetadataRecord>& m : metas) {
      if (!m) continue;
      // The binary search needs the labels in ascending order; an unsorted list would lose
      // matching edges.
      if (labels && !std::binary_search(labels->begin(), labels->end(), m->label_id)) continue;
      // The window includes its start and excludes its end: with 100 to 200, epochs 100 and 199
      // match and 200 does not.
      if (!(m->valid_from <= at_epoch && at_epoch < m->valid_to)) continue;
      kept.push_back(*m);
    }
    if (kept.empty()) continue;
    // Has to run before the loop below, which asks the cache about the endpoints of these same
    // edges.
    VS_TRY(verify_edge_visibility(cache, sources, kept, cutoffs));
    // 0 dropped, 1 accepted, 2 waiting for its record.
    std::vector<uint8_t> state(kept.size(), 0);
    std::vector<EdgeId> waiting;
    for (size_t i = 0; i < kept.size(); ++i) {
      // Skipping leaves the state at 0, as does a filter answer that is neither Yes nor Undecided,
      // so both kinds of edge are dropped.
      if (!cache.endpoints_visible(kept[i])) continue;
      const Truth t = eval_edge_filter_on_metadata(filter, kept[i]);
      if (t == Truth::Yes) {
        state[i] = 1;
      } else if (t == Truth::Undecided) {
        state[i] = 2;
        waiting.push_back(kept[i].id);
      }
    }
    // The waiting ids stand in the same order as the entries with state 2.
    if (!waiting.empty()) VS_TRY(settle_edges_on_records(sources, filter, kept, waiting, state));
    for (size_t i = 0; i < kept.size(); ++i) {
      // Selecting by index keeps the edges in the order of the kept list, whichever way each was
      // decided; any state but 1 is left out.
      if (state[i] == 1) out.push_back(kept[i]);
    }
  }
  return out;
}

// Pairs each edge with its ends as the step's from and to see them. A stored edge 5 to 9 becomes
// (5, 9) for Outgoing, (9, 5) for Incoming, and both for Both.
std::vector<OrientedEdgeCandidate> orient_edge_candidates(std::span<const EdgeCandidate> edges,
                                                          EdgeDirection direction) {
  std::vector<OrientedEdgeCandidate> out;
  for (const EdgeCandidate& e : edges) {
    switch (direction) {
      case EdgeDirection::Outgoing:
        out.push_back({e, e.from, e.to});
        break;
      case EdgeDirection::Incoming:
        out.push_back({e, e.to, e.from});
        break;
      case EdgeDirection::Both:
        out.push_back({e, e.from, e.to});
        // A self-loop reads the same both ways, so a second entry would make it match twice.
        if (e.from != e.to) out.push_back({e, e.to, e.from});
        break;
    }
  }
  sort_oriented_candidates(out);
  return out;
}

// Until every planned kind has a reader of its own, each one reads what the
// endpoint adjacency and an edge query give; the rows are the same.
Result<EdgeSourceRead> read_graph_row_edge_source(const ReadView& view, uint64_t max_frontier, bool allow_full_scan,
                                                  const ResolvedEdgePattern& step, uint8_t planned,
                                                  std::span<const GraphBindingRow> rows, int64_t at_epoch,
                                                  const EdgePruneCutoffs& cutoffs,
                                                  std::vector<IndexHealthReport>& index_followups,
                                                  uint64_t& frontier_peak, GraphRowPlanNotes* notes,
                                                  const std::optional<GraphRowCapContext>& cap_context) {
  // Rows are classified before a source is picked, so a bad slot fails the step whichever source
  // it would use. The planned kind only affects the text of the note: the source is chosen from
  // the step and from what the rows bind.
  RowEndpoints endpoints = VS_TRY(classify_rows(step, rows));
  const std::string planned_name = planned_edge_driver_name(step, planned);
  const SourceList& sources = *view.sources;
  std::vector<EdgeId> ids;
  EdgeCandidateSourceKind choice = EdgeCandidateSourceKind::EndpointAdjacency;
  std::string detail;

  // Explicit ids win over the other sources, even where the labels or filter can match nothing;
  // verification below still applies both.
  if (!step.edge_ids.empty()) {
    ids = step.edge_ids;
    sort_unique(ids);
    VS_TRY(check_frontier_cap(frontier_peak, ids.size(), max_frontier, cap_context));
    choice = EdgeCandidateSourceKind::ExplicitIds;
    detail = detail_text(planned_name, "ExplicitEdgeIds", "none", false);
  } else if (edge_step_matches_nothing(step)) {
    if (notes != nullptr) {
      push_source_read_note(*notes, step.alias, EdgeCandidateSourceKind::EmptyResult,
                            detail_text(planned_name, "EmptyResult", "none", false), 0);
    }
    return EdgeSourceRead{};
  } else if (endpoints.some_bound && !endpoints.some_unbound) {
    // Must be worked out before the id lists are moved into the call below.
    const bool skipped = endpoints.sets.outgoing_ids.empty() && endpoints.sets.incoming_ids.empty() &&
                         endpoints.sets.both_ids.empty();
    VS_TRY(read_endpoint_adjacency(sources, ids, std::move(endpoints.sets.outgoing_ids),
                                   std::move(endpoints.sets.incoming_ids), std::move(endpoints.sets.both_ids),
                                   step.label_ids, max_frontier, frontier_peak, cap_context));
    detail = detail_text(planned_name, "EndpointAdjacency", "none", skipped);
  } else {
    // Reached when some row binds neither end, or when there are no rows. Such a row may match any
    // edge of the step, so adjacency alone cannot cover it and an edge query is needed. If other
    // rows do bind an end, their adjacent edges are read as well and merged.
    bool adjacency = false;
    if (endpoints.some_bound) {
      VS_TRY(read_endpoint_adjacency(sources, ids, std::move(endpoints.sets.outgoing_ids),
                                     std::move(endpoints.sets.incoming_ids), std::move(endpoints.sets.both_ids),
                                     step.label_ids, max_frontier, frontier_peak, cap_context));
      adjacency = true;
    }
    std::vector<EdgeId> unanchored = VS_TRY(
        read_unanchored_edges(view, step, max_frontier, allow_full_scan, index_followups, frontier_peak, cap_context));
    ids.insert(ids.end(), unanchored.begin(), unanchored.end());
    sort_unique(ids);
    VS_TRY(check_frontier_cap(frontier_peak, ids.size(), max_frontier, cap_context));
    choice = adjacency ? EdgeCandidateSourceKind::MixedEndpointAndEdgeSource : EdgeCandidateSourceKind::DelegatedEdgeQuery;
    detail = detail_text(planned_name, adjacency ? "EndpointAdjacency|DelegatedEdgeQuery" : "DelegatedEdgeQuery",
                         "none", false);
  }
  // The count noted is of ids read, before verification removes any.
  if (notes != nullptr) push_source_read_note(*notes, step.alias, choice, detail, ids.size());

  // Each source passes through the same verification, since adjacency has looked only at nodes and
  // labels, and explicit ids at nothing.
  std::vector<EdgeCandidate> verified =
      VS_TRY(verify_graph_row_edges(sources, ids, step.label_ids, step.filter, at_epoch, cutoffs));
  EdgeSourceRead out;
  out.candidates = orient_edge_candidates(verified, step.direction);
  // Checked again because Both can double the count: 60 edges pass a cap of 100 but may become 120
  // candidates. The result covers all rows together; no candidate is tied to a particular row
  // here.
  VS_TRY(check_frontier_cap(frontier_peak, out.candidates.size(), max_frontier, cap_context));
  return out;
}

}  // namespace velstrand::query
