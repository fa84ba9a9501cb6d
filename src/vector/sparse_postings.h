// The inverted form of a segment's sparse vectors: per dimension id the
// (node id, weight) postings of the nodes with a weight in it, held in two
// payloads.
//
// Index payload (8 + 16n bytes, little-endian): u64 n (at least 1), then per
// dimension in strictly increasing id order, with no padding: u32 dimension
// id, u64 byte offset of its list in the postings payload, u32 posting count
// (at least 1). Postings payload (12 bytes per posting): the lists in index
// order without gaps, each posting a u64 node id and an f32 weight, node ids
// strictly increasing within a list, weights finite and not negative.
//
// Everything here works on byte spans; the segment reader owns the mapped
// payloads, the one-time validation and the usable flag.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/records.h"
#include "util/result.h"

namespace velstrand {

struct SparsePosting {
  uint64_t node = 0;
  float weight = 0.0f;
};
using SparsePostingList = std::vector<SparsePosting>;
// Dimension id to its postings, iterated in ascending dimension order.
using SparseDimensionMap = std::map<uint32_t, SparsePostingList>;

// Per-node running scores of one segment; owned by one caller.
using SparseAccumulator = absl::flat_hash_map<uint64_t, float>;

inline constexpr uint64_t kSparsePostingSize = 12;
inline constexpr uint64_t kSparseIndexEntrySize = 16;

// Appends (node, weight) for every entry of `vector` to its dimension's list.
void add_sparse_postings(SparseDimensionMap& map, uint64_t node, const SparseVector& vector);

// Sorts every list by node id; fails at the first list holding a node twice.
Result<void> sort_sparse_postings(SparseDimensionMap& map);

// Receives payload bytes in order; the first error ends the write.
using SparsePostingByteSink = std::function<Result<void>(std::span<const uint8_t>)>;

// Writes both payloads of a sorted map, testing every weight and the
// running offsets; an empty map writes nothing. A failure leaves partial
// payloads behind, which fail the segment build as a whole.
Result<void> write_sparse_postings(const SparsePostingByteSink& index,
                                   const SparsePostingByteSink& postings,
                                   const SparseDimensionMap& map);

// The check a segment open applies to the payload lengths: nullopt when the
// files are absent or pass. `sparse_vectors` is the segment's count of
// nodes with a sparse vector.
std::optional<EngineError> check_sparse_posting_files(std::span<const uint8_t> index,
                                                      uint64_t postings_len,
                                                      uint64_t sparse_vectors);

// The full structural validation of the index against the postings length;
// does not look inside the lists (accumulation tests them as it reads).
Result<void> validate_sparse_posting_files(std::span<const uint8_t> index,
                                           std::span<const uint8_t> postings);

// Adds posting weight x query weight into `acc` for every posting of the
// query's dimensions, visiting dimensions in ascending order (so a node's
// score adds up in the order of a direct dot product). The index must have
// passed validate_sparse_posting_files; list contents are tested here. On a
// failure what was added stays in `acc`.
Result<void> accumulate_sparse_posting_lists(std::span<const uint8_t> index,
                                             std::span<const uint8_t> postings,
                                             const SparseVector& query, SparseAccumulator& acc);

// Whether accumulate_sparse_posting_lists finds the query's dimensions with
// one merge walk over the index window they span (true) or by a bisection
// per query dimension; exposed for tests.
bool sparse_lookup_uses_merge(uint64_t query_dims, uint64_t index_dims, uint64_t window);

// The dot product of a canonical query and a canonical stored vector, added
// in ascending dimension order.
float sparse_dot(const SparseVector& query, const SparseVector& stored);

EngineError sparse_posting_index_size_overflow_error();
EngineError sparse_posting_end_overflow_error();
EngineError sparse_posting_data_offset_overflow_error();
EngineError sparse_posting_range_overflow_error();

}  // namespace velstrand
