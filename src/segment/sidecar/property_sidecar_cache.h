// The single-property sidecars of one open segment as reads use them: each
// sidecar is mapped once and kept with what has been checked of it (the
// header, or the whole file), one cache for equality and one for range
// sidecars, each behind its own mutex held for the whole of one lookup.
//
// A sidecar that turns out damaged during a lookup is evicted, recorded
// failed in the segment's availability table and the lookup returns the
// error; every later lookup returns the recorded reason as its error (it
// never reads the file again, nor reports it as merely missing). The
// caller reports it (index health) and answers from the records instead.
// "Unavailable" and "nothing" below mean a sidecar the segment lacks. Lookups give
// candidates: a group holds every id whose value has the hash.
//
// Lock order: a cache mutex, then the availability table's (a leaf).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "index/sidecar/property_sidecar.h"
#include "segment/read/component_payload.h"

namespace velstrand {

class LoadedSegment;

struct SidecarCacheEntry {
  ComponentPayload payload;
  bool header_valid = false;
  bool fully_validated = false;
  SidecarBytes bytes() const {
    return payload.mapping ? payload.bytes() : SidecarBytes{};
  }
};

class PropertySidecarCache {
 public:
  // (index id, edge target)
  using Key = std::pair<uint64_t, bool>;
  // Each taken before the availability mutex. Lock order: ARCHITECTURE.md.
  std::mutex equality_mu;
  std::map<Key, SidecarCacheEntry> equality;
  std::mutex range_mu;
  std::map<Key, SidecarCacheEntry> range;
  // The compound sidecars (component kind code, index id) that passed
  // their digest check and full validation on this reader; compound
  // lookups answer only from those, through the mapping the segment's
  // component table keeps (compound_sidecar_lookup.h). A leaf: no lock is
  // taken under it (ARCHITECTURE.md, "Lock order").
  std::mutex compound_mu;
  std::set<std::pair<uint8_t, uint64_t>> compound_validated;
};

struct EqualityGroupLookup {
  enum class State : uint8_t { Unavailable, NoMatch, Group };
  State state = State::Unavailable;
  EqualityGroup group;
};

// The group of a value hash, on a fully validated sidecar.
Result<EqualityGroupLookup> lookup_equality_group(const LoadedSegment& segment, uint64_t index_id,
                                                  bool edge, uint64_t value_hash);
// The next posting of a group at or after `start` with an id of at least
// `min_id`; nothing when there is none or the sidecar is unavailable.
Result<std::optional<std::pair<uint64_t, uint64_t>>> seek_equality_postings(
    const LoadedSegment& segment, uint64_t index_id, bool edge, const EqualityGroup& group,
    uint64_t start, uint64_t min_id);
// One page of a value group's postings (read_equality_postings_page) on a
// fully validated sidecar, leaving out the segment's tombstoned ids of the
// target; nothing when the sidecar is unavailable.
Result<std::optional<EqualityPostingsPage>> equality_postings_page(const LoadedSegment& segment,
                                                                   uint64_t index_id, bool edge,
                                                                   uint64_t value_hash, uint64_t start,
                                                                   uint64_t page_size);
// A fresh presence check (the cached entry is replaced): true when the
// sidecar is there and its header is sound. Never an error.
bool load_equality_sidecar(const LoadedSegment& segment, uint64_t index_id, bool edge);
// Planner counts (on a fully validated sidecar): nothing when
// unavailable. The edge estimate leaves out
// the segment's tombstoned edges; the node count does not look at them.
Result<std::optional<uint64_t>> equality_sidecar_value_count(const LoadedSegment& segment,
                                                             uint64_t index_id, uint64_t value_hash);
Result<std::optional<uint64_t>> equality_sidecar_estimate(const LoadedSegment& segment,
                                                          uint64_t index_id, uint64_t value_hash);

// The cheap check of an open: maps the sidecar into the cache and checks
// its header only (the whole payload is checked before its first use);
// false when it is missing, damage evicted, recorded and returned.
Result<bool> check_sidecar_header(const LoadedSegment& segment, uint64_t index_id, bool edge, bool equality);
// Drops the cached entry of a sidecar, so the next use maps and checks it
// afresh.
void evict_sidecar_cache_entry(const LoadedSegment& segment, uint64_t index_id, bool edge, bool equality);
// A fresh load and full validation of the range sidecar: false when it is
// unavailable; damage is evicted, recorded and returned.
Result<bool> load_validated_range_sidecar(const LoadedSegment& segment, uint64_t index_id, bool edge);
// Every group and id, or every entry, of the fully validated sidecar in
// stored order, under the cache mutex; false when it is unavailable. For a
// caller that takes the sidecar over whole: the payload must match its
// record's digest too, and a mismatch is damage (evicted, recorded and
// returned).
Result<bool> read_whole_equality_sidecar(const LoadedSegment& segment, uint64_t index_id, bool edge,
                                         absl::FunctionRef<void(uint64_t)> on_group,
                                         absl::FunctionRef<void(uint64_t, uint64_t)> on_posting);
Result<bool> read_whole_range_sidecar(const LoadedSegment& segment, uint64_t index_id, bool edge,
                                      absl::FunctionRef<void(const RangeSidecarEntry&)> on_entry);

// Range entries between the bounds (fully validated sidecar), skipping the
// segment's tombstoned ids; nothing when the sidecar is unavailable.
Result<std::optional<std::vector<RangeSidecarEntry>>> range_sidecar_ids(
    const LoadedSegment& segment, uint64_t index_id, bool edge, const RangeKeyBound& lower,
    const RangeKeyBound& upper, const std::optional<RangeSidecarEntry>& resume, uint64_t limit);

}  // namespace velstrand
