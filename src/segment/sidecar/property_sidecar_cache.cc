// The single-property sidecars of one open segment as reads use them.
#include "segment/sidecar/property_sidecar_cache.h"

#include <limits>

#include "segment/read/segment_reader.h"

namespace velstrand {

namespace {

using K = ComponentKindCode;

// How much of a sidecar's bytes must be proven before an op may read them. Header runs the header
// check of the sidecar's kind. Full compares the payload with its recorded digest and then
// validates all of it. The cache entry remembers the outcome, so each level runs once per mapping,
// and a Full pass also covers later Header uses. An entry first used at Header level is still
// validated whole by its first Full use.
enum class Check : uint8_t { Header, Full };

// The node and edge sides are separate component kinds, so the side is part of the component's
// identity and not only of the cache key.
ComponentKind equality_kind(uint64_t id, bool edge) {
  return ComponentKind(edge ? K::EdgePropertyEqualityIndex : K::NodePropertyEqualityIndex, id);
}
ComponentKind range_kind(uint64_t id, bool edge) {
  return ComponentKind(edge ? K::EdgePropertyRangeIndex : K::NodePropertyRangeIndex, id);
}

// Runs `op` on the checked bytes of the cached sidecar under the cache's
// mutex; nothing when the sidecar is missing. Damage evicts the entry and
// records the component failed before the error is returned; a sidecar
// recorded unusable before answers that record's reason as the error.
template <typename Op>
auto with_sidecar(const LoadedSegment& seg, std::mutex& mu, std::map<PropertySidecarCache::Key, SidecarCacheEntry>& cache,
                  ComponentKind kind, PropertySidecarCache::Key key, Check check, bool equality, Op&& op)
    -> Result<std::optional<typename decltype(op(SidecarBytes{}))::value_type>> {
  using Value = typename decltype(op(SidecarBytes{}))::value_type;
  std::optional<EngineError> damage;
  {
    std::lock_guard lock(mu);
    auto it = cache.find(key);
    if (it == cache.end()) {
      // Opening happens under the cache mutex, so two threads cannot both map the same missing
      // entry. An error here returns at once, before anything is cached or marked failed by this
      // function.
      std::optional<ComponentPayload> payload =
          VS_TRY(seg.components().open_sidecar_component_or_reason(nullptr, kind));
      // Absence is not cached: the next lookup asks the component table again.
      if (!payload) return std::optional<Value>();
      // Both flags start false, which forces one of the checks below before `op` sees the bytes.
      it = cache.emplace(key, SidecarCacheEntry{std::move(*payload), false, false}).first;
    }
    SidecarCacheEntry& e = it->second;
    Result<void> checked;
    if (check == Check::Full && !e.fully_validated) {
      // The digest ties the bytes to the component's record. Only the Full path compares it, so a
      // Header pass says nothing about the payload.
      checked = seg.check_sidecar_digest(kind, e.bytes());
      if (checked) checked = equality ? validate_equality_sidecar(e.bytes()) : validate_range_sidecar(e.bytes());
      // Setting both flags together lets a later Header use skip its check.
      if (checked) e.fully_validated = e.header_valid = true;
    } else if (!e.header_valid && !e.fully_validated) {
      // The equality header check yields a value that is not needed here, so only its error is
      // carried over.
      if (equality) {
        auto h = check_equality_sidecar_header(e.bytes());
        if (!h) checked = Err(h.error());
      } else {
        checked = check_range_sidecar_header(e.bytes());
      }
      if (checked) e.header_valid = true;
    }
    if (checked) {
      // `op` runs with the mutex held, and an error from it counts as damage just like a failed
      // check: the entry is evicted and the component marked failed. An op must therefore return
      // errors only for bad stored bytes, not for conditions of its caller.
      auto result = op(e.bytes());
      if (result) return std::optional<Value>(std::move(*result));
      // The error is kept outside the locked block because the entry is erased before the
      // component is marked failed.
      damage = result.error();
    } else {
      damage = checked.error();
    }
    cache.erase(it);
  }
  seg.components().mark_failed(kind, damage->to_string());
  return Err(std::move(*damage));
}

// with_sidecar on the equality (`equality`) or range sidecar of declaration
// `index_id` on the edge (`edge`) or node side.
template <typename Op>
auto with_property_sidecar(const LoadedSegment& seg, uint64_t index_id, bool edge, bool equality, Check check,
                           Op&& op) {
  // One `equality` flag picks the mutex, the map and the component kind, and the three must agree.
  // The key holds only index id and side, so {7, false} in the equality map and {7, false} in the
  // range map are different sidecars.
  PropertySidecarCache& c = seg.sidecar_cache();
  return with_sidecar(seg, equality ? c.equality_mu : c.range_mu, equality ? c.equality : c.range,
                      equality ? equality_kind(index_id, edge) : range_kind(index_id, edge), {index_id, edge}, check,
                      equality, std::forward<Op>(op));
}

// An op for a sidecar only to be opened and checked.
Result<bool> sidecar_opened(SidecarBytes) { return true; }

}  // namespace

Result<EqualityGroupLookup> lookup_equality_group(const LoadedSegment& seg, uint64_t index_id, bool edge,
                                                  uint64_t hash) {
  // Two optionals are nested: the outer one is empty when the segment lacks the sidecar, the inner
  // one when no group has the hash.
  auto found = VS_TRY(with_property_sidecar(seg, index_id, edge, true, Check::Full,
                                            [&](SidecarBytes b) { return find_equality_group(b, hash); }));
  EqualityGroupLookup out;
  // The default state is Unavailable, so a missing sidecar needs no assignment.
  if (!found) return out;
  if (!*found) {
    out.state = EqualityGroupLookup::State::NoMatch;
  } else {
    out.state = EqualityGroupLookup::State::Group;
    out.group = **found;
  }
  return out;
}

Result<std::optional<std::pair<uint64_t, uint64_t>>> seek_equality_postings(const LoadedSegment& seg,
                                                                            uint64_t index_id, bool edge,
                                                                            const EqualityGroup& group,
                                                                            uint64_t start, uint64_t min_id) {
  // `group` must come from an earlier lookup on the same index and side, since its position is
  // applied to these bytes. That lookup did the full validation. If the entry was evicted since,
  // only the header is checked again here.
  auto hit = VS_TRY(with_property_sidecar(seg, index_id, edge, true, Check::Header, [&](SidecarBytes b) {
    // This is the overload on raw bytes. It does not come back through the cache, whose mutex this
    // thread already holds.
    return velstrand::seek_equality_postings(b, group, start, min_id);
  }));
  // A missing sidecar and an exhausted group give the same empty result. Callers that must tell
  // them apart use lookup_equality_group first.
  if (!hit) return std::optional<std::pair<uint64_t, uint64_t>>();
  return *hit;
}

Result<std::optional<EqualityPostingsPage>> equality_postings_page(const LoadedSegment& seg, uint64_t index_id,
                                                                   bool edge, uint64_t hash, uint64_t start,
                                                                   uint64_t page_size) {
  // Node and edge ids have separate tombstone sets, so the set must follow the side of the index.
  const TombstoneMarks& dead = edge ? seg.edge_tombstones() : seg.node_tombstones();
  return with_property_sidecar(seg, index_id, edge, true, Check::Full, [&](SidecarBytes b) {
                        return read_equality_postings_page(
                            b, [&](uint64_t id) { return !dead.empty() && dead.contains(id); }, hash, start,
                            page_size);
                      });
}

bool load_equality_sidecar(const LoadedSegment& seg, uint64_t index_id, bool edge) {
  PropertySidecarCache& c = seg.sidecar_cache();
  {
    // The lock ends with this block because with_sidecar takes the same mutex, which is not
    // recursive. Holding it further would deadlock.
    std::lock_guard lock(c.equality_mu);
    c.equality.erase({index_id, edge});
  }
  auto r = with_property_sidecar(seg, index_id, edge, true, Check::Header, sidecar_opened);
  // Missing and damaged both answer false, but damage found by the header check has also been
  // marked failed by then.
  return r && r->has_value();
}

Result<std::optional<uint64_t>> equality_sidecar_value_count(const LoadedSegment& seg, uint64_t index_id,
                                                             uint64_t hash) {
  // The side is fixed to nodes. The count is read from the group itself without visiting postings,
  // so its cost does not grow with the group.
  return with_property_sidecar(seg, index_id, false, true, Check::Full, [&](SidecarBytes b) -> Result<uint64_t> {
                        auto g = VS_TRY(find_equality_group(b, hash));
                        // No group gives 0, while a missing sidecar gives nothing, so "no match"
                        // stays distinct from "unknown".
                        return g ? g->posting_count : 0;
                      });
}

Result<std::optional<uint64_t>> equality_sidecar_estimate(const LoadedSegment& seg, uint64_t index_id,
                                                          uint64_t hash) {
  return with_property_sidecar(seg, index_id, true, true, Check::Full, [&](SidecarBytes b) -> Result<uint64_t> {
                        auto g = VS_TRY(find_equality_group(b, hash));
                        if (!g) return 0;
                        uint64_t n = 0;
                        const auto& dead = seg.edge_tombstones();
                        // Every posting is read under the cache mutex, so a large group holds up
                        // other equality lookups on this segment. Postings 4, 7 and 9 with edge 7
                        // tombstoned give 2.
                        for (uint64_t i = 0; i < g->posting_count; ++i) {
                          const uint64_t id = VS_TRY(read_equality_posting(b, *g, i));
                          if (!dead.contains(id) && n != std::numeric_limits<uint64_t>::max()) ++n;
                        }
                        return n;
                      });
}

Result<std::optional<std::vector<RangeSidecarEntry>>> range_sidecar_ids(
    const LoadedSegment& seg, uint64_t index_id, bool edge, const RangeKeyBound& lower, const RangeKeyBound& upper,
    const std::optional<RangeSidecarEntry>& resume, uint64_t limit) {
  const TombstoneMarks& dead = edge ? seg.edge_tombstones() : seg.node_tombstones();
  // An empty vector means no entry qualified; an empty optional means there is no sidecar to ask.
  return with_property_sidecar(seg, index_id, edge, false, Check::Full, [&](SidecarBytes b) {
                        // Check::Full has validated the payload whole.
                        return range_sidecar_scan(b, [&](uint64_t id) { return dead.contains(id); }, lower, upper,
                                                  resume, limit, true);
                      });
}

void evict_sidecar_cache_entry(const LoadedSegment& seg, uint64_t index_id, bool edge, bool equality) {
  PropertySidecarCache& c = seg.sidecar_cache();
  // Only the cached mapping and its flags go. A failure already recorded for the component stays,
  // so evicting does not bring a damaged sidecar back into use.
  std::lock_guard lock(equality ? c.equality_mu : c.range_mu);
  (equality ? c.equality : c.range).erase({index_id, edge});
}

Result<bool> load_validated_range_sidecar(const LoadedSegment& seg, uint64_t index_id, bool edge) {
  // Without the eviction, an entry already marked fully validated would be accepted without its
  // bytes being checked again.
  evict_sidecar_cache_entry(seg, index_id, edge, false);
  auto r = VS_TRY(with_property_sidecar(seg, index_id, edge, false, Check::Full, sidecar_opened));
  return r.has_value();
}

Result<bool> read_whole_equality_sidecar(const LoadedSegment& seg, uint64_t index_id, bool edge,
                                         absl::FunctionRef<void(uint64_t)> on_group,
                                         absl::FunctionRef<void(uint64_t, uint64_t)> on_posting) {
  auto r = VS_TRY(with_property_sidecar(seg, index_id, edge, true, Check::Full, [&](SidecarBytes b) -> Result<bool> {
                                 // The callbacks run while the equality mutex is held, so they
                                 // must not call an equality lookup on the same segment.
                                 VS_TRY(visit_equality_sidecar(b, on_group, on_posting));
                                 // The value is a placeholder; the caller's answer is whether the
                                 // outer optional is filled.
                                 return true;
                               }));
  return r.has_value();
}

Result<bool> read_whole_range_sidecar(const LoadedSegment& seg, uint64_t index_id, bool edge,
                                      absl::FunctionRef<void(const RangeSidecarEntry&)> on_entry) {
  auto r = VS_TRY(with_property_sidecar(seg, index_id, edge, false, Check::Full, [&](SidecarBytes b) -> Result<bool> {
                                 // As for equality, but under the range mutex: `on_entry` must not
                                 // start a range lookup on the same segment.
                                 VS_TRY(visit_range_sidecar(b, on_entry));
                                 return true;
                               }));
  return r.has_value();
}

Result<bool> check_sidecar_header(const LoadedSegment& seg, uint64_t index_id, bool edge, bool equality) {
  // A header pass leaves the entry cached but not fully validated, so the first Full lookup still
  // checks the digest and the payload.
  auto r = VS_TRY(with_property_sidecar(seg, index_id, edge, equality, Check::Header, sidecar_opened));
  return r.has_value();
}

}  // namespace velstrand
