// The thread: for each segment, each kept payload's bytes hashed in pieces
// from the mapping (unless a read has verified it first), the digest
// compared with the stored one, a mismatch recorded; a rest after every
// piece; the segment let go of once checked.
#include "engine/lifecycle/payload_digest_check.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <system_error>

#include "segment/read/segment_reader.h"
#include "util/hash.h"

namespace velstrand {

void SegmentDamageRecord::record(uint64_t segment_id, std::string text) {
  std::lock_guard lock(mu_);
  texts_.try_emplace(segment_id, std::move(text));
  any_.store(true, std::memory_order_release);
}

std::optional<std::string> SegmentDamageRecord::find(std::span<const SegmentReaderHandle> segments) const {
  if (!any_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const SegmentReaderHandle& s : segments) {
    if (auto it = texts_.find(s->segment_id()); it != texts_.end()) return it->second;
  }
  return std::nullopt;
}

PayloadDigestCheck::PayloadDigestCheck(const std::vector<SegmentReaderHandle>& segments,
                                       std::shared_ptr<SegmentDamageRecord> damage)
    : damage_(std::move(damage)) {
  uint64_t total = 0;
  for (const SegmentReaderHandle& h : segments) {
    const LoadedSegment* seg = loaded_segment_of(*h);
    if (seg == nullptr) continue;
    const uint64_t n = seg->digest_payloads().size() + seg->digest_sidecars().size();
    if (n == 0) continue;
    targets_.push_back(h);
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

bool PayloadDigestCheck::check_segment(const LoadedSegment& seg) {
  auto start = std::chrono::steady_clock::now();
  auto between = [&] {
    const bool go_on = rest(std::chrono::steady_clock::now() - start);
    start = std::chrono::steady_clock::now();
    return go_on;
  };
  for (const ComponentKindCode kind : seg.digest_payloads()) {
    start = std::chrono::steady_clock::now();
    const std::optional<std::string> damage = seg.verify_in_pieces(kind, kPiece, between);
    if (!damage) return false;
    // Also what a reader found first: from here on every read of the
    // segment is refused, not only those that reach the component.
    if (!damage->empty()) damage_->record(seg.segment_id(), *damage);
    unverified_.fetch_sub(1, std::memory_order_acq_rel);
  }
  // A damaged sidecar is only marked failed: reads then answer from the
  // records, which are checked above.
  for (const ComponentKind& kind : seg.digest_sidecars()) {
    start = std::chrono::steady_clock::now();
    if (!seg.verify_sidecar_in_pieces(kind, kPiece, between)) return false;
    unverified_.fetch_sub(1, std::memory_order_acq_rel);
  }
  return true;
}

void PayloadDigestCheck::run() {
  pthread_setname_np(pthread_self(), "vs-digest-check");
  sched_param idle{};
  (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
  for (SegmentReaderHandle& target : targets_) {
    // Let go of each segment once it is checked.
    const SegmentReaderHandle held = std::move(target);
    if (!check_segment(*loaded_segment_of(*held))) return;
  }
}

}  // namespace velstrand
