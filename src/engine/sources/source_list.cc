/*
 * Answers point lookups of nodes and edges over layered sources by asking the active memtable,
 * then the frozen memtables, then the segments, and stopping at the first one that knows the id. A
 * deletion counts as knowing it, so an older copy never shows through. This depends on the frozen
 * memtables and segments being listed newest first. The node lookups share the walk and differ in
 * how they hand over properties, while the shadow checks ask whether a source newer than a given
 * position already decides an edge. A segment that cannot be read ends the walk with an error,
 * since moving on could return an outdated version.
 */
#include "engine/sources/source_list.h"

#include <bit>
#include <limits>

#include "memtable/memtable_point_reads.h"
#include "segment/segment_reader.h"
#include "segment/segment_source.h"
#include "segment/segment_read_primitives.h"
#include "util/bytes.h"

namespace velstrand {

// With nothing published the span is empty, and the walks then consult only the active memtable.
// The span refers to the published state and must not outlive it.
std::span<const ImmutableMemtable> frozen_memtables(const SourceList& sources) {
  if (!sources.published) return {};
  return sources.published->frozen;
}

std::span<const SegmentReaderHandle> segment_readers(const SourceList& sources) {
  if (!sources.published) return {};
  return sources.published->segments;
}

// Null means nothing is published, as opposed to a published but empty map. The pointer is valid
// only while the published state lives.
const std::map<std::string, ResolvedPrunePolicy, std::less<>>* prune_policies(
    const SourceList& sources) {
  if (!sources.published) return nullptr;
  return &sources.published->prune_policies;
}

namespace {

// The newest version of node `id`: the memtables newest first, then the segments newest first, a segment's tombstone ending the
// walk. A memtable is asked by `read_memtable(memtable, found)` (as
// memtable_node_at, at the read's snapshot) and its version taken over by
// `from_record`; a segment's is read by `from_segment(reader, source)`.
template <typename Out, typename ReadMemtable, typename FromRecord, typename FromSegment>
Result<std::optional<Out>> newest_node_version(const SourceList& sources, NodeId id, ReadMemtable&& read_memtable,
                                               FromRecord&& from_record, FromSegment&& from_segment) {
  std::optional<NodeRecord> found;
  // Live and deleted both settle the lookup. `found` stays empty for a deletion, which `taken`
  // turns into an empty result.
  auto memtable_decides = [&](const Memtable& m) { return read_memtable(m, found) != NodeMetaState::Absent; };
  auto taken = [&]() -> std::optional<Out> {
    if (!found) return std::nullopt;
    return from_record(std::move(*found));
  };
  if (memtable_decides(*sources.active_memtable)) return taken();
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (memtable_decides(*f.memtable)) return taken();
  }
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    // The tombstone is tested before the record, and returning here keeps the older segments from
    // being asked.
    if (s->node_tombstones().contains(id)) return std::nullopt;
    std::optional<Out> out = VS_TRY(from_segment(*seg, *s));
    if (out) return out;
  }
  return std::nullopt;
}

// A segment's version of node `id` with a plain property map kept as its
// stored bytes.
Result<std::optional<StoredNodeRecord>> stored_segment_node(const SegmentReader& reader,
                                                            const SegmentReadSource& s, NodeId id) {
  // Only a loaded segment can hand back the stored property bytes; for other readers the record is
  // decoded and the stored part is left empty.
  if (const LoadedSegment* loaded = loaded_segment_of(reader)) return loaded->get_stored_node(id);
  std::optional<NodeRecord> r = VS_TRY(s.get_segment_node(id));
  if (!r) return std::nullopt;
  return StoredNodeRecord{std::move(*r), {}};
}

}  // namespace

// The snapshot is the caller's and may differ from the one in `sources`. It limits what the
// memtables show; the segment reads are not given it.
Result<std::optional<NodeRecord>> lookup_node_in_sources(const SourceList& sources,
                                                         EngineSeq snapshot, NodeId id) {
  return newest_node_version<NodeRecord>(
      sources, id,
      [id, snapshot](const Memtable& m, std::optional<NodeRecord>& found) {
        return memtable_node_at(m, id, snapshot, found);
      },
      [](NodeRecord&& r) { return std::move(r); },
      [id](const SegmentReader&, const SegmentReadSource& s) { return s.get_segment_node(id); });
}

Result<std::optional<StoredNodeRecord>> lookup_stored_node_in_sources(const SourceList& sources, NodeId id) {
  return newest_node_version<StoredNodeRecord>(
      sources, id,
      [id, snapshot = sources.snapshot_seq](const Memtable& m, std::optional<NodeRecord>& found) {
        return memtable_node_at(m, id, snapshot, found);
      },
      [](NodeRecord&& r) { return StoredNodeRecord{std::move(r), {}}; },
      [id](const SegmentReader& reader, const SegmentReadSource& s) { return stored_segment_node(reader, s, id); });
}

// True means a live node was found. `memtable_props` is engaged only when a memtable supplied it,
// so the caller can tell which source the properties came from.
Result<bool> lookup_stored_node_keeping_props_into(const SourceList& sources, NodeId id, StoredNodeRecord& out,
                                                   std::optional<Bytes>& memtable_props) {
  memtable_props.reset();
  const EngineSeq snapshot = sources.snapshot_seq;
  std::optional<NodeRecord> found;
  auto memtable_decides = [&](const Memtable& m) {
    Bytes props;
    const NodeMetaState state = memtable_node_at_keeping_props(m, id, snapshot, found, props);
    // The bytes are handed over only for a live version, so a deletion leaves the output as it was
    // reset.
    if (state == NodeMetaState::Live) memtable_props = std::move(props);
    return state != NodeMetaState::Absent;
  };
  auto taken = [&] {
    if (!found) return false;
    out.record = std::move(*found);
    // `out` may be reused between calls; without the reset, stored bytes of an earlier node would
    // remain beside this record.
    out.stored_props.reset();
    return true;
  };
  if (memtable_decides(*sources.active_memtable)) return taken();
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (memtable_decides(*f.memtable)) return taken();
  }
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    if (s->node_tombstones().contains(id)) return false;
    if (const LoadedSegment* loaded = loaded_segment_of(*seg)) {
      // The loaded segment fills `out` directly, with no temporary record. False means it lacks
      // the id, and the next older segment is tried.
      if (VS_TRY(loaded->read_stored_node_into(id, out))) return true;
      continue;
    }
    found = VS_TRY(s->get_segment_node(id));
    if (found) return taken();
  }
  return false;
}

// The record goes into `out` and its property bytes are borrowed through `props`, with `form`
// telling how to read them. The bytes are not copied here, so the sources must stay alive while
// `props` is in use.
Result<bool> lookup_node_borrowing_props_into(const SourceList& sources, NodeId id, NodeRecord& out,
                                              BorrowedPropBytes& props) {
  // The later paths that have no bytes to lend leave `props` alone, so it must not carry a span
  // from an earlier call.
  props = {};
  const EngineSeq snapshot = sources.snapshot_seq;
  // The newest memtable that knows the id decides.
  auto memtable_decides = [&](const Memtable& m, bool& live) {
    const NodeMetaState state = memtable_node_at_borrowing_props(m, id, snapshot, out, props.bytes);
    live = state == NodeMetaState::Live;
    if (live) props.form = PropBytesForm::Memtable;
    return state != NodeMetaState::Absent;
  };
  bool live = false;
  if (memtable_decides(*sources.active_memtable, live)) return live;
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (memtable_decides(*f.memtable, live)) return live;
  }
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    if (s->node_tombstones().contains(id)) return false;
    if (const LoadedSegment* loaded = loaded_segment_of(*seg)) {
      std::optional<std::span<const uint8_t>> plain;
      if (!VS_TRY(loaded->read_node_borrowing_props(id, out, plain))) continue;
      // When the segment offers no plain bytes, `props` keeps its reset value and the node still
      // counts as found.
      if (plain) props = {*plain, PropBytesForm::Plain};
      return true;
    }
    std::optional<NodeRecord> found = VS_TRY(s->get_segment_node(id));
    if (found) {
      out = std::move(*found);
      return true;
    }
  }
  return false;
}

Result<std::optional<EdgeRecord>> lookup_edge_in_sources(const SourceList& sources, EdgeId id) {
  const EngineSeq snapshot = sources.snapshot_seq;
  auto memtable_decides = [&](const Memtable& m, std::optional<EdgeRecord>& out) {
    out = memtable_get_edge_at(m, id, snapshot);
    // An empty record alone could mean deleted or unknown, so the deletion is asked for
    // separately. Without this a deleted edge would be looked up again in older sources.
    return out.has_value() || memtable_edge_deleted_at(m, id, snapshot);
  };
  std::optional<EdgeRecord> found;
  if (memtable_decides(*sources.active_memtable, found)) return found;
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (memtable_decides(*f.memtable, found)) return found;
  }
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    if (s->edge_tombstones().contains(id)) return std::nullopt;
    found = VS_TRY(s->get_segment_edge(id));
    if (found) return found;
  }
  return std::nullopt;
}

// `frozen_index` is exclusive: 2 asks the active memtable and frozen memtables 0 and 1. A value
// past the end asks them all. A deletion shadows the edge just as a newer version does.
bool edge_shadowed_by_newer_memtables(const SourceList& sources, EdgeId id, size_t frozen_index) {
  const EngineSeq snapshot = sources.snapshot_seq;
  if (memtable_edge_state_at(*sources.active_memtable, id, snapshot) != MemtableEdgeState::Absent) {
    return true;
  }
  auto frozen = frozen_memtables(sources);
  for (size_t i = 0; i < frozen_index && i < frozen.size(); ++i) {
    if (memtable_edge_state_at(*frozen[i].memtable, id, snapshot) != MemtableEdgeState::Absent) {
      return true;
    }
  }
  return false;
}

// All memtables are newer than any segment, so they are asked first. `segment_position` is
// exclusive as well: 0 asks no segment.
Result<bool> edge_shadowed_by_newer_sources(const SourceList& sources, EdgeId id,
                                            uint64_t segment_position) {
  if (edge_shadowed_by_newer_memtables(sources, id, frozen_memtables(sources).size())) return true;
  auto segments = segment_readers(sources);
  for (uint64_t j = 0; j < segment_position && j < segments.size(); ++j) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*segments[j]));
    if (s->edge_tombstones().contains(id)) return true;
    // An unreadable index of a newer segment is reported rather than taken
    // as "not here": otherwise the older copy would pass for current.
    if (VS_TRY(s->find_edge_record(id))) return true;
  }
  return false;
}

// Positions number the sources newest first: 0 is the active memtable, then the frozen memtables,
// then the segments. With 3 frozen memtables, position 2 is frozen index 1, and position 5 is
// segment 5 - 1 - 3 = 1, for which segment 0 is also asked.
Result<bool> edge_shadowed_at_position(const SourceList& sources, EdgeId id, size_t position) {
  if (position == 0) return false;
  const size_t frozen = frozen_memtables(sources).size();
  if (position <= frozen) return edge_shadowed_by_newer_memtables(sources, id, position - 1);
  return edge_shadowed_by_newer_sources(sources, id, position - 1 - frozen);
}

namespace {

// EdgeRecords record layout (little-endian, unaligned): from u64 at 0, to
// u64 at 8, label u32 at 16, created_at i64 at 20, updated_at i64 at 28,
// weight f32 at 36, valid_from i64 at 40, valid_to i64 at 48, property
// length u32 at 56, properties from 60.
template <typename T>
Result<T> read_fixed(std::span<const uint8_t> bytes, uint64_t offset, const char* type) {
  // The bound is tested by subtraction, so a huge offset cannot wrap around as offset + sizeof(T)
  // could. In 60 bytes, a u32 at 56 fits exactly, while a u64 there fails because only 4 bytes
  // remain.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    return Err(read_out_of_range_error(type, offset, bytes.size()));
  }
  return get_le<T>(bytes.data() + offset);
}

}  // namespace

// Reads only fixed fields, the last ending at byte 56, so a shorter record fails with an error.
// The label, the property length and the properties are not looked at.
Result<EdgeDegreeState> decode_edge_degree_state(std::span<const uint8_t> record) {
  EdgeDegreeState s;
  s.from = VS_TRY(read_fixed<uint64_t>(record, 0, "u64"));
  s.to = VS_TRY(read_fixed<uint64_t>(record, 8, "u64"));
  s.created_at = VS_TRY(read_fixed<int64_t>(record, 20, "i64"));
  s.updated_at = VS_TRY(read_fixed<int64_t>(record, 28, "i64"));
  // The float is read as its 32-bit pattern and reinterpreted, since a numeric conversion would
  // change the value.
  s.weight = std::bit_cast<float>(VS_TRY(read_fixed<uint32_t>(record, 36, "f32")));
  s.valid_from = VS_TRY(read_fixed<int64_t>(record, 40, "i64"));
  s.valid_to = VS_TRY(read_fixed<int64_t>(record, 48, "i64"));
  return s;
}

// Takes the sources one by one instead of a SourceList and applies no snapshot, so it reports the
// newest state present. Empty means the edge is deleted or unknown.
Result<std::optional<EdgeDegreeState>> previous_edge_state(
    const Memtable& active, std::span<const ImmutableMemtable> frozen,
    std::span<const SegmentReaderHandle> segments, EdgeId id) {
  // The largest sequence number, so no deletion is too recent to be seen.
  constexpr EngineSeq kNewest = std::numeric_limits<EngineSeq>::max();
  auto memtable_decides = [&](const Memtable& m, std::optional<EdgeDegreeState>& out) {
    out = memtable_edge_state(m, id);
    return out.has_value() || memtable_edge_deleted_at(m, id, kNewest);
  };
  std::optional<EdgeDegreeState> found;
  if (memtable_decides(active, found)) return found;
  for (const ImmutableMemtable& f : frozen) {
    if (memtable_decides(*f.memtable, found)) return found;
  }
  for (const SegmentReaderHandle& seg : segments) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    if (s->edge_tombstones().contains(id)) return std::nullopt;
    auto location = VS_TRY(s->find_edge_record(id));
    // This segment neither holds nor deletes the edge, so an older one may still have it.
    if (!location) continue;
    auto bytes = VS_TRY(s->edge_record_bytes(*location));
    return VS_TRY(decode_edge_degree_state(bytes));
  }
  return std::nullopt;
}

}  // namespace velstrand
