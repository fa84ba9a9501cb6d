// ManifestState: everything a database must remember across restarts that
// lives neither in the WAL nor inside the segments. On disk it is one JSON
// document (manifest_json.h) published through manifest.tmp,
// manifest.current and manifest.prev (manifest_publish.h).
//
// Field order is the JSON order and the order of the array form; never
// reorder. Member initialisers are the values the reader gives absent keys
// (required fields have none in JSON; they start at 0 here).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/dense_metric_name.h"
#include "core/labels.h"
#include "core/records.h"
#include "index/secondary_index.h"
#include "manifest/schema_manifest.h"

namespace velstrand {

inline constexpr uint32_t kSegmentFormatVersion = 10;
inline constexpr uint32_t kLabelTokenSchemaVersion = 1;
inline constexpr uint32_t kSchemaCatalogVersion = 1;

inline constexpr std::string_view kManifestCurrentFile = "manifest.current";
inline constexpr std::string_view kManifestTmpFile = "manifest.tmp";
inline constexpr std::string_view kManifestPrevFile = "manifest.prev";
inline constexpr std::string_view kSegmentsDir = "segments";

// Label name to token, in ascending byte order of the name.
using LabelTokenMap = std::map<std::string, LabelId, std::less<>>;

struct SegmentInfo {
  uint64_t id = 0;  // names the directory segments/seg_{:04}
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint32_t segment_format_version = 0;           // 10 for every segment we write
  std::array<uint8_t, 32> segment_data_id{};     // never all zero once loaded
  bool operator==(const SegmentInfo&) const = default;
};

enum class FlushEpochState : uint8_t {
  // Frozen memtable; its WAL generation still holds the data.
  FrozenPendingFlush = 0,
  // Segment `segment_id` published; the WAL generation awaits retirement.
  PublishedPendingRetire = 1,
};

struct FlushEpochMeta {
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  FlushEpochState state = FlushEpochState::FrozenPendingFlush;
  std::optional<uint64_t> segment_id;
  bool operator==(const FlushEpochMeta&) const = default;
};

// A named prune policy; its name is the key in `prune_policies`. The rules
// (one of the two limits set, age positive, weight not negative) are
// enforced when a policy is set, not when a manifest is read.
struct PrunePolicy {
  std::optional<int64_t> max_age_ms;
  std::optional<float> max_weight;
  std::optional<std::string> label;
  bool operator==(const PrunePolicy&) const = default;
};

struct ManifestState {
  uint32_t version = 0;
  uint32_t label_token_schema_version = 0;
  LabelTokenMap node_label_tokens;
  LabelTokenMap edge_label_tokens;
  uint32_t next_node_label_id = 0;
  uint32_t next_edge_label_id = 0;
  // In publication order; the last entry is the newest segment.
  std::vector<SegmentInfo> segments;
  NodeId next_node_id = 0;
  EdgeId next_edge_id = 0;
  std::optional<DenseVectorConfig> dense_vector;
  std::map<std::string, PrunePolicy, std::less<>> prune_policies;
  EngineSeq next_engine_seq = 0;
  uint64_t next_wal_generation_id = 0;
  uint64_t active_wal_generation_id = 0;
  std::vector<FlushEpochMeta> pending_flush_epochs;
  std::vector<SecondaryIndexManifestEntry> secondary_indexes;
  uint64_t next_secondary_index_id = 0;
  uint32_t schema_catalog_version = 0;
  uint64_t next_schema_id = 0;
  std::vector<NodeSchemaManifestEntry> node_schemas;
  std::vector<EdgeSchemaManifestEntry> edge_schemas;
  bool operator==(const ManifestState&) const = default;
};

// The state of a new database: version 1, label-token schema 1, schema
// catalogue 1, every counter that hands out ids at 1, the WAL counters and
// the engine sequence at 0, all maps and lists empty.
ManifestState fresh_manifest_state(std::optional<DenseVectorConfig> dense_vector);

// Whether `generation` is the active WAL generation or that of a pending
// flush epoch still waiting for its segment: its file holds frames that no
// published segment does, and deleting it would lose them.
bool manifest_needs_wal_generation(const ManifestState& state, uint64_t generation);

// DenseVectorConfig { dimension: 64, metric: Cosine, hnsw: HnswConfig { m: 16, ef_construction: 200 } }
std::string dense_vector_config_debug(const DenseVectorConfig& config);

// <dir>/segments/seg_{:04}
std::string segment_dir_path(const std::string& db_dir, uint64_t segment_id);

}  // namespace velstrand
