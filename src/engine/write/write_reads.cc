// The reads of the write path, over the commit coordinator's current state.
#include "engine/write/write_reads.h"

#include <mutex>

#include <absl/container/flat_hash_set.h>

#include "engine/access/source_list.h"
#include "memtable/memtable_listings.h"
#include "segment/read/source_list_segment.h"

namespace velstrand {

namespace {

// Compares the published lists with the runtime's by handle and position, not by memtable content,
// so the same memtables in another order count as a mismatch. The active memtable is left out
// because current_write_sources sets it on the SourceList itself.
bool lists_match(const PublishedReadSources& published, const MemtableSet& memtables,
                 const SegmentSet& segments) {
  // Must come first: the loop below indexes both frozen lists with one counter.
  if (published.frozen.size() != memtables.frozen().size()) return false;
  if (published.segments != segments.list()) return false;
  for (size_t i = 0; i < memtables.frozen().size(); ++i) {
    if (published.frozen[i].memtable != memtables.frozen()[i].memtable) return false;
  }
  return true;
}

}  // namespace

SourceList current_write_sources(const MemtableSet& memtables, const SegmentSet& segments,
                                 const IdCounters& ids,
                                 std::shared_ptr<const PublishedReadSources> published) {
  SourceList s;
  s.active_memtable = memtables.active();
  s.snapshot_seq = ids.last_applied_seq();
  if (!published || !lists_match(*published, memtables, segments)) {
    // Published sources are shared and const, so they are not edited in place. The copy keeps
    // their other fields and replaces the two lists and the active memtable.
    auto own = published ? std::make_shared<PublishedReadSources>(*published)
                         : std::make_shared<PublishedReadSources>();
    own->frozen = memtables.frozen();
    own->segments = segments.list();
    own->active_memtable = memtables.active();
    published = std::move(own);
  }
  s.published = std::move(published);
  return s;
}

SourceList current_write_sources(const PlanningRuntime& rt) {
  return current_write_sources(rt.memtables, rt.segments, rt.ids, rt.published.sources());
}

// Sources are visited in order and `seen` drops repeats, so an id keeps the place of its first
// find: 7, 3 from the active memtable and 3, 9 from a frozen one give 7, 3, 9.
Result<std::vector<NodeId>> all_candidate_node_ids(const SourceList& sources,
                                                   const LabelTokenRegistry& labels) {
  std::vector<NodeId> out;
  absl::flat_hash_set<NodeId> seen;
  auto add = [&](const std::vector<NodeId>& ids) {
    for (NodeId id : ids) {
      if (seen.insert(id).second) out.push_back(id);
    }
  };
  add(memtable_visible_node_ids(*sources.active_memtable, sources.snapshot_seq));
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    add(memtable_visible_node_ids(*f.memtable, sources.snapshot_seq));
  }
  std::span<const SegmentReaderHandle> segments = segment_readers(sources);
  if (segments.empty()) return out;
  // The ids are copied so that the registry's lock is released before any segment is read.
  std::vector<LabelId> label_ids;
  {
    std::shared_lock lock(labels.mutex());
    for (const auto& [id, name] : labels.tokens_locked().node.by_id) label_ids.push_back(id);
  }
  for (const SegmentReaderHandle& reader : segments) {
    const SegmentReadSource* segment = VS_TRY(segment_read_source(*reader));
    // A node with two labels turns up in two postings; `add` keeps the first.
    for (LabelId label : label_ids) add(VS_TRY(segment->collect_label_ids(LabelSpace::Node, label)));
  }
  return out;
}

}  // namespace velstrand
