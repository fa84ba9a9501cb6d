// Reads across the sources of a SourceList, and the rule they all follow.
//
// Read order: the active memtable, then the frozen memtables newest first,
// then the segments newest first. A source's position is its index in that
// order (0 the active memtable, 1..F the frozen memtables, F+1.. the
// segments); a lower position is always the newer source. For one id, the
// first source that holds a version or a tombstone of it decides: a version
// makes the record visible with that content, a tombstone makes it absent
// whatever older sources hold. Memtable versions are chosen by the
// snapshot sequence; segments have no sequence test (every segment is older
// than every memtable of the view) and consult their tombstone set first.
//
// Errors: memtable reads cannot fail. A segment read error ends the lookup
// with that error; it never counts as "absent here", so a damaged newer
// segment cannot make an older copy look current.
//
// Every function runs on the caller's thread (or on the commit coordinator
// for the write path), takes no engine lock and takes each memtable's read
// lock only for the one call that reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/edge_state.h"
#include "core/records.h"
#include "engine/runtime/memtable_set.h"
#include "engine/view/read_view.h"
#include "segment/read/segment_records.h"
#include "segment/read/source_list_segment.h"
#include "util/result.h"

namespace velstrand {

class LoadedSegment;

// --- the sources of a list, in read order ---

std::span<const ImmutableMemtable> frozen_memtables(const SourceList& sources);
std::span<const SegmentReaderHandle> segment_readers(const SourceList& sources);
// The prune policies that travel with the sources; null when none were
// published.
const std::map<std::string, ResolvedPrunePolicy, std::less<>>* prune_policies(
    const SourceList& sources);

// --- point lookups ---

Result<std::optional<NodeRecord>> lookup_node_in_sources(const SourceList& sources,
                                                         EngineSeq snapshot, NodeId id);
// lookup_node_in_sources at the snapshot the sources carry, a segment's
// plain property map kept as its stored bytes (StoredNodeRecord, write_seq
// 0) and a memtable version's properties left in the memtable's stored
// form: its `record.props` is empty and
// `memtable_props` holds the bytes (decode_memtable_node_props reads them);
// `memtable_props` is empty for any other outcome. Built in `out`, where
// the caller keeps it: true when the node is visible (`out` then holds it),
// false when not (`out` unspecified).
Result<bool> lookup_stored_node_keeping_props_into(const SourceList& sources, NodeId id, StoredNodeRecord& out,
                                                   std::optional<Bytes>& memtable_props);
// Where the property bytes of a borrowing lookup are, and in which form.
enum class PropBytesForm : uint8_t {
  None = 0,      // none borrowed: the record's props hold the map
  Memtable = 1,  // a memtable version's stored form (decode_memtable_node_props)
  Plain = 2,     // a segment's plain map (decode_stored_node_props)
};
struct BorrowedPropBytes {
  std::span<const uint8_t> bytes;
  PropBytesForm form = PropBytesForm::None;
};
// Where a key search found the record of the node it names: the segment
// that answered and the offset there (KeyIndexHit); no segment for none.
struct NodeRecordHint {
  const LoadedSegment* segment = nullptr;
  uint64_t record_offset = 0;
  bool plain_props = false;  // the hit's KeyIndexHit::plain_props
};
// lookup_stored_node_keeping_props_into without copying the property
// bytes: `props` points into the source that holds the version (valid while
// the sources are held) whenever that source keeps them as bytes; with
// form None the record's props hold the map. When `hint` names a segment
// that the walk reaches, that segment reads the record at the hinted offset
// instead of searching its record index.
Result<bool> lookup_node_borrowing_props_into(const SourceList& sources, NodeId id, NodeRecord& out,
                                              BorrowedPropBytes& props, const NodeRecordHint& hint = {});
// At the snapshot the sources carry.
Result<std::optional<EdgeRecord>> lookup_edge_in_sources(const SourceList& sources, EdgeId id);

// Whether a source newer than the segment at `segment_position` (counted
// among the segments, 0 the newest) holds a version or a tombstone of the
// edge, so that the segment's copy must not be reported. With position 0
// only the memtables are asked. A newer segment whose record index cannot
// be read fails the test with that error.
Result<bool> edge_shadowed_by_newer_sources(const SourceList& sources, EdgeId id,
                                            uint64_t segment_position);

// True when the edge is shadowed for a copy found in the frozen memtable at
// `frozen_index` (0 the newest frozen memtable): the active memtable or a
// newer frozen memtable holds a version or a tombstone of it at the
// snapshot.
bool edge_shadowed_by_newer_memtables(const SourceList& sources, EdgeId id, size_t frozen_index);

// The test of the two above for the source at `position` in read order (0
// the active memtable, which nothing shadows).
Result<bool> edge_shadowed_at_position(const SourceList& sources, EdgeId id, size_t position);

// The newest state of the edge, regardless of any snapshot: the first
// source that knows the edge decides, a deletion there meaning none. Only
// where no other writer interleaves: on the commit coordinator, where
// `active` is the active memtable, or in WAL replay, where it is the
// memtable being replayed into and `frozen` the memtables replayed before
// it.
Result<std::optional<EdgeDegreeState>> previous_edge_state(
    const Memtable& active, std::span<const ImmutableMemtable> frozen,
    std::span<const SegmentReaderHandle> segments, EdgeId id);

// Whether any of the sources holds a tombstone of node `id`, regardless of
// any snapshot: a node reads hide every edge of. Where previous_edge_state
// may be called, with the same sources.
Result<bool> node_tombstoned_in_sources(const Memtable& active, std::span<const ImmutableMemtable> frozen,
                                        std::span<const SegmentReaderHandle> segments, NodeId id);

// Reads a segment's EdgeRecords record's fixed fields (from, to,
// created_at, updated_at, weight, valid_from, valid_to) without decoding
// its properties. CorruptRecord when they run past the bytes.
Result<EdgeDegreeState> decode_edge_degree_state(std::span<const uint8_t> record);

// The pending requests a batch read starts from: one per input, in input
// order, each naming its input's position (its slot in the answer).
template <typename Request, typename Input>
std::vector<Request> requests_by_position(std::span<const Input> inputs) {
  std::vector<Request> pending;
  pending.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) pending.push_back(Request{i, inputs[i]});
  return pending;
}

}  // namespace velstrand
