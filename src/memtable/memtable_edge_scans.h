// Whole-memtable edge passes at a snapshot: the edges whose visible version
// passes a test, and the ordered walk of edge ids present at the snapshot.
// Each call takes the read lock once; the test runs under it and must not
// touch any memtable.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/functional/function_ref.h"
#include "core/records.h"
#include "memtable/memtable.h"

namespace velstrand {

// Ids of the edges whose version visible at the snapshot is live and
// passes `keep`, in the memtable's own (unordered) order, at most `limit`.
// `keep` sees every field but the properties, which are left empty.
std::vector<EdgeId> memtable_edge_ids_where(const Memtable& m, EngineSeq snapshot,
                                            absl::FunctionRef<bool(const EdgeRecord&)> keep,
                                            uint64_t limit);

// The smallest edge id above `after` (the smallest at all without it)
// whose presence flag is set at the snapshot.
std::optional<EdgeId> memtable_next_edge_id(const Memtable& m, EngineSeq snapshot,
                                            std::optional<EdgeId> after);

}  // namespace velstrand
