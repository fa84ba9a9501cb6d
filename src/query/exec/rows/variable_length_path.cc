// run_variable_length_piece in its order: no rows, rows with a null
// endpoint dropped, the one-hop form, then per row: its search (cached by
// the row's endpoint bindings: starts, then every start's paths), and each
// path bound into a copy of the row under the paths-per-start and output
// caps. The runtime note closes the piece.
#include "query/exec/rows/variable_length_path.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "query/exec/rows/graph_row_edge_read.h"
#include "query/exec/rows/graph_row_edge_step.h"
#include "query/exec/ids/node_exec.h"
#include "query/plan/node_planner.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

constexpr std::string_view kNoteKind = "VariableLengthPathRuntime";
constexpr std::string_view kDistinctEndsWalk = "distinct_ends=reachability_walk";
constexpr std::string_view kUnanchoredPath = "graph row variable-length pattern requires an anchor or allow_full_scan=true";

EngineError vl_invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }

// Without a record the note is dropped here. The detail string has been formatted by then, since
// callers build it as the argument, which is why the longest note is also guarded where it is
// requested.
void push_vl_note(const GraphRowRunContext& cx, std::string detail) {
  if (cx.record != nullptr) cx.record->runtime(std::string(kNoteKind), std::move(detail));
}

// The returned pointer points into q.nodes, so it holds only while the resolved query lives and
// its node list is not changed. An unknown alias or an index past the list becomes an
// invalid-operation error before anything is dereferenced.
Result<const ResolvedNodePattern*> vl_endpoint_pattern(const ResolvedGraphRowQuery& q, const std::string& alias) {
  auto it = q.node_index.find(alias);
  if (it == q.node_index.end()) return Err(vl_invalid(fmt::format("graph row runtime is missing node alias '{}'", alias)));
  if (it->second >= q.nodes.size()) {
    return Err(vl_invalid(fmt::format("graph row runtime node index {} for alias '{}' is out of bounds", it->second, alias)));
  }
  return &q.nodes[it->second];
}

// The piece's output rows and the per-row path counter the binding checks.
struct PieceOutput {
  // cx and piece are borrowed, so the output must not outlive the call that built it. A null sink
  // means bindings collect in rows; with a sink, rows stays empty and the bindings are counted in
  // sink->taken.
  const GraphRowRunContext& cx;
  const VariableLengthPathRuntime& piece;
  std::optional<GraphRowCapContext> ctx;
  std::vector<GraphBindingRow> rows;
  GraphRowBindingSink* sink = nullptr;

  // The sum works for both modes, because one of the two terms is zero. sink->taken is not reset
  // here, so whatever the sink had taken before this piece also counts against the bindings cap.
  uint64_t produced() const { return rows.size() + (sink != nullptr ? sink->taken : 0); }

  // Binds one path into a copy of `row`, or hands its ends to the sink; a
  // conflicting endpoint skips it.
  Result<void> bind(const GraphBindingRow& row, std::vector<NodeId> node_ids, std::vector<EdgeId> edge_ids) {
    const uint64_t cap = cx.query->options.max_intermediate_bindings;
    // The cap is tested before the row is copied and before the ends are compared. With a cap of 2
    // and 2 bindings held, the next path is an error even if its endpoints would have conflicted
    // with the row.
    if (produced() >= cap) return Err(bindings_cap_exceeded_error(cx.query->options, ctx));
    if (sink != nullptr) {
      // The sink receives two node ids and no path, so the ends are checked against the row first.
      // edge_ids is not read on this branch, which is what lets a search for a sink return paths
      // that hold their end nodes alone.
      if (!node_ends_bind(row, piece.from_slot, node_ids.front(), piece.to_slot, node_ids.back())) return {};
      VS_TRY(sink->take(row, piece.from_slot, node_ids.front(), piece.to_slot, node_ids.back()));
      ++sink->taken;
      return {};
    }
    // Binding works on a copy because one input row can yield many paths, and because a conflict
    // at the second end must leave no trace of the first in the caller's row.
    GraphBindingRow copy = row;
    if (!bind_node_slot(copy.node_slots, piece.from_slot.index, piece.from_slot.kind, NodeEntry(node_ids.front()))) {
      return {};
    }
    if (!bind_node_slot(copy.node_slots, piece.to_slot.index, piece.to_slot.kind, NodeEntry(node_ids.back()))) {
      return {};
    }
    // A zero-hop path has one node and no edges, so calling front() on its edge list would be
    // undefined; the edge slot then keeps what the copied row held.
    if (piece.edge_slot && !edge_ids.empty()) {
      VS_TRY(bind_edge_slot(copy.edge_slots, piece.edge_slot->index, piece.edge_slot->kind, EdgeEntry(edge_ids.front())));
    }
    if (piece.path_slot) {
      RowPathValue path = VS_TRY(validate_path_ids(node_ids, edge_ids));
      VS_TRY(bind_path_slot(copy.path_slots, piece.path_slot->index, piece.path_slot->kind, std::move(path)));
    }
    // This step has to come last: it moves both id vectors into the occurrence, and the node, edge
    // and path slots above still read them.
    if (piece.hidden_slot) {
      VS_TRY(store_hidden_occurrence(copy.hidden_slots, piece.hidden_slot->index, piece.hidden_slot->kind,
                                     PathOccurrence{std::move(node_ids), std::move(edge_ids)}));
    }
    rows.push_back(std::move(copy));
    return {};
  }

  // Hands `k` bindings of paths from `first` to a counting sink by number:
  // the error the first of them over a cap would give, else all of them
  // (each binds: the pattern's two ends are distinct slots, checked by the
  // search).
  Result<void> bind_count(PathsPerStart& counter, NodeId first, uint64_t k) {
    const uint64_t per_start = cx.query->options.max_paths_per_start;
    const uint64_t bindings = cx.query->options.max_intermediate_bindings;
    uint64_t& n = counter[first];
    const uint64_t produced_now = produced();
    // Clamping the used amount to the cap keeps the unsigned subtraction from wrapping; a count at
    // or past its cap gives a room of 0.
    const uint64_t start_room = per_start - std::min(n, per_start);
    const uint64_t binding_room = bindings - std::min(produced_now, bindings);
    // Path by path, the per-start check runs before the bindings check, so a tie goes to the
    // per-start error. With rooms of 3 (start) and 2 (bindings) and k = 5, the third path would
    // pass the start check and fail on bindings, so the bindings error is the one returned.
    if (k > start_room && start_room <= binding_room) {
      return Err(graph_row_cap_exceeded_error("max_paths_per_start", per_start, ctx));
    }
    if (k > binding_room) return Err(bindings_cap_exceeded_error(cx.query->options, ctx));
    // Both totals change only after both checks have passed, so a refused batch leaves them as
    // they were. sink must not be null here; the search yields counts only when a counting sink
    // was given.
    n += k;
    sink->taken += k;
    return {};
  }

  // Counts one path against its first node and must run before the path is bound, so a path that
  // bind then skips for a conflict still uses up room. With a cap of 3, the calls that find n at
  // 0, 1 and 2 succeed and the fourth fails.
  Result<void> count_start(PathsPerStart& counter, NodeId first) {
    uint64_t& n = counter[first];
    const uint64_t cap = cx.query->options.max_paths_per_start;
    if (n >= cap) return Err(graph_row_cap_exceeded_error("max_paths_per_start", cap, ctx));
    ++n;
    return {};
  }
};

// min_hops = max_hops = 1: one edge read for all rows, joined as a fixed
// step is, each candidate a two-node path.
Result<std::vector<GraphBindingRow>> run_one_hop(const GraphRowRunContext& cx, const ResolvedGraphRowQuery& q,
                                                 const VariableLengthPathRuntime& piece,
                                                 std::vector<GraphBindingRow> rows, bool exists_mode) {
  const ResolvedEdgePattern step = variable_length_hop_step(piece, piece.direction);
  const std::string label = variable_length_path_label(piece.path_alias, piece.edge_alias, piece.piece_index);
  const std::optional<GraphRowCapContext> cap_context = variable_length_cap_context(piece);
  const ResolvedNodePattern* from_pattern = VS_TRY(vl_endpoint_pattern(q, piece.from_alias));
  const ResolvedNodePattern* to_pattern = VS_TRY(vl_endpoint_pattern(q, piece.to_alias));
  // Rows that bind neither end (the one empty row of a first piece) read
  // the hop from the starts a longer piece would search from when an end
  // is anchored, rather than every edge of its labels. Starts the query
  // refuses (a whole label past max_frontier) leave the hop to its own
  // source when it has one.
  std::optional<std::vector<GraphBindingRow>> start_rows;
  if ((node_pattern_constrains(*from_pattern) || node_pattern_constrains(*to_pattern)) &&
      VS_TRY(some_row_binds_neither_end(step, rows))) {
    // The fresh row has no endpoint bound, so the selection goes past its bound-node shortcuts and
    // asks the node queries for candidates.
    Result<std::vector<VariableLengthStart>> starts =
        select_variable_length_starts(cx, piece, *from_pattern, *to_pattern, new_binding_row(cx.query->schema));
    if (starts.has_value()) {
      std::vector<NodeId> ids;
      for (const VariableLengthStart& start : *starts) ids.push_back(start.node);
      // One selection marks all its starts with the same direction, so the first speaks for the
      // list. An empty list has no first element and counts as the from side.
      const bool at_to_end = !starts->empty() && starts->front().reversed;
      start_rows = VS_TRY(pattern_start_read_rows(cx.query->schema, step, rows, ids, at_to_end));
    } else if (!starts.error().is(EngineErrorKind::InvalidOperation) || !VS_TRY(step_has_own_source(cx, step))) {
      return Err(std::move(starts).error());
    }
  }
  EdgeSourceRead source;
  // An unset start_rows means read from the input rows, while a set but empty one means that no
  // start exists. The latter skips the read and leaves source without candidates, which ends the
  // piece just below.
  if (!start_rows || !start_rows->empty()) {
    source = VS_TRY(read_graph_row_edge_source(run_edge_source_request(cx, step, kEdgeSourceNotPlanned, cap_context),
                                               start_rows ? *start_rows : rows));
  }
  if (source.candidates.empty()) {
    push_vl_note(cx, fmt::format("piece_index={}; path={}; one_hop_fixed_equivalent=true; output_rows=0",
                                piece.piece_index, label));
    return std::vector<GraphBindingRow>();
  }
  std::vector<NodeId> from_ids;
  std::vector<NodeId> to_ids;
  for (const OrientedEdgeCandidate& c : source.candidates) {
    from_ids.push_back(c.from_id);
    to_ids.push_back(c.to_id);
  }
  const SourceList& sources = *cx.view->sources;
  const absl::flat_hash_set<NodeId> from_set =
      VS_TRY(build_endpoint_id_set(sources, *from_pattern, std::move(from_ids), source.endpoints_verified));
  absl::flat_hash_set<NodeId> to_own;
  // With one alias both ends name the same node, so the from set serves for both and a second
  // verification is saved. to_own is declared outside the branch so that the reference taken to it
  // stays valid through the row loop.
  if (piece.from_alias != piece.to_alias) {
    to_own = VS_TRY(build_endpoint_id_set(sources, *to_pattern, std::move(to_ids), source.endpoints_verified));
  }
  const absl::flat_hash_set<NodeId>& to_set = piece.from_alias == piece.to_alias ? from_set : to_own;
  EdgeCandidateLookup lookup(source.candidates);

  // The sink is null by design: a one-hop piece returns its rows even when the caller supplied a
  // sink, so that caller must be ready to handle returned rows.
  PieceOutput out{cx, piece, variable_length_cap_context(piece), {}, nullptr};
  for (const GraphBindingRow& row : rows) {
    const std::optional<NodeId> from = VS_TRY(variable_length_endpoint(row, piece.from_slot));
    const std::optional<NodeId> to = VS_TRY(variable_length_endpoint(row, piece.to_slot));
    // A new counter for each row makes max_paths_per_start apply per row and first node, not to
    // the whole edge read.
    PathsPerStart counter;
    // An end the row binds must be exactly that node, and a free end must be in the verified set.
    // Edges rejected here return before count_start, so they use no room under the cap.
    const auto take = [&](const OrientedEdgeCandidate& c) -> Result<void> {
      if (from ? c.from_id != *from : !from_set.contains(c.from_id)) return {};
      if (to ? c.to_id != *to : !to_set.contains(c.to_id)) return {};
      VS_TRY(out.count_start(counter, c.from_id));
      return out.bind(row, {c.from_id, c.to_id}, {c.edge.id});
    };
    if (from || to) {
      // The zeros from value_or are fillers for an unbound end; the flag before each one says
      // whether the id counts. The callback's result turns true once exists mode has its row.
      VS_TRY(lookup.each_match(from.has_value(), from.value_or(0), to.has_value(), to.value_or(0),
                               [&](const OrientedEdgeCandidate& c) -> Result<bool> {
                                 VS_TRY(take(c));
                                 return exists_mode && !out.rows.empty();
                               }));
    } else {
      for (const OrientedEdgeCandidate& c : source.candidates) {
        VS_TRY(take(c));
        if (exists_mode && !out.rows.empty()) break;
      }
    }
    if (exists_mode && !out.rows.empty()) break;
  }
  cx.counters->paths_enumerated = saturating_add(cx.counters->paths_enumerated, out.rows.size());
  push_vl_note(cx, fmt::format("piece_index={}; path={}; one_hop_fixed_equivalent=true; output_rows={}; edge_alias={}; "
                              "path_alias={}; direction={}; source_verification=latest_visible_edges_and_endpoints",
                              piece.piece_index, label, out.rows.size(), piece.edge_alias.has_value(),
                              piece.path_alias.has_value(), edge_direction_name(piece.direction)));
  // A member of a local is not moved implicitly on return, so without std::move the whole row
  // vector would be copied.
  return std::move(out.rows);
}

// A search's result, shared by every row with the same endpoint bindings.
struct SearchResult {
  // A search fills either paths or counts, not both, so binding can run over each in turn and one
  // of the loops does nothing.
  std::vector<ExpandedPath> paths;
  // Counted: the paths' first nodes with how many paths each, in order.
  std::vector<std::pair<NodeId, uint64_t>> counts;
  uint64_t starts = 0;
};
using SearchKey = std::pair<std::optional<NodeId>, std::optional<NodeId>>;

}  // namespace

namespace {

// The endpoint's start candidates as collect_endpoint_start_candidates
// finds them; with `shorter_than`, none once the pattern is known to hold
// that many nodes (read no further: the other side's list stands then).
Result<std::optional<std::vector<NodeId>>> endpoint_start_candidates(const GraphRowRunContext& cx,
                                                                     const VariableLengthPathRuntime& piece,
                                                                     const ResolvedNodePattern& pattern,
                                                                     std::optional<uint64_t> shorter_than) {
  const uint64_t max_frontier = cx.query->options.max_frontier;
  NormalizedNodeQuery q = pattern.query;
  // Asking for one id more than allowed is how an overflow shows: with max_frontier 1000 the limit
  // is 1001, and a page of 1001 ids is an error while 1000 pass. The saturating add keeps a
  // maximal cap from wrapping to a limit of 0.
  q.limit = shorter_than ? *shorter_than : saturating_add(max_frontier, 1);
  // A cursor left in the pattern's query would skip the candidates before it, so the read starts
  // from the beginning.
  q.after.reset();
  q.allow_full_scan = q.allow_full_scan || cx.query->options.allow_full_scan;
  NodeQueryPlan plan = VS_TRY(plan_node_query(*cx.view, q));
  NodeQueryPage page = VS_TRY(open_node_query_stream(*cx.view, q, std::move(plan), false));
  for (IndexHealthReport& r : page.index_health) cx.index_followups->push_back(std::move(r));
  // Reaching the bound already proves this side is not strictly shorter. Against 5 ids on the
  // other side, 4 with no further page are returned, and 5 give nothing. A bound of 0 gives
  // nothing for any page, so an empty other side stands.
  if (shorter_than && (page.next_after || page.ids.size() >= *shorter_than)) {
    return std::optional<std::vector<NodeId>>();
  }
  if (page.next_after || page.ids.size() > max_frontier) {
    return Err(graph_row_cap_exceeded_error("max_frontier", max_frontier, variable_length_cap_context(piece)));
  }
  cx.counters->frontier_peak = std::max<uint64_t>(cx.counters->frontier_peak, page.ids.size());
  return std::optional<std::vector<NodeId>>(std::move(page.ids));
}

}  // namespace

Result<std::vector<NodeId>> collect_endpoint_start_candidates(const GraphRowRunContext& cx,
                                                              const VariableLengthPathRuntime& piece,
                                                              const ResolvedNodePattern& pattern) {
  // The inner optional can be unwrapped unchecked: the empty result is returned only when
  // shorter_than is set, and it is not set here.
  return std::move(*VS_TRY(endpoint_start_candidates(cx, piece, pattern, std::nullopt)));
}

Result<std::vector<VariableLengthStart>> select_variable_length_starts(const GraphRowRunContext& cx,
                                                                       const VariableLengthPathRuntime& piece,
                                                                       const ResolvedNodePattern& from_pattern,
                                                                       const ResolvedNodePattern& to_pattern,
                                                                       const GraphBindingRow& row) {
  const std::optional<NodeId> from = VS_TRY(variable_length_endpoint(row, piece.from_slot));
  const std::optional<NodeId> to = VS_TRY(variable_length_endpoint(row, piece.to_slot));
  // When both ends are bound the walk goes forward from the from node, and the to node is left for
  // the walk to enforce as its only accepted end. No node query runs for a bound end.
  if (from) return std::vector<VariableLengthStart>{{*from, false}};
  if (to) return std::vector<VariableLengthStart>{{*to, true}};
  const bool full = cx.query->options.allow_full_scan;
  const bool search_from = full || node_pattern_constrains(from_pattern);
  const bool search_to = full || node_pattern_constrains(to_pattern);
  if (!search_from && !search_to) {
    return Err(EngineError::invalid_operation(RefusalCode::FullScanRequired, std::string(kUnanchoredPath)));
  }
  // Each side has three states: not set (not searched, or found not to be shorter), a stored
  // error, or a list. Errors are kept instead of returned at once because one side's failure may
  // be forgiven when the other side has a list.
  std::optional<Result<std::vector<NodeId>>> from_ids;
  std::optional<Result<std::vector<NodeId>>> to_ids;
  if (search_from) from_ids = collect_endpoint_start_candidates(cx, piece, from_pattern);
  if (search_to && from_ids && from_ids->has_value()) {
    // The to side serves only when strictly shorter: read it no further
    // than the from side's length, which an anchored from side keeps to a
    // few nodes where the to side may be a whole label.
    Result<std::optional<std::vector<NodeId>>> shorter =
        endpoint_start_candidates(cx, piece, to_pattern, (*from_ids)->size());
    if (!shorter.has_value()) {
      to_ids = Result<std::vector<NodeId>>(Err(std::move(shorter.error())));
    } else if (*shorter) {
      to_ids = Result<std::vector<NodeId>>(std::move(**shorter));
    }
  } else if (search_to) {
    to_ids = collect_endpoint_start_candidates(cx, piece, to_pattern);
  }
  const bool from_ok = from_ids && from_ids->has_value();
  const bool to_ok = to_ids && to_ids->has_value();
  // A failed side is dropped only when it failed on what the query asked
  // (a cap, a missing anchor); damage and I/O errors always surface.
  const auto droppable = [](const std::optional<Result<std::vector<NodeId>>>& side) {
    return !side || side->has_value() || side->error().is(EngineErrorKind::InvalidOperation);
  };
  // If from fails with a cap error and to lists 3 nodes, the search goes on from those 3. If from
  // has a list but to fails with an I/O error, that error is returned.
  if ((from_ok || to_ok) && !(droppable(from_ids) && droppable(to_ids))) {
    return Err(!droppable(from_ids) ? from_ids->error() : to_ids->error());
  }
  bool use_to = false;
  if (from_ok && to_ok) {
    // The comparison is strict, so equal lengths walk forward. When neither side has a list, the
    // from side's error is preferred, and the to side's is reported only if from was not searched.
    use_to = (*to_ids)->size() < (*from_ids)->size();
  } else if (to_ok) {
    use_to = true;
  } else if (!from_ok) {
    return Err(search_from ? from_ids->error() : to_ids->error());
  }
  std::vector<VariableLengthStart> starts;
  for (NodeId id : use_to ? **to_ids : **from_ids) starts.push_back({id, use_to});
  return starts;
}

namespace {

// The paths from every start of the row's search, or (`counting`) their
// numbers per first node; `ends_only` where only their ends are read.
Result<SearchResult> search_paths(const GraphRowRunContext& cx, StepSourceStats* stats_sink,
                                  const VariableLengthPathRuntime& piece, const ResolvedNodePattern& from_pattern,
                                  const ResolvedNodePattern& to_pattern, const GraphBindingRow& row, bool counting,
                                  bool ends_only) {
  SearchResult search;
  // One counter serves all starts because paths are oriented from first to last node: under
  // reversed starts the first node is the far end, and several starts can reach the same one. Two
  // reversed starts with 2 paths each from node 1 bring that node's count to 4.
  PathsPerStart counter;
  const std::vector<VariableLengthStart> starts =
      VS_TRY(select_variable_length_starts(cx, piece, from_pattern, to_pattern, row));
  for (const VariableLengthStart& start : starts) {
    const ResolvedNodePattern& far = start.reversed ? from_pattern : to_pattern;
    uint64_t counted = 0;
    // The walk can count by itself only from a forward start, where every path begins at the start
    // node. Reversed paths begin at differing nodes, so they are listed and tallied below.
    const bool count_here = counting && !start.reversed;
    std::vector<ExpandedPath> paths =
        piece.distinct_ends
            ? VS_TRY(walk_variable_length_ends(cx, stats_sink, piece, ends_only, far, row, start))
            : VS_TRY(expand_variable_length_path(cx, stats_sink, piece, far, row, start, counter,
                                                 count_here ? &counted : nullptr));
    if (count_here) {
      if (counted > 0) search.counts.emplace_back(start.node, counted);
    } else if (counting) {
      for (const ExpandedPath& p : paths) {
        // Only neighbouring paths with the same first node are merged, so first nodes 1, 1, 2, 1
        // become (1,2), (2,1), (1,1). The repeated node is harmless, since bind_count adds its
        // entries up in one counter, and keeping the order keeps the cap errors in path order.
        if (search.counts.empty() || search.counts.back().first != p.node_ids.front()) {
          search.counts.emplace_back(p.node_ids.front(), 0);
        }
        ++search.counts.back().second;
      }
    } else {
      for (ExpandedPath& p : paths) search.paths.push_back(std::move(p));
    }
  }
  search.starts = starts.size();
  uint64_t found = search.paths.size();
  for (const auto& [first, k] : search.counts) found = saturating_add(found, k);
  cx.counters->paths_enumerated = saturating_add(cx.counters->paths_enumerated, found);
  return search;
}

// Binds the search's paths (or counts) into the row; `only_row` when no
// other row shares the search, so its paths are given away.
Result<void> bind_search(PieceOutput& out, const GraphBindingRow& row, SearchResult& search, bool only_row,
                         bool exists_mode) {
  // The counter starts anew for each row, although the search may be shared, because the per-start
  // cap applies to the paths of one row.
  PathsPerStart per_row;
  for (const auto& [first, k] : search.counts) VS_TRY(out.bind_count(per_row, first, k));
  for (ExpandedPath& p : search.paths) {
    // A walk's ends are not paths to count.
    if (!out.piece.distinct_ends) VS_TRY(out.count_start(per_row, p.node_ids.front()));
    // Moving empties the cached path, which is allowed only if no later row can read it. Otherwise
    // bind receives copies and the cache entry stays whole for the next row with the same key.
    if (only_row) {
      VS_TRY(out.bind(row, std::move(p.node_ids), std::move(p.edge_ids)));
    } else {
      VS_TRY(out.bind(row, p.node_ids, p.edge_ids));
    }
    if (exists_mode && out.produced() != 0) break;
  }
  return {};
}

// The piece's note: its rows, starts and searches, and the delegated hop
// reads when there were any.
void push_piece_note(const GraphRowRunContext& cx, const VariableLengthPathRuntime& piece, const std::string& label,
                     const StepSourceStats& stats, uint64_t left_rows, uint64_t starts_considered,
                     size_t search_groups, uint64_t cache_hits, uint64_t produced) {
  std::string suffix;
  if (stats.queries > 0) {
    suffix = fmt::format("; step_source=DelegatedEdgeQuery{{queries={}; verified_step_edges={}; planned_modes={}; "
                         "planned_warnings=[{}]; search_cache_hits={}}}",
                         stats.queries, stats.verified_step_edges, fmt::join(stats.planned_modes, "|"),
                         fmt::join(stats.planned_warnings, ","), cache_hits);
  }
  // A walk over distinct ends is not subject to max_paths_per_start, so its note names the walk in
  // the place where other pieces report that cap.
  push_vl_note(cx, fmt::format("piece_index={}; path={}; left_rows={}; starts_considered={}; distinct_search_groups={}; "
                              "search_cache_hits={}; output_rows={}; min_hops={}; max_hops={}; direction={}; "
                              "relationship_simple=true; max_frontier={}; {}"
                              "source_verification=latest_visible_edges_and_endpoints{}",
                              piece.piece_index, label, left_rows, starts_considered, search_groups, cache_hits,
                              produced, piece.min_hops, piece.max_hops, edge_direction_name(piece.direction),
                              cx.query->options.max_frontier,
                              piece.distinct_ends ? fmt::format("{}; ", kDistinctEndsWalk)
                                                  : fmt::format("max_paths_per_start={}; ",
                                                                cx.query->options.max_paths_per_start),
                              suffix));
}

}  // namespace

Result<std::vector<GraphBindingRow>> run_variable_length_piece(const GraphRowRunContext& cx,
                                                               const ResolvedGraphRowQuery& q,
                                                               const VariableLengthPathRuntime& piece,
                                                               std::vector<GraphBindingRow> rows, bool exists_mode,
                                                               GraphRowBindingSink* sink) {
  const std::string label = variable_length_path_label(piece.path_alias, piece.edge_alias, piece.piece_index);
  if (rows.empty()) {
    push_vl_note(cx, fmt::format("piece_index={}; path={}; left_rows=0; output_rows=0; skipped_due_to_empty_frontier=true",
                                piece.piece_index, label));
    return rows;
  }
  // Taken before rows with a null endpoint are dropped, so the note reports the full input size.
  const uint64_t left_rows = rows.size();
  std::vector<GraphBindingRow> live = VS_TRY(rows_with_both_ends(rows, piece.from_slot, piece.to_slot));
  if (live.empty()) {
    push_vl_note(cx, fmt::format("piece_index={}; path={}; output_rows=0; skipped_due_to_null_required_endpoint=true",
                                piece.piece_index, label));
    return live;
  }
  if (piece.min_hops == 1 && piece.max_hops == 1) return run_one_hop(cx, q, piece, std::move(live), exists_mode);

  const ResolvedNodePattern* from_pattern = VS_TRY(vl_endpoint_pattern(q, piece.from_alias));
  const ResolvedNodePattern* to_pattern = VS_TRY(vl_endpoint_pattern(q, piece.to_alias));
  // Counts the delegated hop reads for the note only.
  StepSourceStats stats;
  // Without a record the sink stays null, and the hop reads have no statistics to gather.
  StepSourceStats* stats_sink = cx.record != nullptr ? &stats : nullptr;
  std::map<SearchKey, SearchResult> cache;
  uint64_t starts_considered = 0;
  uint64_t cache_hits = 0;
  PieceOutput out{cx, piece, variable_length_cap_context(piece), {}, sink};
  // A counting sink takes the paths by number.
  const bool counting = sink != nullptr && sink->counts_only && !exists_mode && !(piece.from_slot == piece.to_slot) &&
                        !piece.distinct_ends;
  for (const GraphBindingRow& row : live) {
    // A search reads nothing of the row but these two endpoints, so they are the whole key. Rows
    // bound as (7, none), (7, none) and (7, 9) make two searches and one cache hit.
    const SearchKey key{VS_TRY(variable_length_endpoint(row, piece.from_slot)), VS_TRY(variable_length_endpoint(row, piece.to_slot))};
    auto it = cache.find(key);
    if (it == cache.end()) {
      SearchResult search =
          VS_TRY(search_paths(cx, stats_sink, piece, *from_pattern, *to_pattern, row, counting, sink != nullptr));
      it = cache.emplace(key, std::move(search)).first;
    } else {
      ++cache_hits;
    }
    // Starts are added for each row, cached or not: two rows sharing a search with 3 starts report
    // 6 starts considered.
    starts_considered = saturating_add(starts_considered, it->second.starts);
    // The paths may be given away only when a single live row exists. The test uses the live row
    // count, not the number of rows per key, so two rows with different keys still copy.
    VS_TRY(bind_search(out, row, it->second, live.size() == 1, exists_mode));
    if (exists_mode && out.produced() != 0) break;
  }
  if (cx.record != nullptr) {
    push_piece_note(cx, piece, label, stats, left_rows, starts_considered, cache.size(), cache_hits, out.produced());
  }
  return std::move(out.rows);
}

}  // namespace velstrand::query
