// The background check of the payload digests of the segments an open
// found on disk: every payload a segment keeps mapped (the components
// packed into segment.core, the vector index files, the degree sidecar),
// then its property and compound index sidecars (a damaged one is marked
// failed, and reads answer from the records instead; its index is reported
// as a read that met the damage reports it, so that the index ends Failed
// with the same text whichever of the two came first).
// The open itself reads only headers, so that it stays fast on a large
// database; a read that reaches a payload first verifies it itself
// (LoadedSegment::bytes), once, and this check then takes its outcome
// instead of hashing again. What it finds goes into the database's
// SegmentDamageRecord, by segment id, so that it holds for every reader of
// that segment, also one opened afresh later (an index build's); every
// read of a view listing a damaged segment then fails with CorruptRecord
// naming it (begin_read), whatever component it reaches.
//
// The open also hands the same payloads to the CPU pool (the tables a key
// read and an expansion reach first, then the rest smallest first), on a
// quarter of its workers at normal priority (LoadedSegment::
// hash_in_background): a read right after the open finds some of its
// components hashed or under way beside it, taking over the rest of the
// hash of one it reaches, instead of hashing them all one after another on
// its own thread, and a read a little later finds them done.
//
// Segments that this process writes (flushes, compactions) are not checked:
// their digests were computed from the bytes just written.
//
// A damaged sidecar of an index the open sends to a build because it is
// Building is not reported (the reporter open_engine passes drops it): that
// build checks every sidecar the segments have in full and builds a damaged
// one anew, so a report, landing before or after the build's fix, would fail
// an index the build mends or has mended. The builds the same open requests
// for Ready indexes whose statistics are stale keep the report: they refresh
// statistics and never rebuild a sidecar (a damaged one is only recorded
// failed on the reader they open), so the report is the one way such an
// index ends Failed, as it does when a read meets the damage first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/indexes/index_health_report.h"
#include "segment/read/segment_source.h"

namespace velstrand {

// Segment id -> the CorruptRecord text of the first damage found in it.
// Shared by the runtime, the published sources and the check; thread-safe.
class SegmentDamageRecord {
 public:
  // The first text recorded for a segment stays.
  void record(uint64_t segment_id, std::string text);
  // The text of the first of `segments` with damage recorded, or nothing;
  // one atomic load while nothing is recorded.
  std::optional<std::string> find(std::span<const SegmentReaderHandle> segments) const;

 private:
  std::atomic<bool> any_{false};
  // Guards texts_; a leaf lock (ARCHITECTURE.md, lock order).
  mutable std::mutex mu_;
  absl::flat_hash_map<uint64_t, std::string> texts_;
};

// Started by open_engine, owned by the runtime and stopped by close (or the
// runtime's destruction) before anything else of the runtime goes. Its
// thread runs at idle scheduling priority and rests after each piece it
// hashes as long as the piece took, so it takes at most half of one core
// and yields to every other thread; a stop request is seen within one
// piece. What it finds in a payload goes into `damage`; a damaged index
// sidecar goes to `report_index` (the engine's report_index_health), before
// the component counts as checked, so that a wait for unverified() == 0
// followed by any queued request sees the report handled. In a
// forked child the object is never destroyed (the runtime is kept as the
// fork left it), so the child never joins a thread it lacks.
class PayloadDigestCheck {
 public:
  // Hash pieces of this size, between which a stop is seen.
  static constexpr size_t kPiece = size_t{1} << 20;
  // May be empty: damaged sidecars are then only marked failed.
  using IndexReporter = std::function<void(IndexHealthReport)>;

  // Starts the thread over `segments`. It holds each until it is checked, so
  // that a segment retired or re-opened meanwhile is still checked (a
  // retired one's directory then goes once the check lets go of it).
  // Without a thread (it could not be started) nothing is checked.
  PayloadDigestCheck(const std::vector<SegmentReaderHandle>& segments,
                     std::shared_ptr<SegmentDamageRecord> damage, IndexReporter report_index = {});
  PayloadDigestCheck(const PayloadDigestCheck&) = delete;
  PayloadDigestCheck& operator=(const PayloadDigestCheck&) = delete;
  // Stops the thread and joins it.
  ~PayloadDigestCheck();

  // Components not yet checked.
  uint64_t unverified() const { return unverified_.load(std::memory_order_acquire); }

 private:
  void run();
  // False once a stop is requested; otherwise waits `rest` (or until a stop).
  bool rest(std::chrono::steady_clock::duration rest);
  // False when stopped before the end.
  bool check_segment(const LoadedSegment& seg);
  // The hashes on the CPU pool; stopped by the destructor, within a piece.
  struct PoolHashes;
  void start_pool_hashes();
  std::shared_ptr<PoolHashes> pool_hashes_;

  std::vector<SegmentReaderHandle> targets_;
  std::shared_ptr<SegmentDamageRecord> damage_;
  IndexReporter report_index_;
  std::atomic<uint64_t> unverified_{0};
  // Guards stopping_; a leaf lock (ARCHITECTURE.md, lock order).
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// Tests only: runs `hook` on the check's thread at its named steps
// ("payloads": before the first payload; "sidecars": before the index
// sidecars of each segment), so that a test can hold the check while a
// read, or the CPU pool, meets a damage first. Empty: none.
void set_digest_check_test_hook(std::function<void(const char* step)> hook);

}  // namespace velstrand
