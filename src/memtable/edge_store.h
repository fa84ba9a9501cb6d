// The memtable's edge versions: the fixed fields of each live version inline
// in a versioned slot per edge id, its properties as their stored
// MessagePack bytes in an append-only arena. No heap node per edge.
// Only src/memtable/ includes this header.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/node_hash_map.h"
#include "core/records.h"
#include "memtable/byte_arena.h"
#include "memtable/memtable_hash.h"
#include "memtable/node_store.h"
#include "memtable/stored_edge.h"
#include "memtable/versioned.h"

namespace velstrand {

// Append-only storage of edge property bytes (a ByteArena: a copy shares
// what was written so far and appends into chunks of its own).
class EdgePropArena {
 public:
  EdgePropArena() = default;
  EdgePropArena(const EdgePropArena& other) : bytes_(other.bytes_), kept_(other.kept_) {}
  EdgePropArena& operator=(const EdgePropArena& other) {
    if (this != &other) {
      bytes_ = other.bytes_;
      kept_ = other.kept_;
    }
    return *this;
  }

  // The stored version of `r` under `write_seq`, its properties encoded
  // here.
  StoredEdge store(const EdgeRecord& r, EngineSeq write_seq);
  // `fields` with a copy of `props` (the stored form of `prop_count`
  // properties, empty for none) here.
  StoredEdge store(StoredEdge fields, std::span<const uint8_t> props, uint32_t prop_count);

  // The arena's chunks, the scratch buffer and the kept maps' handles (not
  // the maps: the charge of their versions counts them).
  uint64_t owned_bytes() const {
    return bytes_.owned_bytes() + scratch_.capacity() +
           kept_.capacity() * sizeof(std::shared_ptr<const PropMap>);
  }

 private:
  ByteArena bytes_{4096};
  Bytes scratch_;
  // Maps without a stored form, kept as they are.
  std::vector<std::shared_ptr<const PropMap>> kept_;
};

// Live(fields + property bytes) or Deleted.
using EdgeVersion = std::variant<StoredEdge, DeletedVersion>;

inline const StoredEdge* live_record(const EdgeVersion& v) { return std::get_if<StoredEdge>(&v); }

// The versioned slot of every edge id the memtable holds, laid out like the
// node slots; the apply writes the slots it fetches ahead.
using EdgeSlots = DenseIdSlots<EdgeId, Versioned<EdgeVersion>, true>;

}  // namespace velstrand
