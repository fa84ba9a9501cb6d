// The leaf pagers of edge execution and the page rules they share: the
// target of limit + 1 accepted rows, the chunk size of merged pagers, the
// page cut. Internal to the edge executor.
#pragma once

#include <cstdint>

#include "engine/access/merged_id_stream.h"
#include "query/exec/ids/edge_exec.h"

namespace velstrand::query {

inline constexpr uint64_t kEdgeVerifyChunk = 256;

// limit + 1 (saturating) with a non-zero limit, else unbounded.
uint64_t edge_page_target(const NormalizedEdgeQuery& q);
// max(4 x (limit + 1), limit + 1) with a limit, else 256.
uint64_t edge_scan_chunk(const NormalizedEdgeQuery& q);
// Keeps `limit` rows and sets next_after when more were accepted.
void cut_edge_page(const NormalizedEdgeQuery& q, EdgeQueryPage& page);

Result<EdgeQueryPage> read_edge_label_page(const SourceList& sources, LabelId label, const NormalizedEdgeQuery& q,
                                           const EdgePruneCutoffs& cutoffs);
// Every edge of every source, merged by id.
Result<EdgeQueryPage> read_edge_scan_page(const SourceList& sources, const NormalizedEdgeQuery& q,
                                          const EdgePruneCutoffs& cutoffs);

}  // namespace velstrand::query
