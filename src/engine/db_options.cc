#include "engine/db_options.h"

#include <fmt/format.h>

namespace velstrand {

Result<void> validate_wal_sync_mode(const WalSyncMode& mode) {
  const auto* gc = std::get_if<WalGroupCommit>(&mode);
  if (gc == nullptr) return {};
  if (gc->interval_ms == 0) {
    return Err(EngineError::invalid_operation("GroupCommit interval_ms must be > 0"));
  }
  if (gc->soft_trigger_bytes == 0) {
    return Err(EngineError::invalid_operation("GroupCommit soft_trigger_bytes must be > 0"));
  }
  if (gc->hard_cap_bytes == 0) {
    return Err(EngineError::invalid_operation("GroupCommit hard_cap_bytes must be > 0"));
  }
  if (gc->hard_cap_bytes <= gc->soft_trigger_bytes) {
    return Err(EngineError::invalid_operation(
        fmt::format("GroupCommit hard_cap_bytes ({}) must be > soft_trigger_bytes ({})",
                    gc->hard_cap_bytes, gc->soft_trigger_bytes)));
  }
  return {};
}

std::string dense_vector_config_debug(const DenseVectorConfig& config) {
  const char* metric = "Cosine";
  switch (config.metric) {
    case DenseMetric::Cosine: metric = "Cosine"; break;
    case DenseMetric::Euclidean: metric = "Euclidean"; break;
    case DenseMetric::DotProduct: metric = "DotProduct"; break;
  }
  return fmt::format(
      "DenseVectorConfig {{ dimension: {}, metric: {}, hnsw: HnswConfig {{ m: {}, "
      "ef_construction: {} }} }}",
      config.dimension, metric, config.hnsw.m, config.hnsw.ef_construction);
}

}  // namespace velstrand
