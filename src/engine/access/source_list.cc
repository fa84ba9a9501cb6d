// Reads across the sources of a SourceList, and the rule they all follow.
#include "engine/access/source_list.h"

#include <bit>
#include <limits>

#include "memtable/memtable_point_reads.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_source.h"
#include "segment/read/segment_read_primitives.h"
#include "util/bytes.h"

namespace velstrand {

// Resolves one node or edge across the sources of a view by walking from newest to oldest: active
// memtable, frozen memtables, segments. The first source that holds a version or a delete decides,
// and a segment's tombstones are tested before its own records. Lookups return the deciding
// version, the shadow checks ask whether a newer source has an entry at all, and the last two
// functions read the current state without a snapshot. Without a published part the lists are
// empty and only the active memtable is read.
std::span<const ImmutableMemtable> frozen_memtables(const SourceList& sources) {
  if (!sources.published) return {};
  return sources.published->frozen;
}

std::span<const SegmentReaderHandle> segment_readers(const SourceList& sources) {
  if (!sources.published) return {};
  return sources.published->segments;
}

const std::map<std::string, ResolvedPrunePolicy, std::less<>>* prune_policies(
    const SourceList& sources) {
  // Null means there is no published part; a published part without policies gives an empty map
  // instead.
  if (!sources.published) return nullptr;
  return &sources.published->prune_policies;
}

namespace {

// The walk of every single-node read: the memtables newest first, then the
// segments newest first, the first source that knows the id deciding and a
// segment's tombstone ending the walk. `read_memtable(memtable)` reads a
// memtable's version at the read's snapshot and returns its state;
// `read_segment(reader, source)` reads a segment's version and tells
// whether the segment holds one. True when the node is visible, false
// when not.
template <typename ReadMemtable, typename ReadSegment>
Result<bool> newest_node_version(const SourceList& sources, NodeId id, ReadMemtable&& read_memtable,
                                 ReadSegment&& read_segment) {
  // Absent means this memtable knows nothing of the id at the snapshot and the walk goes on. Any
  // other state ends it, so a delete here hides live versions in older sources.
  if (const NodeMetaState state = read_memtable(*sources.active_memtable); state != NodeMetaState::Absent) {
    return state == NodeMetaState::Live;
  }
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (const NodeMetaState state = read_memtable(*f.memtable); state != NodeMetaState::Absent) {
      return state == NodeMetaState::Live;
    }
  }
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    // The skip also passes over the tombstone test below, so holds_node_entries has to be true for
    // a segment that holds nothing but node tombstones.
    if (!seg->holds_node_entries()) continue;
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    // Most segments hold no tombstone: no hash of the id for them.
    const TombstoneMarks& tombstones = s->node_tombstones();
    if (!tombstones.empty() && tombstones.contains(id)) return false;
    // A read error ends the walk here. Going on to an older segment could return a version that
    // this one replaces.
    if (VS_TRY(read_segment(*seg, *s))) return true;
  }
  return false;
}

}  // namespace

// Memtables are read at the `snapshot` argument, not at sources.snapshot_seq as in the borrowing
// lookup below.
Result<std::optional<NodeRecord>> lookup_node_in_sources(const SourceList& sources,
                                                         EngineSeq snapshot, NodeId id) {
  std::optional<NodeRecord> found;
  const bool visible = VS_TRY(newest_node_version(
      sources, id, [&](const Memtable& m) { return memtable_node_at(m, id, snapshot, found); },
      [&](const SegmentReader&, const SegmentReadSource& s) -> Result<bool> {
        found = VS_TRY(s.get_segment_node(id));
        return found.has_value();
      }));
  // The walk's verdict decides, not whether `found` was filled.
  if (!visible) return std::nullopt;
  return found;
}

Result<bool> lookup_stored_node_keeping_props_into(const SourceList& sources, NodeId id, StoredNodeRecord& out,
                                                   std::optional<Bytes>& memtable_props) {
  // Both outputs are cleared first so that a reused record keeps no bytes of an earlier node. At
  // most one is set afterwards; when neither is, the bytes were not borrowed in either form and
  // the caller has only out.record to go by.
  memtable_props.reset();
  out.stored_props.reset();
  BorrowedPropBytes props;
  if (!VS_TRY(lookup_node_borrowing_props_into(sources, id, out.record, props))) return false;
  // The borrowed bytes are copied, so the result does not depend on how long the source keeps
  // them.
  if (props.form == PropBytesForm::Memtable) memtable_props.emplace(props.bytes.begin(), props.bytes.end());
  if (props.form == PropBytesForm::Plain) out.stored_props.emplace(props.bytes.begin(), props.bytes.end());
  return true;
}

Result<bool> lookup_node_borrowing_props_into(const SourceList& sources, NodeId id, NodeRecord& out,
                                              BorrowedPropBytes& props, const NodeRecordHint& hint) {
  props = {};
  return newest_node_version(
      sources, id,
      [&](const Memtable& m) {
        const NodeMetaState state = memtable_node_at_borrowing_props(m, id, sources.snapshot_seq, out, props.bytes);
        // The form is set only for a live version; for a deleted or absent one it stays at its
        // default, so leftover bytes are not taken for properties.
        if (state == NodeMetaState::Live) props.form = PropBytesForm::Memtable;
        return state;
      },
      [&](const SegmentReader& reader, const SegmentReadSource& s) -> Result<bool> {
        if (const LoadedSegment* loaded = loaded_segment_of(reader)) {
          std::optional<std::span<const uint8_t>> plain;
          // A record offset means something only in the segment it was taken from, so it is passed
          // on just when the walk has reached that segment. In other segments the record is looked
          // up by id.
          const std::optional<uint64_t> offset =
              loaded == hint.segment ? std::optional<uint64_t>(hint.record_offset) : std::nullopt;
          if (!VS_TRY(loaded->read_node_borrowing_props(id, out, plain, offset, hint.plain_props))) return false;
          if (plain) props = {*plain, PropBytesForm::Plain};
          return true;
        }
        // A reader without a loaded segment cannot lend bytes: the whole record is moved into
        // `out`, and `props` stays empty.
        std::optional<NodeRecord> found = VS_TRY(s.get_segment_node(id));
        if (!found) return false;
        out = std::move(*found);
        return true;
      });
}

Result<std::optional<EdgeRecord>> lookup_edge_in_sources(const SourceList& sources, EdgeId id) {
  const EngineSeq snapshot = sources.snapshot_seq;
  // Tells whether this memtable settles the question. It does so with a version in `out`, or with
  // `out` empty when the edge is deleted; returning `found` is then right in both cases. The
  // delete is looked up only when there is no version.
  auto memtable_decides = [&](const Memtable& m, std::optional<EdgeRecord>& out) {
    out = memtable_get_edge_at(m, id, snapshot);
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

// `frozen_index` is the position of the memtable holding the copy and is itself not checked: for
// 2, the active memtable and frozen memtables 0 and 1 are. A delete counts as shadowing just as a
// version does.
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

Result<bool> edge_shadowed_by_newer_sources(const SourceList& sources, EdgeId id,
                                            uint64_t segment_position) {
  // Every memtable is newer than every segment, so all frozen ones are checked here, whatever the
  // segment position.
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

// Positions count as in open_range_source_cursors: 0 is the active memtable, then the frozen ones,
// then the segments. With two frozen memtables, position 2 is frozen index 1, position 3 is
// segment 0 and position 5 is segment 2. Nothing is newer than position 0. The last subtraction
// cannot wrap, since position is greater than `frozen` there.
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
  // The offset is compared first because the sizes are unsigned: an offset past the end would make
  // the subtraction wrap to a huge number and pass. In a 60-byte record a u32 at 56 just fits,
  // while a u64 there is refused.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    return Err(read_out_of_range_error(type, offset, bytes.size()));
  }
  return get_le<T>(bytes.data() + offset);
}

}  // namespace

// Reads only the fixed fields it needs, passing over the label and stopping before the property
// length. A record of 56 bytes is therefore enough; a shorter one gives an out-of-range error.
Result<EdgeDegreeState> decode_edge_degree_state(std::span<const uint8_t> record) {
  EdgeDegreeState s;
  s.from_id = VS_TRY(read_fixed<uint64_t>(record, 0, "u64"));
  s.to_id = VS_TRY(read_fixed<uint64_t>(record, 8, "u64"));
  s.created_at = VS_TRY(read_fixed<int64_t>(record, 20, "i64"));
  s.updated_at = VS_TRY(read_fixed<int64_t>(record, 28, "i64"));
  // The weight is read as its 32 raw bits and reinterpreted, not converted from an integer.
  s.weight = std::bit_cast<float>(VS_TRY(read_fixed<uint32_t>(record, 36, "f32")));
  s.valid_from = VS_TRY(read_fixed<int64_t>(record, 40, "i64"));
  s.valid_to = VS_TRY(read_fixed<int64_t>(record, 48, "i64"));
  return s;
}

// Asks whether any source marks the node deleted, not whether it is visible. A live version does
// not stop the walk: a node tombstoned in an old segment and written again to the active memtable
// still answers true.
Result<bool> node_tombstoned_in_sources(const Memtable& active, std::span<const ImmutableMemtable> frozen,
                                        std::span<const SegmentReaderHandle> segments, NodeId id) {
  // The largest sequence number puts every write in range, so the memtables answer for their
  // latest state.
  constexpr EngineSeq kNewest = std::numeric_limits<EngineSeq>::max();
  if (memtable_node_deleted_at(active, id, kNewest)) return true;
  for (const ImmutableMemtable& f : frozen) {
    if (memtable_node_deleted_at(*f.memtable, id, kNewest)) return true;
  }
  for (const SegmentReaderHandle& seg : segments) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    if (s->node_tombstones().contains(id)) return true;
  }
  return false;
}

Result<std::optional<EdgeDegreeState>> previous_edge_state(
    const Memtable& active, std::span<const ImmutableMemtable> frozen,
    std::span<const SegmentReaderHandle> segments, EdgeId id) {
  constexpr EngineSeq kNewest = std::numeric_limits<EngineSeq>::max();
  auto memtable_decides = [&](const Memtable& m, std::optional<EdgeDegreeState>& out) {
    out = memtable_edge_state(m, id);
    // The delete test keeps the walk from reaching an older segment's copy of an edge that has
    // since been deleted.
    return out.has_value() || memtable_edge_deleted_at(m, id, kNewest);
  };
  std::optional<EdgeDegreeState> found;
  if (memtable_decides(active, found)) return found;
  for (const ImmutableMemtable& f : frozen) {
    if (memtable_decides(*f.memtable, found)) return found;
  }
  for (const SegmentReaderHandle& seg : segments) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    // A tombstone ends the search with no previous state, even if this segment or an older one
    // still stores a record.
    if (s->edge_tombstones().contains(id)) return std::nullopt;
    auto location = VS_TRY(s->find_edge_record(id));
    if (!location) continue;
    auto bytes = VS_TRY(s->edge_record_bytes(*location));
    // Only the degree fields are decoded from the record's bytes; its properties are left alone.
    return VS_TRY(decode_edge_degree_state(bytes));
  }
  return std::nullopt;
}

}  // namespace velstrand
