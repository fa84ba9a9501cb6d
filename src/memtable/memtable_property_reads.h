// Reads of one memtable's property postings, its node time index and its
// ordered edge-label postings, at a snapshot. A result describes this
// memtable only: callers merge sources and verify candidates against the
// record they finally return. Each call takes the read lock once (the range
// stream: once per batch).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/prop_value.h"
#include "core/value_keys.h"
#include "memtable/memtable.h"

namespace velstrand {

// One end of a range over range keys.
struct MemtableRangeBound {
  NumericRangeSortKey range_key{};
  bool inclusive = true;
};

// (range key, record id): ordered by the key bytes, then the id.
struct RangeEntry {
  NumericRangeSortKey range_key{};
  uint64_t record_id = 0;
  auto operator<=>(const RangeEntry&) const = default;
};

// --- equality reads ---
//
// Value-based reads hash the value and confirm every candidate against its
// visible version (Live, holding `prop_key` with an equal value), which
// removes hash collisions and stale postings. Hash-based reads return every
// id posted under the value hash, collisions included. `limit` stops the walk
// once that many ids were kept (an arbitrary subset; it tells whether a value
// has more ids than a cap, it does not page). Id lists are ascending.

std::vector<NodeId> memtable_property_equality_ids(const Memtable& m, uint64_t index_id,
                                                   std::string_view prop_key,
                                                   const PropValue& value, EngineSeq snapshot);
std::vector<NodeId> memtable_property_equality_lookup(const Memtable& m, uint64_t index_id,
                                                      uint64_t value_hash, EngineSeq snapshot,
                                                      std::optional<uint64_t> limit);
std::vector<NodeId> memtable_property_equality_lookup_all(const Memtable& m, uint64_t index_id,
                                                          uint64_t value_hash, EngineSeq snapshot);
std::vector<EdgeId> memtable_property_equality_scan(const Memtable& m, uint64_t index_id,
                                                    uint64_t value_hash, EngineSeq snapshot,
                                                    std::optional<uint64_t> limit);
uint64_t count_memtable_property_value(const Memtable& m, uint64_t index_id,
                                       std::string_view prop_key, const PropValue& value,
                                       EngineSeq snapshot);
uint64_t count_memtable_property_equals(const Memtable& m, uint64_t index_id, uint64_t value_hash,
                                        EngineSeq snapshot);
uint64_t memtable_property_value_count(const Memtable& m, uint64_t index_id,
                                       std::string_view prop_key, const PropValue& value,
                                       EngineSeq snapshot);
uint64_t memtable_property_equality_count(const Memtable& m, uint64_t index_id,
                                          uint64_t value_hash, EngineSeq snapshot);

// --- range reads ---

// The memtable variant of a source's property range stream. Create it with
// an empty buffer and no cursor (or the caller's resume entry); it borrows
// the memtable, which the caller's ReadView keeps alive.
struct MemtablePropertyRangeStream {
  const Memtable* memtable = nullptr;
  uint64_t index_id = 0;
  EngineSeq snapshot = 0;
  uint64_t batch_size = 0;
  std::optional<MemtableRangeBound> lower;
  std::optional<MemtableRangeBound> upper;
  // The last entry already returned; reading resumes strictly after it.
  std::optional<RangeEntry> cursor;
  std::vector<RangeEntry> buffer;
  size_t position = 0;
  bool exhausted = false;
};

// The next visible entry within the bounds, or nothing at the end. Reads the
// memtable in batches of batch_size entries; once it has returned the end it
// stays at the end.
std::optional<RangeEntry> next_property_range_entry(MemtablePropertyRangeStream& stream);

// Visible entries of the index within the bounds and after the cursor: the
// number of this memtable's records in the range (a record has at most one
// visible entry per index).
uint64_t memtable_property_range_count(const Memtable& m, uint64_t index_id,
                                       const std::optional<MemtableRangeBound>& lower,
                                       const std::optional<MemtableRangeBound>& upper,
                                       const std::optional<RangeEntry>& cursor,
                                       EngineSeq snapshot);

// --- time and label reads ---

// Nodes of the label whose visible updated_at lies in [low, high]; 0 when
// high < low.
uint64_t memtable_timestamp_range_count(const Memtable& m, LabelId label, int64_t low,
                                        int64_t high, EngineSeq snapshot);

// Node ids of the label whose visible updated_at entry lies in [low, high],
// ascending and distinct; empty (without locking) when high < low.
std::vector<NodeId> memtable_node_ids_in_time_range(const Memtable& m, LabelId label, int64_t low,
                                                    int64_t high, EngineSeq snapshot);

// Node-label ids, ascending, with at least one member at the snapshot.
std::vector<LabelId> memtable_present_node_labels(const Memtable& m, EngineSeq snapshot);

// The smallest edge id of the label above `after` (or the smallest at all)
// whose label posting is visible-true at the snapshot.
std::optional<EdgeId> memtable_next_edge_of_label(const Memtable& m, LabelId label,
                                                  EngineSeq snapshot, std::optional<EdgeId> after);

// The smallest node id above `after` (the smallest at all without it) whose
// membership in `label` is true at the snapshot. One seek in the label's
// member run under the memtable's read lock; cannot fail.
std::optional<NodeId> memtable_next_label_member(const Memtable& m, LabelId label,
                                                 std::optional<NodeId> after, EngineSeq snapshot);

// Appends to `out` the next node ids above `after` (from the start without
// it) whose membership in `label` is true at the snapshot, ascending, at
// most `max` of them; fewer only when the label's members run out. One
// read lock for the whole block, so a scan pays the lock once per block
// rather than once per id.
void memtable_label_members_after(const Memtable& m, LabelId label, std::optional<NodeId> after,
                                  EngineSeq snapshot, size_t max, std::vector<NodeId>& out);

}  // namespace velstrand
