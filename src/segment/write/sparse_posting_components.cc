// The segment writers' sparse posting step and the read of one segment's
// posting lists.
#include "segment/write/sparse_posting_components.h"

#include "segment/format/component_kind.h"
#include "segment/write/component_writer.h"
#include "segment/write/segment_build.h"

namespace velstrand {

// Turns the sparse vectors of nodes into a dimension map, writes that map as an index and postings
// file pair, and on the read side adds a query's products from such a pair into an accumulator.
// The flush entry only gathers postings; sorting and writing happen in the shared step, which also
// accepts a map built elsewhere.
Result<std::vector<ComponentRecord>> build_flush_sparse_postings(Env& env,
                                                                 const std::string& build_dir,
                                                                 uint64_t segment_id,
                                                                 const SegmentSourceDigests& groups,
                                                                 std::span<const NodeRecord> nodes) {
  SparseDimensionMap map;
  for (const NodeRecord& r : nodes) {
    if (r.sparse_vector) add_sparse_postings(map, r.id, *r.sparse_vector);
  }
  return write_sparse_posting_components(env, build_dir, segment_id, groups, std::move(map));
}

Result<std::vector<ComponentRecord>> write_sparse_posting_components(
    Env& env, const std::string& build_dir, uint64_t segment_id, const SegmentSourceDigests& groups,
    SparseDimensionMap map) {
  VS_TRY(sort_sparse_postings(map));
  // Returning before the pair is created means an empty map leaves no file behind.
  if (map.empty()) return std::vector<ComponentRecord>{};
  const std::vector<ComponentDependency> deps = {
      groups.dependency(7), SparseVectorSettingsDependency{sparse_vector_settings_fingerprint()}};
  return write_contract_file_pair(
      env, build_dir, segment_id, ComponentKindCode::SparsePostingIndex, ComponentKindCode::SparsePostings, deps,
      [&](const ComponentFileSink& index, const ComponentFileSink& postings) {
        // Runs with both sinks open; the map must already be sorted here, and the references
        // captured are used only during the call.
        return write_sparse_postings(index, postings, map);
      });
}

Result<void> accumulate_sparse_postings(const LoadedSegment& segment, const SparseVector& query,
                                        SparseAccumulator& acc) {
  // The validation below verifies both payloads' digests first.
  const PayloadBytes index = segment.unchecked_bytes(ComponentKindCode::SparsePostingIndex);
  const PayloadBytes postings = segment.unchecked_bytes(ComponentKindCode::SparsePostings);
  // Missing, empty or retired files count as success with nothing added, so the caller cannot tell
  // this case from the result alone.
  if (!segment.sparse_postings_usable() || index.empty() || postings.empty()) return {};
  // A value here is the failure text; no value means the payloads passed and may be parsed.
  if (const std::optional<std::string>& failure = segment.sparse_postings_validation()) {
    segment.retire_sparse_postings(*failure);
    return Err(EngineError::corrupt_record(*failure));
  }
  auto added = accumulate_sparse_posting_lists(index, postings, query, acc);
  // Retires the files on a list error too, since it can surface after validation succeeded. The
  // error itself is still returned below.
  if (!added) segment.retire_sparse_postings(added.error().to_string());
  return added;
}

}  // namespace velstrand
