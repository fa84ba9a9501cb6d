// A segment build directory and its completion. A new segment is written
// into "segments/seg_{:04}.tmp", never in place; completing it checks the
// component list, makes every directory entry durable and writes
// segment_manifest.dat last. Only a complete build directory may be renamed
// to its final name "seg_{:04}" (the caller's step, like removing a failed
// build directory: nothing here removes anything).
//
// Each build directory has one writer, the thread that builds it; files
// under it may be created concurrently by workers of that build, and
// creating the same parent directory concurrently succeeds for all.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "manifest/manifest_state.h"
#include "segment/format/component_identity.h"
#include "segment/write/component_writer.h"
#include "util/env.h"

namespace velstrand {

// <db_dir>/segments/seg_{:04}.tmp
std::string segment_build_dir_path(const std::string& db_dir, uint64_t segment_id);

// Creates the relative path's parent directories (a directory that already
// exists is no error) and opens the component file, created generation 1.
Result<ComponentWriter> create_component_file(Env& env, const std::string& build_dir,
                                              uint64_t segment_id,
                                              const std::string& relative_path,
                                              ComponentKind kind, ComponentRequirement requirement,
                                              TrustClass trust_class, uint64_t build_fingerprint);
// The same for the file of `code`, at its contract's file name, with the
// contract's requirement, trust class and build fingerprint.
Result<ComponentWriter> create_contract_component_file(Env& env, const std::string& build_dir,
                                                       uint64_t segment_id, ComponentKindCode code);

// Writes the two contract files of a component pair (a vector index's two
// files): creates `first` and then `second`, hands `write` a byte sink into
// each and finishes both, in that order, with `deps`. The first error is
// returned unchanged.
using ComponentFileSink = std::function<Result<void>(std::span<const uint8_t>)>;
Result<std::vector<ComponentRecord>> write_contract_file_pair(
    Env& env, const std::string& build_dir, uint64_t segment_id, ComponentKindCode first,
    ComponentKindCode second, const std::vector<ComponentDependency>& deps,
    absl::FunctionRef<Result<void>(const ComponentFileSink&, const ComponentFileSink&)> write);

// CorruptRecord "refusing to publish segment_manifest.dat for segment {}:
// ..." for a missing container, a missing or external required component, a
// vector blob without its metadata, an external vector source, or a kind
// that may not be an external file; then the ManifestError of the packed
// range check with every non-empty range in the overlap check. Changes
// nothing.
Result<void> check_required_components(uint64_t segment_id,
                                       const std::vector<ComponentRecord>& records);

// fsyncs each distinct parent directory of the External records' files
// once, in ascending path order (a directory before its sub-directories);
// stops at the first failure.
Result<void> sync_component_directories(Env& env, const std::vector<ComponentRecord>& records,
                                        const std::string& build_dir);

// The completion of a build whose every component is written: check the
// list, sync the component directories and the build directory, sort the
// records, write segment_manifest.dat (generation 1, the wall-clock build
// time) and fsync the build directory again. Returns the segment's entry for
// the database manifest. The first error is returned unchanged; a
// "segment_manifest.tmp" may stay behind.
Result<SegmentInfo> finish_segment_build(Env& env, const std::string& build_dir,
                                         uint64_t segment_id, uint64_t node_count,
                                         uint64_t edge_count, const Digest32& segment_data_id,
                                         std::vector<ComponentRecord> records,
                                         SegmentBuildKind build_kind);

// finish_segment_build for a compaction output, computing the
// segment_data_id from the records first.
Result<SegmentInfo> finish_compaction_segment(Env& env, const std::string& build_dir,
                                              uint64_t segment_id, uint64_t node_count,
                                              uint64_t edge_count,
                                              std::vector<ComponentRecord> records);

}  // namespace velstrand
