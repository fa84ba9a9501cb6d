// The ids that any source of a view records as deleted: a memtable's tombstone
// visible at the snapshot, or any segment's tombstone set.
#include "engine/access/source_list_deleted.h"

#include "engine/access/source_list.h"

namespace velstrand {
namespace {

// Builds one union: from_memtable cuts each memtable's set at the snapshot, while segment
// tombstones go in whole. Nothing is taken out again, so an id marked in an old segment stays in
// the result even if a newer source holds a live version.
template <typename FromMemtable, typename FromSegment>
Result<IdSet> gather(const SourceList& sources, FromMemtable from_memtable,
                     FromSegment from_segment) {
  IdSet out = from_memtable(*sources.active_memtable, sources.snapshot_seq);
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    IdSet more = from_memtable(*f.memtable, sources.snapshot_seq);
    out.insert(more.begin(), more.end());
  }
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    for (const auto& [id, mark] : from_segment(*s)) out.insert(id);
  }
  return out;
}

}  // namespace

Result<IdSet> gather_deleted_node_ids(const SourceList& sources) {
  // The lambda spells out its reference return type because a deduced one would copy the segment's
  // whole tombstone set.
  return gather(sources, memtable_deleted_node_ids,
                [](const SegmentReadSource& s) -> const TombstoneMarks& { return s.node_tombstones(); });
}

Result<IdSet> gather_deleted_edge_ids(const SourceList& sources) {
  return gather(sources, memtable_deleted_edge_ids,
                [](const SegmentReadSource& s) -> const TombstoneMarks& { return s.edge_tombstones(); });
}

Result<DeletedNodes> DeletedNodes::gather(const SourceList& sources) {
  DeletedNodes out;
  auto take_memtable = [&](const Memtable& m) {
    // Most memtables hold no node tombstone: one look spares building a set.
    if (!memtable_holds_node_tombstones(m)) return;
    IdSet set = memtable_deleted_node_ids(m, sources.snapshot_seq);
    // A memtable whose node tombstones all lie above the snapshot gives an empty set; storing it
    // would make any() true with nothing deleted.
    if (!set.empty()) out.memtables_.push_back(std::move(set));
  };
  take_memtable(*sources.active_memtable);
  for (const ImmutableMemtable& f : frozen_memtables(sources)) take_memtable(*f.memtable);
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    // Empty sets stay out here too, so any() needs no look inside them.
    if (!s->node_tombstones().empty()) out.segments_.push_back(&s->node_tombstones());
  }
  return out;
}

}  // namespace velstrand
