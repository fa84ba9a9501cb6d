// Visible node sets for exports, components and counts, and the label page
// reader of node queries.
//
// A node is visible when its newest metadata across the sources exists, it
// matches the label filter and no prune cutoff hides it (the callers
// compile the cutoffs once per call, from the clock at its start, and pass
// nothing when the view has no policy). Candidates are verified 256 at a
// time; results are ascending without repeats. Every source error ends the
// call; no partial result is returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/prune_cutoff.h"
#include "engine/read/read_listings.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand {

inline constexpr size_t kVisibleBatchSize = 256;

using PruneCutoffs = std::optional<std::vector<PruneCutoff>>;

// Every visible node matching the filter.
Result<std::vector<NodeId>> collect_visible_node_ids(const SourceList& sources,
                                                     const ResolvedNodeLabelFilter& filter,
                                                     const PruneCutoffs& cutoffs);

// The visible matching ids among `ids` (any order, repeats allowed).
Result<std::vector<NodeId>> visible_node_set(const SourceList& sources, std::span<const NodeId> ids,
                                             const ResolvedNodeLabelFilter& filter,
                                             const PruneCutoffs& cutoffs);

// Appends the visible matching ids of one batch (ascending, unique, at most
// 256) in batch order.
Result<void> filter_visible_node_batch(const SourceList& sources, std::span<const NodeId> batch,
                                       const ResolvedNodeLabelFilter& filter,
                                       const PruneCutoffs& cutoffs, std::vector<NodeId>& out);

// The node ids a segment stores (its NodeRecords index order, ascending),
// read once per open segment and shared; a segment without the component
// has none. CorruptRecord for a row past the component (nothing is kept).
Result<std::shared_ptr<const std::vector<NodeId>>> collect_segment_node_ids(
    const SegmentReaderHandle& segment);

// --- the label page reader of node queries ---

// The query executor's verification of one candidate batch (ascending,
// unique): appends the ids that pass to `out` in batch order and answers
// whether `out` holds `target` ids (it may stop there).
using NodeBatchVerifier =
    std::function<Result<bool>(std::span<const NodeId> batch, std::vector<NodeId>& out, uint64_t target)>;

// One page of a label-index source (one label, or several in mode any):
// the label postings of every source merged lazily after `after`, each id
// once, verified in batches of 4 × (limit + 1) (256 without a limit) until
// limit + 1 ids passed; the page keeps `limit` of them and its cursor is
// the last kept id when more passed. Hydration is the executor's.
Result<IdPage> node_label_page_reader(const SourceList& sources, std::span<const LabelId> labels,
                                      const IdPageRequest& request, const NodeBatchVerifier& verify);

}  // namespace velstrand
