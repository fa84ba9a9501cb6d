// Applying a whole write's logged operations under one hold of the memtable
// write lock.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <absl/functional/function_ref.h>

#include "core/prop_value.h"
#include "core/wal_op.h"
#include "memtable/memtable.h"
#include "memtable/memtable_point_reads.h"
#include "util/bytes.h"

namespace velstrand {

// One logged operation and the sequence its WAL record carries.
struct SequencedOpRef {
  const WalOp* op = nullptr;
  EngineSeq seq = 0;
};

// Applies op_at(0) .. op_at(count - 1) in this order, as apply_op_to_memtable
// would one by one, taking the lock once. The operations are only read, so
// other threads may read them meanwhile. While one is applied, the hash slots and adjacency runs that the
// following edge upserts touch are fetched ahead.
void apply_ops_to_memtable(Memtable& memtable, size_t count,
                           absl::FunctionRef<SequencedOpRef(size_t)> op_at);

// --- node upserts encoded ahead ---

// Appends `props` in the form a stored node version keeps them in (nothing
// for an empty map), so that callers can encode it away from the writer.
void encode_stored_node_props(const PropMap& props, Bytes& out);
// Reads what encode_stored_node_props wrote. The bytes must come from it.
PropMap decode_stored_node_props(std::span<const uint8_t> bytes);

// The hash one (label, key) has in a memtable's key index, taken while a
// write is planned so that its apply does not hash the key again. `seed` is
// the hash key of the label's key map it was taken with: the hash holds for
// any map hashing with that key (a copy of the tables keeps it), and the
// apply hashes afresh for any other.
struct NodeKeyHash {
  bool valid = false;
  uint64_t seed = 0;
  size_t hash = 0;
};

// memtable_get_nodes_by_keys_at for the writer's planning: also stores in
// hashes[i], for each i of `which`, the hash of keys[i] in the memtable's
// key map of its label (not valid when the label has none yet).
void memtable_probe_node_keys_for_write(const Memtable& m, std::span<const MemtableKeyRef> keys,
                                        std::span<const uint64_t> which, EngineSeq snapshot,
                                        std::span<std::optional<NodeRecord>> results,
                                        std::span<NodeKeyHash> hashes);

// A node upsert without vectors whose properties are already in stored
// form: the same version apply_op_to_memtable stores for the NodeRecord
// with these fields and props. `props` borrows the caller's bytes.
struct EncodedNodeUpsert {
  NodeId id = 0;
  NodeLabelSet labels;
  std::string_view key;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  float weight = 1.0f;
  std::span<const uint8_t> props;
  size_t prop_count = 0;
  EngineSeq seq = 0;
  // One per label, in the order of `labels`; null when none were taken.
  const NodeKeyHash* key_hashes = nullptr;
};

// Applies the upserts in this order, as apply_ops_to_memtable applies the
// matching NodeRecords, taking the lock in the same steps.
void apply_encoded_nodes_to_memtable(Memtable& memtable, std::span<const EncodedNodeUpsert> nodes);

// --- edge upserts encoded ahead ---

// An edge upsert whose properties are already in stored form (`props`
// borrows the caller's bytes, empty when `prop_count` is 0): the same
// version apply_ops_to_memtable stores for the EdgeRecord with these fields
// and props.
struct EncodedEdgeUpsert {
  EdgeId id = 0;
  NodeId from_id = 0;
  NodeId to_id = 0;
  LabelId label_id = 0;
  float weight = 1.0f;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = kValidToOpenEnded;
  std::span<const uint8_t> props;
  uint32_t prop_count = 0;
  EngineSeq seq = 0;
};

// Applies the upserts in this order, as apply_ops_to_memtable applies the
// matching EdgeRecords, taking the lock in the same steps.
void apply_encoded_edges_to_memtable(Memtable& memtable, std::span<const EncodedEdgeUpsert> edges);

}  // namespace velstrand
