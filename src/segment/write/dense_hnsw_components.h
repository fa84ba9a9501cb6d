// The segment writer's dense HNSW step: builds the graph over the
// segment's dense vectors on the shared CPU pool and writes
// dense_hnsw_meta.dat and dense_hnsw_graph.dat, both or neither. Their
// records depend on source group 6 and on the dense vector settings, so the
// step runs once the vector components are in segment.core.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records.h"
#include "segment/format/component_identity.h"
#include "segment/format/component_record.h"
#include "util/env.h"
#include "vector/dense_hnsw_build.h"

namespace velstrand {

// The dense vectors of `nodes` (the flush's live nodes, in the order their
// vectors land in NodeDenseVectorBlob), with their blob offsets.
std::vector<DenseHnswInputPoint> flush_dense_hnsw_inputs(std::span<const NodeRecord> nodes);

// No files (and no records) without a configuration or without points.
// Build errors and I/O errors end the step; the files written so far stay
// in the build directory, which the caller discards.
Result<std::vector<ComponentRecord>> write_dense_hnsw_components(
    Env& env, const std::string& build_dir, uint64_t segment_id, const SegmentSourceDigests& groups,
    std::span<const DenseHnswInputPoint> points, const std::optional<DenseVectorConfig>& config);

}  // namespace velstrand
