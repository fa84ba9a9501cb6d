// Streams segment.core's payload to its file and its digests off the
// building thread. The builder copies payload bytes into chunks of up to
// kPayloadChunkLen; each full chunk is handed, in order, to three streams:
// one appends it to the file, one feeds the container's SHA-256
// (every payload byte, padding included), one feeds the SHA-256 of each
// component the chunk holds slices of (padding belongs to none). The bytes
// and digests are those of writing and hashing the same stream in place.
// The file stream fsyncs after every `sync_every` bytes when that is set;
// segment.core's writer sets none, because the file's paced writeback
// (ComponentFileBuffer) already keeps the page cache from holding the
// payload until the container's final fsync, and an fsync mid-payload
// only adds a disk cache flush, during which the file stream takes no
// chunk and the builder soon waits for room.
//
// Threads: none of its own. Each of the three streams runs on the shared
// CPU pool, whose threads started at open: a chunk submitted to a stream
// that nothing works on queues one job that takes the stream's chunks in
// order until none is left; a builder that waits for a stream whose job
// has not begun takes the stream's chunks itself, so no wait depends on a
// free pool worker (the builder may be one). At most
// kPayloadChunksInFlight chunks wait for the streams; the builder blocks
// beyond that, so memory stays bounded. The destructor returns once every
// submitted chunk is taken; a job queued after that finds nothing to do.
//
// Errors: the first failed append or fsync is latched; later chunks are not written
// and every later write() and drain() returns the latched error. Hashing
// cannot fail.
//
// Not thread-safe: one building thread calls every member.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "segment/write/component_file_buffer.h"
#include "util/hash.h"

namespace velstrand {

inline constexpr size_t kPayloadChunkLen = 4u << 20;
// Enough chunks to keep the builder going while the file stream waits for
// the writeback of what it wrote.
inline constexpr size_t kPayloadChunksInFlight = 16;

class PayloadPipeline {
 public:
  // `out` must outlive the pipeline; it is used only by the file stream
  // until drain() returns. `sync_every` 0 never fsyncs.
  explicit PayloadPipeline(ComponentFileBuffer& out, uint64_t sync_every = 0);
  ~PayloadPipeline();
  PayloadPipeline(const PayloadPipeline&) = delete;
  PayloadPipeline& operator=(const PayloadPipeline&) = delete;

  // Starts a component: the bytes written until end_component() are
  // hashed into its digest too.
  void begin_component();
  // Appends payload bytes (to the open component, if any).
  Result<void> write(std::span<const uint8_t> bytes);
  // Ends the open component without waiting for its digest, which
  // component_digest(handle) gives later: the builder goes on with the next
  // component while the component-hash stream catches up, instead of
  // waiting for it at every component's end.
  size_t end_component();
  // The digest of an ended component, once every one of its bytes is
  // hashed (waits for that). May be asked again; not after finish().
  Sha256Digest component_digest(size_t handle);
  // end_component(), then its digest.
  Sha256Digest finish_component() { return component_digest(end_component()); }
  // Hands over the partial chunk and waits until every submitted chunk is
  // written; `out` is then free for the builder. The latched error if any.
  Result<void> drain();
  // drain(), then the digest of the whole payload. Ends the pipeline: only
  // the destructor may follow.
  Result<Sha256Digest> finish();

 private:
  struct Slice {
    Sha256* hash;
    size_t begin, end;
  };
  struct Chunk {
    std::vector<uint8_t> bytes;
    std::vector<Slice> slices;
  };
  enum Worker { kFile = 0, kContainerHash = 1, kComponentHash = 2, kWorkers = 3 };
  struct Streams;

  void submit();
  // Waits (lock held) until stream `w` has taken every submitted chunk,
  // taking them itself while no job works on it.
  void wait_for(std::unique_lock<std::mutex>& lock, Worker w);
  void close_slice();

  Sha256* open_component_ = nullptr;
  size_t slice_begin_ = 0;
  std::vector<std::unique_ptr<Sha256>> component_hashes_;  // builder-owned
  std::vector<std::optional<Sha256Digest>> component_digests_;  // by handle, once finished
  std::unique_ptr<Chunk> current_;
  // Shared with the jobs queued on the pool, which may start after the
  // pipeline is gone.
  std::shared_ptr<Streams> streams_;
};

}  // namespace velstrand
