// Streams segment.core's payload to its file and its digests off the building
// thread.
#include "segment/write/payload_pipeline.h"

#include <algorithm>

namespace velstrand {

PayloadPipeline::PayloadPipeline(ComponentFileBuffer& out, uint64_t sync_every)
    : out_(&out), sync_every_(sync_every), current_(std::make_unique<Chunk>()) {
  current_->bytes.reserve(kPayloadChunkLen);
  for (int w = 0; w < kWorkers; ++w) {
    threads_[w] = std::thread([this, w] { run(static_cast<Worker>(w)); });
  }
}

PayloadPipeline::~PayloadPipeline() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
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
  std::unique_ptr<Chunk> next;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return queue_.size() < kPayloadChunksInFlight; });
    queue_.push_back(std::move(current_));
    ++submitted_;
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  changed_.notify_all();
  if (next == nullptr) {
    next = std::make_unique<Chunk>();
    next->bytes.reserve(kPayloadChunkLen);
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
    std::lock_guard lock(mu_);
    if (error_) return Err(*error_);
  }
  return {};
}

void PayloadPipeline::wait_for(std::unique_lock<std::mutex>& lock, Worker w) {
  changed_.wait(lock, [&] { return done_[w] == submitted_; });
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
    std::unique_lock lock(mu_);
    wait_for(lock, kComponentHash);
  }
  component_digests_[handle] = component_hashes_[handle]->finish();
  return *component_digests_[handle];
}

Result<void> PayloadPipeline::drain() {
  if (!current_->bytes.empty()) submit();
  std::unique_lock lock(mu_);
  wait_for(lock, kFile);
  if (error_) return Err(*error_);
  return {};
}

Result<Sha256Digest> PayloadPipeline::finish() {
  VS_TRY(drain());
  std::unique_lock lock(mu_);
  wait_for(lock, kContainerHash);
  return container_hash_.finish();
}

void PayloadPipeline::process(Worker w, Chunk& chunk) {
  switch (w) {
    case kFile: {
      {
        std::lock_guard lock(mu_);
        if (error_) return;
      }
      Result<void> written = out_->write(chunk.bytes);
      unsynced_ += chunk.bytes.size();
      if (written && sync_every_ != 0 && unsynced_ >= sync_every_) {
        written = out_->sync();
        unsynced_ = 0;
      }
      if (!written) {
        std::lock_guard lock(mu_);
        if (!error_) error_ = std::move(written).error();
      }
      return;
    }
    case kContainerHash:
      container_hash_.update(chunk.bytes);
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

void PayloadPipeline::run(Worker w) {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return done_[w] < submitted_ || stopping_; });
    if (done_[w] == submitted_) return;  // stopping, nothing left
    Chunk* chunk = queue_[done_[w] - queue_front_seq_].get();
    lock.unlock();
    process(w, *chunk);
    lock.lock();
    ++done_[w];
    while (!queue_.empty() &&
           std::min({done_[kFile], done_[kContainerHash], done_[kComponentHash]}) >
               queue_front_seq_) {
      std::unique_ptr<Chunk> retired = std::move(queue_.front());
      queue_.pop_front();
      ++queue_front_seq_;
      retired->bytes.clear();
      retired->slices.clear();
      spare_.push_back(std::move(retired));
    }
    changed_.notify_all();
  }
}

}  // namespace velstrand
