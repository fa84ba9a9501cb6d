// The refreshed planner statistics of a live segment, published once an
// index it carries a sidecar for has become Ready: the index's statistics
// are computed from the segment's sidecar, the segment's record is rebuilt
// around them for the current Ready declarations, written under a new
// generation-suffixed name beside the old one and listed by republishing
// segment_manifest.dat. Nothing is changed in place, so readers of the
// segment may go on meanwhile.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "index/secondary_index.h"
#include "segment/read/segment_reader.h"
#include "util/env.h"

namespace velstrand {

enum class OptionalPublishOutcome : uint8_t {
  Published = 0,  // the manifest now lists new statistics
  Unchanged = 1,  // the refresh gave no image; nothing changed
  Skipped = 2,    // not Ready, not among `ready`, or no usable sidecar
};

// `declaration`: the index that became Ready; `ready`: the Ready
// declarations. A single-property sidecar that fails its validation is
// recorded failed on `segment` and its error returned; a compound one that
// fails its full validation (CRC included) is recorded failed and the
// segment is Skipped. A manifest that changed since
// `segment` was opened fails with a CorruptRecord whose text contains
// "changed before optional component publication" (the caller re-opens the
// segment and tries again); the temporary file such a failure leaves is
// swept when the segment is next opened.
Result<OptionalPublishOutcome> publish_segment_optional_components(
    Env& env, const std::string& dir, const LoadedSegment& segment,
    const SecondaryIndexManifestEntry& declaration, std::span<const SecondaryIndexManifestEntry> ready);

}  // namespace velstrand
