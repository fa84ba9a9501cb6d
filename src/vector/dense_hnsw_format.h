// The two files of a segment's dense HNSW graph, after their 192-byte
// identity headers, little-endian:
//
// dense_hnsw_meta.dat: a 36-byte header ("DHNW", u32 version 1, u64
// point_count, u32 entry_point, u16 max_level, u16 m, u16 ef_construction,
// u8 metric tag, u8 0, u32 dimension, u32 0), then one 32-byte record per
// point in point-index order (u64 node_id, u64 vector_offset into the
// NodeDenseVectorBlob payload, u64 graph_offset, u16 level, u16 0, u32 0).
// Points are numbered in ascending node id order.
//
// dense_hnsw_graph.dat: for every point in order and every level 0 ..
// level, a block (u16 count, u16 0, count x u32 neighbour index). A point's
// graph_offset is where its level-0 block starts; there is no level index.
//
// Only the metadata header is checked at open (load_dense_hnsw_meta); point
// records, lists and vectors are checked as they are read, so every reader
// here is bounded and reports CorruptRecord instead of reading past the end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/dense_metric_name.h"
#include "core/records.h"
#include "util/result.h"

namespace velstrand {

inline constexpr uint64_t kDenseHnswMetaHeaderLen = 36;
inline constexpr uint64_t kDenseHnswPointLen = 32;
inline constexpr uint32_t kDenseHnswVersion = 1;
inline constexpr uint16_t kDenseHnswMaxLevel = 32;

std::optional<DenseMetric> decode_dense_metric(uint8_t tag);

struct DenseHnswPoint {
  uint64_t node_id = 0;
  uint64_t vector_offset = 0;
  uint64_t graph_offset = 0;
  uint16_t level = 0;
  bool operator==(const DenseHnswPoint&) const = default;
};

struct DenseHnswHeader {
  uint64_t point_count = 0;
  uint32_t entry_point = 0;
  uint32_t dimension = 0;
  uint16_t max_level = 0;
  uint16_t m = 0;
  uint16_t ef_construction = 0;
  DenseMetric metric = DenseMetric::Cosine;
  bool operator==(const DenseHnswHeader&) const = default;
};

// What the builder hands to the writer: the header and the points.
// levels[i] holds point i's lists, level 0 first (levels[i].size() ==
// points[i].level + 1).
struct DenseHnswIndex : DenseHnswHeader {
  std::vector<DenseHnswPoint> points;
  std::vector<std::vector<std::vector<uint64_t>>> levels;
  bool operator==(const DenseHnswIndex&) const = delete;
};

// Receives payload bytes in order; the first error ends the write.
using DenseHnswByteSink = std::function<Result<void>(std::span<const uint8_t>)>;

// Writes both payloads, validating nothing; the caller completes the files.
Result<void> write_dense_hnsw_files(const DenseHnswByteSink& meta, const DenseHnswByteSink& graph,
                                    uint32_t dimension, DenseMetric metric,
                                    const DenseHnswIndex& index);

// `meta` and `graph_len` are the payloads of the two files (empty / 0 when
// a file is absent); `dense_vector_count` is how many of the segment's
// nodes have a dense vector. No header when both files are absent;
// otherwise the header, or CorruptRecord for the first failed check.
Result<std::optional<DenseHnswHeader>> load_dense_hnsw_meta(
    std::span<const uint8_t> meta, uint64_t graph_len, uint64_t dense_vector_count,
    const std::optional<DenseVectorConfig>& config);

Result<DenseHnswPoint> read_dense_hnsw_point(std::span<const uint8_t> meta, uint64_t index);

struct NeighborList {
  uint64_t offset = 0;  // of entry 0 in the graph payload
  uint64_t count = 0;
};

// Point's list at `wanted` level; empty (not an error) above its level.
Result<NeighborList> read_neighbor_list(std::span<const uint8_t> graph, uint64_t graph_offset,
                                        uint16_t level, uint64_t wanted);

// Entry j of a list found by read_neighbor_list.
Result<uint32_t> read_neighbor_entry(std::span<const uint8_t> graph, const NeighborList& list,
                                     uint64_t j);

// The `dimension` floats at `vector_offset` of the dense blob payload, in
// place: the start must be 4-byte aligned in memory.
Result<std::span<const float>> dense_vector_slice(std::span<const uint8_t> blob,
                                                  uint64_t vector_offset, uint64_t dimension);

}  // namespace velstrand
