// Pieces of staging normalisation shared by its node and edge halves.
#pragma once

#include <algorithm>
#include <vector>

#include "engine/txn/txn_overlay.h"

namespace velstrand::txn_detail {

template <typename T>
void push_unique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

Result<void> normalize_upsert_node(TxnOverlay& overlay, const SourceList& snapshot,
                                   const TxnUpsertNode& op,
                                   const std::optional<TxnLocalRef>& node_local);
Result<void> normalize_delete_node(TxnOverlay& overlay, const SourceList& snapshot,
                                   const TxnDeleteNode& op);
Result<void> normalize_upsert_edge(TxnOverlay& overlay, const SourceList& snapshot,
                                   const TxnUpsertEdge& op,
                                   const std::optional<TxnLocalRef>& edge_local);
Result<void> normalize_delete_edge(TxnOverlay& overlay, const SourceList& snapshot,
                                   const TxnDeleteEdge& op);
Result<void> normalize_invalidate_edge(TxnOverlay& overlay, const SourceList& snapshot,
                                       const TxnInvalidateEdge& op);

// Records the deletion of the edge named `ref` whose state (if known) is
// `state`, under every name it has.
Result<void> stage_edge_delete(TxnOverlay& overlay, const SourceList& snapshot,
                               const TxnEdgeRef& ref, const TxnEdgeStatePtr& state);

}  // namespace velstrand::txn_detail
