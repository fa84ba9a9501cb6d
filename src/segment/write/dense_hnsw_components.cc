// The segment writer's dense HNSW step.
#include "segment/write/dense_hnsw_components.h"

#include "segment/format/component_kind.h"
#include "segment/write/component_writer.h"
#include "segment/write/segment_build.h"

namespace velstrand {

// Gathers the flushed nodes' dense vectors, builds an HNSW graph over them and writes its metadata
// and graph files as a pair. Each point carries the byte offset of its vector in a back-to-back
// layout, so `nodes` must come in the blob's order.
std::vector<DenseHnswInputPoint> flush_dense_hnsw_inputs(std::span<const NodeRecord> nodes) {
  std::vector<DenseHnswInputPoint> out;
  uint64_t offset = 0;
  for (const NodeRecord& r : nodes) {
    if (!r.dense_vector) continue;
    out.push_back({r.id, *r.dense_vector, offset});
    // Four bytes an element: after two vectors of 3 elements the next starts at 24. Nodes without
    // a vector take no space.
    offset += 4 * uint64_t{r.dense_vector->size()};
  }
  return out;
}

Result<std::vector<ComponentRecord>> write_dense_hnsw_components(
    Env& env, const std::string& build_dir, uint64_t segment_id, const SegmentSourceDigests& groups,
    std::span<const DenseHnswInputPoint> points, const std::optional<DenseVectorConfig>& config) {
  std::optional<DenseHnswIndex> index = VS_TRY(build_dense_hnsw(points, config));
  // Past this return `config` is dereferenced unchecked, which relies on no index being built
  // without one.
  if (!index) return std::vector<ComponentRecord>{};
  const std::vector<ComponentDependency> deps = {
      groups.dependency(6), DenseVectorSettingsDependency{dense_vector_settings_fingerprint(config)}};
  return write_contract_file_pair(
      env, build_dir, segment_id, ComponentKindCode::DenseHnswMetadata, ComponentKindCode::DenseHnswGraph, deps,
      [&](const ComponentFileSink& meta, const ComponentFileSink& graph) {
        return write_dense_hnsw_files(meta, graph, config->dimension, config->metric, *index);
      });
}

}  // namespace velstrand
