// The schema checks of one planned write, over the state the write leaves
// behind: the last version of every node and edge it upserts, and the
// endpoints of the edges it writes as they will be after it (a node this
// write upserts or deletes counts in that form, any other as stored).
#pragma once

#include <optional>
#include <span>

#include "core/wal_op.h"
#include "util/result.h"

namespace velstrand {

struct PlanningRuntime;

// Nothing when the write keeps every rule; else the InvalidOperation
// "schema violation: ..." of the first broken rule (nodes, then edges, then
// the written edges' endpoints, then the stored edges whose endpoint rule
// a changed or deleted node may now break). An error is a failed source
// read. Commit coordinator only, under the runtime mutex. Reads the
// schemas and the dense-vector configuration, and the endpoint checks the
// commit view (published sources, active memtable, labels, sequence).
Result<std::optional<EngineError>> check_ops_against_schemas(const PlanningRuntime& runtime,
                                                             std::span<const WalOp> ops);

}  // namespace velstrand
