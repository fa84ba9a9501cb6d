/*
 * Gathers what one search reads into a struct of borrowed pointers: the source list and the filter
 * must stay alive as long as `out` is used.
 */
#include "engine/vector/vector_sources.h"

#include <fmt/format.h>

#include "engine/prune/read_prune.h"
#include "segment/read/segment_source.h"

namespace velstrand {

Result<void> collect_vector_search_sources(const SourceList& sources,
                                           const ResolvedNodeLabelFilter& filter,
                                           std::string_view search, VectorSearchSources& out) {
  out.snapshot = sources.snapshot_seq;
  out.filter = &filter;
  if (!sources.published->prune_policies.empty()) {
    // The clock is read once, so every candidate of a search meets the same cutoffs; without
    // policies the optional stays empty and eligible() skips that test.
    out.cutoffs = compile_prune_cutoffs(sources.published->prune_policies, prune_now_millis());
  }
  out.memtables.push_back(sources.active_memtable.get());
  for (const ImmutableMemtable& f : sources.published->frozen) out.memtables.push_back(f.memtable.get());
  for (const SegmentReaderHandle& h : sources.published->segments) {
    const LoadedSegment* seg = h ? loaded_segment_of(*h) : nullptr;
    if (seg == nullptr) {
      return Err(EngineError::invalid_operation(fmt::format("{} needs open segments", search)));
    }
    out.segments.push_back(seg);
  }
  return {};
}

}  // namespace velstrand
