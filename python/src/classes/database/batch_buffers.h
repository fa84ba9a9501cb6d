// The buffers of a node or edge batch call, kept by the calling thread from
// one call to the next (binary buffers and lists of node dicts alike), so
// that a batch of a size seen before allocates and faults in almost nothing.
#pragma once

#include <cstddef>
#include <utility>

#include "engine/write/edge_pre_encode.h"
#include "engine/write/node_pre_encode.h"
#include "util/thread_storage.h"

namespace velstrand::py {

// Kept for the thread's next batch up to this size, so that one huge batch
// does not pin its memory for good.
inline constexpr size_t kKeptBatchBytes = size_t{64} << 20;

template <typename Buffers>
size_t kept_bytes(const Buffers& batch) {
  size_t bytes = batch.inputs.capacity() * sizeof(batch.inputs[0]) + batch.encoded.ops.capacity() +
                 batch.encoded.entries.capacity() * sizeof(batch.encoded.entries[0]);
  for (const auto& piece : batch.pieces) {
    bytes += piece.ops.capacity() + piece.entries.capacity() * sizeof(piece.entries[0]);
  }
  return bytes;
}

inline size_t kept_bytes(const NodeBatchBuffers& batch) {
  size_t bytes = kept_bytes<NodeBatchBuffers>(batch) + batch.encoded.stored_props.capacity();
  for (const PreEncodedNodes& piece : batch.pieces) bytes += piece.stored_props.capacity();
  return bytes;
}

// The calling thread's buffers, kept between its calls.
template <typename Buffers>
Buffers& thread_batch_buffers() {
  thread_local ThreadScratch<Buffers> kept;
  return kept.get();
}

inline void empty_keeping_capacity(PreEncodedNodes& encoded) {
  encoded.ops.clear();
  encoded.stored_props.clear();
  encoded.label_names.clear();
  encoded.entries.clear();
}

inline void empty_keeping_capacity(PreEncodedEdges& encoded) {
  encoded.ops.clear();
  encoded.entries.clear();
}

// The calling thread's buffers, taken for one call (a call that finds them
// taken, as a call from a nested one would, starts from none) and given back
// when the lease ends, on every way out of the call: a write, an error, a
// batch left to the plain road. What they hold is emptied then, so that a
// batch that stopped part-way leaves no encoded piece for the next one to
// add to. The inputs keep their elements (and the capacity of their keys):
// every reader sets each field of each input it uses.
template <typename Buffers>
class BatchBuffersLease {
 public:
  BatchBuffersLease() : batch_(std::move(thread_batch_buffers<Buffers>())) {}
  ~BatchBuffersLease() {
    empty_keeping_capacity(batch_.encoded);
    for (auto& piece : batch_.pieces) empty_keeping_capacity(piece);
    if (kept_bytes(batch_) <= kKeptBatchBytes) thread_batch_buffers<Buffers>() = std::move(batch_);
  }
  BatchBuffersLease(const BatchBuffersLease&) = delete;
  BatchBuffersLease& operator=(const BatchBuffersLease&) = delete;

  Buffers& operator*() { return batch_; }

 private:
  Buffers batch_;
};

}  // namespace velstrand::py
