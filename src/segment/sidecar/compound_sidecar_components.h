// The component files of compound (field-list) sidecars: their kind
// (34 node equality, 35 node range, 36 edge equality, 37 edge range),
// relative path ("secondary_indexes/node_compound_eq_<index id>.dat" and
// the like), identity (dependencies on the source group and the
// declaration; a build fingerprint over the index id and the declaration
// fingerprint) and payload (compound_sidecar.h). The flush, compaction and
// the index build worker all write them through build_compound_sidecar.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/compound_sidecar.h"
#include "index/secondary_index.h"
#include "memtable/memtable.h"
#include "segment/format/component_identity.h"
#include "segment/format/component_record.h"
#include "stats/planner_stats_record.h"
#include "util/env.h"

namespace velstrand {

// The sidecar kind of a field-list declaration; nothing for a
// single-property one.
std::optional<ComponentKindCode> compound_sidecar_kind(const SecondaryIndexManifestEntry& declaration);

// "secondary_indexes/<stem>_<index id>.dat" for every declaration, single-
// property or compound.
std::string sidecar_relative_path(const SecondaryIndexManifestEntry& declaration);

// Writes the sidecar of `entries` ((key, id) pairs in any order, repeats
// allowed) into `full_path`, its record naming `relative_path` and created
// generation `generation`; fsynced. The parent directory must exist.
// InvalidOperation "compound secondary index unavailable: declaration uses
// a single-property sidecar kind" for a single-property declaration; the
// payload writer's own errors (a key that does not decode) come before any
// byte is written.
Result<ComponentRecord> build_compound_sidecar(Env& env, const std::string& full_path,
                                               const std::string& relative_path, uint64_t segment_id,
                                               uint64_t generation, const SecondaryIndexManifestEntry& declaration,
                                               const SegmentSourceDigests& groups,
                                               std::span<const CompoundSidecarEntry> entries);

// The planner statistics of a sidecar built from `entries` (any order).
Result<CompoundIndexPlannerStats> build_compound_sidecar_stats(const SecondaryIndexManifestEntry& declaration,
                                                               std::span<const CompoundSidecarEntry> entries);

struct CompoundSidecarOutputs {
  std::vector<ComponentRecord> records;
  // Of the Ready declarations, ascending by index id.
  std::vector<CompoundIndexPlannerStats> stats;
};

// Every compound declaration's sidecar for a segment built from `memtable`
// (equality declarations first, then range ones, each in declaration
// order), with the statistics of the Ready ones. A declaration without
// postings in the memtable gets an empty sidecar. The first failure ends
// the call.
Result<CompoundSidecarOutputs> write_flush_compound_sidecars(
    Env& env, const std::string& build_dir, uint64_t segment_id, const Memtable& memtable,
    std::span<const SecondaryIndexManifestEntry> declarations, const SegmentSourceDigests& groups);

}  // namespace velstrand
