// The adjacency of one node as a read view sees it, the one walk every graph
// read shares (neighbour listings, top-k, degrees, traversal), and the
// per-source cursors in edge id order that neighbour pages merge.
//
// Sources are read newest first: the active memtable (position 0), the
// frozen memtables newest first, the segments newest first. The newest
// source that reports an edge id decides it, even when that version is not
// valid at the read's epoch, so an older version never shows through; an
// edge tombstone hides versions in its own source and in older ones only.
// A node deleted in the view (DeletedNodes) has no edges, and an edge onto
// one is hidden whichever sources hold the edge and the delete.
//
// GraphSources gathers the memtables' tombstones once, when it is opened;
// segment tombstone sets are probed in place. It holds raw pointers into
// the SourceList, which must outlive it. Each memtable walk takes that
// memtable's read lock for the one node it reads and releases it before
// anything else is read, so no read nests inside a held memtable lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "core/prune_cutoff.h"
#include "engine/access/source_list_deleted.h"
#include "engine/view/read_view.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_hash.h"
#include "memtable/memtable_listings.h"
#include "segment/read/adjacency_ids.h"
#include "segment/read/segment_read_primitives.h"
#include "segment/read/source_list_segment.h"
#include "util/result.h"

namespace velstrand::graph {

// The direction seen from the other end of an edge (Both stays Both).
constexpr EdgeDirection reversed(EdgeDirection d) {
  switch (d) {
    case EdgeDirection::Outgoing:
      return EdgeDirection::Incoming;
    case EdgeDirection::Incoming:
      return EdgeDirection::Outgoing;
    case EdgeDirection::Both:
      break;
  }
  return EdgeDirection::Both;
}

// One edge of a node: the node at its other end (the node itself for a
// self-loop), the edge, its validity and label, its weight (decayed where a
// read asks for decay).
struct NeighborRecord {
  NodeId node_id = 0;
  EdgeId edge_id = 0;
  int64_t valid_from = 0;
  int64_t valid_to = kValidToOpenEnded;
  LabelId label_id = 0;
  float weight = 1.0f;
  bool operator==(const NeighborRecord&) const = default;
};

// Absent: every edge label. Present: the listed ids only (ascending).
using EdgeLabelIds = std::optional<std::span<const LabelId>>;

using EdgeIdSet = absl::flat_hash_set<EdgeId, IdHash>;

// What a segment walk decodes of each posting: everything, or the ids and
// validity only (records then carry weight 1.0, whatever is stored), for
// searches that count hops and look at nothing but the edge and the node.
enum class EdgeFields : uint8_t { All, IdsOnly };

inline bool valid_at(const NeighborRecord& r, int64_t epoch) {
  return r.valid_from <= epoch && epoch < r.valid_to;
}

class GraphSources;

// The edges of one node in one source with an id above a bound, ascending
// by id: what GraphSources::source_edges appends for the source, in edge id
// order, each id once (Both: a self-loop once). Memtable edges are read a
// run at a time, each run under the memtable's read lock once, the run
// growing from the first one's size; the rows of a segment are decoded as
// the cursor moves, the postings at or below the bound only stepped over.
// Holds pointers into the GraphSources and the label filter it was opened
// with, which must outlive it.
class SourceEdgeCursor {
 public:
  // The current edge, or null once the source holds no further one.
  const NeighborRecord* current() const { return has_ ? &current_ : nullptr; }
  // Moves past the current edge.
  Result<void> advance();

 private:
  friend class GraphSources;

  // One adjacency row of a segment, positioned at its next posting.
  struct Row {
    PayloadBytes postings;
    uint64_t at = 0;
    uint64_t left = 0;
    EdgeId previous = 0;
    LabelId label = 0;
    bool has = false;
    NeighborRecord head;
  };

  Result<void> refill();
  // Steps over the row's postings up to `after` (their ids only decoded).
  Result<void> skip_through(Row& row, EdgeId after);
  // Moves the row to its next posting that the segment does not tombstone.
  Result<void> step(Row& row);
  void pick_row();

  enum class Kind : uint8_t { Memtable, Rows, Run };
  Kind kind_ = Kind::Run;
  bool has_ = false;
  NeighborRecord current_;
  // Memtable: the node, the read, where the next run starts and whether the
  // memtable may hold edges past the current run.
  const Memtable* memtable_ = nullptr;
  NodeId node_ = 0;
  EdgeDirection direction_ = EdgeDirection::Outgoing;
  EdgeLabelIds labels_;
  EngineSeq snapshot_ = 0;
  std::optional<EdgeId> resume_;
  bool more_ = false;
  size_t next_run_ = 0;
  // Memtable: the run read (`entries_`); Run: the source's edges (`run_`);
  // `at_` the current one.
  std::vector<AdjacencyEntry> entries_;
  std::vector<NeighborRecord> run_;
  size_t at_ = 0;
  // Rows: outgoing rows first; the current edge is the lowest head, the
  // first row holding it on a tie (a self-loop's outgoing posting).
  const SegmentReadSource* segment_ = nullptr;
  bool tombstones_ = false;
  absl::InlinedVector<Row, 4> rows_;
};

class GraphSources {
 public:
  static Result<GraphSources> open(const SourceList& sources);
  // open for the reads of one node, which would spend a large share of
  // their time opening: the sources this thread last opened, when they
  // were opened for `sources`, else `sources` opened anew. Sources without
  // memtable tombstones are kept for the thread's next call (nothing large
  // stays pinned: no deleted-id sets, no reference to the list); others go
  // to `owned`. The result is valid until the thread's next call.
  static Result<const GraphSources*> open_reused(const std::shared_ptr<const SourceList>& sources,
                                                 std::optional<GraphSources>& owned);

  const SourceList& list() const { return *list_; }
  size_t size() const { return memtables_.size() + segments_.size(); }
  size_t memtable_count() const { return memtables_.size(); }

  // True when the source at `position` or a newer one tombstones the edge.
  bool edge_hidden_at(EdgeId id, size_t position) const {
    return any_tombstones_ && edge_tombstoned_through(id, position);
  }
  // True when the node is deleted in the view: it has no edges, and every
  // edge onto it is hidden, whichever source holds the edge.
  bool node_deleted(NodeId id) const { return deleted_nodes_.any() && deleted_nodes_.contains(id); }
  // False when no source holds a tombstone.
  bool any_tombstones() const { return any_tombstones_; }

  // The degree sidecar of every segment, or null when one of them has none.
  std::span<const DegreeSidecarHandle* const> degree_sidecars() const { return sidecars_; }
  bool every_segment_has_degree_sidecar() const { return all_sidecars_; }

  // The in-place adjacency of the segment at `position` (memtable_count()
  // or later), or nothing when it is read through segment_neighbors.
  const std::optional<AdjacencyPayloads>& segment_payloads(size_t position) const {
    return payloads_[position - memtables_.size()];
  }

  // Appends the node's edges in the source at `position`, in that source's
  // order (Both: outgoing, then incoming, a self-loop once), with the
  // source's own tombstones applied. Only segment reads can fail.
  Result<void> source_edges(size_t position, NodeId node, EdgeDirection direction,
                            const EdgeLabelIds& labels, std::vector<NeighborRecord>& out) const;

  // A cursor over the node's edges in the source at `position` with an id
  // above `after` (every edge without it). `first_run` sets how many edges a
  // memtable's first run reads (at least one). `labels` must outlive it.
  Result<SourceEdgeCursor> edge_cursor(size_t position, NodeId node, EdgeDirection direction,
                                       const EdgeLabelIds& labels, std::optional<EdgeId> after,
                                       size_t first_run) const;

  // Segment at `position` (memtable_count() or later): calls
  // `visit(node, record)` for each edge in the rows of the sorted, distinct
  // `nodes` in the Outgoing or Incoming index (`pass`), in index order,
  // decoded one at a time, the segment's own tombstones applied. The rows
  // are found by one forward scan of the index or one binary search per
  // node, whichever is estimated cheaper. `visit` returns true to stop; the
  // result says whether it stopped. `fields` as for EdgeFields; under
  // IdsOnly a non-null `valid_only` drops the edges not valid at its epoch
  // as they are decoded, and the records' intervals are then not read
  // (zero to open-ended).
  template <EdgeFields fields = EdgeFields::All, typename Visit>
  Result<bool> segment_postings(size_t position, std::span<const NodeId> nodes, EdgeDirection pass,
                                const EdgeLabelIds& labels, std::vector<NeighborRecord>& scratch,
                                Visit&& visit, const AdjacencyEpoch* valid_only = nullptr) const;

 private:
  // Inline for the usual handful of sources: a read of one node opens its
  // sources without allocating.
  template <typename T>
  using PerSource = absl::InlinedVector<T, 4>;

  const SourceList* list_ = nullptr;
  PerSource<const Memtable*> memtables_;
  PerSource<const SegmentReadSource*> segments_;
  // False when no source holds any tombstone: the checks are skipped.
  bool any_tombstones_ = false;
  // Decoded in place where the reader offers them, else read through
  // segment_neighbors.
  PerSource<std::optional<AdjacencyPayloads>> payloads_;
  PerSource<const DegreeSidecarHandle*> sidecars_;
  bool all_sidecars_ = true;
  // Per memtable position: whether it held any edge version when opened
  // (an edge written since has a sequence past the snapshot, so a memtable
  // without one is never asked for a node's edges).
  PerSource<uint8_t> memtable_edges_;
  DeletedNodes deleted_nodes_;
  // Per memtable position, at the snapshot.
  PerSource<IdSet> memtable_deleted_edges_;

  // Whether the source at `position` or a newer one holds a tombstone of
  // the edge.
  bool edge_tombstoned_through(EdgeId id, size_t position) const;
  Result<void> append_row(const SegmentReadSource& s, PayloadBytes postings, const AdjacencyIndexRow& row,
                          std::vector<NeighborRecord>& out) const;
};

// The (expanded node, edge) pairs a frontier walk has met in newer sources.
using NodeEdgePairSet = absl::flat_hash_set<std::pair<NodeId, EdgeId>>;

struct FrontierScratch {
  NodeEdgePairSet seen;
  std::vector<NeighborRecord> records;
  EdgeIdSet self_loops;
};

template <EdgeFields fields, typename Visit>
Result<bool> GraphSources::segment_postings(size_t position, std::span<const NodeId> nodes, EdgeDirection pass,
                                            const EdgeLabelIds& labels, std::vector<NeighborRecord>& scratch,
                                            Visit&& visit, const AdjacencyEpoch* valid_only) const {
  const SegmentReadSource& s = *segments_[position - memtables_.size()];
  const std::optional<AdjacencyPayloads>& p = payloads_[position - memtables_.size()];
  if (nodes.empty()) return false;
  if (!p) {
    for (NodeId node : nodes) {
      scratch.clear();
      VS_TRY(source_edges(position, node, pass, labels, scratch));
      for (const NeighborRecord& r : scratch) {
        if (visit(node, r)) return true;
      }
    }
    return false;
  }
  const bool incoming = pass == EdgeDirection::Incoming;
  const PayloadBytes index = p->index(incoming);
  const PayloadBytes postings = p->postings(incoming);
  const uint64_t rows = leading_count(index);
  if (rows == 0) return false;
  const TombstoneMarks& dead_nodes = s.node_tombstones();
  const TombstoneMarks& dead_edges = s.edge_tombstones();
  const bool tombstones = !dead_nodes.empty() || !dead_edges.empty();
  bool stop = false;
  const AdjacencyIndexRows index_rows(index);
  // One node's rows from `t` on; returns the row after them.
  auto node_rows = [&](uint64_t t, NodeId node) __attribute__((always_inline)) -> Result<uint64_t> {
    for (; t < rows; ++t) {
      const AdjacencyIndexRow row = VS_TRY(index_rows.row(t));
      if (row.node != node) break;
      if (!adjacency_label_admitted(labels, row.label)) continue;
      if constexpr (fields == EdgeFields::IdsOnly) {
        auto offer = [&](const AdjacencyLink& l) __attribute__((always_inline)) {
          if (tombstones && (dead_edges.contains(l.edge_id) || dead_nodes.contains(l.neighbour))) return false;
          return visit(node, NeighborRecord{l.neighbour, l.edge_id, l.valid_from, l.valid_to, row.label, 1.0f});
        };
        if (valid_only != nullptr) {
          stop = VS_TRY(for_each_valid_adjacency_link(postings, row.posting_offset, row.posting_count, *valid_only,
                                                      [&](AdjacencyLink l) __attribute__((always_inline)) {
                                                        l.valid_from = 0;
                                                        l.valid_to = kValidToOpenEnded;
                                                        return offer(l);
                                                      }));
        } else {
          stop = VS_TRY(for_each_adjacency_link(postings, row.posting_offset, row.posting_count, offer));
        }
        if (stop) return t;
      } else {
        stop = VS_TRY(for_each_row_posting(postings, row, [&](const AdjacencyPosting& posting) __attribute__((always_inline)) {
          if (tombstones && (dead_edges.contains(posting.edge_id) || dead_nodes.contains(posting.neighbour))) {
            return false;
          }
          const NeighborRecord r{posting.neighbour, posting.edge_id, posting.valid_from, posting.valid_to,
                                 row.label, posting.weight};
          return static_cast<bool>(visit(node, r));
        }));
        if (stop) return t;
      }
    }
    return t;
  };
  if (const AdjacencyRowDirectory* directory = p->directory(incoming)) {
    for (NodeId node : nodes) {
      if (const std::optional<uint64_t> first = directory->first_row(node)) {
        VS_TRY(node_rows(*first, node));
        if (stop) return true;
      }
    }
    return false;
  }
  if (VS_TRY(adjacency_prefers_walk(index, nodes))) {
    // The walk starts at the first node's rows, found by bisection: the
    // rule above priced only the rows between the first and the last node.
    uint64_t t = VS_TRY(lower_bound_u64_key(index, 8, rows, 24, nodes.front()));
    for (NodeId node : nodes) {
      while (t < rows && VS_TRY(read_adjacency_index_row(index, t)).node < node) ++t;
      if (t >= rows) break;
      t = VS_TRY(node_rows(t, node));
      if (stop) return true;
    }
    return false;
  }
  for (NodeId node : nodes) {
    if (auto first = VS_TRY(find_adjacency_index_row(index, node))) {
      VS_TRY(node_rows(*first, node));
      if (stop) return true;
    }
  }
  return false;
}

// Calls `visit(position, record)` for every edge of `node` that the view
// decides visible: newest source first, each edge id once (through `seen`,
// which the caller clears between nodes), tombstones applied, valid at
// `epoch`. `scratch` is reused between calls. The first error (a segment
// read, or one `visit` returns) ends the walk.
//
// `skip(record)`, asked first, drops records a caller has no use for
// whatever their visibility. It may look only at the other node: every
// version of an edge joins the same two nodes, so skipping one version can
// never let an older one of the same edge through in its place.
template <typename Visit, typename Skip>
Result<void> walk_node_edges(const GraphSources& g, NodeId node, EdgeDirection direction,
                             const EdgeLabelIds& labels, int64_t epoch, EdgeIdSet& seen,
                             std::vector<NeighborRecord>& scratch, Visit&& visit, Skip&& skip) {
  // Every source is read first: a source lists each edge id once, so when
  // only one source holds edges of the node no id can repeat and the seen
  // set is not needed (the common case once segments are compacted).
  constexpr size_t kMaxSources = 64;
  std::array<size_t, kMaxSources> ends;  // set for every position read before it is used
  const bool gather = g.size() <= kMaxSources;
  scratch.clear();
  if (g.node_deleted(node)) return {};
  size_t holding = 0;
  if (gather) {
    for (size_t p = 0; p < g.size(); ++p) {
      const size_t before = scratch.size();
      VS_TRY(g.source_edges(p, node, direction, labels, scratch));
      if (scratch.size() > before) ++holding;
      ends[p] = scratch.size();
    }
  }
  size_t begin = 0;
  for (size_t p = 0; p < g.size(); ++p) {
    if (!gather) {
      scratch.clear();
      VS_TRY(g.source_edges(p, node, direction, labels, scratch));
      begin = 0;
    }
    const size_t end = gather ? ends[p] : scratch.size();
    for (size_t i = begin; i < end; ++i) {
      const NeighborRecord& r = scratch[i];
      if (skip(r)) continue;
      if ((!gather || holding > 1) && !seen.insert(r.edge_id).second) continue;
      if ((p > 0 && g.edge_hidden_at(r.edge_id, p)) || g.node_deleted(r.node_id)) continue;
      if (!valid_at(r, epoch)) continue;
      VS_TRY(visit(p, r));
    }
    begin = end;
  }
  return {};
}

template <typename Visit>
Result<void> walk_node_edges(const GraphSources& g, NodeId node, EdgeDirection direction,
                             const EdgeLabelIds& labels, int64_t epoch, EdgeIdSet& seen,
                             std::vector<NeighborRecord>& scratch, Visit&& visit) {
  return walk_node_edges(g, node, direction, labels, epoch, seen, scratch,
                         std::forward<Visit>(visit), [](const NeighborRecord&) { return false; });
}

// Calls `visit(expanded, record)` for every edge of the frontier's nodes
// (sorted ascending, distinct) that the view decides visible, in the
// frontier order: each memtable newest first, node by node in ascending
// order; then each segment newest first, one pass over its index for the
// whole frontier (Both: the outgoing pass for every node, then the incoming
// one, a self-loop once). The newest source that reports an (expanded
// node, edge) pair decides it. `skip(record)` is as for walk_node_edges.
// `visit` returns true to stop the walk; the result says whether it
// stopped. Only segment reads fail. Under EdgeFields::IdsOnly segment
// records carry weight 1.0.
//
// `plain_pass(position, pass, epoch)` (IdsOnly, a direction other than
// Both, and a `skip` that drops nothing) may stand in for the walk of a
// segment pass where only validity decides a record (no tombstones, the
// oldest source, no pair met in a newer one): it must visit what `visit`
// would be given, in the same order, and say whether it stopped, or give
// nothing to have the pass walked as usual.
struct NoPlainPass {};

template <EdgeFields fields = EdgeFields::All, typename Visit, typename Skip, typename PlainPass = NoPlainPass>
Result<bool> walk_frontier_edges(const GraphSources& g, std::span<const NodeId> frontier,
                                 EdgeDirection direction, const EdgeLabelIds& labels, int64_t epoch,
                                 FrontierScratch& scratch, Visit&& visit, Skip&& skip,
                                 PlainPass&& plain_pass = {}) {
  scratch.seen.clear();
  const size_t last = g.size() - 1;
  // Pairs are remembered only while an older source may report them again.
  auto offer = [&](size_t p, NodeId node, const NeighborRecord& r) __attribute__((always_inline)) {
    if (skip(r)) return false;
    if (!scratch.seen.empty() && scratch.seen.contains(std::pair{node, r.edge_id})) return false;
    if (p < last) scratch.seen.emplace(node, r.edge_id);
    if ((p > 0 && g.edge_hidden_at(r.edge_id, p)) || g.node_deleted(r.node_id)) return false;
    if (!valid_at(r, epoch)) return false;
    return visit(node, r);
  };
  for (size_t p = 0; p < g.memtable_count(); ++p) {
    for (NodeId node : frontier) {
      if (g.node_deleted(node)) continue;
      scratch.records.clear();
      VS_TRY(g.source_edges(p, node, direction, labels, scratch.records));
      for (const NeighborRecord& r : scratch.records) {
        if (offer(p, node, r)) return true;
      }
    }
  }
  const AdjacencyEpoch valid_epoch(epoch);
  for (size_t p = g.memtable_count(); p < g.size(); ++p) {
    scratch.self_loops.clear();
    NodeId checked = 0;
    bool hidden = false;
    // Without tombstones, in the oldest source and with no pair met in a
    // newer one, only validity decides a record: `plain` walks skip the
    // other checks.
    auto segment_pass = [&](EdgeDirection pass, auto plain) -> Result<bool> {
      const bool second = direction == EdgeDirection::Both && pass == EdgeDirection::Incoming;
      // An ids-only plain walk leaves the validity test to the decode.
      constexpr bool decode_tests = decltype(plain)::value && fields == EdgeFields::IdsOnly;
      return g.template segment_postings<fields>(
          p, frontier, pass, labels, scratch.records,
          [&](NodeId node, const NeighborRecord& r) __attribute__((always_inline)) {
            if constexpr (!decltype(plain)::value) {
              if (node != checked || checked == 0) {
                checked = node;
                hidden = g.node_deleted(node);
              }
              if (hidden) return false;
            }
            if (direction == EdgeDirection::Both && r.node_id == node) {
              // A self-loop sits in both indexes: the outgoing pass reports it.
              if (!second) {
                scratch.self_loops.insert(r.edge_id);
              } else if (scratch.self_loops.contains(r.edge_id)) {
                return false;
              }
            }
            if constexpr (decode_tests) {
              if (skip(r)) return false;
              return visit(node, r);
            } else if constexpr (decltype(plain)::value) {
              if (skip(r) || !valid_at(r, epoch)) return false;
              return visit(node, r);
            } else {
              return offer(p, node, r);
            }
          },
          decode_tests ? &valid_epoch : nullptr);
    };
    const bool plain = !g.any_tombstones() && p == last && scratch.seen.empty();
    if constexpr (fields == EdgeFields::IdsOnly && !std::is_same_v<std::remove_cvref_t<PlainPass>, NoPlainPass>) {
      if (plain && direction != EdgeDirection::Both) {
        if (const std::optional<bool> stopped = VS_TRY(plain_pass(p, direction, valid_epoch))) {
          if (*stopped) return true;
          continue;
        }
      }
    }
    for (EdgeDirection pass : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      if (direction != EdgeDirection::Both && pass != direction) continue;
      const bool stopped = plain ? VS_TRY(segment_pass(pass, std::true_type{}))
                                 : VS_TRY(segment_pass(pass, std::false_type{}));
      if (stopped) return true;
    }
  }
  return false;
}

// The epoch of a read: `at_epoch` when given, else the wall clock in ms (0
// before 1970).
int64_t read_epoch(std::optional<int64_t> at_epoch);

// Whether the view holds at least one prune policy.
bool has_prune_policies(const SourceList& sources);

// The ids among `ids` (any order, repeats allowed) whose nodes the view's
// prune policies hide now; empty without policies.
Result<IdSet> hidden_neighbor_ids(const SourceList& sources, std::vector<NodeId> ids);

// The ids among `ids` that exist at the snapshot and no cutoff hides.
Result<IdSet> live_nodes(const SourceList& sources, std::span<const PruneCutoff> cutoffs,
                         std::span<const NodeId> ids);

}  // namespace velstrand::graph
