// Opening a transaction, staging operations into it, rollback, and the
// reads through an open transaction.

#include <algorithm>

#include <fmt/format.h>

#include "engine/txn/txn.h"
#include "engine/txn/txn_overlay_undo.h"
#include "memtable/memtable.h"

namespace velstrand {

// The staged list takes an operation by a move that cannot fail.
static_assert(std::is_nothrow_move_constructible_v<StagedTxnOp>);

namespace {

Result<void> require_open(const WriteTxn& txn) {
  if (txn.closed) return Err(EngineError::txn_closed());
  return {};
}

// Staging reads the snapshot, so it refuses what the reads refuse.
Result<void> require_stageable(const WriteTxn& txn) {
  VS_TRY(require_open(txn));
  return refuse_poisoned_memtables(*txn.snapshot);
}

// A memtable of the snapshot that another thread's write leaves
// half-applied while `body` reads it is refused as one found so before.
template <typename F>
auto refusing_poisoned(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const MemtablePoisoned&) {
    return Err(memtable_poisoned_error());
  }
}

// Room in the staged list for `extra` more, growing it by at least half.
void reserve_room(std::vector<StagedTxnOp>& ops, size_t extra) {
  if (ops.capacity() - ops.size() >= extra) return;
  ops.reserve(std::max(ops.size() + extra, ops.capacity() + ops.capacity() / 2));
}

Result<void> require_free_slot(uint32_t next_slot) {
  if (next_slot == kTxnSlotsExhausted) {
    return Err(EngineError::invalid_operation("transaction local slots exhausted"));
  }
  return {};
}

// A slot for an upsert without alias, its alias otherwise; nothing for the
// other operations. Advances `next_slot` when a slot is taken.
Result<std::pair<std::optional<TxnLocalRef>, std::optional<TxnLocalRef>>> choose_locals(
    const TxnOp& op, uint32_t& next_slot) {
  auto local_for = [&](const std::optional<std::string>& alias) -> Result<TxnLocalRef> {
    if (alias) return txn_alias(*alias);
    VS_TRY(require_free_slot(next_slot));
    return txn_slot(next_slot++);
  };
  using Locals = std::pair<std::optional<TxnLocalRef>, std::optional<TxnLocalRef>>;
  if (const auto* node = std::get_if<TxnUpsertNode>(&op)) {
    return Locals{VS_TRY(local_for(node->alias)), std::nullopt};
  }
  if (const auto* edge = std::get_if<TxnUpsertEdge>(&op)) {
    return Locals{std::nullopt, VS_TRY(local_for(edge->alias))};
  }
  return Locals{};
}

}  // namespace

Result<WriteTxn> begin_write_txn(const EngineHandle& engine) {
  ReadViewHandle view;
  return begin_write_txn(engine, view);
}

Result<WriteTxn> begin_write_txn(const EngineHandle& engine, ReadViewHandle& view_out) {
  ReadGuard guard = VS_TRY(begin_read(*engine));
  const ReadView& view = guard.view();
  view_out = guard.view_handle();
  WriteTxn txn(view.edge_uniqueness);
  txn.snapshot = view.sources;
  txn.snapshot_seq = view.sources->snapshot_seq;
  txn.engine = engine;
  // Leaving the gate here: an open transaction is not an active read.
  guard.end();
  return txn;
}

Result<uint32_t> allocate_txn_local_slot(const WriteTxn& txn) {
  VS_TRY(require_free_slot(txn.next_local_slot));
  return txn.next_local_slot;
}

Result<void> rebuild_txn_overlay(WriteTxn& txn) {
  TxnOverlay fresh(txn.edge_uniqueness);
  for (const StagedTxnOp& staged : txn.ops) {
    VS_TRY(normalize_txn_ops(fresh, *txn.snapshot, staged.op, staged.node_local,
                             staged.edge_local));
  }
  txn.overlay = std::move(fresh);
  return {};
}

Result<void> stage_txn_op(WriteTxn& txn, TxnOp op, std::optional<TxnLocalRef> node_local,
                          std::optional<TxnLocalRef> edge_local) {
  VS_TRY(require_stageable(txn));
  // Room for the operation first: once the overlay holds it, nothing fails.
  reserve_room(txn.ops, 1);
  return refusing_poisoned([&]() -> Result<void> {
    TxnOverlayUndo undo(txn.overlay);
    VS_TRY(normalize_txn_ops(txn.overlay, *txn.snapshot, op, node_local, edge_local));
    txn.ops.push_back(StagedTxnOp{std::move(op), std::move(node_local), std::move(edge_local)});
    undo.keep();
    return {};
  });
}

Result<std::optional<TxnLocalRef>> stage_txn_op_auto(WriteTxn& txn, TxnOp op) {
  VS_TRY(require_open(txn));
  uint32_t next_slot = txn.next_local_slot;
  auto [node_local, edge_local] = VS_TRY(choose_locals(op, next_slot));
  std::optional<TxnLocalRef> used = node_local ? node_local : edge_local;
  VS_TRY(stage_txn_op(txn, std::move(op), std::move(node_local), std::move(edge_local)));
  txn.next_local_slot = next_slot;
  return used;
}

Result<void> stage_txn_ops(WriteTxn& txn, std::vector<TxnOp> ops) {
  VS_TRY(require_stageable(txn));
  uint32_t next_slot = txn.next_local_slot;
  std::vector<StagedTxnOp> staged;
  staged.reserve(ops.size());
  reserve_room(txn.ops, ops.size());
  // Later operations of the list see the earlier ones; a failure anywhere
  // puts back what all of them recorded.
  return refusing_poisoned([&]() -> Result<void> {
    TxnOverlayUndo undo(txn.overlay);
    for (TxnOp& op : ops) {
      auto [node_local, edge_local] = VS_TRY(choose_locals(op, next_slot));
      VS_TRY(normalize_txn_ops(txn.overlay, *txn.snapshot, op, node_local, edge_local));
      staged.push_back(StagedTxnOp{std::move(op), std::move(node_local), std::move(edge_local)});
    }
    for (StagedTxnOp& s : staged) txn.ops.push_back(std::move(s));
    txn.next_local_slot = next_slot;
    undo.keep();
    return {};
  });
}

Result<void> rollback_write_txn(WriteTxn& txn) {
  VS_TRY(require_open(txn));
  txn.closed = true;
  txn.ops.clear();
  txn.replacements.clear();
  txn.read_back_node_ids.clear();
  txn.read_back_edge_ids.clear();
  txn.cap.reset();
  txn.overlay = TxnOverlay(txn.edge_uniqueness);
  return {};
}

Result<std::optional<TxnNodeState>> txn_read_node(const WriteTxn& txn, const TxnNodeRef& ref) {
  VS_TRY(require_open(txn));
  VS_TRY(refuse_poisoned_memtables(*txn.snapshot));
  VS_TRY(refuse_damaged_segments(*txn.snapshot));
  return refusing_poisoned([&] { return txn_get_node(txn.overlay, *txn.snapshot, ref); });
}

Result<std::optional<TxnNodeState>> txn_read_node_by_key(const WriteTxn& txn, std::string label,
                                                         std::string key) {
  return txn_read_node(txn, TxnNodeKey{std::move(label), std::move(key)});
}

Result<std::optional<TxnEdgeState>> txn_read_edge(const WriteTxn& txn, const TxnEdgeRef& ref) {
  VS_TRY(require_open(txn));
  VS_TRY(refuse_poisoned_memtables(*txn.snapshot));
  VS_TRY(refuse_damaged_segments(*txn.snapshot));
  return refusing_poisoned([&] { return txn_get_edge(txn.overlay, *txn.snapshot, ref); });
}

Result<std::optional<TxnEdgeState>> txn_get_edge_by_triple(const WriteTxn& txn, TxnNodeRef from,
                                                           TxnNodeRef to, std::string label) {
  return txn_read_edge(txn, TxnEdgeTripleRef{std::move(from), std::move(to), std::move(label)});
}

}  // namespace velstrand
