#include "engine/write/write_checks.h"

namespace velstrand {

namespace {

constexpr std::string_view kSchemaViolationPrefix = "schema violation:";

}  // namespace

// No schema can be declared yet, so the catalogue is always empty.
Result<void> check_write_against_schemas(EngineRuntime&, std::span<const WalOp>) { return {}; }

bool is_schema_violation(const EngineError& error) {
  return error.is(EngineErrorKind::InvalidOperation) &&
         error.message().starts_with(kSchemaViolationPrefix);
}

void restore_plan_counters(EngineRuntime& rt, const PlanCounters& counters) {
  rt.next_node_id = counters.next_node_id;
  rt.next_edge_id = counters.next_edge_id;
  rt.shared_next_node_id->store(counters.shared_next_node_id);
  rt.shared_next_edge_id->store(counters.shared_next_edge_id);
}

Result<void> run_write_time_checks(EngineRuntime& rt, std::span<const WalOp> ops,
                                   const PlanCounters& counters) {
  Result<void> checked = check_write_against_schemas(rt, ops);
  if (!checked && is_schema_violation(checked.error())) restore_plan_counters(rt, counters);
  return checked;
}

}  // namespace velstrand
