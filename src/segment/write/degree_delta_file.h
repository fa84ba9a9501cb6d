// degree_delta.dat: the net degree changes a segment's writes made to each
// node, so that degree reads need not walk adjacency.
//
// Payload layout (after the 192-byte identity header), little-endian:
//   0        8      magic "VLDDLT01"
//   8        4      version 1
//   12       4      block size 256
//   16       8      entry count n
//   24       8      block count b = ceil(n / 256)
//   32       16·b   block k: node id of entry 256k, then 256k (u64 each)
//   32+16b   64·n   entries: u64 node id, i64 out, i64 in, f64 out weight,
//                   f64 in weight, i64 self loops, f64 self loop weight,
//                   i64 walk-only edge count (NodeDegreeDelta)
//   +64n     4      CRC-32 (IEEE) of every payload byte before it
// Entries are strictly ascending by node id (unsigned) and none is all zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "degree/degree_cache.h"
#include "segment/format/component_record.h"
#include "segment/format/component_identity.h"
#include "util/env.h"

namespace velstrand {

// The non-zero deltas of one cache version, ascending by node id.
std::vector<DegreeDeltaEntry> degree_delta_entries(const DegreeCache& cache);

// The whole payload. InvalidOperation "sorted degree sidecar entries must not
// include zero deltas" or "sorted degree sidecar entries must be strictly
// ordered by node id" for the first entry that breaks an invariant (the zero
// check first).
Result<std::vector<uint8_t>> encode_degree_delta_payload(std::span<const DegreeDeltaEntry> entries);

// Creates "degree_delta.dat" in the build directory, writes the payload in
// one piece and completes the file; its record depends on source group 5.
// The file exists (unfinished) when the entries are refused.
Result<ComponentRecord> write_degree_delta_file(Env& env, const std::string& build_dir,
                                                uint64_t segment_id,
                                                const SegmentSourceDigests& digests,
                                                std::span<const DegreeDeltaEntry> entries);
// The same with the payload encoded beforehand (encode_degree_delta_payload's
// result, whose error refuses the entries as there, once the file exists).
Result<ComponentRecord> write_degree_delta_file(Env& env, const std::string& build_dir,
                                                uint64_t segment_id,
                                                const SegmentSourceDigests& digests,
                                                Result<std::vector<uint8_t>> payload);

}  // namespace velstrand
