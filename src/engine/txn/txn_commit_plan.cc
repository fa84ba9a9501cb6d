// The transaction commit planner: what one WriteTxn commit writes.
#include "engine/txn/txn_commit_plan.h"

#include <mutex>

#include "util/fork_safety.h"
#include "engine/write/write_planner.h"
#include "engine/write/write_reads.h"

namespace velstrand {

namespace {

// Guards the installed phases (set once, read per commit); fork-safe, so
// that a child's own database finds it free.
ForkSafeMutex extensions_mu;
TxnCommitExtensions& installed_extensions() {
  static TxnCommitExtensions extensions{plan_txn_replacements, plan_gql_mutation_returns};
  return extensions;
}

TxnCommitExtensions current_extensions() {
  std::lock_guard lock(extensions_mu);
  return installed_extensions();
}

}  // namespace

void set_txn_commit_extensions(TxnCommitExtensions extensions) {
  std::lock_guard lock(extensions_mu);
  installed_extensions() = std::move(extensions);
}

Result<WritePlan> plan_txn_commit(EngineRuntime& runtime, const req::TxnCommit& request) {
  if (!request.payload || !request.payload->snapshot) {
    return Err(EngineError::invalid_operation("transaction commit carries no snapshot"));
  }
  const TxnCommitPayload& payload = *request.payload;
  TxnCommitState state(payload, current_write_sources(runtime));
  state.edge_uniqueness = runtime.settings.edge_uniqueness();
  state.dense_vector = runtime.dense_vector;

  state.commit_now_ms = plan_now_ms();
  VS_TRY(prepare_commit_labels_and_keys(runtime, state));
  state.next_node_id = runtime.next_node_id;
  state.next_edge_id = runtime.next_edge_id;
  for (const StagedTxnOp& staged : payload.ops) VS_TRY(plan_staged_txn_op(state, staged));

  bool read_back = !payload.read_back_node_ids.empty() || !payload.read_back_edge_ids.empty();
  if (!payload.replacements.empty() || read_back) {
    TxnCommitExtensions extensions = current_extensions();
    if (!payload.replacements.empty()) {
      if (!extensions.plan_replacements) {
        return Err(EngineError::invalid_operation(
            "transaction record replacements are not available in this build"));
      }
      VS_TRY(extensions.plan_replacements(state));
    }
    if (read_back) {
      if (!extensions.validate_read_back) {
        return Err(EngineError::invalid_operation(
            "transaction read-back validation is not available in this build"));
      }
      VS_TRY(extensions.validate_read_back(state));
    }
  }

  runtime.next_node_id = state.next_node_id;
  runtime.next_edge_id = state.next_edge_id;
  auto result = std::make_shared<TxnCommitResult>();
  result->node_ids = std::move(state.node_ids);
  result->edge_ids = std::move(state.edge_ids);
  result->node_locals = std::move(state.node_locals);
  result->edge_locals = std::move(state.edge_locals);
  WritePlan plan;
  plan.reply = reply::TxnCommit{std::move(result)};
  plan.ops = std::move(state.wal_ops);
  plan.run_flush_trigger = true;
  plan.labels_allocated = state.labels_allocated;
  return plan;
}

}  // namespace velstrand
