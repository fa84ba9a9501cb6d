// Commit submission: the transaction is closed first, so whatever the
// coordinator answers (a conflict included) it cannot be committed again.

#include "util/invariant.h"
#include "engine/txn/txn.h"

namespace velstrand {

namespace {

Result<CoreWriteReply> submit_txn_commit(WriteTxn& txn, bool with_read_view) {
  if (txn.closed) return Err(EngineError::txn_closed());
  txn.closed = true;
  auto payload = std::make_shared<TxnCommitPayload>();
  // std::exchange moves each list into the payload and leaves an empty one behind, so the closed
  // transaction holds a defined empty state rather than a moved-from one.
  payload->ops = std::exchange(txn.ops, {});
  payload->replacements = std::exchange(txn.replacements, {});
  payload->read_back_node_ids = std::exchange(txn.read_back_node_ids, {});
  payload->read_back_edge_ids = std::exchange(txn.read_back_edge_ids, {});
  payload->cap = std::exchange(txn.cap, std::nullopt);
  // Copied, not exchanged: the closed transaction keeps its snapshot and sequence number, while
  // the staged work now belongs to the payload.
  payload->snapshot = txn.snapshot;
  payload->snapshot_seq = txn.snapshot_seq;
  txn.overlay = TxnOverlay(txn.edge_uniqueness);
  return submit_core_write(*txn.engine, req::TxnCommit{std::move(payload), with_read_view});
}

}  // namespace

Result<TxnCommitResult> commit_write_txn(WriteTxn& txn) {
  CoreWriteReply reply = VS_TRY(submit_txn_commit(txn, false));
  auto* commit = std::get_if<reply::TxnCommit>(&reply);
  // A failed submission has already returned through VS_TRY, so this check meets only successful
  // replies: the wrong alternative, or one without a result.
  if (commit == nullptr || !commit->result) {
    engine_invariant_failed("txn commit must return transaction commit results");
  }
  return *commit->result;
}

Result<TxnCommitWithView> commit_write_txn_with_view(WriteTxn& txn) {
  CoreWriteReply reply = VS_TRY(submit_txn_commit(txn, true));
  auto* commit = std::get_if<reply::TxnCommitWithView>(&reply);
  if (commit == nullptr || !commit->result || !commit->sources) {
    engine_invariant_failed("txn commit with read view must return transaction commit results");
  }
  // The sources can be moved out because the reply is a local that ends here.
  return TxnCommitWithView{*commit->result, std::move(commit->sources)};
}

}  // namespace velstrand
