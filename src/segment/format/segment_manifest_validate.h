// The three layers of checks a segment component manifest passes before it
// is trusted, each stopping at its first failure:
//   1. segment_manifest_from_wire: every tag of every decoded record, known
//      kinds separated from optional records of unknown kinds;
//   2. validate_segment_manifest: the manifest as a whole (run on every read
//      and before every write, so an invalid manifest is never written);
//   3. verify_segment_manifest_root: agreement with the segment's entry in
//      the database manifest and with the components' source groups.
// Checking each component against its kind's contract row is the segment
// reader's affair.
#pragma once

#include "manifest/manifest_state.h"
#include "segment/format/component_identity.h"
#include "segment/format/segment_manifest.h"

namespace velstrand {

// ManifestError. The result's segment_format_version is the payload's; the
// file reader replaces it with the envelope's.
Result<SegmentComponentManifest> segment_manifest_from_wire(
    const SegmentComponentManifestWireV1& wire);

// ManifestError.
Result<void> validate_segment_manifest(const SegmentComponentManifest& manifest);

// CorruptRecord "unsupported segment manifest version {}; rebuild the
// database" unless the manifest's format version is the current one.
Result<void> check_segment_manifest_version(const SegmentComponentManifest& manifest);

// CorruptRecord, except that a failure inside compute_segment_data_id keeps
// its own kind. Returns the recomputed source digests, against which the
// reader checks every component's SourceGroup dependencies.
Result<SegmentSourceDigests> verify_segment_manifest_root(const SegmentInfo& root,
                                                          const SegmentComponentManifest& manifest);

}  // namespace velstrand
