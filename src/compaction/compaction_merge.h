// Merging segments into one: the prune rules and merge plan, the standard
// merge (one stored version of every surviving record, copied as bytes) and
// the fast merge (concatenation of inputs that share no id, carry no
// tombstones and face no prune rule), and the choice between them.
//
// Inputs are given newest first; a position in that list is an input index.
// Every operation writes only into the build directory it is given and
// publishes nothing: renaming, opening and installing the output is the
// caller's, and so is removing the build directory after a failure. None
// reports progress or checks for cancellation: callers do that between
// operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "core/records.h"
#include "index/secondary_index.h"
#include "manifest/manifest_state.h"
#include "segment/segment_source.h"
#include "util/env.h"
#include "util/result.h"

namespace velstrand {

// One named prune policy with its label resolved to a token.
struct CompactionPruneRule {
  std::optional<int64_t> max_age_ms;
  std::optional<float> max_weight;
  std::optional<LabelId> label;
};

// Which version of every node and edge survives; built by
// build_compaction_merge_plan, consumed by merge_compaction_segments.
struct CompactionMergePlan {
  // Nodes removed by a rule, and edges dropped because an endpoint was.
  absl::flat_hash_set<NodeId> auto_pruned_nodes;
  uint64_t edges_auto_pruned = 0;
};

// What a merge wrote: the output's SegmentInfo and the declared equality and
// range indexes whose sidecar build failed, as (index id, message).
struct CompactionMergeOutput {
  SegmentInfo info;
  std::vector<std::pair<uint64_t, std::string>> failed_equality_indexes;
  std::vector<std::pair<uint64_t, std::string>> failed_range_indexes;
};

// True when some input has a non-empty node or edge tombstone set.
bool compaction_inputs_have_tombstones(std::span<const SegmentReaderHandle> inputs);

// Row counts of an input's NodeMetadata / EdgeMetadata (0 when absent).
uint64_t compaction_input_node_rows(const SegmentReader& input);
uint64_t compaction_input_edge_rows(const SegmentReader& input);

// True when some input has no degree sidecar.
bool compaction_inputs_lack_degree_sidecar(std::span<const SegmentReaderHandle> inputs);

// False only when the fast merge may run: no tombstones, no prune rules and
// pairwise disjoint node and edge id ranges.
bool compaction_needs_standard_merge(std::span<const SegmentReaderHandle> inputs,
                                     bool has_tombstones, bool has_prune_rules);

Result<CompactionMergePlan> build_compaction_merge_plan(
    std::span<const SegmentReaderHandle> inputs, std::span<const CompactionPruneRule> rules);

Result<CompactionMergeOutput> merge_compaction_segments(
    Env& env, const std::string& build_dir, uint64_t output_segment_id,
    std::span<const SegmentReaderHandle> inputs, CompactionMergePlan plan,
    const std::optional<DenseVectorConfig>& dense_vector, bool no_prune_rules,
    std::span<const SecondaryIndexManifestEntry> indexes);

Result<CompactionMergeOutput> fast_merge_compaction_segments(
    Env& env, const std::string& build_dir, uint64_t output_segment_id,
    std::span<const SegmentReaderHandle> inputs,
    const std::optional<DenseVectorConfig>& dense_vector,
    std::span<const SecondaryIndexManifestEntry> indexes);

}  // namespace velstrand
