// The write-time checks that run before a planned write is framed into the
// WAL: the schema and endpoint rules over the state the write leaves
// behind. While the schema catalogue holds no schema nothing is checked and
// no source is read.
#pragma once

#include <optional>
#include <span>

#include "engine/write/write_plan.h"
#include "util/result.h"

namespace velstrand {

// The first rule a write breaks: an InvalidOperation whose message begins
// "schema violation:".
struct SchemaViolation {
  EngineError error;
};

// The checks proper: nothing when the write keeps every rule, else its
// first violation. An error is a failure to check (a source that cannot be
// read), never a violation. Reads the runtime's schemas and its current
// sources through the schema checks (schema_write_checks.h).
Result<std::optional<SchemaViolation>> check_write_against_schemas(const PlanningRuntime& runtime,
                                                                   std::span<const WalOp> ops);

// The checks of one planned write; after a schema violation the id counters
// are put back to `counters` first, so that the ids the rejected write was
// given go to the next write. Any other error leaves them as the planner
// left them.
Result<void> run_write_time_checks(PlanningRuntime& runtime, std::span<const WalOp> ops,
                                   const PlanCounters& counters);

}  // namespace velstrand
