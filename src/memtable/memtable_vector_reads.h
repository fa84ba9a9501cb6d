// The reads of one memtable that the dense vector search makes: every node
// the memtable decides at a snapshot, and the decision for a sorted list of
// ids. Each call holds the read lock once for its whole walk; the record
// pointers handed to the callbacks are valid only during the callback.
#pragma once

#include <cstdint>
#include <span>

#include <absl/functional/function_ref.h>

#include "core/records.h"
#include "memtable/memtable.h"

namespace velstrand {

// For every node id with a visible tombstone or a visible version at the
// snapshot: the live record, or nullptr when the node is deleted here.
void memtable_for_each_visible_node(const Memtable& m, EngineSeq snapshot,
                                    absl::FunctionRef<void(NodeId, const NodeRecord*)> fn);

// For each id of `ids` the memtable decides (a visible tombstone first,
// else a visible version): fn(position in `ids`, live record or nullptr).
// Ids it does not decide are not reported.
void memtable_decide_nodes(const Memtable& m, std::span<const NodeId> ids, EngineSeq snapshot,
                           absl::FunctionRef<void(size_t, const NodeRecord*)> fn);

}  // namespace velstrand
