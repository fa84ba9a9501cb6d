// The component files of single-property sidecars: their kind, relative
// path ("secondary_indexes/<stem>_<index id>.dat"), contract values and
// identity (dependencies on source group and declaration, a build
// fingerprint over the index id), written by the flush, compaction and the
// index build worker alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "index/secondary_index.h"
#include "index/sidecar/property_sidecar.h"
#include "memtable/memtable.h"
#include "segment/format/component_identity.h"
#include "segment/format/component_record.h"
#include "stats/planner_stats_build.h"
#include "util/env.h"

namespace velstrand {

inline constexpr const char* kSecondaryIndexDirName = "secondary_indexes";

// The sidecar kind of a single-property declaration; nothing for a
// field-list declaration.
std::optional<ComponentKindCode> property_sidecar_kind(const SecondaryIndexManifestEntry& declaration);

// The sidecar kind of any declaration, single-property or field-list;
// nothing for a target no sidecar serves.
std::optional<ComponentKindCode> declaration_sidecar_kind(const SecondaryIndexManifestEntry& declaration);

// "secondary_indexes/node_prop_eq_7.dat" and the like.
std::string property_sidecar_relative_path(ComponentKindCode kind, uint64_t index_id);

// Writes `payload` as the sidecar of `declaration` into `full_path`, its
// record naming `relative_path` and created generation `generation`;
// fsynced. The parent directory must exist. A single-property declaration
// only.
Result<ComponentRecord> write_property_sidecar_file(Env& env, const std::string& full_path,
                                                    const std::string& relative_path,
                                                    uint64_t segment_id, uint64_t generation,
                                                    const SecondaryIndexManifestEntry& declaration,
                                                    const SegmentSourceDigests& groups,
                                                    SidecarBytes payload);

// The payload of a declaration's sidecar from a memtable's live postings.
Result<Bytes> memtable_property_sidecar_payload(const Memtable& memtable,
                                                const SecondaryIndexManifestEntry& declaration);

// The planner statistics of a single-property sidecar, computed from its
// payload (present at build). Nothing when the payload does not read back:
// statistics are advisory and never fail the build that wanted them.
struct PropertySidecarStats {
  std::optional<EqualityIndexPlannerStats> equality;
  std::optional<RangeIndexPlannerStats> range;
};
PropertySidecarStats property_sidecar_planner_stats(const SecondaryIndexManifestEntry& declaration,
                                                    SidecarBytes payload);

// Adds the statistics of a sidecar a new segment is built with to
// `sections` when its declaration is Ready (the only ones the segment's
// statistics describe).
void add_property_sidecar_planner_stats(const SecondaryIndexManifestEntry& declaration,
                                        SidecarBytes payload, DeclaredIndexSections& sections);

// Writes the sidecar of every single-property declaration into
// `build_dir`'s secondary index folder (made before the first), equality
// ones first, then range ones, each in declaration order, with the payload
// `payload_of` gives; appends their records to `records` and the statistics
// of the Ready ones to `stats`.
Result<void> write_property_sidecar_files(
    Env& env, const std::string& build_dir, uint64_t segment_id,
    std::span<const SecondaryIndexManifestEntry> declarations, const SegmentSourceDigests& groups,
    absl::FunctionRef<Result<Bytes>(const SecondaryIndexManifestEntry&, ComponentKindCode)> payload_of,
    std::vector<ComponentRecord>& records, DeclaredIndexSections& stats);

struct FlushPropertySidecars {
  std::vector<ComponentRecord> records;
  DeclaredIndexSections stats;
};

// Every single-property declaration's sidecar for a segment being built
// from `memtable`, in declaration order (equality ones first, then range),
// with the declared-index statistics of the Ready ones.
Result<FlushPropertySidecars> write_flush_property_sidecars(
    Env& env, const std::string& build_dir, uint64_t segment_id, const Memtable& memtable,
    std::span<const SecondaryIndexManifestEntry> declarations, const SegmentSourceDigests& groups);

}  // namespace velstrand
