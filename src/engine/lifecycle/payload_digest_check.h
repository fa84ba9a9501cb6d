// The one check of the payload digests of the components packed into the
// segment.core files an open found on disk. The open itself reads only
// headers, so that it stays fast on a large database; damage inside a
// payload would otherwise be read as if it were data until a scrub. Each
// damaged component is marked on its segment (LoadedSegment::
// mark_payload_damaged), after which every read of a view listing that
// segment fails with CorruptRecord naming it (begin_read).
//
// Segments that this process writes (flushes, compactions) are not checked:
// their digests were computed from the bytes just written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "segment/segment_source.h"

namespace velstrand {

// Started by open_engine, owned by the runtime and stopped by close (or the
// runtime's destruction) before anything else of the runtime goes. Its
// thread runs at idle scheduling priority and rests after each piece it
// hashes as long as the piece took, so it takes at most half of one core
// and yields to every other thread; a stop request is seen within one
// piece. The thread reports nothing: what it finds is marked on the
// segments. In a forked child the object is never destroyed (the runtime is
// kept as the fork left it), so the child never joins a thread it lacks.
class PayloadDigestCheck {
 public:
  // Hash pieces of this size, between which a stop is seen.
  static constexpr size_t kPiece = size_t{1} << 20;

  // Starts the thread over `segments`, which it holds weakly: a segment
  // retired in the meantime is passed by. `damaged_segments` (which must
  // outlive this object) is raised once for each segment found damaged.
  // Without a thread (it could not be started) nothing is checked.
  PayloadDigestCheck(const std::vector<SegmentReaderHandle>& segments,
                     std::atomic<uint64_t>& damaged_segments);
  PayloadDigestCheck(const PayloadDigestCheck&) = delete;
  PayloadDigestCheck& operator=(const PayloadDigestCheck&) = delete;
  // Stops the thread and joins it.
  ~PayloadDigestCheck();

  // Components not yet checked (a passed-by segment's count as checked).
  uint64_t unverified() const { return unverified_.load(std::memory_order_acquire); }

 private:
  void run();
  // False once a stop is requested; otherwise waits `rest` (or until a stop).
  bool rest(std::chrono::steady_clock::duration rest);
  void check_segment(const std::weak_ptr<SegmentReader>& weak, uint64_t components);

  std::vector<std::pair<std::weak_ptr<SegmentReader>, uint64_t>> targets_;  // with their component counts
  std::atomic<uint64_t>& damaged_segments_;
  std::atomic<uint64_t> unverified_{0};
  // Guards stopping_; a leaf lock.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velstrand
