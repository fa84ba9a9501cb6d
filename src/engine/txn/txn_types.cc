// The value types of write transactions.
#include "engine/txn/txn_types.h"

#include <fmt/format.h>

#include "util/quoted_text.h"

namespace velstrand {

std::string txn_quoted(std::string_view text) { return quoted_text(text); }

std::string txn_local_ref_display(const TxnLocalRef& ref) {
  if (const auto* slot = std::get_if<TxnSlot>(&ref)) return fmt::format("Slot({})", slot->number);
  // Quoting keeps an alias that itself contains quotes or parentheses readable: a"b prints as
  // Alias("a\"b").
  return fmt::format("Alias({})", txn_quoted(std::get<TxnAlias>(ref).text));
}

// Only builds the error; the caller has to return it. Slot 3 ends the message with "ref Slot(3)".
EngineError unknown_txn_node_local_ref(const TxnLocalRef& ref) {
  return EngineError::invalid_operation(
      fmt::format("unknown transaction node local ref {}", txn_local_ref_display(ref)));
}

EngineError unknown_txn_edge_local_ref(const TxnLocalRef& ref) {
  return EngineError::invalid_operation(
      fmt::format("unknown transaction edge local ref {}", txn_local_ref_display(ref)));
}

EngineError unresolved_txn_node_ref(const TxnNodeRef& ref) {
  return EngineError::invalid_operation(
      fmt::format("transaction node ref {} does not resolve to an existing or staged node",
                  txn_node_ref_display(ref)));
}

std::string txn_node_ref_display(const TxnNodeRef& ref) {
  if (const auto* id = std::get_if<NodeId>(&ref)) return fmt::format("Id({})", *id);
  if (const auto* k = std::get_if<TxnNodeKey>(&ref)) {
    // Doubled braces are fmt's escape for literal ones, so only the two single pairs take
    // arguments.
    return fmt::format("Key {{ label: {}, key: {} }}", txn_quoted(k->label), txn_quoted(k->key));
  }
  // Local is the one alternative left after the two tests above. If TxnNodeRef gained a fourth,
  // std::get would throw std::bad_variant_access here until it had its own branch.
  return fmt::format("Local({})", txn_local_ref_display(std::get<TxnLocalRef>(ref)));
}

}  // namespace velstrand
