// The thread: for each segment, each packed component's bytes hashed in
// pieces from the mapping, the digest compared with the stored one, a
// mismatch marked on the segment; a rest after every piece.
#include "engine/lifecycle/payload_digest_check.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <system_error>

#include "segment/segment_reader.h"
#include "util/hash.h"

namespace velstrand {

PayloadDigestCheck::PayloadDigestCheck(const std::vector<SegmentReaderHandle>& segments,
                                       std::atomic<uint64_t>& damaged_segments)
    : damaged_segments_(damaged_segments) {
  uint64_t total = 0;
  for (const SegmentReaderHandle& h : segments) {
    const LoadedSegment* seg = loaded_segment_of(*h);
    if (seg == nullptr) continue;
    const uint64_t n = seg->packed_payload_digests().size();
    if (n == 0) continue;
    targets_.emplace_back(h, n);
    total += n;
  }
  unverified_.store(total, std::memory_order_release);
  if (targets_.empty()) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Left unchecked: unverified() keeps saying so.
  }
}

PayloadDigestCheck::~PayloadDigestCheck() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PayloadDigestCheck::rest(std::chrono::steady_clock::duration rest) {
  std::unique_lock lock(mu_);
  if (rest > std::chrono::steady_clock::duration::zero()) cv_.wait_for(lock, rest, [&] { return stopping_; });
  return !stopping_;
}

void PayloadDigestCheck::check_segment(const std::weak_ptr<SegmentReader>& weak, uint64_t components) {
  uint64_t left = components;
  // Counted as checked however the walk ends: retired, stopped or done.
  struct Done {
    std::atomic<uint64_t>& unverified;
    uint64_t& left;
    ~Done() { unverified.fetch_sub(left, std::memory_order_acq_rel); }
  } done{unverified_, left};
  SegmentReaderHandle held = weak.lock();
  if (!held) return;
  const LoadedSegment* seg = loaded_segment_of(*held);
  for (const auto& [kind, stored] : seg->packed_payload_digests()) {
    const PayloadBytes bytes = seg->bytes(kind);
    Sha256 sha;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      const auto start = std::chrono::steady_clock::now();
      sha.update(bytes.subspan(at, std::min(kPiece, bytes.size() - at)));
      if (!rest(std::chrono::steady_clock::now() - start)) return;
    }
    const Digest32 got = sha.finish();
    if (got != stored) {
      const bool first = !seg->payload_damaged();
      seg->mark_payload_damaged(kind, got);
      if (first) damaged_segments_.fetch_add(1, std::memory_order_acq_rel);
    }
    --left;
    unverified_.fetch_sub(1, std::memory_order_acq_rel);
    // Let go between components, so that a retired segment's files can go.
    if (!rest(std::chrono::steady_clock::duration::zero())) return;
  }
}

void PayloadDigestCheck::run() {
  pthread_setname_np(pthread_self(), "vs-digest-check");
  sched_param idle{};
  (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
  for (const auto& [weak, components] : targets_) {
    check_segment(weak, components);
    if (!rest(std::chrono::steady_clock::duration::zero())) return;
  }
}

}  // namespace velstrand
