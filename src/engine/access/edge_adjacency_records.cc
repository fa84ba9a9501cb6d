// The edges of a set of nodes read from one segment's adjacency postings,
// their metadata taken from the postings instead of the metadata rows.
#include <algorithm>

#include "engine/access/edge_candidates.h"
#include "engine/access/source_list.h"
#include "memtable/memtable_listings.h"
#include "segment/read/segment_adjacency.h"
#include "util/saturating.h"

namespace velstrand {

namespace {

// A memtable that neither holds an edge version nor a tombstone can shadow
// no segment edge, nor hide any of its endpoints' versions.
bool shadows_nothing(const Memtable& m) { return !memtable_holds_edges(m) && !memtable_holds_tombstones(m); }

}  // namespace

Result<const SegmentReadSource*> lone_edge_segment(const SourceList& sources) {
  const std::span<const SegmentReaderHandle> segments = segment_readers(sources);
  if (segments.size() != 1 || !shadows_nothing(*sources.active_memtable)) return nullptr;
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (!shadows_nothing(*f.memtable)) return nullptr;
  }
  return segment_read_source(*segments.front());
}

Result<std::optional<std::vector<EdgeMetadataRecord>>> single_segment_adjacent_edges(
    const SourceList& sources, std::span<const NodeId> nodes, EdgeDirection direction,
    const AdjacencyLabelFilter& labels, uint64_t limit, bool ordered) {
  using Served = std::optional<std::vector<EdgeMetadataRecord>>;
  const SegmentReadSource* segment = VS_TRY(lone_edge_segment(sources));
  if (segment == nullptr) return Served();
  // Each edge comes at most twice (once from each end under Both), so more
  // hits than twice the limit already mean more than `limit` edges.
  const uint64_t most_hits = saturating_mul(2, limit);
  std::vector<EdgeMetadataRecord> out;
  for (const EdgeDirection pass : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
    if (direction != EdgeDirection::Both && direction != pass) continue;
    const bool outgoing = pass == EdgeDirection::Outgoing;
    for (const NodeId node : nodes) {
      const std::vector<AdjacencyHit> hits = VS_TRY(segment->segment_neighbors(node, pass, labels));
      for (const AdjacencyHit& h : hits) {
        out.push_back(EdgeMetadataRecord{
            {outgoing ? node : h.neighbour, outgoing ? h.neighbour : node, 0, h.valid_from, h.valid_to, h.weight},
            h.label,
            h.edge_id});
      }
      if (out.size() > most_hits) return Served();
    }
  }
  // One direction's postings list each edge once, at its one end on that
  // side; only Both meets an edge twice.
  if (!ordered && direction != EdgeDirection::Both) {
    if (out.size() > limit) return Served();
    return Served(std::move(out));
  }
  std::sort(out.begin(), out.end(),
            [](const EdgeMetadataRecord& a, const EdgeMetadataRecord& b) { return a.id < b.id; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const EdgeMetadataRecord& a, const EdgeMetadataRecord& b) { return a.id == b.id; }),
            out.end());
  if (out.size() > limit) return Served();
  return Served(std::move(out));
}

}  // namespace velstrand
