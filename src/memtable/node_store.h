// The memtable's node versions: each live version as one run of encoded
// bytes in an append-only arena, and one versioned slot per node id.
// Only src/memtable/ includes this header.
//
// Bytes of a stored version (host byte order, never written to disk):
//   StoredNodeHead, then the label ids (u32 each), the key bytes, the
//   property map in its stored MessagePack form (absent when empty), the
//   dense components (f32 each) and the sparse pairs (u32 index, f32 value).
// A version is decoded on read; apply writes it once and never changes it.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/node_hash_map.h"
#include "core/records.h"
#include "memtable/byte_arena.h"
#include "memtable/dense_id_slots.h"
#include "memtable/memtable_apply_batch.h"
#include "memtable/memtable_hash.h"
#include "memtable/versioned.h"
#include "util/bytes.h"

namespace velstrand {

struct StoredNodeHead {
  NodeId id = 0;
  EngineSeq write_seq = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  float weight = 1.0f;
  uint32_t props_bytes = 0;
  uint32_t dense_count = 0;
  uint32_t sparse_count = 0;
  uint32_t key_bytes = 0;
  uint8_t label_count = 0;
  uint8_t flags = 0;  // kStoredDense | kStoredSparse
};

inline constexpr uint8_t kStoredDense = 1;
inline constexpr uint8_t kStoredSparse = 2;

// One live version: its bytes in the arena and its charge in the size
// estimate (fixed when it was stored).
struct StoredNode {
  const uint8_t* bytes = nullptr;
  uint64_t charge = 0;

  StoredNodeHead head() const;
  NodeLabelSet labels() const;
  std::string_view key() const;
  // Everything but the properties when `with_props` is false.
  NodeRecord decode(bool with_props = true) const;
  // decode into `out`, every field written: a point read builds the record
  // where its caller keeps it.
  void decode_into(NodeRecord& out, bool with_props) const;
  // The properties in their stored form (empty when there are none), for
  // decode_memtable_props.
  std::span<const uint8_t> props_bytes() const;
  // The properties alone, as StoredEdge::decode_props.
  PropMap decode_props() const;
};

// Properties in the stored form of props_bytes, decoded.
PropMap decode_memtable_props(std::span<const uint8_t> props);

// Append-only storage of encoded versions (a ByteArena: a StoredNode stays
// valid for the memtable's life, and a copy shares what was written so far).
class NodeArena {
 public:
  NodeArena() = default;
  NodeArena(const NodeArena& other) : bytes_(other.bytes_) {}
  NodeArena& operator=(const NodeArena& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }

  // Encodes `r` under `write_seq`.
  StoredNode store(const NodeRecord& r, EngineSeq write_seq, uint64_t charge);
  // The same version for an upsert whose properties are in stored form.
  StoredNode store(const EncodedNodeUpsert& n, uint64_t charge);
  // store(n, charge) in two steps: the room, then the bytes written into
  // it, which may happen on another thread as long as nothing else uses
  // the arena meanwhile.
  uint8_t* place(const EncodedNodeUpsert& n);
  static StoredNode write_at(uint8_t* at, const EncodedNodeUpsert& n, uint64_t charge);

  // The arena's chunks and the scratch buffer.
  uint64_t owned_bytes() const { return bytes_.owned_bytes() + props_scratch_.capacity(); }

 private:
  uint8_t* allocate(size_t n);

  // From a small first chunk: a memtable of a few nodes holds a few
  // kilobytes of them, not a whole huge page.
  ByteArena bytes_{4096};
  Bytes props_scratch_;
};

struct DeletedVersion {
  int64_t deleted_at = 0;
  EngineSeq seq = 0;
};

// Live(bytes) or Deleted.
using NodeVersion = std::variant<StoredNode, DeletedVersion>;

inline const StoredNode* live_record(const NodeVersion& v) { return std::get_if<StoredNode>(&v); }

// The versioned slot of every node id the memtable holds (DenseIdSlots: the
// ids the engine hands out in order sit in blocks found by arithmetic).
using NodeSlots = DenseIdSlots<NodeId, Versioned<NodeVersion>, false>;

}  // namespace velstrand
