// The merge plan: which stored version of every node and edge survives.
//
// One walk per record kind over the inputs, newest first. Within input j the
// tombstones are taken before the rows, so they decide their ids for j and
// every older input while a newer input's version, seen earlier, stands.
// Nodes are decided first; an edge then survives only between two surviving
// nodes.
#include <algorithm>
#include <limits>


#include "compaction/compaction_build.h"
#include "compaction/compaction_merge.h"
#include "core/prune_cutoff.h"
#include "segment/read/segment_reader.h"
#include "util/clock.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

std::vector<PruneCutoff> compile_rules(std::span<const CompactionPruneRule> rules, int64_t now_ms) {
  std::vector<PruneCutoff> out;
  out.reserve(rules.size());
  for (const CompactionPruneRule& r : rules) {
    PruneCutoff c;
    if (r.max_age_ms) {
      c.has_age = true;
      c.age_cutoff = prune_age_cutoff(now_ms, *r.max_age_ms);
    }
    if (r.max_weight) {
      c.has_weight = true;
      c.max_weight = *r.max_weight;
    }
    if (r.label) {
      c.has_label = true;
      c.label = *r.label;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool compaction_inputs_have_tombstones(std::span<const SegmentReaderHandle> inputs) {
  for (const SegmentReaderHandle& input : inputs) {
    const LoadedSegment* seg = loaded_segment_of(*input);
    if (seg != nullptr && (!seg->node_tombstones().empty() || !seg->edge_tombstones().empty())) {
      return true;
    }
  }
  return false;
}

uint64_t compaction_input_node_rows(const SegmentReader& input) {
  const LoadedSegment* seg = loaded_segment_of(input);
  return seg == nullptr ? 0 : leading_count(seg->bytes(ComponentKindCode::NodeMetadata));
}

uint64_t compaction_input_edge_rows(const SegmentReader& input) {
  const LoadedSegment* seg = loaded_segment_of(input);
  return seg == nullptr ? 0 : leading_count(seg->bytes(ComponentKindCode::EdgeMetadata));
}

bool compaction_inputs_lack_degree_sidecar(std::span<const SegmentReaderHandle> inputs) {
  for (const SegmentReaderHandle& input : inputs) {
    const LoadedSegment* seg = loaded_segment_of(*input);
    if (seg == nullptr || !seg->degree_sidecar()) return true;
  }
  return false;
}

Result<CompactionMergePlan> build_compaction_merge_plan(
    std::span<const SegmentReaderHandle> inputs, std::span<const CompactionPruneRule> rules) {
  return build_compaction_merge_plan(inputs, rules, static_cast<int64_t>(now_millis()));
}

Result<CompactionMergePlan> build_compaction_merge_plan(
    std::span<const SegmentReaderHandle> inputs, std::span<const CompactionPruneRule> rules,
    int64_t now_ms) {
  const std::vector<PruneCutoff> cutoffs = compile_rules(rules, now_ms);
  const std::vector<const LoadedSegment*> segs = VS_TRY(compaction_loaded_inputs(inputs));
  CompactionMergePlan plan;

  // Sized from the stored row counts, bounded by the payloads (48 and 80
  // bytes a row), so the sets do not rehash as they fill.
  uint64_t node_rows = 0, edge_rows = 0;
  for (const LoadedSegment* seg : segs) {
    const PayloadBytes nodes = seg->bytes(ComponentKindCode::NodeMetadata);
    const PayloadBytes edges = seg->bytes(ComponentKindCode::EdgeMetadata);
    node_rows += std::min<uint64_t>(leading_count(nodes), nodes.size() / 48) +
                 seg->node_tombstones().size();
    edge_rows += std::min<uint64_t>(leading_count(edges), edges.size() / 80) +
                 seg->edge_tombstones().size();
  }
  absl::flat_hash_set<NodeId> decided;
  decided.reserve(node_rows);
  plan.node_winners.reserve(node_rows);
  for (uint64_t j = 0; j < segs.size(); ++j) {
    const LoadedSegment& seg = *segs[j];
    for (const auto& [id, mark] : seg.node_tombstones()) decided.insert(id);
    const PayloadBytes meta = seg.bytes(ComponentKindCode::NodeMetadata);
    const PayloadBytes vectors = seg.bytes(ComponentKindCode::NodeVectorMetadata);
    const uint64_t rows = leading_count(meta);
    if (rows == 0) continue;
    // rows > 0: the payload holds at least the count, so it has a layout.
    const NodeMetadataLayout layout = *VS_TRY(parse_node_metadata_layout(meta));
    for (uint64_t row = 0; row < rows; ++row) {
      NodeMetadataRow m = VS_TRY(decode_node_metadata_row(meta, layout, row));
      NodeVectorEntry v = VS_TRY(read_node_vector_metadata(vectors, row));
      if (!decided.insert(m.node_id).second) continue;
      if (!cutoffs.empty() && matches_prune_cutoffs(cutoffs, m.labels, m.updated_at, m.weight)) {
        plan.auto_pruned_nodes.insert(m.node_id);
        continue;
      }
      plan.node_winners.push_back(NodeMergeWinner{j, m, v});
    }
  }
  par::sort(plan.node_winners.begin(), plan.node_winners.end(),
                     [](const NodeMergeWinner& a, const NodeMergeWinner& b) {
                       return a.meta.node_id < b.meta.node_id;
                     });
  absl::flat_hash_set<NodeId> live;
  live.reserve(plan.node_winners.size());
  for (const NodeMergeWinner& w : plan.node_winners) live.insert(w.meta.node_id);
  decided = {};

  absl::flat_hash_set<EdgeId> seen;
  seen.reserve(edge_rows);
  plan.edge_winners.reserve(edge_rows);
  for (uint64_t j = 0; j < segs.size(); ++j) {
    const LoadedSegment& seg = *segs[j];
    for (const auto& [id, mark] : seg.edge_tombstones()) seen.insert(id);
    const PayloadBytes meta = seg.bytes(ComponentKindCode::EdgeMetadata);
    const uint64_t rows = leading_count(meta);
    for (uint64_t row = 0; row < rows; ++row) {
      EdgeMetadataRow e = VS_TRY(read_edge_metadata(meta, row));
      if (!seen.insert(e.edge_id).second) continue;
      if (live.contains(e.from) && live.contains(e.to)) {
        plan.edge_winners.push_back(EdgeMergeWinner{j, e});
      } else if (plan.auto_pruned_nodes.contains(e.from) ||
                 plan.auto_pruned_nodes.contains(e.to)) {
        ++plan.edges_auto_pruned;
      }
    }
  }
  par::sort(plan.edge_winners.begin(), plan.edge_winners.end(),
                     [](const EdgeMergeWinner& a, const EdgeMergeWinner& b) {
                       return a.meta.edge_id < b.meta.edge_id;
                     });
  return plan;
}

}  // namespace velstrand
