// k-nearest-neighbour search in one segment's HNSW graph.
//
// DenseHnswState lives in the segment reader: the header that loaded at
// open, the usable flag (set when the header loaded, cleared for good by
// the first fault met while searching) and the point records, read from the
// metadata once, on the first search. Any number of searches may run on one
// state at once; the records are filled under a once-guard and only read
// afterwards, and the flag only goes from set to clear. The compact codes of
// the segment's vectors for exact scans are built the same way, on the
// first scan that asks for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "vector/dense_codes.h"
#include "vector/dense_hnsw_format.h"
#include "vector/vector_hit.h"

namespace velstrand {

class DenseHnswState {
 public:
  // `on_disable` records the reason as the failed state of both HNSW
  // components; it must be safe to call from any thread.
  DenseHnswState(std::optional<DenseHnswHeader> header,
                 std::function<void(const std::string&)> on_disable);
  DenseHnswState(const DenseHnswState&) = delete;
  DenseHnswState& operator=(const DenseHnswState&) = delete;

  const std::optional<DenseHnswHeader>& header() const { return header_; }
  bool usable() const { return usable_.load(std::memory_order_acquire); }
  // Retires the graph: clears the flag and records `reason`.
  void disable(const std::string& reason) const;

  // All point records, read from `meta` on the first call. A failed read
  // retires the graph and every call then fails with CorruptRecord
  // carrying the first failure's text.
  Result<std::span<const DenseHnswPoint>> points(std::span<const uint8_t> meta) const;

  // Where the vectors of all points lie when they are evenly spaced in the
  // dense blob in point order (the layout a flush writes): the offset of
  // point 0 and the distance between points, in bytes. Known once points()
  // succeeded; absent otherwise.
  struct VectorSpacing {
    uint64_t first = 0;
    uint64_t stride = 0;
  };
  const std::optional<VectorSpacing>& vector_spacing() const { return spacing_; }

  // The codes of the vectors of `points` (as points() returned them) in
  // `dense_blob`, built on the first call; null when a vector could not be
  // read (the scan that reads it reports the fault).
  const DenseCodes* codes(std::span<const DenseHnswPoint> points, std::span<const uint8_t> dense_blob) const;

 private:
  std::optional<DenseHnswHeader> header_;
  std::function<void(const std::string&)> on_disable_;
  mutable std::atomic<bool> usable_;
  mutable std::once_flag once_;
  mutable std::vector<DenseHnswPoint> points_;
  mutable std::optional<std::string> load_error_;
  mutable std::optional<VectorSpacing> spacing_;
  mutable std::once_flag codes_once_;
  mutable std::optional<DenseCodes> codes_;
};

// What the search reads of a segment: its state and three mapped payloads.
struct DenseHnswSegment {
  const DenseHnswState* state = nullptr;
  std::span<const uint8_t> meta;
  std::span<const uint8_t> graph;
  std::span<const uint8_t> dense_blob;
};

// At most min(k, point_count) hits, best first. No hits (and no error)
// without a header or once the graph is retired. `allowed`, when given,
// limits the hits to its node ids. A fault in the graph's data retires the
// graph and is returned; later searches then return no hits.
Result<std::vector<VectorHit>> search_dense_hnsw(const DenseHnswSegment& segment,
                                                 std::span<const float> query, uint64_t ef,
                                                 uint64_t k,
                                                 const absl::flat_hash_set<uint64_t>* allowed);

}  // namespace velstrand
