// Compound sidecars from stored segments: the grouped entry builder that
// turns node or edge rows of one or more segments into the (key, id) pairs
// of several compound declarations at once (used by compaction and by the
// index build worker), the publication of a compound sidecar into a live
// segment, and the checks of a segment's compound sidecar.
//
// Trust levels of the checks: check_compound_sidecar reads the header and
// layout only; validate_existing_compound_sidecar and
// validate_compound_sidecar_stats read everything, CRC included. Each
// records its outcome in the segment's availability table (Available, or
// CorruptIdentity with the error's text), so that later reads through the
// same reader treat a damaged sidecar as absent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "index/compound_sidecar.h"
#include "index/secondary_index.h"
#include "manifest/manifest_state.h"
#include "segment/segment_metadata.h"
#include "segment/segment_reader.h"
#include "stats/planner_stats_record.h"
#include "util/env.h"

namespace velstrand {

// One candidate record: the source (an index into the sources list) that
// holds it and its metadata row there (data_offset locates the stored
// record in that source's NodeRecords / EdgeRecords).
struct NodeFieldRow {
  uint64_t source = 0;
  NodeMetadataRow meta;
};
struct EdgeFieldRow {
  uint64_t source = 0;
  EdgeMetadataRow meta;
};

// Entries ascending by (key bytes, id), no pair twice.
using CompoundEntryGroup = std::vector<CompoundSidecarEntry>;

// One result per declaration, in declaration order. A row yields one pair
// per declaration whose label it carries (a node: its label set holds the
// label; an edge: its label is the label). Declarations sharing a label
// share one decoding of each record, of just what they need (no record is
// read for declarations over fixed fields only). Errors are per
// declaration: another side's declaration, a record that does not decode
// (for the declarations of its label that need stored fields) or a key that
// cannot be built. A row naming a source outside `sources` is an error for
// the declarations of its label.
std::vector<Result<CompoundEntryGroup>> build_node_compound_sidecar_entries(
    std::span<const LoadedSegment* const> sources, std::span<const NodeFieldRow> rows,
    std::span<const SecondaryIndexManifestEntry* const> declarations);
std::vector<Result<CompoundEntryGroup>> build_edge_compound_sidecar_entries(
    std::span<const LoadedSegment* const> sources, std::span<const EdgeFieldRow> rows,
    std::span<const SecondaryIndexManifestEntry* const> declarations);

// The rows of `segment` that carry the declaration's label, in row order.
Result<std::vector<NodeFieldRow>> segment_node_field_rows(const LoadedSegment& segment, LabelId label);
Result<std::vector<EdgeFieldRow>> segment_edge_field_rows(const LoadedSegment& segment, LabelId label);

// Builds the compound declaration's sidecar from the segment's records and
// publishes it into the segment directory `dir` (generation raised by one;
// a sidecar of the same kind and index id listed before is replaced and its
// file removed). Nothing changes on an error before the manifest rename.
Result<void> build_compound_sidecar_for_segment(Env& env, const std::string& dir, const LoadedSegment& segment,
                                                const SegmentInfo& info,
                                                const SecondaryIndexManifestEntry& declaration);

// Header and layout of the segment's compound sidecar of the declaration:
// false for a single-property declaration or when there is no component; a
// failing check is recorded and returned, and one recorded before is
// returned again (its recorded reason).
Result<bool> check_compound_sidecar(const LoadedSegment& segment, const SecondaryIndexManifestEntry& declaration);

// The full check before a rebuild: false for a single-property declaration
// or without a usable component; true when everything passes (CRC
// included); a failing check is recorded and returned. The declaration's
// state is not looked at.
Result<bool> validate_existing_compound_sidecar(const LoadedSegment& segment,
                                                const SecondaryIndexManifestEntry& declaration);

// The full check feeding the planner statistics of a Ready compound
// declaration: nothing for another declaration; otherwise its statistics,
// with coverage Missing (no component), Corrupt (a failed check, recorded,
// the statistics of what was read before it; or a check that failed
// before, as recorded) or Available. Only the
// statistics builder's own refusal is an error.
Result<std::optional<CompoundIndexPlannerStats>> validate_compound_sidecar_stats(
    const LoadedSegment& segment, const SecondaryIndexManifestEntry& declaration);

}  // namespace velstrand
