// Lookups and estimates over one segment's compound sidecar, for the query
// executor and planner.
#include "segment/sidecar/compound_sidecar_lookup.h"

#include <algorithm>
#include <limits>

#include "segment/sidecar/compound_sidecar_components.h"
#include "util/saturating.h"

namespace velstrand {

namespace {


// An equality request is a key range whose lower end is the key itself, included; this lets both
// request kinds share one lookup and one estimate.
CompoundKeyRange range_of(const CompoundEqualityRequest& r) { return {r.key, false, r.upper}; }
CompoundKeyRange range_of(const CompoundRangeRequest& r) { return {r.lower, r.lower_exclusive, r.upper}; }

// The mapped sidecar with its checked header, or nothing when it is
// unavailable; damage is recorded and returned.
struct OpenedCompound {
  // Kept with the header because readers need both: the header describes these bytes, and the
  // payload has to stay around while they are read.
  ComponentPayload payload;
  CompoundSidecarHeader header;
};

// The first use on a reader: the payload against its record's digest (the
// structural checks pass many a damaged value), then the whole image.
Result<CompoundSidecarHeader> check_compound_payload(const LoadedSegment& seg, ComponentKind kind,
                                                     const ComponentPayload& payload,
                                                     const CompoundSidecarContext& x) {
  VS_TRY(seg.check_sidecar_digest(kind, payload.bytes()));
  return validate_compound_sidecar_image(payload.bytes(), x);
}

// Opens a sidecar for reading, with the costly full validation done on first use and remembered in
// the segment's cache. Later calls check just what open_compound_sidecar does. Nothing is returned
// when no sidecar can be opened; damage is an error.
Result<std::optional<OpenedCompound>> open_trusted(const LoadedSegment& seg, const SecondaryIndexManifestEntry& d,
                                                   ComponentKind kind) {
  SegmentComponentTable& table = seg.components();
  const CompoundSidecarContext x = CompoundSidecarContext::of(d);
  PropertySidecarCache& cache = seg.sidecar_cache();
  // Kind and index id together identify a sidecar within the segment, whose own cache this is.
  const std::pair<uint8_t, uint64_t> key{static_cast<uint8_t>(kind.code()), d.index_id};
  bool validated = false;
  {
    // The lock covers the set alone, not the validation. Two threads may therefore both validate
    // the same sidecar the first time; inserting the key twice does no harm.
    std::lock_guard lock(cache.compound_mu);
    validated = cache.compound_validated.contains(key);
  }
  // The table's kept mapping; damage recorded on the segment since the
  // validation answers its reason.
  std::optional<ComponentPayload> payload = VS_TRY(table.open_sidecar_component_or_reason(nullptr, kind));
  if (!payload) return std::nullopt;
  Result<CompoundSidecarHeader> header =
      validated ? open_compound_sidecar(payload->bytes(), x) : check_compound_payload(seg, kind, *payload, x);
  if (!header) {
    {
      std::lock_guard lock(cache.compound_mu);
      // Forgets the earlier validation, so a later successful open has to pass the full check
      // again.
      cache.compound_validated.erase(key);
    }
    table.mark_failed(kind, header.error().to_string());
    return Err(header.error());
  }
  // Recorded only after success, so a failed check can never lead to the shorter path.
  if (!validated) {
    std::lock_guard lock(cache.compound_mu);
    cache.compound_validated.insert(key);
  }
  return OpenedCompound{std::move(*payload), *header};
}

// Adds up posting counts over segments and requests, stopping once the total passes
// kCompoundEstimateCap. A result above the cap means "too many", not an exact count. Sidecar
// trouble never fails the call: the affected segment counts as `fallback`.
template <typename Request>
uint64_t estimate(std::span<const LoadedSegment* const> segments, const SecondaryIndexManifestEntry& d,
                  std::span<const Request> requests, const std::optional<SegmentSelection>& selection,
                  uint64_t fallback) {
  if (requests.empty()) return 0;
  const std::optional<ComponentKindCode> code = compound_sidecar_kind(d);
  uint64_t total = 0;
  for (const LoadedSegment* seg : segments) {
    if (!segment_in_scope(selection, seg->segment_id())) continue;
    // Without a compound kind there is no sidecar to count, so each segment in scope contributes
    // the fallback.
    if (!code) {
      total = saturating_add(total, fallback);
      if (total > kCompoundEstimateCap) break;
      continue;
    }
    const ComponentKind kind(*code, d.index_id);
    uint64_t sum = 0;
    for (const Request& r : requests) {
      // Further requests cannot change the answer once the cap is passed, so the sidecar is not
      // opened for them.
      if (saturating_add(total, sum) > kCompoundEstimateCap) break;
      auto opened = open_trusted(*seg, d, kind);
      if (!opened || !*opened) {
        // Replaces the partial sum instead of adding to it: a segment is either counted in full or
        // estimated by the fallback.
        sum = fallback;
        break;
      }
      // Counts just far enough to pass the cap by one. If the cap were 100 and 40 were counted so
      // far, the limit would be 61. The min keeps the unsigned subtraction from wrapping.
      const uint64_t limit = kCompoundEstimateCap + 1 - std::min(kCompoundEstimateCap + 1, saturating_add(total, sum));
      auto counted = count_compound_postings((*opened)->payload.bytes(), (*opened)->header, d.target.fields,
                                             range_of(r), limit);
      if (!counted) {
        // Damage met while counting is recorded for later readers, though the estimate itself
        // carries on.
        seg->components().mark_failed(kind, counted.error().to_string());
        sum = fallback;
        break;
      }
      sum = saturating_add(sum, *counted);
    }
    total = saturating_add(total, sum);
    if (total > kCompoundEstimateCap) break;
  }
  return total;
}

}  // namespace

// No selection means all segments are in scope. A selection that is present but has two empty
// lists admits none; otherwise an id in either list is enough.
bool segment_in_scope(const std::optional<SegmentSelection>& s, uint64_t id) {
  if (!s) return true;
  return std::find(s->first.begin(), s->first.end(), id) != s->first.end() ||
         std::find(s->second.begin(), s->second.end(), id) != s->second.end();
}

// The ids within a key range, with `limit` handed to the collector. An absent value means the
// sidecar cannot serve the lookup and the caller needs another way; an empty vector means it was
// read and nothing matched.
Result<std::optional<std::vector<uint64_t>>> compound_sidecar_ids(const LoadedSegment& seg,
                                                                 const SecondaryIndexManifestEntry& d,
                                                                 const CompoundKeyRange& range, uint64_t limit) {
  const std::optional<ComponentKindCode> code = compound_sidecar_kind(d);
  if (!code) return std::nullopt;
  const ComponentKind kind(*code, d.index_id);
  std::optional<OpenedCompound> opened = VS_TRY(open_trusted(seg, d, kind));
  if (!opened) return std::nullopt;
  auto ids = collect_compound_postings(opened->payload.bytes(), opened->header, d.target.fields, range, limit);
  if (!ids) {
    // A failure while reading postings marks the component too, so the next open can answer with
    // the reason.
    seg.components().mark_failed(kind, ids.error().to_string());
    return Err(ids.error());
  }
  // Set after the postings have been read without error, not merely after the open.
  seg.components().set_state(kind, ComponentAvailability::available());
  return std::move(*ids);
}

// Same path as the range lookup below; the request only supplies different bounds.
Result<std::optional<std::vector<uint64_t>>> compound_equality_sidecar_ids(const LoadedSegment& seg,
                                                                          const SecondaryIndexManifestEntry& d,
                                                                          const CompoundEqualityRequest& r,
                                                                          uint64_t limit) {
  return compound_sidecar_ids(seg, d, range_of(r), limit);
}

Result<std::optional<std::vector<uint64_t>>> compound_range_sidecar_ids(const LoadedSegment& seg,
                                                                       const SecondaryIndexManifestEntry& d,
                                                                       const CompoundRangeRequest& r,
                                                                       uint64_t limit) {
  return compound_sidecar_ids(seg, d, range_of(r), limit);
}

uint64_t compound_equality_sidecar_estimate(std::span<const LoadedSegment* const> segments,
                                            const SecondaryIndexManifestEntry& d,
                                            std::span<const CompoundEqualityRequest> requests,
                                            const std::optional<SegmentSelection>& selection, uint64_t fallback) {
  return estimate(segments, d, requests, selection, fallback);
}

uint64_t compound_range_sidecar_estimate(std::span<const LoadedSegment* const> segments,
                                         const SecondaryIndexManifestEntry& d,
                                         std::span<const CompoundRangeRequest> requests,
                                         const std::optional<SegmentSelection>& selection, uint64_t fallback) {
  return estimate(segments, d, requests, selection, fallback);
}

}  // namespace velstrand
