// Streams segment.core's payload to its file and its digests off the building
// thread, on the shared CPU pool.
#include "segment/write/payload_pipeline.h"

#include <algorithm>

#include "util/cpu_pool.h"

namespace velstrand {

struct PayloadPipeline::Streams {
  Streams(ComponentFileBuffer& out, uint64_t sync_every) : out(&out), sync_every(sync_every) {}

  // Takes stream `w`'s chunks in order until none is left; `lock` is held
  // on entry and exit, and `active[w]` was set by the caller.
  void take_chunks(std::unique_lock<std::mutex>& lock, Worker w);
  // A stream with chunks to take that no thread works on, if any.
  std::optional<Worker> idle_stream() const {
    for (int w = 0; w < kWorkers; ++w) {
      if (!active[w] && done[w] < submitted) return static_cast<Worker>(w);
    }
    return std::nullopt;
  }
  void process(Worker w, Chunk& chunk);

  ComponentFileBuffer* out;
  const uint64_t sync_every;
  uint64_t unsynced = 0;  // the file stream only
  Sha256 container_hash;  // touched only by the container-hash stream until finish()

  // Guards everything below. Lock order: ARCHITECTURE.md (a leaf).
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Chunk>> queue;  // submitted, not yet taken by all
  uint64_t queue_front_seq = 0;              // sequence number of queue.front()
  uint64_t submitted = 0;
  uint64_t done[kWorkers] = {};  // chunks each stream has finished
  bool active[kWorkers] = {};    // a thread takes the stream's chunks now
  bool queued[kWorkers] = {};    // a job for the stream waits on the pool
  std::vector<std::unique_ptr<Chunk>> spare;
  std::optional<EngineError> error;
};

PayloadPipeline::PayloadPipeline(ComponentFileBuffer& out, uint64_t sync_every)
    : current_(std::make_unique<Chunk>()), streams_(std::make_shared<Streams>(out, sync_every)) {
  current_->bytes.reserve(kPayloadChunkLen);
  // Every chunk there can ever be (the queue's and the builder's), so that
  // retiring one never allocates.
  streams_->spare.reserve(kPayloadChunksInFlight + 1);
}

PayloadPipeline::~PayloadPipeline() {
  std::unique_lock lock(streams_->mu);
  for (int w = 0; w < kWorkers; ++w) wait_for(lock, static_cast<Worker>(w));
  streams_->changed.wait(lock, [&] {
    return std::none_of(std::begin(streams_->active), std::end(streams_->active), [](bool a) { return a; });
  });
}

void PayloadPipeline::close_slice() {
  const size_t end = current_->bytes.size();
  if (open_component_ != nullptr && end > slice_begin_) {
    current_->slices.push_back(Slice{open_component_, slice_begin_, end});
  }
  slice_begin_ = end;
}

void PayloadPipeline::begin_component() {
  close_slice();
  component_hashes_.push_back(std::make_unique<Sha256>());
  open_component_ = component_hashes_.back().get();
}

void PayloadPipeline::submit() {
  close_slice();
  Streams& s = *streams_;
  // The chunk that follows is there before this one is queued, so that
  // memory running out leaves the builder a chunk to fill. Only the builder
  // takes spares: one seen here is still there below.
  std::unique_ptr<Chunk> next;
  bool has_spare = false;
  {
    std::lock_guard lock(s.mu);
    has_spare = !s.spare.empty();
  }
  if (!has_spare) {
    next = std::make_unique<Chunk>();
    next->bytes.reserve(kPayloadChunkLen);
  }
  bool post[kWorkers] = {};
  {
    std::unique_lock lock(s.mu);
    // Waiting for room, the builder takes the chunks of a stream whose job
    // has not begun: with every pool worker busy, none may.
    while (s.queue.size() >= kPayloadChunksInFlight) {
      if (std::optional<Worker> idle = s.idle_stream()) {
        s.active[*idle] = true;
        s.take_chunks(lock, *idle);
        continue;
      }
      s.changed.wait(lock, [&] { return s.queue.size() < kPayloadChunksInFlight || s.idle_stream(); });
    }
    s.queue.push_back(std::move(current_));
    ++s.submitted;
    if (next == nullptr) {
      next = std::move(s.spare.back());
      s.spare.pop_back();
    }
    for (int w = 0; w < kWorkers; ++w) {
      post[w] = !s.active[w] && !s.queued[w];
      if (post[w]) s.queued[w] = true;
    }
  }
  s.changed.notify_all();
  for (int w = 0; w < kWorkers; ++w) {
    if (!post[w]) continue;
    // A job that cannot be queued leaves the stream to the builder's wait.
    try {
      shared_cpu_pool().post([streams = streams_, w] {
        std::unique_lock lock(streams->mu);
        streams->queued[w] = false;
        if (streams->active[w]) return;
        streams->active[w] = true;
        streams->take_chunks(lock, static_cast<Worker>(w));
      });
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(s.mu);
      s.queued[w] = false;
    }
  }
  current_ = std::move(next);
  slice_begin_ = 0;
}

Result<void> PayloadPipeline::write(std::span<const uint8_t> bytes) {
  bool submitted = false;
  while (!bytes.empty()) {
    std::vector<uint8_t>& buf = current_->bytes;
    const size_t n = std::min(bytes.size(), kPayloadChunkLen - buf.size());
    buf.insert(buf.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (buf.size() == kPayloadChunkLen) {
      submit();
      submitted = true;
    }
  }
  if (submitted) {
    std::lock_guard lock(streams_->mu);
    if (streams_->error) return Err(*streams_->error);
  }
  return {};
}

void PayloadPipeline::wait_for(std::unique_lock<std::mutex>& lock, Worker w) {
  Streams& s = *streams_;
  while (s.done[w] != s.submitted) {
    if (!s.active[w]) {
      s.active[w] = true;
      s.take_chunks(lock, w);
      continue;
    }
    s.changed.wait(lock, [&] { return s.done[w] == s.submitted || !s.active[w]; });
  }
}

size_t PayloadPipeline::end_component() {
  close_slice();
  open_component_ = nullptr;
  component_digests_.resize(component_hashes_.size());
  return component_hashes_.size() - 1;
}

Sha256Digest PayloadPipeline::component_digest(size_t handle) {
  if (const std::optional<Sha256Digest>& done = component_digests_[handle]; done) return *done;
  // The component's last slices may still sit in the chunk being filled.
  if (!current_->slices.empty()) submit();
  {
    std::unique_lock lock(streams_->mu);
    wait_for(lock, kComponentHash);
  }
  component_digests_[handle] = component_hashes_[handle]->finish();
  return *component_digests_[handle];
}

Result<void> PayloadPipeline::drain() {
  if (!current_->bytes.empty()) submit();
  std::unique_lock lock(streams_->mu);
  wait_for(lock, kFile);
  if (streams_->error) return Err(*streams_->error);
  return {};
}

Result<Sha256Digest> PayloadPipeline::finish() {
  VS_TRY(drain());
  std::unique_lock lock(streams_->mu);
  wait_for(lock, kContainerHash);
  return streams_->container_hash.finish();
}

void PayloadPipeline::Streams::process(Worker w, Chunk& chunk) {
  switch (w) {
    case kFile: {
      {
        std::lock_guard lock(mu);
        if (error) return;
      }
      Result<void> written = out->write(chunk.bytes);
      unsynced += chunk.bytes.size();
      if (written && sync_every != 0 && unsynced >= sync_every) {
        written = out->sync();
        unsynced = 0;
      }
      if (!written) {
        std::lock_guard lock(mu);
        if (!error) error = std::move(written).error();
      }
      return;
    }
    case kContainerHash:
      container_hash.update(chunk.bytes);
      return;
    case kComponentHash:
      for (const Slice& s : chunk.slices) {
        s.hash->update(std::span<const uint8_t>(chunk.bytes.data() + s.begin, s.end - s.begin));
      }
      return;
    case kWorkers:
      return;
  }
}

void PayloadPipeline::Streams::take_chunks(std::unique_lock<std::mutex>& lock, Worker w) {
  while (done[w] < submitted) {
    Chunk* chunk = queue[done[w] - queue_front_seq].get();
    lock.unlock();
    // A job on the pool must not throw: a stream left active would hold
    // its builder's wait for ever. So the handler allocates nothing (the
    // error it keeps is made without allocating).
    try {
      process(w, *chunk);
    } catch (const std::bad_alloc&) {
      std::lock_guard error_lock(mu);
      if (!error) error.emplace(EngineError::out_of_memory());
    }
    lock.lock();
    ++done[w];
    while (!queue.empty() &&
           std::min({done[kFile], done[kContainerHash], done[kComponentHash]}) > queue_front_seq) {
      std::unique_ptr<Chunk> retired = std::move(queue.front());
      queue.pop_front();
      ++queue_front_seq;
      retired->bytes.clear();
      retired->slices.clear();
      spare.push_back(std::move(retired));
    }
    changed.notify_all();
  }
  active[w] = false;
  changed.notify_all();
}

}  // namespace velstrand
