// The merge plan: which stored version of every node and edge survives.
//
// Every stored row of every input is decoded first, in pieces on the CPU
// pool, into one candidate list per record kind (oldest input first, so that
// inputs holding ascending id ranges give an already ascending list). When
// each input's rows ascend strictly by id, as flushes and merges write them,
// the inputs' runs are merged into (id, input) order (a k-way merge in
// id-range pieces on the pool; nothing to do when the runs follow one
// another in id order) and each id is decided by its first candidate, the
// newest version, in id-range pieces on the pool. Otherwise
// the rows are walked input by input, newest first, with a set of the ids
// already decided. Either way, within input j the tombstones are taken
// before the rows, so they decide their ids for j and every older input
// while a newer input's version stands. Nodes are decided first; an edge
// then survives only between two surviving nodes.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>


#include "compaction/compaction_build.h"
#include "compaction/compaction_merge.h"
#include "core/prune_cutoff.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_records.h"
#include "util/clock.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

std::vector<PruneCutoff> compile_rules(std::span<const ResolvedPrunePolicy> rules, int64_t now_ms) {
  std::vector<PruneCutoff> out;
  out.reserve(rules.size());
  for (const ResolvedPrunePolicy& r : rules) {
    out.push_back(compile_prune_cutoff(now_ms, r));
  }
  return out;
}

}  // namespace

bool compaction_inputs_have_tombstones(std::span<const SegmentReaderHandle> inputs) {
  for (const SegmentReaderHandle& input : inputs) {
    const LoadedSegment* seg = loaded_segment_of(*input);
    if (seg != nullptr && (!seg->node_tombstones().empty() || !seg->edge_tombstones().empty())) {
      return true;
    }
  }
  return false;
}

uint64_t compaction_input_node_rows(const SegmentReader& input) {
  const LoadedSegment* seg = loaded_segment_of(input);
  return seg == nullptr ? 0 : leading_count(seg->unchecked_bytes(ComponentKindCode::NodeMetadata));
}

uint64_t compaction_input_edge_rows(const SegmentReader& input) {
  const LoadedSegment* seg = loaded_segment_of(input);
  return seg == nullptr ? 0 : leading_count(seg->unchecked_bytes(ComponentKindCode::EdgeMetadata));
}

bool compaction_inputs_lack_degree_sidecar(std::span<const SegmentReaderHandle> inputs) {
  for (const SegmentReaderHandle& input : inputs) {
    const LoadedSegment* seg = loaded_segment_of(*input);
    if (seg == nullptr || !seg->degree_sidecar()) return true;
  }
  return false;
}

Result<CompactionMergePlan> build_compaction_merge_plan(
    std::span<const SegmentReaderHandle> inputs, std::span<const ResolvedPrunePolicy> rules,
    CompactionReach reach) {
  return build_compaction_merge_plan(inputs, rules, static_cast<int64_t>(now_millis()), reach);
}

namespace {

// Rows of a candidate list are decoded in pieces of this many.
constexpr uint64_t kDecodeGrain = 16384;
// Candidates are decided in pieces of about this many.
constexpr size_t kDecideGrain = 65536;

NodeId candidate_id(const NodeMergeWinner& w) { return w.meta.node_id; }
EdgeId candidate_id(const EdgeMergeWinner& w) { return w.meta.edge_id; }

// Every input's stored rows of one kind, decoded: input j's rows [0,
// rows[j]) lie in row order at first[j], the inputs from the oldest to the
// newest. `decode(j, row)` gives a candidate or the reader's error.
template <typename Winner>
struct Candidates {
  WinnerList<Winner> list;
  std::vector<uint64_t> first;  // by input
  std::vector<uint64_t> rows;   // by input
};

// `stored[j]` is input j's row count as stored, `bound[j]` the most rows its
// payload can hold. Rows past the bound do not decode, so at most one of
// them is tried (it gives the error a walk of the rows would meet); the
// list is sized by the bounds, never by a stored count. The error is the
// first in input order, then in row order, as a walk would meet it.
template <typename Winner, typename Decode>
Result<Candidates<Winner>> decode_candidates(std::span<const uint64_t> stored, std::span<const uint64_t> bound,
                                             Decode&& decode) {
  const size_t n = stored.size();
  Candidates<Winner> out;
  out.first.resize(n);
  out.rows.resize(n);
  uint64_t total = 0;
  for (size_t j = n; j-- > 0;) {
    out.rows[j] = std::min(stored[j], bound[j] + 1);
    out.first[j] = total;
    total += out.rows[j];
  }
  out.list.resize(total);
  struct Piece {
    size_t input;
    uint64_t begin, end;
  };
  std::vector<Piece> pieces;
  for (size_t j = 0; j < n; ++j) {
    for (uint64_t r = 0; r < out.rows[j]; r += kDecodeGrain) {
      pieces.push_back({j, r, std::min(out.rows[j], r + kDecodeGrain)});
    }
  }
  std::vector<std::optional<EngineError>> errors(pieces.size());
  par::for_each_index(0, pieces.size(), [&](size_t p) {
    const Piece& piece = pieces[p];
    Winner* to = out.list.data() + out.first[piece.input];
    for (uint64_t r = piece.begin; r < piece.end; ++r) {
      Result<Winner> w = decode(piece.input, r);
      if (!w) {
        errors[p] = std::move(w).error();
        return;
      }
      to[r] = std::move(*w);
    }
  });
  // Pieces run in input order, then row order.
  for (std::optional<EngineError>& e : errors) {
    if (e) return Err(std::move(*e));
  }
  // Only a count past the bound leaves rows untried, and then the row at
  // the bound, which cannot decode, has failed above.
  for (size_t j = 0; j < n; ++j) {
    if (out.rows[j] < stored[j]) {
      return Err(segment_corrupt(fmt::format("metadata row count {} exceeds its payload", stored[j])));
    }
  }
  return out;
}

// Whether every input's rows ascend strictly by id.
template <typename Winner>
bool inputs_ascend(const Candidates<Winner>& c) {
  std::atomic<bool> ascending{true};
  par::for_each_index(0, c.rows.size(), [&](size_t j) {
    const Winner* rows = c.list.data() + c.first[j];
    for (uint64_t r = 1; r < c.rows[j]; ++r) {
      if (candidate_id(rows[r - 1]) >= candidate_id(rows[r])) {
        ascending.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  return ascending.load(std::memory_order_relaxed);
}

// The inputs with tombstones of one kind, newest first.
std::vector<std::pair<uint64_t, const TombstoneMarks*>> tombstoned_inputs(
    std::span<const LoadedSegment* const> segs, bool edges) {
  std::vector<std::pair<uint64_t, const TombstoneMarks*>> out;
  for (uint64_t j = 0; j < segs.size(); ++j) {
    const TombstoneMarks& marks = edges ? segs[j]->edge_tombstones() : segs[j]->node_tombstones();
    if (!marks.empty()) out.emplace_back(j, &marks);
  }
  return out;
}

// Pieces of `list`, sorted by id, of about kDecideGrain candidates: their
// starts, then the list's size. A piece ends where the id changes, so no
// id spans two.
template <typename Winner>
std::vector<size_t> decide_pieces(const WinnerList<Winner>& list) {
  const size_t n = list.size();
  std::vector<size_t> starts{0};
  for (size_t at = kDecideGrain; at < n; at += kDecideGrain) {
    size_t b = std::max(at, starts.back() + 1);
    while (b < n && candidate_id(list[b]) == candidate_id(list[b - 1])) ++b;
    if (b >= n) break;
    starts.push_back(b);
  }
  starts.push_back(n);
  return starts;
}

// Keeps, in order, the first candidate of every id in `list` (sorted by
// (id, input)) that `keep(candidate, piece)` accepts; the pieces are
// those of decide_pieces, `keep` runs on any thread, piece by piece.
template <typename Winner, typename Keep>
void decide_sorted(WinnerList<Winner>& list, std::span<const size_t> starts, Keep&& keep) {
  const size_t pieces = starts.size() - 1;
  std::vector<size_t> kept(pieces);
  par::for_each_index(0, pieces, [&](size_t p) {
    size_t to = starts[p];
    uint64_t previous = 0;
    for (size_t i = starts[p]; i < starts[p + 1]; ++i) {
      const uint64_t id = candidate_id(list[i]);
      const bool repeat = i > starts[p] && id == previous;
      previous = id;
      if (repeat || !keep(list[i], p)) continue;
      if (to != i) list[to] = std::move(list[i]);
      ++to;
    }
    kept[p] = to - starts[p];
  });
  size_t to = pieces == 0 ? 0 : kept[0];
  for (size_t p = 1; p < pieces; ++p) {
    if (to != starts[p]) {
      std::move(list.begin() + static_cast<ptrdiff_t>(starts[p]),
                list.begin() + static_cast<ptrdiff_t>(starts[p] + kept[p]), list.begin() + static_cast<ptrdiff_t>(to));
    }
    to += kept[p];
  }
  list.resize(to);
}

// The k-way merge of the inputs' runs cuts the id range at every
// kMergePieceSamples-th of the ids sampled every kMergeSampleStride rows of
// each run, so that a piece holds about their product of candidates.
constexpr uint64_t kMergeSampleStride = 4096;
constexpr size_t kMergePieceSamples = 16;

// Orders `c.list` by (id, input), every input's rows ascending strictly by
// id. Runs that follow one another in id order in the list (inputs of
// disjoint id ranges, the older ones holding the smaller ids) are left in
// place; otherwise the runs are merged into a new list, piece by piece on
// the CPU pool, each piece with a heap of the inputs' heads that takes rows
// from one input for as long as they stay below every other head.
template <typename Winner>
void merge_input_runs(Candidates<Winner>& c) {
  // The inputs that have rows, in list order (the oldest first).
  std::vector<size_t> runs;
  for (size_t j = c.rows.size(); j-- > 0;) {
    if (c.rows[j] > 0) runs.push_back(j);
  }
  auto id_at = [&](size_t j, uint64_t r) { return candidate_id(c.list[c.first[j] + r]); };
  bool ordered = true;
  for (size_t k = 1; k < runs.size() && ordered; ++k) {
    ordered = id_at(runs[k - 1], c.rows[runs[k - 1]] - 1) < id_at(runs[k], 0);
  }
  if (ordered) return;

  std::vector<uint64_t> samples;
  for (size_t j : runs) {
    for (uint64_t r = kMergeSampleStride; r < c.rows[j]; r += kMergeSampleStride) samples.push_back(id_at(j, r));
  }
  std::sort(samples.begin(), samples.end());
  samples.erase(std::unique(samples.begin(), samples.end()), samples.end());
  // Piece p holds the ids in [cuts[p - 1], cuts[p]); the first piece starts
  // below every id and the last ends above every id.
  std::vector<uint64_t> cuts;
  for (size_t s = kMergePieceSamples; s < samples.size(); s += kMergePieceSamples) cuts.push_back(samples[s]);
  const size_t pieces = cuts.size() + 1;
  // Row of input j where piece p starts: bounds[p * n + j].
  const size_t n = c.rows.size();
  std::vector<uint64_t> bounds((pieces + 1) * n);
  std::vector<uint64_t> out_at(pieces + 1, 0);
  for (size_t j : runs) {
    const Winner* rows = c.list.data() + c.first[j];
    bounds[pieces * n + j] = c.rows[j];
    for (size_t p = 1; p < pieces; ++p) {
      const uint64_t cut = cuts[p - 1];
      bounds[p * n + j] = static_cast<uint64_t>(
          std::lower_bound(rows, rows + c.rows[j], cut,
                           [](const Winner& w, uint64_t id) { return candidate_id(w) < id; }) -
          rows);
    }
  }
  for (size_t p = 1; p <= pieces; ++p) {
    for (size_t j : runs) out_at[p] += bounds[p * n + j];
  }
  WinnerList<Winner> merged(c.list.size());
  par::for_each_index(0, pieces, [&](size_t p) {
    std::vector<uint64_t> at(n), end(n);
    // Min-heap of inputs by (head id, input): a newer input's version of
    // an id comes first.
    std::vector<size_t> heap;
    auto head_after = [&](size_t a, size_t b) {
      const uint64_t x = id_at(a, at[a]), y = id_at(b, at[b]);
      return x != y ? x > y : a > b;
    };
    for (size_t j : runs) {
      at[j] = bounds[p * n + j];
      end[j] = bounds[(p + 1) * n + j];
      if (at[j] < end[j]) heap.push_back(j);
    }
    std::make_heap(heap.begin(), heap.end(), head_after);
    Winner* to = merged.data() + out_at[p];
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), head_after);
      const size_t j = heap.back();
      heap.pop_back();
      const Winner* from = c.list.data() + c.first[j];
      do {
        *to++ = std::move(from[at[j]++]);
      } while (at[j] < end[j] && (heap.empty() || head_after(heap.front(), j)));
      if (at[j] < end[j]) {
        heap.push_back(j);
        std::push_heap(heap.begin(), heap.end(), head_after);
      }
    }
  });
  c.list = std::move(merged);
}

// Whether a tombstone of an input no older than `input` removes `id`.
bool tombstoned(std::span<const std::pair<uint64_t, const TombstoneMarks*>> marks, uint64_t id,
                uint64_t input) {
  for (const auto& [j, m] : marks) {
    if (j > input) break;
    if (m->contains(id)) return true;
  }
  return false;
}

// The decision of every id, one at a time: inputs newest first, each one's
// tombstones before its rows in row order. `decide(candidate)` is called
// once for the first version of each id no tombstone removed.
template <typename Winner, typename Decide>
void decide_walking(const Candidates<Winner>& c, std::span<const LoadedSegment* const> segs, bool edges,
                    Decide&& decide) {
  absl::flat_hash_set<uint64_t> decided;
  decided.reserve(c.list.size());
  for (uint64_t j = 0; j < segs.size(); ++j) {
    for (const auto& [id, mark] : edges ? segs[j]->edge_tombstones() : segs[j]->node_tombstones()) {
      decided.insert(id);
    }
    const Winner* rows = c.list.data() + c.first[j];
    for (uint64_t r = 0; r < c.rows[j]; ++r) {
      if (decided.insert(candidate_id(rows[r])).second) decide(rows[r]);
    }
  }
}

// Per input: the rows its metadata says it holds and the most its payload
// can hold (a node row takes at least 48 bytes and an edge row 80 after
// the count).
struct InputRowCounts {
  std::vector<uint64_t> node_rows, node_bound, edge_rows, edge_bound;
};

InputRowCounts count_input_rows(std::span<const LoadedSegment* const> segs) {
  InputRowCounts c;
  for (const LoadedSegment* seg : segs) {
    const PayloadBytes nodes = seg->unchecked_bytes(ComponentKindCode::NodeMetadata);
    const PayloadBytes edges = seg->unchecked_bytes(ComponentKindCode::EdgeMetadata);
    c.node_rows.push_back(leading_count(nodes));
    c.node_bound.push_back(nodes.size() / 48);
    c.edge_rows.push_back(leading_count(edges));
    c.edge_bound.push_back(edges.size() < 8 ? 0 : (edges.size() - 8) / 80);
  }
  return c;
}

// Layouts are parsed input by input, as a walk would meet their errors; a
// layout error comes before any row error of a later input.
Result<Candidates<NodeMergeWinner>> decode_node_candidates(std::span<const LoadedSegment* const> segs,
                                                           InputRowCounts& counts) {
  std::vector<NodeMetadataLayout> layouts(segs.size());
  std::optional<std::pair<size_t, EngineError>> layout_error;
  for (size_t j = 0; j < segs.size(); ++j) {
    if (counts.node_rows[j] == 0) continue;
    // rows > 0: the payload holds at least the count, so it has a layout.
    Result<std::optional<NodeMetadataLayout>> layout =
        parse_node_metadata_layout(segs[j]->unchecked_bytes(ComponentKindCode::NodeMetadata));
    if (!layout) {
      layout_error.emplace(j, std::move(layout).error());
      // Rows of this and later inputs are not decoded.
      for (size_t k = j; k < segs.size(); ++k) counts.node_rows[k] = 0;
      break;
    }
    layouts[j] = **layout;
  }
  Candidates<NodeMergeWinner> nodes = VS_TRY(decode_candidates<NodeMergeWinner>(
      counts.node_rows, counts.node_bound, [&](size_t j, uint64_t row) -> Result<NodeMergeWinner> {
        const LoadedSegment& seg = *segs[j];
        NodeMetadataRow m = VS_TRY(decode_node_metadata_row(seg.unchecked_bytes(ComponentKindCode::NodeMetadata), layouts[j], row));
        NodeVectorEntry v = VS_TRY(read_node_vector_metadata(seg.unchecked_bytes(ComponentKindCode::NodeVectorMetadata), row));
        return NodeMergeWinner{j, m, v};
      }));
  if (layout_error) return Err(std::move(layout_error->second));
  return nodes;
}

// The node winners, by ascending id, and the ids a rule pruned.
void decide_nodes(Candidates<NodeMergeWinner>& nodes, std::span<const LoadedSegment* const> segs,
                  std::span<const PruneCutoff> cutoffs, CompactionMergePlan& plan) {
  auto keep_node = [&](const NodeMergeWinner& w) {
    return cutoffs.empty() || !matches_prune_cutoffs(cutoffs, w.meta.labels, w.meta.updated_at, w.meta.weight);
  };
  if (inputs_ascend(nodes)) {
    const auto marks = tombstoned_inputs(segs, false);
    merge_input_runs(nodes);
    const std::vector<size_t> starts = decide_pieces(nodes.list);
    // The pruned ids are gathered by piece beside the decision; the set is
    // filled after it.
    std::vector<std::vector<NodeId>> pruned(starts.size() - 1);
    decide_sorted(nodes.list, starts, [&](const NodeMergeWinner& w, size_t piece) {
      if (tombstoned(marks, w.meta.node_id, w.input)) return false;
      if (keep_node(w)) return true;
      pruned[piece].push_back(w.meta.node_id);
      return false;
    });
    for (const std::vector<NodeId>& ids : pruned) plan.auto_pruned_nodes.insert(ids.begin(), ids.end());
    plan.node_winners = std::move(nodes.list);
    return;
  }
  decide_walking(nodes, segs, false, [&](const NodeMergeWinner& w) {
    if (keep_node(w)) {
      plan.node_winners.push_back(w);
    } else {
      plan.auto_pruned_nodes.insert(w.meta.node_id);
    }
  });
  nodes = {};
  par::sort(plan.node_winners.begin(), plan.node_winners.end(),
            [](const NodeMergeWinner& a, const NodeMergeWinner& b) { return a.meta.node_id < b.meta.node_id; });
}

// Whether some input's tombstone removes node `id`.
bool removed_by_inputs(std::span<const std::pair<uint64_t, const TombstoneMarks*>> marks, NodeId id) {
  return std::any_of(marks.begin(), marks.end(), [&](const auto& m) { return m.second->contains(id); });
}

// An edge whose ends the inputs do not hold keeps them in the sources a
// merge does not see (the older segments a merge of newer ones leaves out,
// the memtables beside a background merge of every segment); only an end
// the inputs removed or pruned drops it there.
struct EdgeEnds {
  const absl::flat_hash_set<NodeId>& live;
  std::vector<std::pair<uint64_t, const TombstoneMarks*>> removed;
  const absl::flat_hash_set<NodeId>& pruned;
  bool elsewhere;
  bool kept(NodeId end) const {
    return live.contains(end) || (elsewhere && !removed_by_inputs(removed, end) && !pruned.contains(end));
  }
};

// The inputs' tombstones, newest mark of each id first, of the ids
// `answered` does not give a surviving version.
template <typename Answered>
TombstoneMarks kept_tombstones(std::span<const LoadedSegment* const> segs, bool edges, Answered&& answered) {
  TombstoneMarks out;
  for (const LoadedSegment* seg : segs) {
    for (const auto& [id, mark] : edges ? seg->edge_tombstones() : seg->node_tombstones()) {
      if (!answered(id)) out.try_emplace(id, mark);
    }
  }
  return out;
}

// What the dropped edges contributed to the inputs' degree files, negated,
// by ascending node id. An edge loses an end only to a node deleted before
// the edge's first version (a deletion takes the edges it finds with it)
// or never held by any segment, so the edge's versions among the inputs
// begin with its first one, and their deltas add up to what the newest of
// them, the winner, contributes. Its creation time is read from its
// record.
Result<std::vector<DegreeDeltaEntry>> dropped_edge_degrees(std::span<const LoadedSegment* const> segs,
                                                           std::span<const EdgeMergeWinner> dropped) {
  DegreeDeltaMap sums;
  for (const EdgeMergeWinner& w : dropped) {
    const EdgeRecord r = VS_TRY(
        decode_edge_record(segs[w.input]->unchecked_bytes(ComponentKindCode::EdgeRecords), w.meta.data_offset,
                           w.meta.edge_id));
    remove_edge_degree_contribution(sums, edge_degree_state(r));
  }
  std::vector<DegreeDeltaEntry> out;
  out.reserve(sums.size());
  for (const auto& [node, delta] : sums) out.push_back(DegreeDeltaEntry{node, delta});
  std::sort(out.begin(), out.end(),
            [](const DegreeDeltaEntry& a, const DegreeDeltaEntry& b) { return a.node_id < b.node_id; });
  return out;
}

// The edge winners, by ascending id: an edge between two surviving nodes
// survives; one that lost an endpoint to a rule is counted, and what the
// others that lost one contributed to the degree files is taken back.
Result<void> decide_edges(std::span<const LoadedSegment* const> segs, const InputRowCounts& counts,
                          CompactionReach reach, CompactionMergePlan& plan) {
  absl::flat_hash_set<NodeId> live;
  live.reserve(plan.node_winners.size());
  for (const NodeMergeWinner& w : plan.node_winners) live.insert(w.meta.node_id);
  const bool elsewhere = reach != CompactionReach::AllSegments;
  const EdgeEnds ends{live,
                      elsewhere ? tombstoned_inputs(segs, false)
                                : std::vector<std::pair<uint64_t, const TombstoneMarks*>>{},
                      plan.auto_pruned_nodes, elsewhere};

  Candidates<EdgeMergeWinner> edges = VS_TRY(decode_candidates<EdgeMergeWinner>(
      counts.edge_rows, counts.edge_bound, [&](size_t j, uint64_t row) -> Result<EdgeMergeWinner> {
        return EdgeMergeWinner{j, VS_TRY(read_edge_metadata(segs[j]->unchecked_bytes(ComponentKindCode::EdgeMetadata), row))};
      }));
  // An output with a rule to prune by has no degree file: only the edges
  // that lost an end otherwise are kept for it.
  auto keep_edge = [&](const EdgeMergeWinner& w, uint64_t& pruned, std::vector<EdgeMergeWinner>& dropped) {
    if (ends.kept(w.meta.from) && ends.kept(w.meta.to)) return true;
    if (plan.auto_pruned_nodes.contains(w.meta.from) || plan.auto_pruned_nodes.contains(w.meta.to)) {
      ++pruned;
    } else {
      dropped.push_back(w);
    }
    return false;
  };
  std::vector<EdgeMergeWinner> dropped;
  if (inputs_ascend(edges)) {
    const auto marks = tombstoned_inputs(segs, true);
    merge_input_runs(edges);
    const std::vector<size_t> starts = decide_pieces(edges.list);
    std::vector<uint64_t> pruned(starts.size() - 1);
    std::vector<std::vector<EdgeMergeWinner>> dropped_by_piece(starts.size() - 1);
    decide_sorted(edges.list, starts, [&](const EdgeMergeWinner& w, size_t piece) {
      return !tombstoned(marks, w.meta.edge_id, w.input) && keep_edge(w, pruned[piece], dropped_by_piece[piece]);
    });
    for (uint64_t p : pruned) plan.edges_auto_pruned += p;
    for (const std::vector<EdgeMergeWinner>& d : dropped_by_piece) dropped.insert(dropped.end(), d.begin(), d.end());
    plan.edge_winners = std::move(edges.list);
    plan.dropped_edge_degrees = VS_TRY(dropped_edge_degrees(segs, dropped));
    return {};
  }
  decide_walking(edges, segs, true, [&](const EdgeMergeWinner& w) {
    if (keep_edge(w, plan.edges_auto_pruned, dropped)) plan.edge_winners.push_back(w);
  });
  edges = {};
  plan.dropped_edge_degrees = VS_TRY(dropped_edge_degrees(segs, dropped));
  par::sort(plan.edge_winners.begin(), plan.edge_winners.end(),
            [](const EdgeMergeWinner& a, const EdgeMergeWinner& b) { return a.meta.edge_id < b.meta.edge_id; });
  return {};
}

// The winners ascend by id, so an answer is a binary search.
template <typename Winner, typename IdOf>
bool has_winner(std::span<const Winner> winners, uint64_t id, IdOf id_of) {
  auto it = std::lower_bound(winners.begin(), winners.end(), id,
                             [&](const Winner& w, uint64_t v) { return id_of(w) < v; });
  return it != winners.end() && id_of(*it) == id;
}

void keep_unanswered_tombstones(std::span<const LoadedSegment* const> segs, CompactionMergePlan& plan) {
  const std::span<const NodeMergeWinner> nodes = plan.node_winners;
  const std::span<const EdgeMergeWinner> edges = plan.edge_winners;
  plan.node_tombstones = kept_tombstones(segs, false, [&](uint64_t id) {
    return has_winner(nodes, id, [](const NodeMergeWinner& w) { return w.meta.node_id; });
  });
  plan.edge_tombstones = kept_tombstones(segs, true, [&](uint64_t id) {
    return has_winner(edges, id, [](const EdgeMergeWinner& w) { return w.meta.edge_id; });
  });
}

}  // namespace

Result<CompactionMergePlan> build_compaction_merge_plan(
    std::span<const SegmentReaderHandle> inputs, std::span<const ResolvedPrunePolicy> rules,
    int64_t now_ms, CompactionReach reach) {
  const std::vector<PruneCutoff> cutoffs = compile_rules(rules, now_ms);
  const std::vector<const LoadedSegment*> segs = VS_TRY(compaction_loaded_inputs(inputs));
  CompactionMergePlan plan;
  InputRowCounts counts = count_input_rows(segs);
  Candidates<NodeMergeWinner> nodes = VS_TRY(decode_node_candidates(segs, counts));
  decide_nodes(nodes, segs, cutoffs, plan);
  VS_TRY(decide_edges(segs, counts, reach, plan));
  if (reach == CompactionReach::NewerSegments) keep_unanswered_tombstones(segs, plan);
  return plan;
}

}  // namespace velstrand
