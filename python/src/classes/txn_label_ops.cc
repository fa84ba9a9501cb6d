// Adding and removing one label of a node inside a write transaction.
#include "classes/txn_label_ops.h"

#include <algorithm>

namespace velstrand::py {

namespace {

// The common start of both operations. The checks run in a fixed order: closed transaction, label
// name, then the node, so an invalid label is reported even when the target does not exist.
Result<TxnNodeState> read_target(WriteTxn& txn, const TxnNodeRef& target,
                                 const std::string& label) {
  if (txn.closed) return Err(EngineError::txn_closed());
  VS_TRY(validate_label_token_name(label));
  std::optional<TxnNodeState> node = VS_TRY(txn_read_node(txn, target));
  if (!node) return Err(EngineError::invalid_operation("transaction node target does not exist"));
  return std::move(*node);
}

// Stages the node as read with `labels`, under the node's own local
// reference when it has one; no slot is taken.
Result<void> stage_relabelled(WriteTxn& txn, TxnNodeState node, std::vector<std::string> labels) {
  // Key, props, weight and both vectors come from the state just read, which includes earlier
  // staged writes; only the labels differ.
  TxnUpsertNode op;
  op.labels = std::move(labels);
  op.key = std::move(node.key);
  op.props = std::move(node.props);
  op.weight = node.weight;
  op.dense_vector = std::move(node.dense_vector);
  op.sparse_vector = std::move(node.sparse_vector);
  return stage_txn_op(txn, std::move(op), node.local, std::nullopt);
}

}  // namespace

Result<bool> txn_stage_label_added(WriteTxn& txn, const TxnNodeRef& target,
                                   const std::string& label) {
  TxnNodeState node = VS_TRY(read_target(txn, target, label));
  if (std::find(node.labels.begin(), node.labels.end(), label) != node.labels.end()) return false;
  // A copy, because `node` is moved into the upsert as a whole. The new label goes last, so the
  // first one keeps its place: ["A"] plus "B" gives ["A", "B"].
  std::vector<std::string> labels = node.labels;
  labels.push_back(label);
  VS_TRY(stage_relabelled(txn, std::move(node), std::move(labels)));
  return true;
}

Result<bool> txn_stage_label_removed(WriteTxn& txn, const TxnNodeRef& target,
                                     const std::string& label) {
  TxnNodeState node = VS_TRY(read_target(txn, target, label));
  if (std::find(node.labels.begin(), node.labels.end(), label) == node.labels.end()) return false;
  // Reached only when the node has the label. With ["A"], removing "B" has already returned false,
  // and removing "A" fails here.
  if (node.labels.size() == 1) {
    return Err(EngineError::invalid_operation("cannot remove the last node label"));
  }
  std::vector<std::string> labels;
  // The remaining labels keep their order: ["A", "B", "C"] without "B" gives ["A", "C"].
  for (const std::string& l : node.labels) {
    if (l != label) labels.push_back(l);
  }
  VS_TRY(stage_relabelled(txn, std::move(node), std::move(labels)));
  return true;
}

}  // namespace velstrand::py
