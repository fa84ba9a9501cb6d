// Counts and id lists read from a view's memtables at its snapshot for the
// node and edge planners and executors: the active memtable, then the
// frozen ones newest first. Sums saturate. Kept apart from the segment
// sidecar counts: the memtable and sidecar headers cannot meet in one file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/labels.h"
#include "core/prop_value.h"
#include "engine/access/range_bounds.h"
#include "engine/access/source_list.h"
#include "index/compound_sidecar_read.h"
#include "util/saturating.h"

namespace velstrand {

// `count` (of one memtable) summed over the view's memtables.
template <typename Fn>
uint64_t sum_memtables(const SourceList& s, Fn count) {
  uint64_t total = 0;
  if (s.active_memtable) total = saturating_add(total, count(*s.active_memtable));
  for (const ImmutableMemtable& f : frozen_memtables(s)) total = saturating_add(total, count(*f.memtable));
  return total;
}

// No active memtable, or an empty one.
bool active_memtable_empty(const SourceList& s);

// Visible nodes over every memtable.
uint64_t memtables_visible_node_count(const SourceList& s);

// Node index postings under a value hash over every memtable, and the
// active memtable's nodes holding exactly `value` under `prop_key`.
uint64_t memtables_node_equality_count(const SourceList& s, uint64_t index_id, uint64_t value_hash);
uint64_t active_memtable_node_value_count(const SourceList& s, uint64_t index_id, std::string_view prop_key,
                                          const PropValue& value);

// The same for an edge property index.
uint64_t memtables_edge_equality_count(const SourceList& s, uint64_t index_id, uint64_t value_hash);
uint64_t active_memtable_edge_value_count(const SourceList& s, uint64_t index_id, std::string_view prop_key,
                                          const PropValue& value);

// Records of a property range index between encoded bounds (absent:
// unbounded), in the active memtable and in the frozen ones.
uint64_t active_memtable_range_count(const SourceList& s, uint64_t index_id,
                                     const std::optional<EncodedRangeBound>& lower,
                                     const std::optional<EncodedRangeBound>& upper);
uint64_t frozen_memtables_range_count(const SourceList& s, uint64_t index_id,
                                      const std::optional<EncodedRangeBound>& lower,
                                      const std::optional<EncodedRangeBound>& upper);

// Nodes of the label whose updated_at lies in [from_ms, to_ms], over every
// memtable.
uint64_t memtables_timestamp_range_count(const SourceList& s, LabelId label, int64_t from_ms, int64_t to_ms);

// Postings of a field-list index under the key ranges, over every memtable:
// equality walks (from each range's lower key) or, with `is_range`, range
// walks.
uint64_t memtables_compound_count(const SourceList& s, uint64_t index_id, std::span<const CompoundKeyRange> walks,
                                  bool is_range);

// Each memtable's node ids under the value hash of a node equality index,
// in source order, the empty lists left out. With `cap`, nothing when some
// memtable posts more ids than that (its list is not copied whole).
std::optional<std::vector<std::vector<NodeId>>> memtables_node_equality_ids(const SourceList& s, uint64_t index_id,
                                                                            uint64_t value_hash,
                                                                            std::optional<uint64_t> cap);

}  // namespace velstrand
