// The marks of edges written onto deleted nodes, in the order a write
// sees its ops: whether any source holds a node tombstone at all (asked
// once, so that a store without deletes pays nothing per edge), then per
// endpoint whether this write or a source deleted it (each id asked once),
// then the marks of the ops that applied added to the write's degree batch.
#include "engine/write/deleted_endpoints.h"

#include "engine/access/source_list.h"
#include "memtable/memtable_listings.h"
#include "segment/read/source_list_segment.h"

namespace velstrand {

DeletedEndpointMarks::DeletedEndpointMarks(const Memtable& active, std::span<const ImmutableMemtable> frozen,
                                           std::span<const SegmentReaderHandle> segments)
    : active_(active), frozen_(frozen), segments_(segments) {}

bool DeletedEndpointMarks::stored_tombstones() {
  if (!stored_tombstones_) {
    bool any = memtable_holds_node_tombstones(active_);
    for (const ImmutableMemtable& f : frozen_) any = any || memtable_holds_node_tombstones(*f.memtable);
    for (const SegmentReaderHandle& seg : segments_) {
      if (any) break;
      Result<const SegmentReadSource*> s = segment_read_source(*seg);
      // A segment that cannot be read is asked per node, and its error is
      // the write's.
      any = !s || !(*s)->node_tombstones().empty();
    }
    stored_tombstones_ = any;
  }
  return *stored_tombstones_;
}

Result<bool> DeletedEndpointMarks::deleted(NodeId id) {
  if (auto w = written_.find(id); w != written_.end()) return w->second;
  if (!stored_tombstones()) return false;
  if (auto s = stored_.find(id); s != stored_.end()) return s->second;
  const bool d = VS_TRY(node_tombstoned_in_sources(active_, frozen_, segments_, id));
  stored_.emplace(id, d);
  return d;
}

Result<void> DeletedEndpointMarks::see_edge(NodeId from, NodeId to, size_t position) {
  if (written_.empty() && !stored_tombstones()) return {};
  if (VS_TRY(deleted(from)) || VS_TRY(deleted(to))) noted_.push_back(Noted{position, from, to});
  return {};
}

Result<void> DeletedEndpointMarks::see(const WalOp& op, size_t position) {
  if (const auto* e = std::get_if<EdgeRecord>(&op)) return see_edge(e->from_id, e->to_id, position);
  if (const auto* n = std::get_if<NodeRecord>(&op)) {
    // Only an id this write deleted is looked at again: a node deleted
    // before it keeps its mark (which costs a walk, never a wrong answer).
    if (auto w = written_.find(n->id); w != written_.end()) w->second = false;
  } else if (const auto* d = std::get_if<WalDeleteNode>(&op)) {
    written_[d->id] = true;
  }
  return {};
}

void DeletedEndpointMarks::add_marks(DegreeDeltaMap& batch, size_t applied) const {
  NodeDegreeDelta mark;
  mark.walk_only_edges = 1;
  for (const Noted& n : noted_) {
    if (n.position >= applied) continue;
    add_node_degree_delta(batch, n.from, mark);
    if (n.to != n.from) add_node_degree_delta(batch, n.to, mark);
  }
}

}  // namespace velstrand
