// Reads of one memtable's property postings, its node time index and its
// ordered edge-label postings, at a snapshot.
#include "memtable/memtable_property_reads.h"

#include <algorithm>
#include <limits>

#include "memtable/memtable_tables.h"

namespace velstrand {
namespace {

// As an id this is the top of the order: paired with a key or a time it closes a range after the
// last record sharing that key or time, and as a cursor nothing can follow it.
constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

// The record-id flags of (index, value hash), or null.
const absl::flat_hash_map<uint64_t, PresenceFlag, IdHash>* hash_postings(const MemtableTables& t,
                                                                        uint64_t index_id,
                                                                        uint64_t value_hash) {
  // The returned pointer reaches into the tables, so it may be used only while the caller's read
  // lock is held. An index without postings and a hash without postings both give null, which
  // callers treat as no ids.
  auto it = t.eq_postings.find(index_id);
  if (it == t.eq_postings.end()) return nullptr;
  auto hit = it->second.find(value_hash);
  return hit == it->second.end() ? nullptr : &hit->second;
}

// Takes its own lock, so it must not be called with one held. Candidates are tested for visibility
// only, never against the stored value, so ids whose different values share the hash stay in.
std::vector<uint64_t> lookup_by_hash(const Memtable& m, uint64_t index_id, uint64_t value_hash,
                                     EngineSeq snapshot, std::optional<uint64_t> limit) {
  MemtableReadLock t(m);
  std::vector<uint64_t> ids;
  const auto* postings = hash_postings(*t, index_id, value_hash);
  if (postings == nullptr) return ids;
  for (const auto& [id, flag] : *postings) {
    // Tested before the push and against kept ids only: postings not visible at the snapshot use
    // up none of the limit, and a limit of 0 gives an empty list. The map has no useful order, so
    // which ids survive a limit is arbitrary, and sorting afterwards orders only those.
    if (limit && ids.size() >= *limit) break;
    if (visible_true(flag, snapshot)) ids.push_back(id);
  }
  sort_ids(ids);
  return ids;
}

uint64_t count_by_hash(const Memtable& m, uint64_t index_id, uint64_t value_hash,
                       EngineSeq snapshot) {
  MemtableReadLock t(m);
  const auto* postings = hash_postings(*t, index_id, value_hash);
  if (postings == nullptr) return 0;
  uint64_t count = 0;
  // Each id occurs once under a hash, so adding one per visible flag counts distinct ids without
  // building a list.
  for (const auto& [id, flag] : *postings) count += visible_true(flag, snapshot) ? 1 : 0;
  return count;
}

// A record without the property never matches, whatever value is asked for.
bool holds_equal(const PropMap& props, std::string_view prop_key, const PropValue& value) {
  auto p = props.find(prop_key);
  return p != props.end() && prop_values_equal(p->second, value);
}

// True when the record's visible version in `versions` (nodes or edges) is
// Live and holds an equal value.
bool confirmed(const NodeVersionMap& versions, uint64_t id, std::string_view prop_key,
               const PropValue& value, EngineSeq snapshot) {
  const auto* entry = versions.find(id);
  if (entry == nullptr) return false;
  const NodeVersion* v = entry->visible(snapshot);
  // A deleted version has no live record, so it ends up as null just like an id with no version at
  // the snapshot.
  const StoredNode* r = v == nullptr ? nullptr : live_record(*v);
  return r != nullptr && holds_equal(r->decode_props(), prop_key, value);
}

bool confirmed(const EdgeVersionMap& versions, uint64_t id, std::string_view prop_key,
               const PropValue& value, EngineSeq snapshot) {
  // The edge counterpart differs in holding the record by value: an optional, empty when the edge
  // is not live at the snapshot.
  const std::optional<StoredEdge> r = live_edge_at(versions.find(id), id, snapshot);
  return r && holds_equal(r->decode_props(), prop_key, value);
}

// Confirmed ids of (index, value) against `versions` (nodes or edges).
template <typename Versions>
std::vector<uint64_t> confirmed_ids(const MemtableTables& t, const Versions& versions,
                                    uint64_t index_id, std::string_view prop_key,
                                    const PropValue& value, EngineSeq snapshot) {
  // The caller must hold the read lock throughout, since `t` and `versions` have to describe the
  // same state. Ids come out in hash map order; a caller that returns them has to sort them.
  std::vector<uint64_t> ids;
  const auto* postings = hash_postings(t, index_id, prop_value_hash(value));
  if (postings == nullptr) return ids;
  for (const auto& [id, flag] : *postings) {
    // The flag goes first because it is cheap: confirming looks up the record and decodes its
    // properties, which is done only for postings present at the snapshot.
    if (visible_true(flag, snapshot) && confirmed(versions, id, prop_key, value, snapshot)) {
      ids.push_back(id);
    }
  }
  return ids;
}

// First entry of the range after the lower bound and the cursor. An
// inclusive lower bound stands for (key, 0) included, an exclusive one for
// (key, largest id) excluded; a cursor at or above it wins, excluded.
RangePostingMap::const_iterator range_start(const RangePostingMap& map,
                                            const std::optional<MemtableRangeBound>& lower,
                                            const std::optional<RangeEntry>& cursor) {
  std::optional<RangePostingKey> start;
  bool inclusive = false;
  if (lower) {
    // Ids break ties between equal keys, so the id picks the side of the whole group. For key K,
    // inclusive seeks the first entry at or above (K, 0) and keeps every K; exclusive seeks the
    // first above (K, kMaxId) and skips every K.
    start = RangePostingKey{lower->range_key, lower->inclusive ? 0 : kMaxId};
    inclusive = lower->inclusive;
  }
  if (cursor) {
    RangePostingKey c{cursor->range_key, cursor->record_id};
    // With an inclusive lower bound K and cursor (K, 7), reading starts after (K, 7). The equal
    // case matters too: at cursor (K, 0) the start must turn exclusive, or id 0 would be returned
    // a second time. A cursor below the bound is ignored, so it cannot widen the range.
    if (!start || c >= *start) {
      start = c;
      inclusive = false;
    }
  }
  if (!start) return map.begin();
  return inclusive ? map.lower_bound(*start) : map.upper_bound(*start);
}

// Only the key is compared, so an inclusive bound admits every id sharing it. The map is ordered
// by key first, so once this is true it stays true for all later entries and callers can stop
// walking.
bool past_upper(const NumericRangeSortKey& key, const std::optional<MemtableRangeBound>& upper) {
  if (!upper) return false;
  return upper->inclusive ? key > upper->range_key : key >= upper->range_key;
}

}  // namespace

std::vector<NodeId> memtable_property_equality_ids(const Memtable& m, uint64_t index_id,
                                                   std::string_view prop_key,
                                                   const PropValue& value, EngineSeq snapshot) {
  // One lock covers both the postings and the node versions that confirm them, so no write can
  // fall between the two.
  MemtableReadLock t(m);
  std::vector<NodeId> ids = confirmed_ids(*t, t->nodes, index_id, prop_key, value, snapshot);
  sort_ids(ids);
  return ids;
}

std::vector<NodeId> memtable_property_equality_lookup(const Memtable& m, uint64_t index_id,
                                                      uint64_t value_hash, EngineSeq snapshot,
                                                      std::optional<uint64_t> limit) {
  return lookup_by_hash(m, index_id, value_hash, snapshot, limit);
}

std::vector<NodeId> memtable_property_equality_lookup_all(const Memtable& m, uint64_t index_id,
                                                          uint64_t value_hash, EngineSeq snapshot) {
  // The ids under one value hash are unique already; sorted by the lookup.
  return lookup_by_hash(m, index_id, value_hash, snapshot, std::nullopt);
}

std::vector<EdgeId> memtable_property_equality_scan(const Memtable& m, uint64_t index_id,
                                                    uint64_t value_hash, EngineSeq snapshot,
                                                    std::optional<uint64_t> limit) {
  return lookup_by_hash(m, index_id, value_hash, snapshot, limit);
}

uint64_t count_memtable_property_value(const Memtable& m, uint64_t index_id,
                                       std::string_view prop_key, const PropValue& value,
                                       EngineSeq snapshot) {
  MemtableReadLock t(m);
  // Counts the ids that survive confirmation, so the cost is that of reading them: each visible
  // candidate has its properties decoded.
  return confirmed_ids(*t, t->nodes, index_id, prop_key, value, snapshot).size();
}

uint64_t count_memtable_property_equals(const Memtable& m, uint64_t index_id, uint64_t value_hash,
                                        EngineSeq snapshot) {
  return count_by_hash(m, index_id, value_hash, snapshot);
}

uint64_t memtable_property_value_count(const Memtable& m, uint64_t index_id,
                                       std::string_view prop_key, const PropValue& value,
                                       EngineSeq snapshot) {
  MemtableReadLock t(m);
  // Same count as for nodes, but confirmed against the edge versions; `index_id` therefore has to
  // be an edge index.
  return confirmed_ids(*t, t->edges, index_id, prop_key, value, snapshot).size();
}

uint64_t memtable_property_equality_count(const Memtable& m, uint64_t index_id,
                                          uint64_t value_hash, EngineSeq snapshot) {
  return count_by_hash(m, index_id, value_hash, snapshot);
}

std::optional<RangeEntry> next_property_range_entry(MemtablePropertyRangeStream& s) {
  // Buffered entries are served without the lock. With batch size 2 and entries A, B, C, the first
  // call buffers A and B and returns A, the second returns B from here, and the third reads again
  // after B.
  if (s.position < s.buffer.size()) return s.buffer[s.position++];
  // A batch size of zero could never make progress, so it counts as the end.
  if (s.exhausted || s.batch_size == 0) {
    s.exhausted = true;
    return std::nullopt;
  }
  std::vector<RangeEntry> batch;
  {
    // The lock lasts for this block only and no iterator outlives it, because writes between
    // batches may rearrange the map. Each batch seeks afresh from the cursor, and the fixed
    // snapshot keeps later writes out of the result.
    MemtableReadLock t(*s.memtable);
    auto it = t->range_postings.find(s.index_id);
    if (it == t->range_postings.end()) {
      s.exhausted = true;
      return std::nullopt;
    }
    const RangePostingMap& map = it->second;
    for (auto e = range_start(map, s.lower, s.cursor); e != map.end(); ++e) {
      if (past_upper(e->first.key, s.upper)) break;
      // Skipped entries do not count towards the batch, so one refill may walk many more than
      // batch_size entries under the lock.
      if (!visible_true(e->second, s.snapshot)) continue;
      batch.push_back(RangeEntry{e->first.key, e->first.id});
      if (batch.size() >= s.batch_size) break;
    }
  }
  // A short batch does not mark the end; the following refill finds nothing and does so here.
  if (batch.empty()) {
    s.exhausted = true;
    return std::nullopt;
  }
  // The cursor moves to the last buffered entry, ahead of what has been handed out so far. It is
  // the point the next refill starts after, not the position of the reader.
  s.cursor = batch.back();
  s.buffer = std::move(batch);
  // Entry 0 is returned right now, so the next call continues at 1.
  s.position = 1;
  return s.buffer[0];
}

uint64_t memtable_property_range_count(const Memtable& m, uint64_t index_id,
                                       const std::optional<MemtableRangeBound>& lower,
                                       const std::optional<MemtableRangeBound>& upper,
                                       const std::optional<RangeEntry>& cursor,
                                       EngineSeq snapshot) {
  MemtableReadLock t(m);
  auto it = t->range_postings.find(index_id);
  if (it == t->range_postings.end()) return 0;
  uint64_t count = 0;
  // Uses the same start and stop rules as the stream, so for equal bounds, cursor and snapshot
  // both cover the same entries, here under a single lock.
  for (auto e = range_start(it->second, lower, cursor); e != it->second.end(); ++e) {
    if (past_upper(e->first.key, upper)) break;
    if (visible_true(e->second, snapshot)) ++count;
  }
  return count;
}

namespace {

// Calls fn(id) for every time posting of `label` with low <= updated_at <=
// high present at the snapshot, ascending by (updated_at, id).
template <typename Fn>
void for_each_visible_in_time_range(const Memtable& m, LabelId label, int64_t low, int64_t high,
                                    EngineSeq snapshot, Fn&& fn) {
  if (high < low) return;
  MemtableReadLock t(m);
  auto it = t->node_time_runs.find(label);
  if (it == t->node_time_runs.end()) return;
  // The extreme ids make both ends inclusive: for 100 to 200 the walk runs from (100, 0) to (200,
  // kMaxId), taking in every node stamped exactly 100 or 200. Equal ends are a valid range of one
  // timestamp.
  it->second.for_each_between(NodeTimeKey{low, 0}, NodeTimeKey{high, kMaxId},
                              [&](const NodeTimeKey& key, const PresenceFlag& flag) {
                                if (visible_true(flag, snapshot)) fn(key.id);
                              });
}

}  // namespace

uint64_t memtable_timestamp_range_count(const Memtable& m, LabelId label, int64_t low,
                                        int64_t high, EngineSeq snapshot) {
  uint64_t count = 0;
  for_each_visible_in_time_range(m, label, low, high, snapshot,
                                 [&](NodeId) { count = saturating_add(count, 1); });
  return count;
}

std::vector<NodeId> memtable_node_ids_in_time_range(const Memtable& m, LabelId label, int64_t low,
                                                    int64_t high, EngineSeq snapshot) {
  std::vector<NodeId> ids;
  for_each_visible_in_time_range(m, label, low, high, snapshot,
                                 [&](NodeId id) { ids.push_back(id); });
  // Postings arrive by time, not by id: (100, 9) and (150, 3) give 9, 3. Sorting puts them in id
  // order and also brings repeats of an id together, which std::unique needs to drop them.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<LabelId> memtable_present_node_labels(const Memtable& m, EngineSeq snapshot) {
  std::vector<LabelId> labels;
  MemtableReadLock t(m);
  for (const auto& [label, run] : t->node_label_runs) {
    // The search ends at the first visible member, so a label costs a full walk only when none of
    // its members is present at the snapshot; such a label is left out.
    const bool present =
        run.first_after(std::nullopt, [&](NodeId, const PresenceFlag& flag) {
             return visible_true(flag, snapshot);
           }).has_value();
    if (present) labels.push_back(label);
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

std::optional<EdgeId> memtable_next_edge_of_label(const Memtable& m, LabelId label,
                                                  EngineSeq snapshot, std::optional<EdgeId> after) {
  // No id lies above the largest one, so the answer is known without taking the lock.
  if (after && *after == kMaxId) return std::nullopt;
  MemtableReadLock t(m);
  return next_visible_label_member(t->edge_label_runs, label, after, snapshot);
}

std::optional<NodeId> memtable_next_label_member(const Memtable& m, LabelId label,
                                                 std::optional<NodeId> after, EngineSeq snapshot) {
  MemtableReadLock t(m);
  return next_visible_label_member(t->node_label_runs, label, after, snapshot);
}

void memtable_label_members_after(const Memtable& m, LabelId label, std::optional<NodeId> after,
                                  EngineSeq snapshot, size_t max, std::vector<NodeId>& out) {
  // Needed because the walk below appends before it compares with `max`; without this, a zero
  // would still append one id.
  if (max == 0) return;
  MemtableReadLock t(m);
  auto it = t->node_label_runs.find(label);
  if (it == t->node_label_runs.end()) return;
  // Counts this call's ids alone, so whatever `out` already holds is kept and does not reduce the
  // block.
  size_t taken = 0;
  it->second.for_each_after(after, [&](uint64_t id, const PresenceFlag& flag) {
    // Returning true continues the walk, so absent members are passed over without using up `max`.
    // With max 2, the first id kept gives 1 < 2 and goes on, the second gives 2 < 2 and stops.
    if (!visible_true(flag, snapshot)) return true;
    out.push_back(id);
    return ++taken < max;
  });
}

}  // namespace velstrand
