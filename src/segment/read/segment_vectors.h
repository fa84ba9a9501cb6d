// Node vectors: NodeVectorMetadata (u64 count, then one 28-byte entry per
// NodeRecords row: flags u8 (bit 0 dense, bit 1 sparse), 3 zero bytes,
// dense_offset u64, dense_len u32, sparse_offset u64, sparse_count u32), and
// the two headerless blobs of f32 values and (u32 dimension, f32 weight)
// pairs the entries point into, back to back in entry order.
#pragma once

#include <cstdint>
#include <utility>

#include "core/records.h"
#include "segment/read/segment_read_primitives.h"

namespace velstrand {

struct NodeVectorEntry {
  uint8_t flags = 0;
  uint64_t dense_offset = 0;
  uint32_t dense_len = 0;
  uint64_t sparse_offset = 0;
  uint32_t sparse_count = 0;
};

struct NodeVectorCounts {
  uint64_t dense = 0;
  uint64_t sparse = 0;
};

// Checked once at open: entry count against the node metadata rows, exact
// size, contiguous offsets and blobs with nothing orphaned or left over.
Result<NodeVectorCounts> validate_node_vector_components(uint64_t segment_id, PayloadBytes meta,
                                                         uint64_t dense_len, uint64_t sparse_len,
                                                         uint64_t node_count);

Result<NodeVectorEntry> decode_node_vector_row(PayloadBytes meta, uint64_t row);

// Entry `row` masked by its flags; zeros for an absent payload.
Result<NodeVectorEntry> read_node_vector_metadata(PayloadBytes meta, uint64_t row);
// Starts loading the vector entry of `row`; nothing when it lies outside
// `meta`.
void prefetch_node_vector_row(PayloadBytes meta, uint64_t row);

Result<DenseVector> read_dense_vector(PayloadBytes blob, uint64_t offset, uint64_t count);
Result<SparseVector> read_sparse_vector(PayloadBytes blob, uint64_t offset, uint64_t count);

// Sets the record's vectors from entry `row`; a zero length leaves a field.
Result<void> read_node_vectors(PayloadBytes meta, PayloadBytes dense, PayloadBytes sparse,
                               uint64_t row, NodeRecord& record);

}  // namespace velstrand
