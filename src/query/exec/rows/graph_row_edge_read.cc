// The graph-row edge step's candidate read.
#include "query/exec/rows/graph_row_edge_read.h"

#include <algorithm>
#include <limits>
#include <utility>


#include "engine/access/edge_candidates.h"
#include "engine/access/fetch_rows.h"
#include "engine/access/source_list_adjacency.h"
#include "query/exec/ids/edge_delegated.h"
#include "query/exec/ids/edge_subset_source.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/plan/edge_planner.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_edge_source.h"

namespace velstrand::query {

namespace {

// How many ids or records one verify call gets, which bounds each metadata batch and visibility
// lookup: 600 items go as 256, 256 and 88.
constexpr size_t kVerifyChunk = 256;

// Serves node ids and edge ids alike. std::unique drops adjacent repeats alone, hence the sort
// first: {7, 3, 7} becomes {3, 7}.
void sort_unique(std::vector<uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// An absent label list means any label will do, while a list that is present but empty can match
// no edge.
bool edge_step_matches_nothing(const ResolvedEdgePattern& step) {
  return step.filter.kind == FilterKind::AlwaysFalse || (step.label_ids && step.label_ids->empty());
}

// Which endpoints the rows bind, by direction, and whether some row binds
// one and some row binds none.
struct RowEndpoints {
  EndpointIdSets sets;
  // Both flags can be set by different rows of one batch, and with no rows neither is set;
  // read_graph_row_edge_source picks its path from the pair.
  bool some_bound = false;
  bool some_unbound = false;
};

// Gives false and leaves `id` untouched when the slot is not bound, which is an ordinary case and
// not an error. The kind is checked before the index because the index is a position among the
// node slots.
Result<bool> bound_node(const GraphBindingRow& row, SlotRef slot, NodeId& id) {
  if (slot.kind != GraphBindingKind::Node) {
    return Err(slot_kind_error(slot.kind, GraphBindingKind::Node));
  }
  if (slot.index >= row.node_slots.size()) {
    return Err(slot_out_of_bounds_error("node", slot.index));
  }
  if (row.node_slots.state(slot.index) != SlotState::Bound) return false;
  id = row.node_slots.id(slot.index);
  return true;
}

// Sorts the rows' bound ids into sets by the end of the stored edge they sit on. A row with both
// ends bound adds to both, so the sets describe a union: for an outgoing step, rows (5, unbound)
// and (5, 9) give outgoing {5, 5} and incoming {9}, and a read of them also finds edges from 5
// that do not reach 9.
Result<RowEndpoints> classify_rows(const ResolvedEdgePattern& step, std::span<const GraphBindingRow> rows) {
  RowEndpoints out;
  for (const GraphBindingRow& row : rows) {
    NodeId from = 0;
    NodeId to = 0;
    const bool has_from = VS_TRY(bound_node(row, step.from_slot, from));
    const bool has_to = VS_TRY(bound_node(row, step.to_slot, to));
    auto put = [&](bool has, NodeId id, bool is_from) {
      if (!has) return;
      // The sets speak of the stored edge, the slots of the pattern. An incoming step binds its
      // from alias to the edge's to node, as orient_edge_candidates does, so its from id is a node
      // that edges must end at.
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
    // One bound end is enough to count the row as bound, since that end alone can drive an
    // adjacency read.
    if (has_from || has_to) {
      out.some_bound = true;
    } else {
      out.some_unbound = true;
    }
  }
  return out;
}

}  // namespace

std::string planned_edge_driver_name(const ResolvedEdgePattern& step, uint8_t planned) {
  // The number is cast to the enum after this range check alone. A larger one stands for no source
  // kind, and the name is then worked out from the step.
  if (planned <= static_cast<uint8_t>(EdgeCandidateSourceKind::SkippedEmptyFrontier)) {
    // Spelled out so that the planned name equals the text the explicit-id read notes as its
    // materialized source.
    if (planned == static_cast<uint8_t>(EdgeCandidateSourceKind::ExplicitIds)) return "ExplicitEdgeIds";
    return std::string(edge_candidate_source_kind_name(static_cast<EdgeCandidateSourceKind>(planned)));
  }
  // The same order of cases as in read_graph_row_edge_source: explicit ids win even when the
  // filter or the labels match nothing.
  if (!step.edge_ids.empty()) return "ExplicitEdgeIds";
  if (edge_step_matches_nothing(step)) return "EmptyResult";
  return "EndpointAdjacency";
}

namespace {

// Reads the edges of each endpoint set in turn (outgoing, incoming, both),
// each set sorted and distinct, and holds the frontier to `max_frontier` at
// every step: the set, the direction's edges, the list merged so far.
// `read(direction, nodes, labels, limit)` adds one direction's edges to the
// caller's list and gives how many it read and how many the list then holds,
// or nothing when it cannot serve the read; the walk then stops with false.
template <typename Read>
Result<bool> read_endpoint_sets(std::vector<NodeId> outgoing_ids, std::vector<NodeId> incoming_ids,
                                std::vector<NodeId> both_ids, const std::optional<std::vector<LabelId>>& labels,
                                uint64_t max_frontier, uint64_t& frontier_peak,
                                const std::optional<GraphRowCapContext>& cap_context, Read&& read) {
  // Points at the by-value parameters, so each set can be sorted in place without touching the
  // caller's vectors.
  const std::pair<EdgeDirection, std::vector<NodeId>*> directions[] = {
      {EdgeDirection::Outgoing, &outgoing_ids}, {EdgeDirection::Incoming, &incoming_ids}, {EdgeDirection::Both, &both_ids}};
  AdjacencyLabelFilter label_filter;
  // The filter borrows the label list and does not own it, so `labels` has to outlive the whole
  // walk.
  if (labels) label_filter = std::span<const LabelId>(*labels);
  // The limit bounds one direction's read and not the merged list, which is why the merged count
  // is checked separately below. With a cap of 100 each read may return up to 101; 60 edges, then
  // 70 of which 10 are repeats, pass as single reads but fail at 120 merged.
  const uint64_t limit = frontier_read_limit(max_frontier).value_or(std::numeric_limits<uint64_t>::max());
  for (const auto& [direction, nodes] : directions) {
    if (nodes->empty()) continue;
    sort_unique(*nodes);
    VS_TRY(check_frontier_cap(frontier_peak, nodes->size(), max_frontier, cap_context));
    const std::optional<std::pair<size_t, size_t>> counts =
        VS_TRY(read(direction, std::span<const NodeId>(*nodes), label_filter, limit));
    // Earlier directions may already have added to the caller's list and raised the peak, so a
    // caller that gets false has to discard its list.
    if (!counts) return false;
    VS_TRY(check_frontier_cap(frontier_peak, counts->first, max_frontier, cap_context));
    VS_TRY(check_frontier_cap(frontier_peak, counts->second, max_frontier, cap_context));
  }
  return true;
}

}  // namespace

// Adds to `candidates` and keeps what it already holds: earlier entries count towards the merged
// total once a direction is read. After an error the list may hold the directions read so far.
Result<void> read_endpoint_adjacency(const SourceList& sources, std::vector<EdgeId>& candidates,
                                     std::vector<NodeId> outgoing_ids, std::vector<NodeId> incoming_ids,
                                     std::vector<NodeId> both_ids, const std::optional<std::vector<LabelId>>& labels,
                                     uint64_t max_frontier, uint64_t& frontier_peak,
                                     const std::optional<GraphRowCapContext>& cap_context) {
  using Counts = std::optional<std::pair<size_t, size_t>>;
  const auto read = [&](EdgeDirection direction, std::span<const NodeId> nodes, const AdjacencyLabelFilter& filter,
                        uint64_t limit) -> Result<Counts> {
    std::vector<EdgeId> edges = VS_TRY(gather_adjacent_edges(sources, nodes, direction, filter, limit));
    candidates.insert(candidates.end(), edges.begin(), edges.end());
    // Done after each direction so that an edge reached from both ends counts once: outgoing {4,
    // 8} and incoming {8, 9} leave {4, 8, 9}, reported as 2 read and 3 held.
    sort_unique(candidates);
    return Counts(std::pair{edges.size(), candidates.size()});
  };
  // The boolean can be dropped because this read gives counts whenever it succeeds, so the walk
  // cannot stop with false.
  VS_TRY(read_endpoint_sets(std::move(outgoing_ids), std::move(incoming_ids), std::move(both_ids), labels,
                            max_frontier, frontier_peak, cap_context, read));
  return {};
}

namespace {

// The candidates `verify(cache, chunk, out)` keeps from `items`, taken
// kVerifyChunk at a time, with the run's visibility memo when one is given.
template <typename T, typename Verify>
Result<std::vector<EdgeCandidate>> verify_in_chunks(std::span<const T> items, VisibilityCache* visibility,
                                                    Verify verify) {
  std::vector<EdgeCandidate> out;
  out.reserve(items.size());
  // Stands in when no memo is given. It lives across all chunks, so visibility settled for one
  // chunk is at hand for the next.
  VisibilityCache own;
  VisibilityCache& cache = visibility != nullptr ? *visibility : own;
  for (size_t start = 0; start < items.size(); start += kVerifyChunk) {
    VS_TRY(verify(cache, items.subspan(start, std::min(kVerifyChunk, items.size() - start)), out));
  }
  return out;
}

// Keeps, in order, the records of one chunk valid at `at_epoch` under
// `labels` whose endpoints are visible and that pass `filter`.
Result<void> verify_edge_chunk(VisibilityCache& cache, const SourceList& sources,
                               std::span<const EdgeMetadataRecord> records,
                               const std::optional<std::vector<LabelId>>& labels, const EdgeFilter& filter,
                               int64_t at_epoch, const EdgePruneCutoffs& cutoffs, std::vector<EdgeCandidate>& out) {
  // The label and validity checks need nothing but the record, so they run first and spare dropped
  // edges the visibility lookup.
  std::vector<EdgeMetadataRecord> kept;
  for (const EdgeMetadataRecord& m : records) {
    // The binary search needs `labels` in ascending order; an unsorted list would silently lose
    // edges.
    if (labels && !std::binary_search(labels->begin(), labels->end(), m.label_id)) continue;
    // The window is half open: an edge valid from 10 to 20 passes at 10 and at 19 but not at 20.
    if (!(m.valid_from <= at_epoch && at_epoch < m.valid_to)) continue;
    kept.push_back(m);
  }
  if (kept.empty()) return {};
  // Has to come before the loop below, which asks the cache about endpoints that this call
  // settles.
  VS_TRY(verify_edge_visibility(cache, sources, kept, cutoffs));
  // 0 dropped, 1 accepted, 2 waiting for its record.
  std::vector<uint8_t> state(kept.size(), 0);
  std::vector<EdgeId> waiting;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!cache.endpoints_visible(kept[i])) continue;
    // Metadata may not be enough to decide a filter. Such edges are collected and settled in one
    // call for the chunk, so full records are loaded for the undecided ones and not for every
    // edge.
    const Truth t = eval_edge_filter_on_metadata(filter, kept[i]);
    if (t == Truth::Yes) {
      state[i] = 1;
    } else if (t == Truth::Undecided) {
      state[i] = 2;
      waiting.push_back(kept[i].id);
    }
  }
  if (!waiting.empty()) VS_TRY(settle_edges_on_records(sources, filter, kept, waiting, state));
  // Walks `kept` in order and takes state 1 alone, so the output keeps the input's order and an
  // edge still at 2 is dropped. Edges accepted on metadata and those settled on their records end
  // up interleaved as they came.
  for (size_t i = 0; i < kept.size(); ++i) {
    if (state[i] == 1) out.push_back(kept[i]);
  }
  return {};
}

// verify_graph_row_edges over records already in hand (unique) instead of
// the metadata rows of their ids; the kept ones in the records' order.
Result<std::vector<EdgeCandidate>> verify_graph_row_edge_records(std::span<const EdgeMetadataRecord> records,
                                                                 const SourceList& sources,
                                                                 const std::optional<std::vector<LabelId>>& labels,
                                                                 const EdgeFilter& filter, int64_t at_epoch,
                                                                 const EdgePruneCutoffs& cutoffs,
                                                                 VisibilityCache* visibility) {
  return verify_in_chunks(records, visibility, [&](VisibilityCache& cache, std::span<const EdgeMetadataRecord> chunk,
                                                   std::vector<EdgeCandidate>& out) {
    return verify_edge_chunk(cache, sources, chunk, labels, filter, at_epoch, cutoffs, out);
  });
}

// read_endpoint_adjacency with each edge's metadata taken from the
// postings (single_segment_adjacent_edges): the same lists held to
// `max_frontier` at the same counts, the records each once, ascending by id
// unless one set of one direction alone is read (its records then come in
// posting order: every caller orders what it needs ordered). Nothing when
// the view is not served that way.
Result<std::optional<std::vector<EdgeMetadataRecord>>> read_endpoint_adjacency_records(
    const SourceList& sources, const EndpointIdSets& sets, const std::optional<std::vector<LabelId>>& labels,
    uint64_t max_frontier, uint64_t& frontier_peak, const std::optional<GraphRowCapContext>& cap_context) {
  using Counts = std::optional<std::pair<size_t, size_t>>;
  std::vector<EdgeMetadataRecord> records;
  // Adds three booleans: a sum of 2 means exactly one set has ids. No other direction will be
  // merged then, so the read is told it may leave out the ordering by id.
  const bool lone_set = sets.outgoing_ids.empty() + sets.incoming_ids.empty() + sets.both_ids.empty() == 2;
  const auto read = [&](EdgeDirection direction, std::span<const NodeId> nodes, const AdjacencyLabelFilter& filter,
                        uint64_t limit) -> Result<Counts> {
    std::optional<std::vector<EdgeMetadataRecord>> edges =
        VS_TRY(single_segment_adjacent_edges(sources, nodes, direction, filter, limit, !lone_set));
    // Empty counts end the walk with false, which becomes the empty result below.
    if (!edges) return Counts();
    // Taken before the move below, which would leave `edges` without its size.
    const size_t read_count = edges->size();
    // Also true for a later direction when the earlier ones found no edges; its list can be taken
    // over just the same.
    if (records.empty()) {
      // The first direction's list is unique already, and ascending unless
      // it is the lone set's.
      records = std::move(*edges);
      return Counts(std::pair{read_count, records.size()});
    }
    // An edge can turn up in more than one direction, and std::unique compares neighbours by id,
    // so the sort by id has to come first. Without the merge the edge would be counted and
    // verified twice.
    records.insert(records.end(), edges->begin(), edges->end());
    std::sort(records.begin(), records.end(),
              [](const EdgeMetadataRecord& a, const EdgeMetadataRecord& b) { return a.id < b.id; });
    records.erase(std::unique(records.begin(), records.end(),
                              [](const EdgeMetadataRecord& a, const EdgeMetadataRecord& b) { return a.id == b.id; }),
                  records.end());
    return Counts(std::pair{read_count, records.size()});
  };
  // The id vectors are copied into the walk, so `sets` stays whole for callers that fall back to
  // the id read when this one is not served.
  const bool served = VS_TRY(read_endpoint_sets(sets.outgoing_ids, sets.incoming_ids, sets.both_ids, labels,
                                                max_frontier, frontier_peak, cap_context, read));
  if (!served) return std::optional<std::vector<EdgeMetadataRecord>>();
  return std::optional<std::vector<EdgeMetadataRecord>>(std::move(records));
}

}  // namespace

Result<std::vector<EdgeCandidate>> verify_graph_row_edges(const SourceList& sources, std::span<const EdgeId> ids,
                                                          const std::optional<std::vector<LabelId>>& labels,
                                                          const EdgeFilter& filter, int64_t at_epoch,
                                                          const EdgePruneCutoffs& cutoffs,
                                                          VisibilityCache* visibility) {
  // Kept outside the lambda so that its storage is reused from chunk to chunk; each call clears it
  // first.
  std::vector<EdgeMetadataRecord> found;
  return verify_in_chunks(ids, visibility, [&](VisibilityCache& cache, std::span<const EdgeId> chunk,
                                               std::vector<EdgeCandidate>& out) -> Result<void> {
    std::vector<std::optional<EdgeMetadataRecord>> metas = VS_TRY(get_edge_metadata_batch(sources, chunk));
    found.clear();
    // An id without a metadata record drops out here without an error. The ids themselves are not
    // made distinct, so a repeated id could give a repeated candidate; callers pass sorted
    // distinct ids.
    for (std::optional<EdgeMetadataRecord>& m : metas) {
      if (m) found.push_back(*m);
    }
    return verify_edge_chunk(cache, sources, found, labels, filter, at_epoch, cutoffs, out);
  });
}

Result<std::vector<EdgeCandidate>> read_verified_endpoint_adjacency(
    const SourceList& sources, std::vector<NodeId> outgoing_ids, std::vector<NodeId> incoming_ids,
    std::vector<NodeId> both_ids, const std::optional<std::vector<LabelId>>& labels, const EdgeFilter& filter,
    int64_t at_epoch, const EdgePruneCutoffs& cutoffs, uint64_t max_frontier, uint64_t& frontier_peak,
    const std::optional<GraphRowCapContext>& cap_context, VisibilityCache* visibility) {
  // Bundled so that the posting read can be tried without giving the ids up. They are moved out
  // just for the id read below, which runs when the filter is not trivial or the view does not
  // serve the records.
  EndpointIdSets sets{std::move(outgoing_ids), std::move(incoming_ids), std::move(both_ids)};
  if (filter.kind == FilterKind::AlwaysTrue) {
    std::optional<std::vector<EdgeMetadataRecord>> records =
        VS_TRY(read_endpoint_adjacency_records(sources, sets, labels, max_frontier, frontier_peak, cap_context));
    if (records) return verify_graph_row_edge_records(*records, sources, labels, filter, at_epoch, cutoffs, visibility);
  }
  std::vector<EdgeId> ids;
  VS_TRY(read_endpoint_adjacency(sources, ids, std::move(sets.outgoing_ids), std::move(sets.incoming_ids),
                                 std::move(sets.both_ids), labels, max_frontier, frontier_peak, cap_context));
  return verify_graph_row_edges(sources, ids, labels, filter, at_epoch, cutoffs, visibility);
}

std::vector<OrientedEdgeCandidate> orient_edge_candidates(std::span<const EdgeCandidate> edges,
                                                          EdgeDirection direction) {
  // Turns stored edges into the node pairs the pattern binds. Edge 7 from 3 to 5 becomes (3, 5)
  // for an outgoing step, (5, 3) for an incoming one, and both pairs when the direction is Both.
  std::vector<OrientedEdgeCandidate> out;
  out.reserve(direction == EdgeDirection::Both ? 2 * edges.size() : edges.size());
  for (const EdgeCandidate& e : edges) {
    switch (direction) {
      case EdgeDirection::Outgoing:
        out.push_back({e, e.from_id, e.to_id});
        break;
      case EdgeDirection::Incoming:
        out.push_back({e, e.to_id, e.from_id});
        break;
      case EdgeDirection::Both:
        out.push_back({e, e.from_id, e.to_id});
        // A self-loop reads the same both ways, so a second entry would be an exact duplicate and
        // would yield the same match twice.
        if (e.from_id != e.to_id) out.push_back({e, e.to_id, e.from_id});
        break;
    }
  }
  // Needed even for ascending input: edges usually arrive ordered by id, and swapping ends changes
  // the from id that leads the order.
  sort_oriented_candidates(out);
  return out;
}

namespace {

constexpr std::string_view kUnanchoredEdgeStep =
    "graph row required edge pattern requires an anchor or allow_full_scan=true";

// One read's fixed inputs and sinks.
struct SourceRead : EdgeSourceReadRequest {
  // The note of a read, with its planned driver and edge alias filled; the
  // caller fills in what the read found. Only when a record is kept.
  GraphRowSourceReadNote note(EdgeCandidateSourceKind choice, uint64_t candidates) const {
    GraphRowSourceReadNote n;
    n.edge_alias = step.alias;
    n.choice = choice;
    n.candidates = candidates;
    n.planned_driver = planned_edge_driver_name(step, planned_kind);
    return n;
  }
  // Dereferences `record`, so the caller has to have checked it for null. note_named does so
  // itself; callers of note_delegated and of push check beforehand.
  void push(GraphRowSourceReadNote n) const { record->entries.emplace_back(std::move(n)); }
  // A read from one named source, no fallback.
  void note_named(EdgeCandidateSourceKind choice, std::string_view materialized, uint64_t candidates,
                  bool skipped = false) const {
    if (record == nullptr) return;
    GraphRowSourceReadNote n = note(choice, candidates);
    n.materialized = std::string(materialized);
    n.skipped = skipped;
    push(std::move(n));
  }
  // A read of delegated edge queries, after `prefix` when another source
  // joined them.
  void note_delegated(EdgeCandidateSourceKind choice, std::string_view prefix, DelegatedEdgeDescription told,
                      uint64_t verified, uint64_t candidates) const {
    GraphRowSourceReadNote n = note(choice, candidates);
    n.materialized_prefix = std::string(prefix);
    n.delegated = std::move(told);
    n.verified_candidates = verified;
    push(std::move(n));
  }
  // Runs whether or not a record is kept. The sink is shared with the request's owner, which is
  // how a const method can add to it; the given reports are left moved from.
  void take_followups(std::vector<IndexHealthReport>& followups) const {
    for (IndexHealthReport& r : followups) index_followups.push_back(std::move(r));
  }
  Result<void> adjacency(const EndpointIdSets& sets, std::vector<EdgeId>& ids) const {
    return read_endpoint_adjacency(*view.sources, ids, sets.outgoing_ids, sets.incoming_ids, sets.both_ids,
                                   step.label_ids, max_frontier, frontier_peak, cap_context);
  }
  // Candidates verified by delegated streams: oriented as they are.
  Result<EdgeSourceRead> finish_verified(const std::vector<EdgeCandidate>& edges) const {
    EdgeSourceRead out;
    out.candidates = orient_edge_candidates(edges, step.direction);
    out.endpoints_verified = true;
    // Counts oriented candidates and not edges, so a Both step can fail here after its edges
    // passed: 60 edges without self-loops make 120 candidates against a cap of 100.
    VS_TRY(check_frontier_cap(frontier_peak, out.candidates.size(), max_frontier, cap_context));
    return out;
  }
  // The endpoint adjacency with its edges' metadata from the postings,
  // for a step without a filter (the postings carry no updated_at);
  // nothing when the view is not served that way.
  Result<std::optional<std::vector<EdgeMetadataRecord>>> adjacency_records(const EndpointIdSets& sets) const {
    if (step.filter.kind != FilterKind::AlwaysTrue) return std::optional<std::vector<EdgeMetadataRecord>>();
    return read_endpoint_adjacency_records(*view.sources, sets, step.label_ids, max_frontier, frontier_peak,
                                           cap_context);
  }
  // Records (unique, in any order) that still need the graph-row
  // verification, finished as finish_ids finishes their ids.
  Result<EdgeSourceRead> finish_records(const std::vector<EdgeMetadataRecord>& records) const {
    // Checked before verification, so the cap bounds what was read. A list over the cap fails even
    // if verification would have brought it below.
    VS_TRY(check_frontier_cap(frontier_peak, records.size(), max_frontier, cap_context));
    std::vector<EdgeCandidate> verified = VS_TRY(
        verify_graph_row_edge_records(records, *view.sources, step.label_ids, step.filter, at_epoch, cutoffs,
                                      visibility));
    return finish_verified(verified);
  }
  // Ids that still need the graph-row verification.
  Result<EdgeSourceRead> finish_ids(std::vector<EdgeId> ids) const {
    // Repeats would count against the cap and come back as duplicate candidates. The sort also
    // gives verification ids in ascending order.
    sort_unique(ids);
    VS_TRY(check_frontier_cap(frontier_peak, ids.size(), max_frontier, cap_context));
    std::vector<EdgeCandidate> verified =
        VS_TRY(verify_graph_row_edges(*view.sources, ids, step.label_ids, step.filter, at_epoch, cutoffs, visibility));
    // verify_graph_row_edges kept only edges whose endpoints are visible.
    return finish_verified(verified);
  }
};

// Every row binds an endpoint: edge queries anchored on them for a filtered
// step; for an unfiltered one the endpoints' adjacency, or the step's own
// source read whole when the planner finds it cheaper.
Result<EdgeSourceRead> read_anchored(const SourceRead& r, const EndpointIdSets& sets,
                                     std::optional<EdgeCandidateSourceKind> forced) {
  using Kind = EdgeCandidateSourceKind;
  // A filtered step keeps this default. A forced kind wins over both the filter and the planner,
  // and the planner is asked for unfiltered steps alone.
  Kind kind = Kind::DelegatedEdgeQuery;
  if (forced) {
    kind = *forced;
  } else if (r.step.filter.kind == FilterKind::AlwaysTrue) {
    kind = VS_TRY(plan_bound_endpoint_edge_source(r.view, r.max_frontier, r.allow_full_scan, r.step,
                                                  {sets.outgoing_ids, sets.incoming_ids, sets.both_ids}, r.own));
  }
  if (kind == Kind::DelegatedEdgeQuery) {
    DelegatedEdgeQueryRead read = VS_TRY(run_endpoint_anchored_edge_queries(
        r.view, r.max_frontier, r.allow_full_scan, r.step, sets.outgoing_ids, sets.incoming_ids, sets.both_ids,
        r.at_epoch, r.cutoffs, r.frontier_peak, r.record != nullptr, r.cap_context));
    r.take_followups(read.followups);
    // Both counts are the run's size, since the delegated streams have verified what they return.
    // The follow-ups above are passed on even without a record.
    if (r.record != nullptr) {
      r.note_delegated(Kind::DelegatedEdgeQuery, "", std::move(read.description), read.run.size(), read.run.size());
    }
    return r.finish_verified(read.run);
  }
  std::vector<EdgeId> ids;
  // Every kind other than the two named ones ends up here and reads the endpoints' adjacency.
  if (kind != Kind::EdgeCandidateSource) {
    const bool skipped = sets.outgoing_ids.empty() && sets.incoming_ids.empty() && sets.both_ids.empty();
    const std::optional<std::vector<EdgeMetadataRecord>> records = VS_TRY(r.adjacency_records(sets));
    // The ids are read just when the postings could not give the records, so exactly one of
    // `records` and `ids` is the result that gets counted and finished.
    if (!records) VS_TRY(r.adjacency(sets, ids));
    r.note_named(Kind::EndpointAdjacency, "EndpointAdjacency", records ? records->size() : ids.size(), skipped);
    return records ? r.finish_records(*records) : r.finish_ids(std::move(ids));
  }
  SubsetIntersectionOutcome outcome = VS_TRY(materialize_edge_candidate_source(
      r.view, r.max_frontier, r.allow_full_scan, r.step, r.cutoffs, r.frontier_peak));
  if (auto* m = std::get_if<SubsetMaterialized>(&outcome)) {
    r.take_followups(m->followups);
    if (r.record != nullptr) {
      // The count is taken here because the ids are moved away in the return below.
      GraphRowSourceReadNote n = r.note(Kind::EdgeCandidateSource, m->ids.size());
      n.materialized_plans = std::move(m->drivers);
      n.subset_plans = std::move(m->replanned);
      r.push(std::move(n));
    }
    return r.finish_ids(std::move(m->ids));
  }
  SubsetTooBroad* too_broad = std::get_if<SubsetTooBroad>(&outcome);
  // The pointer is null when the outcome is neither materialized nor too broad; the adjacency is
  // read in that case as well. Follow-ups gathered before the source proved too broad are still
  // handed on.
  if (too_broad != nullptr) r.take_followups(too_broad->followups);
  VS_TRY(r.adjacency(sets, ids));
  if (r.record != nullptr) {
    // The choice stays the source that was picked, and `fallback` names the one that was read
    // instead.
    GraphRowSourceReadNote n = r.note(Kind::EdgeCandidateSource, ids.size());
    n.fallback = "EndpointAdjacency";
    if (too_broad != nullptr) {
      n.materialized_plans = std::move(too_broad->drivers);
      n.subset_too_broad = true;
    }
    r.push(std::move(n));
  }
  return r.finish_ids(std::move(ids));
}

// Some row binds no endpoint: the step's own edge query, beside the
// endpoint part of the rows that bind one (adjacency when unfiltered,
// anchored edge queries otherwise).
Result<EdgeSourceRead> read_mixed(const SourceRead& r, const RowEndpoints& endpoints) {
  using Kind = EdgeCandidateSourceKind;
  const bool texts = r.record != nullptr;
  bool adjacency = false;
  std::vector<EdgeId> ids;
  DelegatedEdgeQueryRead merged;
  if (endpoints.some_bound) {
    if (r.step.filter.kind == FilterKind::AlwaysTrue) {
      // These ids come unverified, unlike a delegated run, and `adjacency` remembers that for the
      // end of the method.
      VS_TRY(r.adjacency(endpoints.sets, ids));
      adjacency = true;
    } else {
      merged = VS_TRY(run_endpoint_anchored_edge_queries(
          r.view, r.max_frontier, r.allow_full_scan, r.step, endpoints.sets.outgoing_ids,
          endpoints.sets.incoming_ids, endpoints.sets.both_ids, r.at_epoch, r.cutoffs, r.frontier_peak, texts,
          r.cap_context));
      r.take_followups(merged.followups);
    }
  }
  if (endpoints.some_unbound) {
    // An unbound row can match any edge of the step, so no endpoint can narrow this query. An
    // empty result means it has no anchor and a full scan is not allowed, which ends the read with
    // an error.
    std::optional<DelegatedEdgeQueryRead> read = VS_TRY(run_delegated_edge_query(
        r.view, r.max_frontier, r.allow_full_scan, r.step, r.at_epoch, r.cutoffs, r.frontier_peak, texts,
        r.cap_context));
    if (!read) return Err(EngineError::invalid_operation(RefusalCode::FullScanRequired, std::string(kUnanchoredEdgeStep)));
    r.take_followups(read->followups);
    merged.run = merge_edge_candidate_runs(std::move(merged.run), std::move(read->run));
    append_delegated_description(merged.description, std::move(read->description));
  }
  // Joins the adjacency ids with the run's, so that the cap sees each edge once. Adjacency {2, 5,
  // 9} and a run {5, 7} give 4 candidates, noted beside 2 verified ones.
  for (const EdgeCandidate& e : merged.run) ids.push_back(e.id);
  sort_unique(ids);
  VS_TRY(check_frontier_cap(r.frontier_peak, ids.size(), r.max_frontier, r.cap_context));
  if (r.record != nullptr) {
    r.note_delegated(adjacency ? Kind::MixedEndpointAndEdgeSource : Kind::DelegatedEdgeQuery,
                     adjacency ? "EndpointAdjacency|" : "", std::move(merged.description), merged.run.size(),
                     ids.size());
  }
  // Without adjacency the run is already verified, and `ids` served just for the count. With it,
  // the joined list mixes verified and unverified edges, so all of it goes through verification.
  if (!adjacency) return r.finish_verified(merged.run);
  return r.finish_ids(std::move(ids));
}

}  // namespace

EdgeSourceReadRequest run_edge_source_request(const GraphRowRunContext& cx, const ResolvedEdgePattern& step,
                                              uint8_t planned_kind,
                                              const std::optional<GraphRowCapContext>& cap_context) {
  const GraphRowOptions& options = cx.query->options;
  // The sinks lead back to the run's own follow-ups and counters, so several reads of one run
  // raise the same peak. Members not named here keep the struct's defaults.
  return {.view = *cx.view,
          .max_frontier = options.max_frontier,
          .allow_full_scan = options.allow_full_scan,
          .step = step,
          .planned_kind = planned_kind,
          .at_epoch = cx.at_epoch,
          .cutoffs = cx.cutoffs,
          .index_followups = *cx.index_followups,
          .frontier_peak = cx.counters->frontier_peak,
          .record = cx.record,
          .cap_context = cap_context,
          .forced = cx.forced_edge_source};
}

Result<EdgeSourceRead> read_graph_row_edge_source(const EdgeSourceReadRequest& request,
                                                  std::span<const GraphBindingRow> rows) {
  const ResolvedEdgePattern& step = request.step;
  // Comes before the branches, so a wrong slot kind or index is reported even for a step with
  // explicit ids or one that matches nothing.
  RowEndpoints endpoints = VS_TRY(classify_rows(step, rows));
  const SourceRead r{request};
  // Explicit ids replace the choice of source but not the checks: finish_ids still applies labels,
  // filter, validity and visibility. The rows' endpoints do not narrow the list.
  if (!step.edge_ids.empty()) {
    std::vector<EdgeId> ids = step.edge_ids;
    sort_unique(ids);
    VS_TRY(check_frontier_cap(r.frontier_peak, ids.size(), r.max_frontier, r.cap_context));
    r.note_named(EdgeCandidateSourceKind::ExplicitIds, "ExplicitEdgeIds", ids.size());
    return r.finish_ids(std::move(ids));
  }
  if (edge_step_matches_nothing(step)) {
    r.note_named(EdgeCandidateSourceKind::EmptyResult, "EmptyResult", 0);
    return EdgeSourceRead{};
  }
  // A forced source counts here alone; read_mixed does not look at it. With no rows neither flag
  // is set, and read_mixed then runs neither of its parts and returns no candidates.
  if (endpoints.some_bound && !endpoints.some_unbound) return read_anchored(r, endpoints.sets, r.forced);
  return read_mixed(r, endpoints);
}

}  // namespace velstrand::query
