// One stored edge version as the memtable keeps it: its fields inline and
// its properties as their stored MessagePack bytes, borrowed from the
// memtable's arena. Public so that a flush can take the versions as they
// are; the pointers stay valid while the memtable lives (a frozen
// memtable's bytes never move or change).
#pragma once

#include <cstdint>
#include <span>

#include "core/records.h"

namespace velstrand {

// One live edge version. `props` points into the tables' EdgePropArena and
// is null when the version has no properties; `kept` holds, instead, a map
// that has no stored form (only a record that never passed the log can
// carry one).
struct StoredEdge : EdgeMeta {
  int64_t created_at = 0;
  EngineSeq write_seq = 0;
  const uint8_t* props = nullptr;
  uint32_t props_bytes = 0;
  uint32_t props_count = 0;
  const PropMap* kept = nullptr;
  bool operator==(const StoredEdge&) const = delete;

  std::span<const uint8_t> props_span() const { return {props, props_bytes}; }
  PropMap decode_props() const;
  // Everything but the properties when `with_props` is false.
  EdgeRecord decode(bool with_props = true) const;
};

}  // namespace velstrand
