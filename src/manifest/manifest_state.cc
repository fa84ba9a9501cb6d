// ManifestState: everything a database must remember across restarts that lives
// neither in the WAL nor inside the segments.
#include "manifest/manifest_state.h"

#include <fmt/format.h>

#include "util/env.h"

namespace velstrand {

// Builds the first manifest state of a database and answers small questions about an existing one:
// whether a WAL generation is still needed, how a vector configuration reads as text, and where a
// segment's directory lies. The functions share no state; each works from its arguments alone.
ManifestState fresh_manifest_state(std::optional<DenseVectorConfig> dense_vector) {
  ManifestState s;
  s.version = 1;
  s.label_token_schema_version = kLabelTokenSchemaVersion;
  s.next_node_label_id = 1;
  s.next_edge_label_id = 1;
  s.next_node_id = 1;
  s.next_edge_id = 1;
  s.dense_vector = dense_vector;
  s.next_secondary_index_id = 1;
  s.schema_catalog_version = kSchemaCatalogVersion;
  s.next_schema_id = 1;
  return s;
}

bool manifest_needs_wal_generation(const ManifestState& state, uint64_t generation) {
  if (state.active_wal_generation_id == generation) return true;
  for (const FlushEpochMeta& e : state.pending_flush_epochs) {
    // An epoch in PublishedPendingRetire does not count, since its segment already holds the data.
    if (e.wal_generation_id == generation && e.state == FlushEpochState::FrozenPendingFlush) {
      return true;
    }
  }
  return false;
}

std::string dense_vector_config_debug(const DenseVectorConfig& config) {
  return fmt::format(
      "DenseVectorConfig {{ dimension: {}, metric: {}, hnsw: HnswConfig {{ m: {}, "
      "ef_construction: {} }} }}",
      config.dimension, dense_metric_name(config.metric), config.hnsw.m,
      config.hnsw.ef_construction);
}

std::string segment_dir_path(const std::string& db_dir, uint64_t segment_id) {
  // Four digits is a minimum width: id 7 gives seg_0007 and id 12345 gives seg_12345, so names
  // sort by id only up to 9999.
  return join_path(join_path(db_dir, std::string(kSegmentsDir)),
                   fmt::format("seg_{:04}", segment_id));
}

}  // namespace velstrand
