// The administration result classes: statistics, compaction, pruning,
// prune policies, flushed segments, patches, transaction commits, label
// listings and property-index information. Each object is a snapshot filled
// once by the method that returns it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

// Carries the figures of administrative calls as plain structs and declares the functions that
// turn them into Python objects. A caller fills a struct and passes it by value, so its strings
// and vectors can be moved in, and gets back the object or an error. Counters start at zero, and
// std::optional marks values that may be absent, which keeps an absent value apart from a real 0.
struct DbStatsData {
  uint64_t pending_wal_bytes = 0;
  uint64_t segment_count = 0;
  uint64_t node_tombstone_count = 0;
  uint64_t edge_tombstone_count = 0;
  std::optional<int64_t> last_compaction_ms;
  std::string wal_sync_mode;  // "immediate" or "group-commit"
  uint64_t active_memtable_bytes = 0;
  uint64_t immutable_memtable_bytes = 0;
  uint64_t immutable_memtable_count = 0;
  uint64_t pending_flush_count = 0;
  uint64_t active_wal_generation_id = 0;
  uint64_t oldest_retained_wal_generation_id = 0;
  uint64_t unverified_component_count = 0;
};

struct CompactionStatsData {
  uint64_t segments_merged = 0;
  uint64_t nodes_kept = 0;
  uint64_t nodes_removed = 0;
  uint64_t edges_kept = 0;
  uint64_t edges_removed = 0;
  uint64_t duration_ms = 0;
  uint64_t output_segment_id = 0;
  uint64_t nodes_auto_pruned = 0;
  uint64_t edges_auto_pruned = 0;
};

struct CompactionProgressData {
  std::string phase;
  uint64_t segments_processed = 0;
  uint64_t total_segments = 0;
  uint64_t records_processed = 0;
  uint64_t total_records = 0;
};

struct PruneResultData {
  uint64_t nodes_pruned = 0;
  uint64_t edges_pruned = 0;
};

// The three criteria are independent optionals: an empty max_weight means no value was given,
// while 0.0 is a value like any other.
struct NamedPrunePolicyData {
  std::string name;
  std::optional<int64_t> max_age_ms;
  std::optional<double> max_weight;
  std::optional<std::string> label;
};

struct SegmentInfoData {
  uint64_t id = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

struct PatchResultData {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
};

struct TxnCommitResultData {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
  // Alias to id, each alias at most once per map. The iteration order of flat_hash_map is
  // unspecified, so nothing may depend on it.
  absl::flat_hash_map<std::string, uint64_t> node_aliases;
  absl::flat_hash_map<std::string, uint64_t> edge_aliases;
};

// Serves nodes and edges alike and does not record which it describes; the choice between
// make_node_label_info and make_edge_label_info tells them apart.
struct LabelInfoData {
  std::string label;
  uint32_t label_id = 0;
};

struct PropertyIndexInfoData {
  uint64_t index_id = 0;
  std::string label;
  // The vector keeps the order of its entries, while the keys inside one entry are sorted by
  // std::map.
  std::vector<std::map<std::string, std::string>> fields;
  std::string kind;   // "equality" or "range"
  std::string state;  // "building", "ready" or "failed"
  std::optional<std::string> last_error;
  bool compound = false;
};

PyResult<PyRef> make_db_stats(DbStatsData data);
PyResult<PyRef> make_compaction_stats(CompactionStatsData data);
PyResult<PyRef> make_compaction_progress(CompactionProgressData data);
PyResult<PyRef> make_prune_result(PruneResultData data);
PyResult<PyRef> make_named_prune_policy(NamedPrunePolicyData data);
PyResult<PyRef> make_segment_info(SegmentInfoData data);
PyResult<PyRef> make_patch_result(PatchResultData data);
PyResult<PyRef> make_txn_commit_result(TxnCommitResultData data);
PyResult<PyRef> make_node_label_info(LabelInfoData data);
PyResult<PyRef> make_edge_label_info(LabelInfoData data);
PyResult<PyRef> make_node_property_index_info(PropertyIndexInfoData data);
PyResult<PyRef> make_edge_property_index_info(PropertyIndexInfoData data);

}  // namespace velstrand::py
