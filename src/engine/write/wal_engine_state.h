// The engine-state step that every applied WAL operation passes through,
// on the live write path and during replay: label-token registration and the
// label checks of node and edge upserts.
//
// The WAL does not own the label-token registry; the engine plugs its
// registry in through WalLabelTokens.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/labels.h"
#include "util/result.h"
#include "core/wal_op.h"

namespace velstrand {

// What the engine-state step needs of the label-token registry. An
// implementation does its own locking: a read lock for the id tests, the
// write lock for a registration (the live registry also rebuilds its name
// lookup before releasing it; the registry replay works on rebuilds once,
// after all generations).
class WalLabelTokens {
 public:
  virtual ~WalLabelTokens() = default;

  virtual bool has_node_label_id(LabelId id) const = 0;
  virtual bool has_edge_label_id(LabelId id) const = 0;

  // Registers (name, id), remembering `generation` as the WAL generation of
  // the ensure-label record. A pair already present succeeds; a name or an
  // id bound to something else fails (CorruptWal token conflict), as do a
  // reserved id 0 and an invalid name. The registry is unchanged on error.
  virtual Result<void> register_node_label(std::string_view name, LabelId id,
                                           uint64_t generation) = 0;
  virtual Result<void> register_edge_label(std::string_view name, LabelId id,
                                           uint64_t generation) = 0;

  // An independent copy, used to apply a replayed atomic batch all or nothing.
  virtual std::unique_ptr<WalLabelTokens> clone() const = 0;
};

// Live writes (commit coordinator), after the WAL append and before the
// memtable apply. Upserts must name registered labels ("node label_id {}
// does not exist in the node label catalog", "edge-label label_id {} does not
// exist in the edge-label catalog", InvalidOperation); ensure-label ops
// register their token under the active generation; batch markers are
// refused.
Result<void> apply_wal_op_to_engine_state(WalLabelTokens& registry, uint64_t active_generation,
                                          const WalOp& op);

// The live check of one label id of a node upsert, as above.
Result<void> check_node_label_in_engine_state(const WalLabelTokens& registry, LabelId id);
// The same for the label id of an edge upsert.
Result<void> check_edge_label_in_engine_state(const WalLabelTokens& registry, LabelId id);

// The replay twin: the same checks against the labels logged so far, as
// CorruptWal ("node record {} references missing node label label_id {}",
// "edge record {} references missing edge-label label_id {}").
Result<void> apply_replayed_op_to_engine_state(WalLabelTokens& registry, const WalOp& op,
                                               uint64_t generation);

}  // namespace velstrand
