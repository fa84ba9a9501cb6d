// Applying a whole write's logged operations under one hold of the memtable
// write lock.
#pragma once

#include <cstddef>

#include <absl/functional/function_ref.h>

#include "core/wal_op.h"
#include "memtable/memtable.h"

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

}  // namespace velstrand
