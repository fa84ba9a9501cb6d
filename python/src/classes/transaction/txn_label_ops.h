// Adding and removing one label of a node inside a write transaction: read
// the node through the transaction and stage an upsert with the changed
// label list. Composed of the transaction's own operations only; the
// engine's transaction module does not offer these two yet.
#pragma once

#include <string>

#include "engine/txn/txn.h"
#include "util/result.h"

namespace velstrand::py {

// False, staging nothing, when the node already has the label.
Result<bool> txn_stage_label_added(WriteTxn& txn, const TxnNodeRef& target,
                                   const std::string& label);
// False, staging nothing, when the node lacks the label; "cannot remove the
// last node label" when it is the node's only one.
Result<bool> txn_stage_label_removed(WriteTxn& txn, const TxnNodeRef& target,
                                     const std::string& label);

}  // namespace velstrand::py
