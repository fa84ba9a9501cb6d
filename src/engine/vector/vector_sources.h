// The sources one dense or sparse search reads, taken from a read view's
// source list, and the test every candidate version passes before it is
// scored: the label filter, then the prune cutoffs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/labels.h"
#include "core/prune_cutoff.h"
#include "engine/read/read_listings.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand {

class LoadedSegment;
class Memtable;

struct VectorSearchSources {
  EngineSeq snapshot = 0;
  const ResolvedNodeLabelFilter* filter = nullptr;
  std::optional<std::vector<PruneCutoff>> cutoffs;
  std::vector<const Memtable*> memtables;      // active first, then frozen newest first
  std::vector<const LoadedSegment*> segments;  // newest first

  bool eligible(const NodeLabelSet& labels, int64_t updated_at, float weight) const {
    if (!label_filter_matches(*filter, labels)) return false;
    return !cutoffs || !matches_prune_cutoffs(*cutoffs, labels, updated_at, weight);
  }
};

// Fills `out` from `sources` at their snapshot, with `filter` (which must
// outlive `out`) and the cutoffs of the published prune policies as of now.
// InvalidOperation "`search` needs open segments" when a segment of the
// list is not open.
Result<void> collect_vector_search_sources(const SourceList& sources,
                                           const ResolvedNodeLabelFilter& filter,
                                           std::string_view search, VectorSearchSources& out);

}  // namespace velstrand
