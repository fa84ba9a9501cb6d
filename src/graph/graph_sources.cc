#include "graph/graph_sources.h"

#include <algorithm>

#include "engine/read/read_listings.h"
#include "engine/sources/source_list.h"
#include "memtable/memtable_adjacency.h"
#include "util/clock.h"

namespace velstrand::graph {

Result<GraphSources> GraphSources::open(const SourceList& sources) {
  GraphSources g;
  g.list_ = &sources;
  g.memtables_.push_back(sources.active_memtable.get());
  for (const ImmutableMemtable& f : frozen_memtables(sources)) g.memtables_.push_back(f.memtable.get());
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    g.segments_.push_back(VS_TRY(segment_read_source(*seg)));
  }
  const size_t last = g.size() - 1;
  g.memtable_deleted_nodes_.resize(g.memtables_.size());
  g.memtable_deleted_edges_.resize(g.memtables_.size());
  for (size_t p = 0; p < g.memtables_.size() && p < last; ++p) {
    g.memtable_deleted_nodes_[p] = memtable_deleted_node_ids(*g.memtables_[p], sources.snapshot_seq);
    g.memtable_deleted_edges_[p] = memtable_deleted_edge_ids(*g.memtables_[p], sources.snapshot_seq);
  }
  return g;
}

bool GraphSources::node_hidden_at(NodeId id, size_t position) const {
  const size_t m = memtables_.size();
  for (size_t q = 0; q <= position && q < size(); ++q) {
    if (q < m ? memtable_deleted_nodes_[q].contains(id) : segments_[q - m]->node_tombstones().contains(id)) {
      return true;
    }
  }
  return false;
}

bool GraphSources::edge_hidden_at(EdgeId id, size_t position) const {
  const size_t m = memtables_.size();
  for (size_t q = 0; q <= position && q < size(); ++q) {
    if (q < m ? memtable_deleted_edges_[q].contains(id) : segments_[q - m]->edge_tombstones().contains(id)) {
      return true;
    }
  }
  return false;
}

bool GraphSources::node_tombstoned_anywhere(NodeId id) const {
  for (const Memtable* m : memtables_) {
    if (memtable_node_deleted_at(*m, id, list_->snapshot_seq)) return true;
  }
  for (const SegmentReadSource* s : segments_) {
    if (s->node_tombstones().contains(id)) return true;
  }
  return false;
}

Result<void> GraphSources::source_edges(size_t position, NodeId node, EdgeDirection direction,
                                        const EdgeLabelIds& labels,
                                        std::vector<NeighborRecord>& out) const {
  if (position < memtables_.size()) {
    for (const AdjacentEdge& e :
         memtable_neighbor_entries(*memtables_[position], node, direction, labels, list_->snapshot_seq)) {
      out.push_back(NeighborRecord{e.other_id, e.edge_id, e.valid_from, e.valid_to, e.label_id, e.weight});
    }
    return {};
  }
  const SegmentReadSource* s = segments_[position - memtables_.size()];
  std::vector<AdjacencyHit> hits = VS_TRY(s->segment_neighbors(node, direction, labels));
  out.reserve(out.size() + hits.size());
  for (const AdjacencyHit& h : hits) {
    out.push_back(NeighborRecord{h.neighbour, h.edge_id, h.valid_from, h.valid_to, h.label, h.weight});
  }
  return {};
}

int64_t read_epoch(std::optional<int64_t> at_epoch) {
  if (at_epoch) return *at_epoch;
  const uint64_t now = now_millis();
  return now > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(now);
}

bool has_prune_policies(const SourceList& sources) {
  const auto* policies = prune_policies(sources);
  return policies != nullptr && !policies->empty();
}

Result<IdSet> hidden_neighbor_ids(const SourceList& sources, std::vector<NodeId> ids) {
  if (!has_prune_policies(sources) || ids.empty()) return IdSet{};
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return filter_visible_node_ids(sources, ids);
}

}  // namespace velstrand::graph
