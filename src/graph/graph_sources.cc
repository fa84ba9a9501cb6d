// The adjacency of one node as a read view sees it, the walk every graph read
// shares, and the per-source cursors in edge id order that neighbour pages
// merge.
#include "graph/graph_sources.h"

#include <algorithm>

#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/read/read_listings.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_listings.h"
#include "util/clock.h"
#include "util/thread_storage.h"

namespace velstrand::graph {

// Flattens a SourceList into tables indexed by source position: the active memtable, the frozen
// ones, then the segments. A node's edges are read from one source at a time, whole through
// source_edges or in ascending edge id through the cursor that edge_cursor returns. Each segment's
// own tombstones are applied while its payload rows are decoded; deletions recorded in other
// sources are asked for through edge_tombstoned_through. The result keeps raw pointers to the list
// and its memtables, so the list must outlive it and any cursor.
Result<GraphSources> GraphSources::open(const SourceList& sources) {
  GraphSources g;
  g.list_ = &sources;
  g.memtables_.push_back(sources.active_memtable.get());
  for (const ImmutableMemtable& f : frozen_memtables(sources)) g.memtables_.push_back(f.memtable.get());
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    g.segments_.push_back(s);
    g.payloads_.push_back(VS_TRY(s->adjacency_payloads()));
    g.sidecars_.push_back(s->degree_sidecar());
    // One segment without a sidecar is enough to clear the flag. The null is still pushed, so
    // sidecars_ keeps one entry per segment.
    if (s->degree_sidecar() == nullptr) g.all_sidecars_ = false;
  }
  for (const Memtable* m : g.memtables_) {
    g.memtable_edges_.push_back(memtable_holds_edges(*m));
    // Most memtables hold no tombstone: one look spares building the set.
    if (!memtable_holds_tombstones(*m)) {
      // The empty set keeps this vector in step with memtables_, because edge_tombstoned_through
      // indexes both by the same position.
      g.memtable_deleted_edges_.emplace_back();
      continue;
    }
    g.memtable_deleted_edges_.push_back(memtable_deleted_edge_ids(*m, sources.snapshot_seq));
    g.any_tombstones_ |= !g.memtable_deleted_edges_.back().empty();
  }
  g.deleted_nodes_ = VS_TRY(DeletedNodes::gather(sources));
  g.any_tombstones_ |= g.deleted_nodes_.any();
  for (const SegmentReadSource* s : g.segments_) g.any_tombstones_ |= !s->edge_tombstones().empty();
  return g;
}

// The returned pointer leads either into this thread's slot or into `owned`. A slot pointer lasts
// only until a call on the same thread with another list replaces the contents; the other kind
// lasts as long as `owned` is left alone.
Result<const GraphSources*> GraphSources::open_reused(const std::shared_ptr<const SourceList>& sources,
                                                     std::optional<GraphSources>& owned) {
  // Keyed by the list's owner: a weak reference keeps the control block, so
  // another list cannot take its place while the key is held.
  struct Kept {
    std::weak_ptr<const SourceList> key;
    std::optional<GraphSources> sources;
  };
  thread_local ThreadScratch<Kept> slot;
  Kept& kept = slot.get();
  // Neither owner ordering before the other means that both share one control block. This also
  // works on an expired key, without locking it.
  auto same = [](const std::weak_ptr<const SourceList>& a, const std::shared_ptr<const SourceList>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  };
  if (kept.sources && kept.sources->list_ == sources.get() && same(kept.key, sources)) {
    return &*kept.sources;
  }
  // Emptied before opening, so an open that fails leaves no entry behind and the next call starts
  // afresh.
  kept.key.reset();
  kept.sources.reset();
  GraphSources g = VS_TRY(open(*sources));
  auto empty = [](const IdSet& set) { return set.empty(); };
  // Only sources without any deletion set built from a memtable stay in the slot. Otherwise the
  // result goes to the caller through `owned`, and the next call for the same list opens it again.
  if (!g.deleted_nodes_.holds_memtable_sets() &&
      std::all_of(g.memtable_deleted_edges_.begin(), g.memtable_deleted_edges_.end(), empty)) {
    kept.sources.emplace(std::move(g));
    kept.key = sources;
    return &*kept.sources;
  }
  owned.emplace(std::move(g));
  return &*owned;
}

// Looks in every source from 0 up to and including `position`. With two memtables and three
// segments, position 3 asks both memtable sets and segments 0 and 1, but not segment 2.
bool GraphSources::edge_tombstoned_through(EdgeId id, size_t position) const {
  const size_t m = memtables_.size();
  for (size_t q = 0; q <= position && q < size(); ++q) {
    if (q < m) {
      if (memtable_deleted_edges_[q].contains(id)) return true;
      continue;
    }
    if (segments_[q - m]->edge_tombstones().contains(id)) return true;
  }
  return false;
}

// Appends to `out` without clearing it, so a caller can collect several sources in one vector.
// After a failure `out` may hold part of the source's edges.
Result<void> GraphSources::source_edges(size_t position, NodeId node, EdgeDirection direction,
                                        const EdgeLabelIds& labels,
                                        std::vector<NeighborRecord>& out) const {
  if (position < memtables_.size()) {
    if (!memtable_edges_[position]) return {};
    for (const AdjacencyEntry& e :
         memtable_neighbor_entries(*memtables_[position], node, direction, labels, list_->snapshot_seq)) {
      out.push_back(NeighborRecord{e.other_id, e.edge_id, e.valid_from, e.valid_to, e.label_id, e.weight});
    }
    return {};
  }
  const SegmentReadSource* s = segments_[position - memtables_.size()];
  if (const std::optional<AdjacencyPayloads>& p = payloads_[position - memtables_.size()]) {
    // Both: the outgoing rows, then the incoming ones without the
    // self-loops the outgoing rows listed.
    const NodeId one[] = {node};
    auto pass = [&](bool incoming) -> Result<void> {
      const PayloadBytes postings = p->postings(incoming);
      return for_each_adjacency_row(
          p->index(incoming), one, labels,
          [&](const AdjacencyIndexRow& row) -> Result<void> { return append_row(*s, postings, row, out); },
          p->directory(incoming));
    };
    const size_t out_begin = out.size();
    if (direction != EdgeDirection::Incoming) VS_TRY(pass(false));
    if (direction == EdgeDirection::Outgoing) return {};
    const size_t in_begin = out.size();
    VS_TRY(pass(true));
    if (direction != EdgeDirection::Both) return {};
    // A self-loop stands in both the outgoing and the incoming rows. For node 7 with outgoing
    // edges 10 to 9 and 11 to 7, and incoming edges 11 from 7 and 12 from 4, loops is {11}; the
    // second 11 is dropped and 10, 11, 12 remain.
    EdgeIdSet loops;
    for (size_t i = out_begin; i < in_begin; ++i) {
      if (out[i].node_id == node) loops.insert(out[i].edge_id);
    }
    if (loops.empty()) return {};
    // Compacts in place: keep never passes i, so no record is overwritten before it is read, and
    // the outgoing part before in_begin stays untouched.
    size_t keep = in_begin;
    for (size_t i = in_begin; i < out.size(); ++i) {
      if (out[i].node_id != node || !loops.contains(out[i].edge_id)) out[keep++] = out[i];
    }
    out.resize(keep);
    return {};
  }
  std::vector<AdjacencyHit> hits = VS_TRY(s->segment_neighbors(node, direction, labels));
  out.reserve(out.size() + hits.size());
  for (const AdjacencyHit& h : hits) {
    out.push_back(NeighborRecord{h.neighbour, h.edge_id, h.valid_from, h.valid_to, h.label, h.weight});
  }
  return {};
}

namespace {

NeighborRecord record_of(const AdjacencyEntry& e) {
  return NeighborRecord{e.other_id, e.edge_id, e.valid_from, e.valid_to, e.label_id, e.weight};
}

}  // namespace

// The cursor comes back already standing on its first edge with an id above `after`, or with has_
// false when there is none. `first_run` matters only for memtables.
Result<SourceEdgeCursor> GraphSources::edge_cursor(size_t position, NodeId node, EdgeDirection direction,
                                                   const EdgeLabelIds& labels, std::optional<EdgeId> after,
                                                   size_t first_run) const {
  SourceEdgeCursor c;
  if (position < memtables_.size()) {
    c.kind_ = SourceEdgeCursor::Kind::Memtable;
    c.memtable_ = memtables_[position];
    c.node_ = node;
    c.direction_ = direction;
    c.labels_ = labels;
    c.snapshot_ = list_->snapshot_seq;
    c.resume_ = after;
    c.more_ = true;
    // Zero would stay zero when refill doubles it, so every run would ask for no edges.
    c.next_run_ = std::max<size_t>(first_run, 1);
    VS_TRY(c.refill());
    return c;
  }
  const SegmentReadSource* s = segments_[position - memtables_.size()];
  const std::optional<AdjacencyPayloads>& p = payloads_[position - memtables_.size()];
  if (!p) {
    // Read whole through segment_neighbors, then ordered.
    c.kind_ = SourceEdgeCursor::Kind::Run;
    VS_TRY(source_edges(position, node, direction, labels, c.run_));
    if (after) std::erase_if(c.run_, [&](const NeighborRecord& r) { return r.edge_id <= *after; });
    std::sort(c.run_.begin(), c.run_.end(),
              [](const NeighborRecord& a, const NeighborRecord& b) { return a.edge_id < b.edge_id; });
    c.has_ = !c.run_.empty();
    if (c.has_) c.current_ = c.run_.front();
    return c;
  }
  c.kind_ = SourceEdgeCursor::Kind::Rows;
  c.segment_ = s;
  // Worked out once, so that step can skip both lookups for each posting of a segment without
  // tombstones.
  c.tombstones_ = !s->node_tombstones().empty() || !s->edge_tombstones().empty();
  const NodeId one[] = {node};
  // Both takes the two passes, so a self-loop gets into an outgoing and an incoming row; advance
  // makes sure it is given out once.
  for (const bool incoming : {false, true}) {
    if (direction == (incoming ? EdgeDirection::Outgoing : EdgeDirection::Incoming)) continue;
    const PayloadBytes postings = p->postings(incoming);
    VS_TRY(for_each_adjacency_row(
        p->index(incoming), one, labels,
        [&](const AdjacencyIndexRow& row) -> Result<void> {
          SourceEdgeCursor::Row r;
          r.postings = postings;
          r.at = row.posting_offset;
          r.left = row.posting_count;
          r.label = row.label;
          c.rows_.push_back(r);
          return {};
        },
        p->directory(incoming)));
  }
  for (SourceEdgeCursor::Row& r : c.rows_) {
    // Skipping comes before step because skip_through moves only the read position, while step
    // fills the head that pick_row compares.
    if (after) VS_TRY(c.skip_through(r, *after));
    VS_TRY(c.step(r));
  }
  c.pick_row();
  return c;
}

// Does nothing once the cursor is exhausted. After an error the cursor may be half moved and
// should not be read further.
Result<void> SourceEdgeCursor::advance() {
  if (!has_) return {};
  switch (kind_) {
    case Kind::Rows: {
      const EdgeId id = current_.edge_id;
      for (Row& r : rows_) {
        // Steps every row whose head has the current id, not just the row it came from. A
        // self-loop 11 heading both an outgoing and an incoming row thus leaves both at once.
        if (r.has && r.head.edge_id == id) VS_TRY(step(r));
      }
      pick_row();
      return {};
    }
    case Kind::Memtable:
      if (++at_ == entries_.size()) {
        // The last run said that more may follow. If the new run is empty, refill clears has_ and
        // the cursor ends there.
        if (more_) return refill();
        has_ = false;
        return {};
      }
      current_ = record_of(entries_[at_]);
      return {};
    case Kind::Run:
      if (++at_ == run_.size()) {
        has_ = false;
        return {};
      }
      break;
  }
  current_ = run_[at_];
  return {};
}

// Fetches the memtable's next run of edges after resume_ and stands on its first. An empty run
// ends the cursor.
Result<void> SourceEdgeCursor::refill() {
  // Runs double up to this many edges.
  constexpr size_t kLongestRun = size_t{1} << 16;
  entries_.clear();
  if (entries_.capacity() == 0) entries_.reserve(std::min<size_t>(next_run_, 32));
  more_ = memtable_neighbor_entries_after(*memtable_, node_, direction_, labels_, snapshot_, resume_, next_run_,
                                          entries_);
  // A first run of 100 grows to 200, 400 and so on up to 51200, then stays at 65536. A first run
  // already longer than that, say 100000, keeps its size.
  next_run_ = std::min(next_run_ * 2, std::max(kLongestRun, next_run_));
  at_ = 0;
  has_ = !entries_.empty();
  if (has_) {
    // The run's last id is where the next one resumes, which relies on entries_ being in ascending
    // edge id order.
    resume_ = entries_.back().edge_id;
    current_ = record_of(entries_.front());
  }
  return {};
}

// Decodes only the link of each posting and leaves the first one above `after` unconsumed for step
// to read in full. With ids 3, 8, 12 and `after` 8, it stops with previous 8 and one posting left.
Result<void> SourceEdgeCursor::skip_through(Row& row, EdgeId after) {
  while (row.left > 0) {
    const auto [link, next] = VS_TRY(decode_adjacency_link(row.postings, row.at, row.previous));
    if (link.edge_id > after) break;
    row.at = next;
    row.previous = link.edge_id;
    --row.left;
  }
  return {};
}

// Moves the row to its next posting that the segment's tombstones leave standing. When none is
// left, has stays false and pick_row passes the row over.
Result<void> SourceEdgeCursor::step(Row& row) {
  const TombstoneMarks& dead_nodes = segment_->node_tombstones();
  const TombstoneMarks& dead_edges = segment_->edge_tombstones();
  row.has = false;
  while (row.left > 0) {
    const auto [posting, next] = VS_TRY(decode_adjacency_posting(row.postings, row.at, row.previous));
    // The position, previous id and count move on before the tombstone check, since decoding the
    // following posting needs them even when this one is dropped.
    row.at = next;
    row.previous = posting.edge_id;
    --row.left;
    if (tombstones_ && (dead_edges.contains(posting.edge_id) || dead_nodes.contains(posting.neighbour))) continue;
    row.head = NeighborRecord{posting.neighbour, posting.edge_id, posting.valid_from, posting.valid_to, row.label,
                              posting.weight};
    row.has = true;
    break;
  }
  return {};
}

// A linear merge over the row heads by smallest edge id. On a tie the earlier row wins, so a
// self-loop is given out from its outgoing row.
void SourceEdgeCursor::pick_row() {
  const Row* best = nullptr;
  for (const Row& r : rows_) {
    if (r.has && (best == nullptr || r.head.edge_id < best->head.edge_id)) best = &r;
  }
  has_ = best != nullptr;
  if (has_) current_ = best->head;
}

Result<void> GraphSources::append_row(const SegmentReadSource& s, PayloadBytes postings,
                                      const AdjacencyIndexRow& row, std::vector<NeighborRecord>& out) const {
  const TombstoneMarks& dead_nodes = s.node_tombstones();
  const TombstoneMarks& dead_edges = s.edge_tombstones();
  const bool tombstones = !dead_nodes.empty() || !dead_edges.empty();
  // The callback returns false for dropped and appended postings alike, so a tombstoned posting
  // does not end the row.
  VS_TRY(for_each_row_posting(postings, row, [&](const AdjacencyPosting& posting) {
    if (tombstones && (dead_edges.contains(posting.edge_id) || dead_nodes.contains(posting.neighbour))) {
      return false;
    }
    out.push_back(NeighborRecord{posting.neighbour, posting.edge_id, posting.valid_from, posting.valid_to,
                                 row.label, posting.weight});
    return false;
  }));
  return {};
}

// A given epoch is used as it is; the clock, in milliseconds, is capped at INT64_MAX. node_degrees
// calls this once per batch, so all its nodes are judged at the same instant.
int64_t read_epoch(std::optional<int64_t> at_epoch) {
  if (at_epoch) return *at_epoch;
  const uint64_t now = now_millis();
  return now > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(now);
}

bool has_prune_policies(const SourceList& sources) {
  const auto* policies = prune_policies(sources);
  return policies != nullptr && !policies->empty();
}

// Takes the ids by value to sort and deduplicate them in place: {9, 4, 9} becomes {4, 9}. Repeats
// are normal, as walked_degrees joins the neighbours of many nodes. Without prune policies the
// answer is the empty set, and no lookup is made.
Result<IdSet> hidden_neighbor_ids(const SourceList& sources, std::vector<NodeId> ids) {
  if (!has_prune_policies(sources) || ids.empty()) return IdSet{};
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return filter_visible_node_ids(sources, ids);
}

// Returns the subset of `ids` that are live and match no cutoff; with `cutoffs` empty, the state
// alone decides. Metadata is matched to ids by index, and a repeated id appears once in the set.
Result<IdSet> live_nodes(const SourceList& sources, std::span<const PruneCutoff> cutoffs,
                         std::span<const NodeId> ids) {
  IdSet out;
  if (ids.empty()) return out;
  const std::vector<NodeMetadataEntry> meta = VS_TRY(get_node_metadata_batch(sources, ids));
  for (size_t i = 0; i < ids.size(); ++i) {
    if (meta[i].state != NodeMetadataState::Live) continue;
    if (!cutoffs.empty() && matches_prune_cutoffs(cutoffs, meta[i].labels, meta[i].updated_at, meta[i].weight)) {
      continue;
    }
    out.insert(ids[i]);
  }
  return out;
}

}  // namespace velstrand::graph
