// Which segments a background compaction merges: size tiers a factor of the
// fanout apart, and a merge of the newest run of adjacent segments once it
// holds `fanout` segments of one tier, so that every segment is rewritten
// about once per tier rather than once per compaction, and the number of
// segments stays below the fanout per tier at any size of the store.
//
// Segments are given newest first, as the runtime lists them; a run is a
// stretch of adjacent ones, so that its output can take their place in the
// age order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velstrand {

// Records (nodes and edges) below which a segment is of tier 0: about a
// third of one flush of edges at the default threshold. Tier 0 merges once
// two such segments meet, so that a small store merges whole as it always
// did.
inline constexpr uint64_t kCompactionTierFloorRecords = 65536;

// The floor the tiers start from (kCompactionTierFloorRecords unless set);
// setting 0 restores it. Process-wide, for tests that build tiers of small
// segments.
uint64_t compaction_tier_floor_records();
void set_compaction_tier_floor_records(uint64_t records);

// The tier of a segment of `records` records: 0 below the floor, then one
// more for every factor `fanout` (at least 2) above it.
uint32_t compaction_tier(uint64_t records, uint32_t fanout);

// A run of adjacent segments to merge: positions [first, first + count) of
// the newest-first list; `tier` is the tier whose segments filled it.
struct CompactionRun {
  size_t first = 0;
  size_t count = 0;
  uint32_t tier = 0;
  // The run reaches the oldest segment: nothing older is left for the
  // inputs' tombstones to hide, and prune rules may drop records for good.
  bool includes_oldest = false;
};

// For the lowest tier first, each maximal run of adjacent segments of that
// tier or below that holds at least `fanout` segments of exactly that tier
// (two at tier 0), the newest such run: smaller segments between them are
// merged along. Nothing when no run qualifies.
std::optional<CompactionRun> choose_compaction_run(std::span<const uint64_t> records_newest_first,
                                                   uint32_t fanout);

// Whether the segments alone make `run` (choose_compaction_run's choice
// over the same records) due, whatever the count of flushes: a run of a
// tier above 0 always, as it is full; one of tier 0 once the store holds
// more than `fanout` segments of tier 0, which an open counting its
// flushes never leaves behind (the last merge's output and `fanout`
// flushes since), while opens that flush once each pile them up.
bool compaction_due_by_segments(const CompactionRun& run, std::span<const uint64_t> records_newest_first,
                                uint32_t fanout);

// The segment count the policy holds: `fanout` per tier up to the highest
// one the segments reach (below it every tier keeps fewer, and one more
// tier's worth is flushed while a merge runs). 0 while every segment is of
// tier 0: a small store merges whole and needs no target.
uint64_t compaction_segment_target(std::span<const uint64_t> records, uint32_t fanout);

}  // namespace velstrand
