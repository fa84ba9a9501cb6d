// The transaction commit planner: what one WriteTxn commit writes.
#include "engine/txn/txn_commit_plan.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "util/fork_safety.h"
#include "engine/write/write_planner.h"
#include "engine/write/write_reads.h"

namespace velstrand {

namespace {

// Guards the installed phases (set once, read per commit); fork-safe, so
// that a child's own database finds it free. Lock order: ARCHITECTURE.md (a
// leaf).
ForkSafeMutex extensions_mu;
// Hands out a reference to shared state, so both callers hold extensions_mu while they use it. The
// static is built on the first call with the two default phases, so a commit works even if nothing
// was ever installed.
TxnCommitExtensions& installed_extensions() {
  static TxnCommitExtensions extensions{plan_txn_replacements, plan_gql_mutation_returns};
  return extensions;
}

// Copies the phases under the lock and releases it on return, so a phase runs without
// extensions_mu held and a later install cannot change the copy a commit is using.
TxnCommitExtensions current_extensions() {
  std::lock_guard lock(extensions_mu);
  return installed_extensions();
}

// The hash map of local references as the ordered map of the result, built
// from one sort.
template <typename Id, typename Map>
std::map<TxnLocalRef, Id> ordered_locals(Map&& locals) {
  std::vector<std::pair<TxnLocalRef, Id>> sorted;
  sorted.reserve(locals.size());
  for (auto& [local, id] : locals) sorted.emplace_back(local, id);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<TxnLocalRef, Id> out;
  // Entries come in ascending order, so the end hint puts each one in place without a search.
  for (auto& entry : sorted) out.emplace_hint(out.end(), std::move(entry.first), entry.second);
  return out;
}

}  // namespace

void set_txn_commit_extensions(TxnCommitExtensions extensions) {
  std::lock_guard lock(extensions_mu);
  installed_extensions() = std::move(extensions);
}

Result<WritePlan> plan_txn_commit(PlanningRuntime& runtime, const req::TxnCommit& request) {
  // Must come before the TxnCommitState is built, since its constructor dereferences the snapshot.
  if (!request.payload || !request.payload->snapshot) {
    return Err(EngineError::invalid_operation("transaction commit carries no snapshot"));
  }
  const TxnCommitPayload& payload = *request.payload;
  TxnCommitState state(payload, current_write_sources(runtime));
  state.edge_uniqueness = runtime.settings.edge_uniqueness();
  state.dense_vector = runtime.dense_vector;
  // Read before this commit takes any id, as the lower bound of the ids it hands out.
  state.first_fresh_node_id = runtime.ids.next_node_id();

  state.commit_now_ms = plan_now_ms();
  // Runs before the operations, because they need the resolved label tokens and its ensure-label
  // ops must come first in wal_ops.
  VS_TRY(prepare_commit_labels_and_keys(runtime.labels, state));
  // The state works on its own copies of the counters; the runtime's stay as they are until
  // planning has succeeded.
  state.next_node_id = runtime.ids.next_node_id();
  state.next_edge_id = runtime.ids.next_edge_id();
  state.wal_ops.reserve(state.wal_ops.size() + payload.ops.size() + payload.replacements.size());
  for (const StagedTxnOp& staged : payload.ops) {
    // A deferred check recorded by an earlier operation takes precedence over this error: if
    // operation 1 deferred a check that fails and operation 3 fails here, the caller gets the
    // error of operation 1.
    if (auto planned = plan_staged_txn_op(state, staged); !planned) {
      VS_TRY(run_deferred_triple_checks(state));
      return Err(std::move(planned).error());
    }
  }
  VS_TRY(run_deferred_triple_checks(state));

  bool read_back = !payload.read_back_node_ids.empty() || !payload.read_back_edge_ids.empty();
  if (!payload.replacements.empty() || read_back) {
    TxnCommitExtensions extensions = current_extensions();
    if (!payload.replacements.empty()) {
      // Calling an empty std::function would throw, so a missing phase becomes an error result,
      // and only for a commit that needs it.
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

  // The last step that could fail is behind us. Publishing the counters any earlier would use up
  // ids for a commit that is then refused.
  runtime.ids.set_next_ids(state.next_node_id, state.next_edge_id);
  auto result = std::make_shared<TxnCommitResult>();
  result->node_ids = std::move(state.node_ids);
  result->edge_ids = std::move(state.edge_ids);
  result->node_locals = ordered_locals<NodeId>(std::move(state.node_locals));
  result->edge_locals = ordered_locals<EdgeId>(std::move(state.edge_locals));
  WritePlan plan;
  plan.reply = reply::TxnCommit{std::move(result)};
  plan.ops = std::move(state.wal_ops);
  plan.run_flush_trigger = true;
  plan.labels_allocated = state.labels_allocated;
  return plan;
}

}  // namespace velstrand
