// What the engine core needs of an open segment, and the call that opens
// one. The reader open_segment returns also implements SegmentReadSource
// (source_list_segment.h) on the same object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/records.h"
#include "index/secondary_index.h"
#include "manifest/manifest_state.h"
#include "stats/planner_stats_file.h"
#include "util/env.h"
#include "util/result.h"

namespace velstrand {

// Sidecar coverage a segment has recorded for one declaration.
enum class SidecarCoverage : uint8_t { Available = 0, Missing = 1, Corrupt = 2 };

class SegmentReadSource;

class SegmentReader {
 public:
  virtual ~SegmentReader() = default;
  // The read side of this object when it implements one, else nullptr;
  // segment_read_source asks here first, since every point read passes it
  // for each segment and a cross-cast costs more than the read's probe.
  virtual const SegmentReadSource* read_source() const { return nullptr; }
  virtual uint64_t segment_id() const = 0;
  // False only when the segment holds no node record, no node tombstone and
  // no key entry, so that a node point read may pass it by without asking;
  // an edge-only flush is such a segment.
  virtual bool holds_node_entries() const { return true; }
  // The planner statistics outcome of the open; fixed for the reader's
  // lifetime.
  virtual const PlannerStatsLoad& planner_stats() const = 0;
  // Ids of the nodes the segment records as deleted.
  virtual std::vector<NodeId> tombstoned_node_ids() const = 0;
  // Recorded coverage of (index id, target kind tag, index kind); nothing
  // when the segment has recorded nothing for it yet. Thread-safe.
  virtual std::optional<SidecarCoverage> sidecar_coverage(uint64_t index_id, uint8_t target_tag,
                                                          uint8_t index_kind) const = 0;
  // Re-checks the declaration's sidecar on this segment and records the
  // outcome.
  virtual void refresh_sidecar_availability(const SecondaryIndexManifestEntry& declaration) = 0;
};

using SegmentReaderHandle = std::shared_ptr<SegmentReader>;

class LoadedSegment;

// The segment behind a reader that open_segment returned, for the segment
// writers that read stored bytes directly (compaction); nullptr for any
// other implementation. Lives as long as the reader.
const LoadedSegment* loaded_segment_of(const SegmentReader& reader);

// Starts building the reader's key lookup tables in the background when the
// key index is large and no build has started (LoadedSegment::
// start_key_index_fences); nothing for other readers. Called as a segment
// joins the published sources, so that no key read waits for the tables.
void start_key_index_fences(const SegmentReader& reader);

// Opens and validates the segment directory `dir` described by `info`: its
// segment_manifest.dat against `info`, every component record against its
// kind's contract for these vector settings and index declarations, the
// required components mapped, optional ones recorded as usable or not.
// CorruptRecord for failed checks (a missing segment_manifest.dat: "unsupported
// segment format: missing segment_manifest.dat; rebuild the database"),
// IoError when the manifest exists but cannot be read, ManifestError for a
// malformed one. Nothing is written. Each payload's digest is verified by
// its first read (LoadedSegment::bytes), unless `verified` says otherwise.
//
// What a caller knows of the payloads: nothing (a segment found on disk);
// that this process has just written them (a flush's or a compaction's
// output, whose digests were computed from the bytes written: nothing is
// verified); or that they are the payloads of a reader open over the same
// segment (the same directory after its optional components changed: what
// that reader has verified, or found damaged, of the components both
// share holds for the new one). `read_through`: the reader is opened to
// read the segment through once (a compaction's input), so the pages the
// system caches of it are not mapped in at open (map_cached_pages), which
// a written one's are not either.
struct PayloadsVerified {
  bool written = false;
  const SegmentReader* previous = nullptr;
  bool read_through = false;
};
Result<SegmentReaderHandle> open_segment(Env& env, const std::string& dir,
                                         const SegmentInfo& info,
                                         const std::optional<DenseVectorConfig>& dense_vector,
                                         std::span<const SecondaryIndexManifestEntry> indexes,
                                         PayloadsVerified verified = {});

}  // namespace velstrand
