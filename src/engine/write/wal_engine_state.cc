// The engine-state step that every applied WAL operation passes through, on the
// live write path and during replay.
#include "engine/write/wal_engine_state.h"

#include <optional>

#include <fmt/format.h>

#include "core/record_view.h"

namespace velstrand {

namespace {

// What the live path and replay do alike: register the label an ensure op
// names under `generation`; nothing for another op.
std::optional<Result<void>> register_ensured_label(WalLabelTokens& registry, const WalOp& op,
                                                   uint64_t generation) {
  if (const auto* l = std::get_if<WalEnsureNodeLabel>(&op)) {
    return registry.register_node_label(l->name, l->label_id, generation);
  }
  if (const auto* l = std::get_if<WalEnsureEdgeLabel>(&op)) {
    return registry.register_edge_label(l->name, l->label_id, generation);
  }
  // Empty means "not an ensure op", which differs from a successful registration: the callers go
  // on to their marker test only in the empty case.
  return std::nullopt;
}

bool atomic_batch_marker(const WalOp& op) {
  return std::holds_alternative<WalBeginAtomicBatch>(op) ||
         std::holds_alternative<WalCommitAtomicBatch>(op);
}

}  // namespace

// Stands apart from the op dispatch because encoded node upserts carry no WalOp:
// apply_encoded_write calls it directly, once per distinct label of a write.
Result<void> check_node_label_in_engine_state(const WalLabelTokens& registry, LabelId id) {
  if (!registry.has_node_label_id(id)) {
    return Err(EngineError::invalid_operation(
        fmt::format("node label_id {} does not exist in the node label catalog", id)));
  }
  return {};
}

Result<void> check_edge_label_in_engine_state(const WalLabelTokens& registry, LabelId id) {
  if (!registry.has_edge_label_id(id)) {
    return Err(EngineError::invalid_operation(
        fmt::format("edge-label label_id {} does not exist in the edge-label catalog", id)));
  }
  return {};
}

// Callers pass a write's ops in log order, because a registration must be visible to the upserts
// after it. With label 7 not yet registered, an ensure op for 7 followed by a node labelled 7
// passes; the other way round the node fails, and the ops before it stay applied.
Result<void> apply_wal_op_to_engine_state(WalLabelTokens& registry, uint64_t active_generation,
                                          const WalOp& op) {
  if (const auto* n = std::get_if<NodeRecord>(&op)) {
    // Stops at the first missing label; a node without labels passes. Upserts leave the registry
    // unchanged.
    for (LabelId id : n->labels) VS_TRY(check_node_label_in_engine_state(registry, id));
    return {};
  }
  if (const auto* e = std::get_if<EdgeRecord>(&op)) {
    return check_edge_label_in_engine_state(registry, e->label_id);
  }
  // Tests whether the op was an ensure op, not whether it succeeded, so a failed registration is
  // returned here too.
  if (auto registered = register_ensured_label(registry, op, active_generation)) return *registered;
  if (atomic_batch_marker(op)) {
    return Err(EngineError::invalid_operation(
        "WAL atomic batch markers cannot be applied as normal write ops"));
  }
  return {};  // deletions touch no engine state
}

Result<void> apply_replayed_op_to_engine_state(WalLabelTokens& registry, const WalOp& op,
                                               uint64_t generation) {
  if (const auto* n = std::get_if<NodeRecord>(&op)) {
    for (LabelId id : n->labels) {
      // Tests the registry directly instead of through the live check, since the error here is of
      // another kind and also names the record.
      if (!registry.has_node_label_id(id)) {
        return Err(EngineError::corrupt_wal(fmt::format(
            "node record {} references missing node label label_id {}", n->id, id)));
      }
    }
    return {};
  }
  if (const auto* e = std::get_if<EdgeRecord>(&op)) {
    if (!registry.has_edge_label_id(e->label_id)) {
      return Err(EngineError::corrupt_wal(missing_edge_label_text(e->id, e->label_id)));
    }
    return {};
  }
  if (auto registered = register_ensured_label(registry, op, generation)) return *registered;
  if (atomic_batch_marker(op)) {
    return Err(EngineError::corrupt_wal("WAL atomic batch marker reached normal replay apply"));
  }
  // Deletions end here and succeed without a look at the registry.
  return {};
}

}  // namespace velstrand
