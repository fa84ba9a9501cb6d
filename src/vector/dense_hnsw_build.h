// Builds the HNSW graph of one segment's dense vectors.
//
// Points are numbered by ascending node id; each point's top level comes
// from a hash of its node id alone, so a node keeps its level across
// rebuilds. Insertion runs on the shared CPU worker pool in batches: every
// point of a batch searches the graph as it stood before the batch, and
// the links the batch makes are applied per target list in point order.
// The graph therefore depends only on the input (not on the worker count
// or on scheduling), and the calling thread blocks until it is built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/records.h"
#include "util/result.h"
#include "vector/dense_hnsw_format.h"

namespace velstrand {

// One dense vector of the segment, borrowed for the build. Node ids are
// unique; the order of the input does not matter.
struct DenseHnswInputPoint {
  uint64_t node_id = 0;
  std::span<const float> vector;
  uint64_t vector_offset = 0;  // where the segment stores it in NodeDenseVectorBlob
};

// No index without a configuration or without points. InvalidOperation
// "dense HNSW currently supports at most u32::MAX points per segment" and
// "dense HNSW m {} exceeds the largest supported m 32767" (a level-0 list
// of 2 x m entries must fit the file's 16-bit count) before any work.
Result<std::optional<DenseHnswIndex>> build_dense_hnsw(std::span<const DenseHnswInputPoint> points,
                                                       const std::optional<DenseVectorConfig>& config);

// The top level of node `node_id` for connection count `m` (0 to 32).
uint16_t dense_hnsw_level(uint64_t node_id, uint16_t m);

// Candidates as (point index, distance to the base point); keeps at most
// `limit`, nearest first, preferring candidates that are not closer to an
// already kept one than to the base point, then filling up with the rest.
// `dist(a, b)` is the distance between two points.
template <typename Dist>
void select_neighbors(std::vector<std::pair<uint32_t, float>>& candidates, size_t limit,
                      const Dist& dist);

}  // namespace velstrand

#include "vector/dense_hnsw_select.h"
