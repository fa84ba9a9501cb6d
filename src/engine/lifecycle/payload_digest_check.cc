// The thread: for each segment, each kept payload's bytes hashed in pieces
// from the mapping (unless a read has verified it first), the digest
// compared with the stored one, a mismatch recorded; a rest after every
// piece; the segment let go of once checked. A damaged index sidecar is
// reported to the index's health.
#include "engine/lifecycle/payload_digest_check.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "segment/read/segment_reader.h"
#include "util/cpu_pool.h"
#include "util/hash.h"
#include "util/step_test_hook.h"
#include "util/thread_storage.h"

namespace velstrand {

namespace {

StepTestHook digest_check_test_hook;

// The report scope (IndexHealthReport::report_kind) of each index sidecar
// kind: 0 single-property equality, 1 range, 2 field-list equality, 3 range.
constexpr std::pair<ComponentKindCode, uint8_t> kDigestCheckReportScopes[] = {
    {ComponentKindCode::NodePropertyEqualityIndex, 0}, {ComponentKindCode::EdgePropertyEqualityIndex, 0},
    {ComponentKindCode::NodePropertyRangeIndex, 1},    {ComponentKindCode::EdgePropertyRangeIndex, 1},
    {ComponentKindCode::NodeCompoundEqualityIndex, 2}, {ComponentKindCode::EdgeCompoundEqualityIndex, 2},
    {ComponentKindCode::NodeCompoundRangeIndex, 3},    {ComponentKindCode::EdgeCompoundRangeIndex, 3},
};

std::optional<uint8_t> digest_check_report_scope(ComponentKindCode code) {
  for (const auto& [kind, scope] : kDigestCheckReportScopes) {
    if (kind == code) return scope;
  }
  return std::nullopt;
}

// The order in which the CPU pool hashes the payloads: the tables a key
// read and an expansion reach first, in that order, then the others.
constexpr ComponentKindCode kFirstRead[] = {
    ComponentKindCode::KeyIndex,       ComponentKindCode::NodeRecords,   ComponentKindCode::NodeMetadata,
    ComponentKindCode::AdjOutIndex,    ComponentKindCode::AdjOutPostings, ComponentKindCode::AdjInIndex,
    ComponentKindCode::AdjInPostings,  ComponentKindCode::NodeLabelIndex, ComponentKindCode::EdgeLabelIndex,
};

size_t hash_rank(ComponentKindCode kind) {
  return static_cast<size_t>(std::find(std::begin(kFirstRead), std::end(kFirstRead), kind) - std::begin(kFirstRead));
}

}  // namespace

// Each payload is taken by one chain, which lets go of its segment once
// the payload is settled or left to a reader; a stop is seen between two
// pieces.
struct PayloadDigestCheck::PoolHashes {
  std::vector<std::pair<SegmentReaderHandle, ComponentKindCode>> payloads;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};

  void run_chain() {
    const auto go_on = [this] { return !stop.load(std::memory_order_acquire); };
    for (size_t i = next.fetch_add(1); i < payloads.size(); i = next.fetch_add(1)) {
      const SegmentReaderHandle held = std::move(payloads[i].first);
      if (go_on()) (void)loaded_segment_of(*held)->hash_in_background(payloads[i].second, kPiece, go_on);
    }
  }
};

void set_digest_check_test_hook(std::function<void(const char* step)> hook) {
  digest_check_test_hook.set(std::move(hook));
}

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
                                       std::shared_ptr<SegmentDamageRecord> damage, IndexReporter report_index)
    : damage_(std::move(damage)), report_index_(std::move(report_index)) {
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
  start_pool_hashes();
  try {
    thread_ = start_thread([this] { run(); });
  } catch (const std::system_error&) {
    // Left unchecked: unverified() keeps saying so.
  }
}

void PayloadDigestCheck::start_pool_hashes() {
  CpuPool& pool = shared_cpu_pool();
  // In place, the hashes would make the open wait for them all.
  if (!pool.posts_in_background()) return;
  auto hashes = std::make_shared<PoolHashes>();
  for (const SegmentReaderHandle& h : targets_) {
    for (const ComponentKindCode kind : loaded_segment_of(*h)->digest_payloads()) {
      hashes->payloads.emplace_back(h, kind);
    }
  }
  // The tables a key read and an expansion reach first go first, and the
  // rest smallest first: a first read then mostly finds its payloads done
  // or under way, and the few large ones hold a chain each only later.
  std::stable_sort(hashes->payloads.begin(), hashes->payloads.end(), [](const auto& a, const auto& b) {
    return std::pair(hash_rank(a.second), loaded_segment_of(*a.first)->unchecked_bytes(a.second).size()) <
           std::pair(hash_rank(b.second), loaded_segment_of(*b.first)->unchecked_bytes(b.second).size());
  });
  // A quarter of the workers (one at least): with more, the hashes took
  // the cores from the very read they were meant to spare a wait (a first
  // key read on four cores waited longer than with none), and a read that
  // runs on the pool meanwhile still finds workers free.
  const size_t chains = std::min(hashes->payloads.size(), std::max<size_t>(1, pool.workers() / 4));
  for (size_t i = 0; i < chains; ++i) pool.post([hashes] { hashes->run_chain(); });
  pool_hashes_ = std::move(hashes);
}

PayloadDigestCheck::~PayloadDigestCheck() {
  if (pool_hashes_) pool_hashes_->stop.store(true, std::memory_order_release);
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
    // segment is refused, not only those that reach the component. A
    // payload that reads only go faster with stays retired on its own, as
    // a read that met its damage first leaves it: the answer must not
    // depend on which of the two came first.
    if (!damage->empty() && !LoadedSegment::payload_damage_is_local(kind)) {
      damage_->record(seg.segment_id(), *damage);
    }
    unverified_.fetch_sub(1, std::memory_order_acq_rel);
  }
  // A damaged sidecar only fails its index: reads then answer from the
  // records, which are checked above. The report is the one a read that
  // met the damage first makes (the same error), so the index's state and
  // last error do not depend on which came first; one that a read already
  // recorded comes back empty here and is not reported twice.
  digest_check_test_hook.run("sidecars");
  for (const ComponentKind& kind : seg.digest_sidecars()) {
    start = std::chrono::steady_clock::now();
    const std::optional<std::string> damage = seg.verify_sidecar_in_pieces(kind, kPiece, between);
    if (!damage) return false;
    const std::optional<uint8_t> scope = digest_check_report_scope(kind.code());
    if (!damage->empty() && scope && report_index_) {
      report_index_(IndexHealthReport{*scope, kind.index_id(), EngineError::corrupt_record(*damage)});
    }
    unverified_.fetch_sub(1, std::memory_order_acq_rel);
  }
  return true;
}

void PayloadDigestCheck::run() {
  pthread_setname_np(pthread_self(), "vs-digest-check");
  sched_param idle{};
  (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
  digest_check_test_hook.run("payloads");
  try {
    for (SegmentReaderHandle& target : targets_) {
      // Let go of each segment once it is checked.
      const SegmentReaderHandle held = std::move(target);
      if (!check_segment(*loaded_segment_of(*held))) return;
    }
  } catch (const std::bad_alloc&) {
    // Without the memory to hash, what is left goes unchecked here; each
    // component is still checked where a compaction or a read takes it.
  }
}

}  // namespace velstrand
