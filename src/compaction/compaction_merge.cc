/*
 * Answers each merge call with a constant or an error, without looking at the arguments. Planning
 * and both merges return the same invalid-operation error, so nothing is written to the build
 * directory.
 */
#include "compaction/compaction_merge.h"

namespace velstrand {
namespace {

EngineError not_built() {
  return EngineError::invalid_operation("segment merging is not built yet");
}

}  // namespace

// A fixed false: it tells a caller nothing about what the inputs hold.
bool compaction_inputs_have_tombstones(std::span<const SegmentReaderHandle>) { return false; }
// Zero here does not mean that the input is empty.
uint64_t compaction_input_node_rows(const SegmentReader&) { return 0; }
uint64_t compaction_input_edge_rows(const SegmentReader&) { return 0; }
bool compaction_inputs_lack_degree_sidecar(std::span<const SegmentReaderHandle>) { return false; }
// True whatever the flags, which steers callers away from the fast merge.
bool compaction_needs_standard_merge(std::span<const SegmentReaderHandle>, bool, bool) {
  return true;
}

Result<CompactionMergePlan> build_compaction_merge_plan(std::span<const SegmentReaderHandle>,
                                                        std::span<const CompactionPruneRule>) {
  // Callers must check the result, since no plan is ever returned to pass on.
  return Err(not_built());
}

Result<CompactionMergeOutput> merge_compaction_segments(
    Env&, const std::string&, uint64_t, std::span<const SegmentReaderHandle>, CompactionMergePlan,
    const std::optional<DenseVectorConfig>&, bool, std::span<const SecondaryIndexManifestEntry>) {
  return Err(not_built());
}

Result<CompactionMergeOutput> fast_merge_compaction_segments(
    Env&, const std::string&, uint64_t, std::span<const SegmentReaderHandle>,
    const std::optional<DenseVectorConfig>&, std::span<const SecondaryIndexManifestEntry>) {
  return Err(not_built());
}

}  // namespace velstrand
