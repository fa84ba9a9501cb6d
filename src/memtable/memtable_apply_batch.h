// Applying a whole write's logged operations under one hold of the memtable
// write lock.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/prop_value.h"
#include "core/wal_op.h"
#include "memtable/memtable.h"
#include "memtable/memtable_hash.h"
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

// One (label, key) of a write's planning with its node_key_hash, which
// holds for the label's key map in every memtable: taken once per key, it
// serves the probes of all of them and the apply.
struct HashedNodeKey {
  LabelId label = 0;
  std::string_view key;
  size_t hash = 0;
};

// A key of a write's planning that names a stored node: its position in
// the request list and the node's newest record.
struct NodeKeyHit {
  uint64_t position = 0;
  NodeRecord node;
};

// memtable_get_nodes_by_keys_at for the writer's planning, the keys
// prehashed: a hit for each i of `which` whose key names a live node here,
// appended to `hits` in the order of `which`.
void memtable_probe_node_keys_for_write(const Memtable& m, std::span<const HashedNodeKey> keys,
                                        std::span<const uint64_t> which, EngineSeq snapshot,
                                        std::vector<NodeKeyHit>& hits);
// memtable_node_ids_by_keys_at the same way, for the older memtables.
void memtable_probe_node_ids_for_write(const Memtable& m, std::span<const HashedNodeKey> keys,
                                       std::span<const uint64_t> which, EngineSeq snapshot,
                                       std::span<std::optional<NodeId>> results);

// A node upsert without vectors whose properties are already in stored
// form: the same version apply_op_to_memtable stores for the NodeRecord
// with these fields and props. `props` borrows the caller's bytes.
struct EncodedNodeUpsert : NodeHead<NodeLabelSet, std::string_view> {
  std::span<const uint8_t> props;
  size_t prop_count = 0;
  EngineSeq seq = 0;
  // node_key_hash(key).
  size_t key_hash = 0;
};

// Applies the upserts in this order, as apply_ops_to_memtable applies the
// matching NodeRecords, taking the lock in the same steps.
void apply_encoded_nodes_to_memtable(Memtable& memtable, std::span<const EncodedNodeUpsert> nodes);

// --- edge upserts encoded ahead ---

// An edge upsert whose properties are already in stored form (`props`
// borrows the caller's bytes, empty when `prop_count` is 0): the same
// version apply_ops_to_memtable stores for the EdgeRecord with these fields
// and props.
struct EncodedEdgeUpsert : EdgeMeta {
  int64_t created_at = 0;
  std::span<const uint8_t> props;
  uint32_t prop_count = 0;
  EngineSeq seq = 0;
  bool operator==(const EncodedEdgeUpsert&) const = delete;
};

// Applies the upserts in this order, as apply_ops_to_memtable applies the
// matching EdgeRecords, taking the lock in the same steps.
void apply_encoded_edges_to_memtable(Memtable& memtable, std::span<const EncodedEdgeUpsert> edges);

}  // namespace velstrand
