// The transaction commit planner: what one WriteTxn commit writes. Runs on
// the commit coordinator, called by the write planner for a transaction
// commit request, with the runtime mutex held, so no other write can come
// between its checks and the apply of its plan.
//
// Planning changes nothing but, on success, the runtime's next node id and
// next edge id, which advance past the ids the plan took. A failed plan
// leaves no trace: the counters keep their values, no label token is
// registered, nothing reaches the WAL or a memtable.
#pragma once

#include <functional>
#include <vector>

#include "engine/coordinator/core_write_request.h"
#include "engine/labels/label_registry.h"
#include "engine/txn/txn_commit_state.h"
#include "engine/write/write_plan.h"
#include "util/result.h"

namespace velstrand {

// The plan of one commit: its WAL ops in apply order (ensure-label ops
// first, then the staged operations' ops in staging order, then the
// replacements'), the commit result as reply, the flush trigger on.
// counters_at_plan is left for the caller to fill.
Result<WritePlan> plan_txn_commit(PlanningRuntime& runtime, const req::TxnCommit& request);

// --- the phases, in order ---

// Key and label-list checks, label token resolution and allocation (the
// ensure-label ops head the WAL op list), and the batch loads of the
// CommitReadCache. The tokens are resolved against `labels` under its
// shared lock; new ones are registered only by the apply.
Result<void> prepare_commit_labels_and_keys(const LabelTokenRegistry& labels, TxnCommitState& state);

// One staged operation against the state the earlier ones left.
Result<void> plan_staged_txn_op(TxnCommitState& state, const StagedTxnOp& staged);

// The record replacements: all node replacements checked together, then
// every replacement applied in the order below.
Result<void> plan_txn_replacements(TxnCommitState& state);

// The order in which to apply the replacements (indices into the list):
// a replacement that takes a (label, key) membership away from a node comes
// before the one that gives it to another node; otherwise the recorded
// order. InvalidOperation when the dependencies form a cycle.
Result<std::vector<size_t>> order_label_key_replacements(TxnCommitState& state);

// The last check of a commit that a mutation's RETURN reads back from: each
// read-back node and edge is still live in the current state, not deleted
// by this commit and not written by anybody else since the snapshot.
Result<void> plan_gql_mutation_returns(TxnCommitState& state);

// The phases that only GQL mutations need: the record replacements (run
// when the commit carries any) and the validation of what the mutation's
// RETURN reads back (run when it asks for any). The two functions above
// are installed by default; a commit that needs a phase that was replaced
// by an empty one fails.
using TxnCommitPhase = std::function<Result<void>(TxnCommitState&)>;
struct TxnCommitExtensions {
  TxnCommitPhase plan_replacements;
  TxnCommitPhase validate_read_back;
};
void set_txn_commit_extensions(TxnCommitExtensions extensions);

}  // namespace velstrand
