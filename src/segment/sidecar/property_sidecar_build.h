// Sidecars for segments that already exist: the collectors that gather a
// declaration's entries from one segment's stored records, and the
// publication of a sidecar into a live segment (and its removal when the
// index is dropped).
//
// A published segment's files are never rewritten in place: a new sidecar
// is written under a temporary name, fsynced, renamed to its
// generation-suffixed name, and listed by republishing segment_manifest.dat
// with the generation raised by one. Only the index build worker changes a
// live segment's manifest, one segment at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "index/secondary_index.h"
#include "index/sidecar/property_sidecar.h"
#include "manifest/manifest_state.h"
#include "segment/read/segment_reader.h"
#include "util/env.h"

namespace velstrand {

// The finished payload of a single-property declaration's sidecar on
// `segment`, from every metadata row of the label with the property: an
// equality sidecar indexes each value hashed (every kind of value), a range
// sidecar the finite numbers only, sorted and free of repeats. Errors of the
// stored bytes are returned unchanged.
Result<Bytes> build_property_sidecar_payload(const LoadedSegment& segment,
                                             const SecondaryIndexManifestEntry& declaration);

// Builds the declaration's sidecar from the segment and publishes it into
// the segment directory `dir` (generation raised by one); a sidecar of the
// same kind and index id listed before is replaced and its file removed.
// Nothing changes on an error before the manifest rename.
Result<void> publish_property_sidecar(Env& env, const std::string& dir, const LoadedSegment& segment,
                                      const SegmentInfo& info,
                                      const SecondaryIndexManifestEntry& declaration);

// Writes one sidecar file into a live segment and lists it: `write` writes
// the component at the temporary path it is given (its record naming the
// relative path and generation it is given, its dependencies on the
// segment's source groups), which is then renamed, and segment_manifest.dat
// is republished with the generation raised by one; a component of `kind`
// listed before is replaced and its file removed. Nothing changes on an
// error before the manifest rename.
using SidecarFileWriter = absl::FunctionRef<Result<ComponentRecord>(
    const std::string& full_path, const std::string& relative_path, uint64_t generation,
    const SegmentSourceDigests& groups)>;
Result<void> publish_sidecar_component(Env& env, const std::string& dir, const SegmentInfo& info,
                                       ComponentKind kind, const std::string& base_relative_path,
                                       SidecarFileWriter write);

// Whether the segment holds a usable sidecar of the single-property
// declaration: true when it is there and passes the full validation, false
// when it is not there. A sidecar that cannot be opened (recorded unusable)
// or fails the validation is an error, and is recorded failed on the
// segment with the error's text, so that later reads treat it as absent.
Result<bool> check_property_sidecar(const LoadedSegment& segment,
                                    const SecondaryIndexManifestEntry& declaration);

// Removes every component of `index_id` from the segment's manifest
// (republished with the generation raised by one) and then their files.
// Returns whether anything was listed.
Result<bool> remove_index_components(Env& env, const std::string& dir, uint64_t index_id);

// Removes the files under the segment's secondary_indexes directory that
// its manifest does not list (leftover temporary files, superseded
// generations). Errors are returned; a missing directory is no error.
Result<void> sweep_unlisted_sidecar_files(Env& env, const std::string& dir);

}  // namespace velstrand
