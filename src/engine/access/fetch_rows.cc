// Batch fetches for query hydration and the key resolution of queries.
#include "engine/access/fetch_rows.h"

#include <algorithm>
#include <functional>

#include "engine/access/batch_walk.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_keys.h"
#include "segment/read/segment_reader.h"

namespace velstrand {
namespace {

// Memtables first (each settles what it holds a version of), then the
// segments newest first; an id a segment's tombstones name stays empty.
template <typename Row, typename Needs, typename AskMemtable, typename AskSegment>
Result<std::vector<std::optional<Row>>> fetch_rows(const SourceList& sources,
                                                   std::span<const uint64_t> ids, const Needs& needs,
                                                   bool edges, AskMemtable ask_memtable,
                                                   AskSegment ask_segment) {
  using Slots = std::span<std::optional<Row>>;
  // Node and edge fetches share this walk and differ in the callbacks. The memtable callback
  // returns the requests it could not settle, and the segment callback fills slots for the
  // requests that tombstones left readable. Slots are addressed by request position, so results
  // line up with `ids`.
  return walk_sources_for_batch<std::optional<Row>>(
      sources, ids,
      [&](const Memtable& m, std::span<const BatchRequest> pending, EngineSeq snapshot, Slots slots) {
        return ask_memtable(m, pending, snapshot, needs, slots);
      },
      [](const SegmentReader& r) -> Result<const LoadedSegment*> {
        const LoadedSegment* seg = loaded_segment_of(r);
        // Skipping such a segment would make its rows look absent, so the whole fetch fails
        // instead.
        if (seg == nullptr) return Err(EngineError::io_message("segment reader has no loaded segment"));
        return seg;
      },
      [edges](const LoadedSegment& seg) -> const TombstoneMarks& {
        // Node and edge ids are marked in separate sets, so `edges` has to agree with the row type
        // being fetched.
        return edges ? seg.edge_tombstones() : seg.node_tombstones();
      },
      [](std::optional<Row>&) {},
      [&](const LoadedSegment& seg, std::span<const BatchRequest> readable, Slots slots) {
        return ask_segment(seg, readable, needs, slots);
      });
}

// The ids of a read whose rows a lone segment reported (segment_rows, one
// per id), as requests of that segment with their rows; no segment when
// the view reads several or no row is known.
struct KnownSegmentRows {
  const LoadedSegment* segment = nullptr;
  std::vector<BatchRequest> requests;
  std::vector<uint64_t> rows;
};

// Pairs each id with its known row, keeping the id's position in the caller's list. For ids 5, 9,
// 12 with rows 3, none, 7 the requests are (0, 5) and (2, 12) and the rows are 3 and 7. The paths
// that use this result read the segment without asking the memtables, so a row may be passed only
// for an id that no memtable holds a newer version of.
KnownSegmentRows known_segment_rows(const SourceList& sources, std::span<const NodeId> ids,
                                    std::span<const uint64_t> segment_rows) {
  KnownSegmentRows out;
  const std::span<const SegmentReaderHandle> segments = segment_readers(sources);
  const LoadedSegment* seg = segments.size() == 1 ? loaded_segment_of(*segments.front()) : nullptr;
  // The rows are matched to ids by index, so a list of another length is ignored as a whole and
  // the caller takes the ordinary walk.
  if (seg == nullptr || segment_rows.size() != ids.size()) return out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (segment_rows[i] == kNoSegmentRow) continue;
    out.requests.push_back(BatchRequest{i, ids[i]});
    out.rows.push_back(segment_rows[i]);
  }
  if (!out.requests.empty()) out.segment = seg;
  return out;
}

// The ids, and their positions, that none of `done` (positions) settled.
struct RestIds {
  std::vector<NodeId> ids;
  std::vector<size_t> at;
};

// Keeps ids and at in step: ids[j] came from position at[j] of the input. A second read over the
// shorter list needs this to put its results back in place.
template <typename Done>
RestIds rest_ids(std::span<const NodeId> ids, Done done) {
  RestIds out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (done(i)) continue;
    out.ids.push_back(ids[i]);
    out.at.push_back(i);
  }
  return out;
}

}  // namespace

Result<std::vector<std::optional<NodeRow>>> fetch_nodes_by_ids(const SourceList& sources,
                                                               std::span<const NodeId> ids,
                                                               const NodeFetchOptions& options) {
  return fetch_rows<NodeRow>(sources, ids, options, false, &memtable_fetch_nodes_batch,
                             std::mem_fn(&LoadedSegment::node_rows_batch));
}

// Reads the known rows straight from the lone segment, then sends whatever is still empty through
// the ordinary walk. That second read covers both the ids without a known row and those whose row
// was not filled.
Result<std::vector<std::optional<NodeRow>>> fetch_nodes_by_ids(const SourceList& sources,
                                                               std::span<const NodeId> ids,
                                                               const NodeFetchOptions& options,
                                                               std::span<const uint64_t> segment_rows) {
  const KnownSegmentRows known = known_segment_rows(sources, ids, segment_rows);
  if (known.segment == nullptr) return fetch_nodes_by_ids(sources, ids, options);
  std::vector<std::optional<NodeRow>> slots(ids.size());
  const std::vector<uint64_t> filled =
      VS_TRY(known.segment->node_rows_at(known.requests, known.rows, options, std::span(slots)));
  if (filled.size() == ids.size()) return slots;
  const RestIds rest = rest_ids(ids, [&](size_t i) { return slots[i].has_value(); });
  std::vector<std::optional<NodeRow>> more = VS_TRY(fetch_nodes_by_ids(sources, rest.ids, options));
  // The second read numbers its results from zero. If only position 1 of three was left over,
  // more[0] belongs in slots[1].
  for (size_t i = 0; i < rest.ids.size(); ++i) slots[rest.at[i]] = std::move(more[i]);
  return slots;
}

// Takes the row apart by moving from it. A key or creation time that was not fetched becomes an
// empty string or 0, which looks the same as a real value, so a caller that needs them must ask
// for them in the fetch.
NodeRecord node_row_to_record(NodeRow&& r) {
  NodeRecord rec;
  rec.id = r.id;
  rec.labels = r.labels;
  rec.key = std::move(r.key).value_or(std::string());
  rec.created_at = r.created_at.value_or(0);
  rec.updated_at = r.updated_at;
  rec.weight = r.weight;
  rec.props = std::move(r.props);
  rec.dense_vector = std::move(r.dense_vector);
  rec.sparse_vector = std::move(r.sparse_vector);
  return rec;
}

Result<std::vector<std::optional<StoredNodeRecord>>> fetch_stored_nodes_by_ids(
    const SourceList& sources, std::span<const NodeId> ids, std::span<const std::string> decode_keys) {
  // Memtable rows are turned into full records below, so everything a record carries has to be
  // requested. The segment callback ignores these needs and reads stored records instead.
  NodeRowNeeds whole;
  whole.props = PropertyNeeds::all();
  whole.include_key = whole.include_created_at = true;
  whole.vectors = 3;
  // Scratch space shared by all memtable calls of this fetch: rows land here first because the
  // memtable fetch fills NodeRow slots, not stored records.
  std::vector<std::optional<NodeRow>> rows;
  return fetch_rows<StoredNodeRecord>(
      sources, ids, whole, false,
      [&rows](const Memtable& m, std::span<const BatchRequest> req, EngineSeq snap, const NodeRowNeeds& n,
              std::span<std::optional<StoredNodeRecord>> slots) {
        // Sized once; only the asked positions are ever filled, and each is
        // emptied again once taken.
        if (rows.size() != slots.size()) rows.assign(slots.size(), std::nullopt);
        std::vector<BatchRequest> rest = memtable_fetch_nodes_batch(m, req, snap, n, std::span(rows));
        for (const BatchRequest& r : req) {
          // An empty row means this memtable did not supply the node; the slot stays empty for an
          // older source to fill.
          if (!rows[r.position]) continue;
          slots[r.position] = StoredNodeRecord{node_row_to_record(std::move(*rows[r.position])), {}};
          rows[r.position].reset();
        }
        return rest;
      },
      [decode_keys](const LoadedSegment& s, std::span<const BatchRequest> req, const NodeRowNeeds&,
                    std::span<std::optional<StoredNodeRecord>> slots) {
        return s.stored_nodes_batch(req, decode_keys, slots);
      });
}

Result<std::vector<std::optional<EdgeRow>>> fetch_edges_by_ids(const SourceList& sources,
                                                               std::span<const EdgeId> ids,
                                                               const EdgeFetchOptions& options) {
  return fetch_rows<EdgeRow>(sources, ids, options, true, &memtable_fetch_edges_batch,
                             std::mem_fn(&LoadedSegment::edge_rows_batch));
}

// Settles ids in the memtables first and visits those rows in position order, then visits segment
// rows as they are read. Visits therefore do not follow the order of `ids` overall; the index
// passed to the visitor tells which id a row belongs to. An id found nowhere gets no visit, and an
// error from a segment can come after some rows were already visited.
Result<void> visit_node_properties(const SourceList& sources, std::span<const NodeId> ids,
                                   std::span<const std::string> keys, NodePropertiesVisitor visit) {
  if (ids.empty()) return {};
  std::vector<BatchRequest> pending;
  pending.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) pending.push_back(BatchRequest{i, ids[i]});
  const EngineSeq snapshot = sources.snapshot_seq;
  NodeRowNeeds needs;
  needs.props = PropertyNeeds::of_keys(std::vector<std::string>(keys.begin(), keys.end()));
  std::vector<std::optional<NodeRow>> slots;
  auto ask = [&](const Memtable& m) {
    if (slots.empty()) slots.resize(ids.size());
    // The fetch returns only the unsettled requests, so an older memtable is never asked for an id
    // that a newer one has decided.
    pending = memtable_fetch_nodes_batch(m, pending, snapshot, needs, std::span(slots));
  };
  ask(*sources.active_memtable);
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (pending.empty()) break;
    ask(*f.memtable);
  }
  // One pointer per key, reused for every row, with null for a property the node lacks. The
  // pointers lead into `slots`, which dies with this call, so a visitor has to copy what it wants
  // to keep.
  std::vector<const PropValue*> values(keys.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    for (size_t k = 0; k < keys.size(); ++k) {
      auto it = slots[i]->props.find(keys[k]);
      values[k] = it == slots[i]->props.end() ? nullptr : &it->second;
    }
    visit(i, slots[i]->labels, slots[i]->updated_at, slots[i]->weight, values);
  }
  if (pending.empty()) return {};
  // Segments get their requests in id order, and the filtering below preserves it. The stable sort
  // leaves repeated ids in position order.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const BatchRequest& a, const BatchRequest& b) { return a.id < b.id; });
  std::vector<uint8_t> filled(ids.size(), 0);
  std::vector<BatchRequest> readable;
  auto on_row = [&](const BatchRequest& r, const NodeLabelSet& labels, int64_t updated_at, float weight,
                    std::span<const PropValue* const> row_values) {
    visit(r.position, labels, updated_at, weight, row_values);
  };
  for (const SegmentReaderHandle& handle : segment_readers(sources)) {
    if (pending.empty()) break;
    const LoadedSegment* seg = loaded_segment_of(*handle);
    if (seg == nullptr) return Err(EngineError::io_message("segment reader has no loaded segment"));
    readable.clear();
    for (const BatchRequest& r : pending) {
      // A tombstoned id leaves the walk for good, because pending is rebuilt from readable alone.
      // Otherwise an older segment could bring a deleted node back. With ids 4, 7, 9 pending and 7
      // tombstoned, 4 and 9 are read; if only 4 is found, just 9 goes on.
      if (!seg->node_tombstones().contains(r.id)) readable.push_back(r);
    }
    // Every id still pending was tombstoned, so older segments have nothing to add.
    if (readable.empty()) break;
    std::vector<uint64_t> got = VS_TRY(seg->node_properties_batch(readable, keys, on_row));
    for (uint64_t p : got) filled[p] = 1;
    pending.clear();
    for (const BatchRequest& r : readable) {
      if (!filled[r.position]) pending.push_back(r);
    }
    // Clears just the marks set in this round, which costs less than wiping the whole array for
    // each segment.
    for (uint64_t p : got) filled[p] = 0;
  }
  return {};
}

// Visits the known rows directly as the segment reads them, then passes the remaining ids to the
// ordinary visit. As no slots are kept here, the returned positions are what shows which ids are
// done.
Result<void> visit_node_properties(const SourceList& sources, std::span<const NodeId> ids,
                                   std::span<const std::string> keys, std::span<const uint64_t> segment_rows,
                                   NodePropertiesVisitor visit) {
  const KnownSegmentRows known = known_segment_rows(sources, ids, segment_rows);
  if (known.segment == nullptr) return visit_node_properties(sources, ids, keys, visit);
  auto on_row = [&](const BatchRequest& r, const NodeLabelSet& labels, int64_t updated_at, float weight,
                    std::span<const PropValue* const> values) { visit(r.position, labels, updated_at, weight, values); };
  const std::vector<uint64_t> filled =
      VS_TRY(known.segment->node_properties_at(known.requests, known.rows, keys, on_row));
  if (filled.size() == ids.size()) return {};
  std::vector<uint8_t> seen(ids.size(), 0);
  for (uint64_t p : filled) seen[p] = 1;
  const RestIds rest = rest_ids(ids, [&](size_t i) { return seen[i] != 0; });
  return visit_node_properties(sources, rest.ids, keys,
                               [&](size_t index, const NodeLabelSet& labels, int64_t updated_at, float weight,
                                   std::span<const PropValue* const> values) {
                                 // The inner visit counts within the shorter list, so its index is
                                 // mapped back before the caller sees it: with positions 2 and 5
                                 // left over, index 1 becomes 5.
                                 visit(rest.at[index], labels, updated_at, weight, values);
                               });
}

Result<void> visit_node_property(const SourceList& sources, std::span<const NodeId> ids,
                                 std::string_view key, NodePropertyVisitor visit) {
  // The one-element array owns the key's text for the whole call, and the row's single value is
  // then at index 0.
  const std::string keys[] = {std::string(key)};
  return visit_node_properties(sources, ids, keys,
                               [&](size_t index, const NodeLabelSet& labels, int64_t updated_at, float weight,
                                   std::span<const PropValue* const> values) {
                                 visit(index, labels, updated_at, weight, values[0]);
                               });
}

Result<std::vector<std::optional<NodeId>>> resolve_node_keys_in_sources(
    const SourceList& sources, std::span<const NodeKeyLookup> requests) {
  std::vector<std::optional<NodeId>> out(requests.size());
  if (requests.empty()) return out;
  if (requests.size() == 1) {
    // One pair takes the point read's road, the same answer as the batch's:
    // the newest record of the node named is confirmed by its labels and
    // key, its properties borrowed where they lie rather than decoded. A
    // segment's key entry that knows where the record lies is read there,
    // without a search of its record index.
    const NodeKeyLookup& r = requests.front();
    NodeRecordHint hint;
    const std::optional<NodeKeyCandidate> candidate =
        VS_TRY(find_node_key_candidate(sources, r.label, r.key, nullptr, &hint));
    if (!candidate) return out;
    // A candidate that carries its active record gives the id at once, with no second lookup.
    if (candidate->active) {
      out[0] = candidate->active->id;
      return out;
    }
    NodeRecord record;
    BorrowedPropBytes props;
    const bool found = VS_TRY(lookup_node_borrowing_props_into(sources, candidate->id, record, props, hint));
    // A key entry only names a candidate: the node may since have been deleted, relabelled or
    // given another key. If its record no longer matches, the result stays empty and no other
    // candidate is tried.
    if (found && node_label_set_contains(record.labels, r.label) && record.key == r.key) out[0] = record.id;
    return out;
  }
  std::vector<NodeKeyRequest> pairs;
  pairs.reserve(requests.size());
  for (const NodeKeyLookup& r : requests) pairs.push_back(NodeKeyRequest{r.label, std::string(r.key)});
  // lookup_nodes_by_keys lets the newest source holding an entry for a pair
  // decide and confirms each hit against the node's newest record (label
  // and exact key), so only the ids are left to take.
  auto records = VS_TRY(lookup_nodes_by_keys(sources, pairs));
  // Records come back in the order of the pairs, so index i serves both lists, and a pair without
  // a record leaves its result empty.
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i]) out[i] = records[i]->id;
  }
  return out;
}

}  // namespace velstrand
