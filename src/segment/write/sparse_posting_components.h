// The segment writers' sparse posting step and the read of one segment's
// posting lists.
//
// Writing: sparse_posting_index.dat and sparse_postings.dat, both or
// neither, each depending on source group 7 and on the sparse vector
// settings. Reading: the posting lists of a query's dimensions, behind the
// reader's one-time validation; any fault takes the files out of use for
// that reader, so later searches scan the stored vectors instead.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/records.h"
#include "segment/format/component_identity.h"
#include "segment/format/component_record.h"
#include "segment/read/segment_reader.h"
#include "util/env.h"
#include "vector/sparse_postings.h"

namespace velstrand {

// The flush's step over its live nodes: every entry of every node's sparse
// vector becomes one posting. No files and no records when no node has one.
Result<std::vector<ComponentRecord>> build_flush_sparse_postings(Env& env,
                                                                 const std::string& build_dir,
                                                                 uint64_t segment_id,
                                                                 const SegmentSourceDigests& groups,
                                                                 std::span<const NodeRecord> nodes);

// Sorts `map` and, when it is not empty, writes both files; the records come
// index first. Errors end the step; the files written so far stay in the
// build directory, which the caller discards.
Result<std::vector<ComponentRecord>> write_sparse_posting_components(
    Env& env, const std::string& build_dir, uint64_t segment_id, const SegmentSourceDigests& groups,
    SparseDimensionMap map);

// Adds the query's posting products into `acc` (see
// accumulate_sparse_posting_lists). Succeeds without adding anything when
// the segment has no usable posting files. A failed validation or a bad
// list retires the files for this reader and returns the error; what was
// added to `acc` then stays, for the caller to discard.
Result<void> accumulate_sparse_postings(const LoadedSegment& segment, const SparseVector& query,
                                        SparseAccumulator& acc);

}  // namespace velstrand
