// The write-time checks that run before a planned write is framed into the WAL:
// the schema and endpoint rules over the state the write leaves behind.
#include "engine/write/write_checks.h"

#include "engine/schema/schema_write_checks.h"

namespace velstrand {

Result<std::optional<SchemaViolation>> check_write_against_schemas(const PlanningRuntime& rt,
                                                                   std::span<const WalOp> ops) {
  std::optional<EngineError> violation = VS_TRY(check_ops_against_schemas(rt, ops));
  if (!violation) return std::nullopt;
  return SchemaViolation{std::move(*violation)};
}

Result<void> run_write_time_checks(PlanningRuntime& rt, std::span<const WalOp> ops,
                                   const PlanCounters& counters) {
  std::optional<SchemaViolation> violation = VS_TRY(check_write_against_schemas(rt, ops));
  if (!violation) return {};
  rt.ids.restore(counters);
  return Err(std::move(violation->error));
}

}  // namespace velstrand
