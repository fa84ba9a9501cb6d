// The shared shape of encoding a large write batch in the caller's thread:
// pieces of the inputs encoded side by side on the worker pool, each into
// its own output, joined by the caller afterwards.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include "util/parallel.h"

namespace velstrand {

// Batches at least this large are encoded on the worker pool, in pieces of
// kPreEncodeGrain inputs.
inline constexpr size_t kPreEncodeParallelInputs = 512;
inline constexpr size_t kPreEncodeGrain = 256;

// `encode(begin, end, out)` for each piece [begin, end) of [0, n), each into
// its own Out; nothing once any piece returns false (the pieces still
// running finish, those not started are skipped).
template <typename Out, typename Encode>
std::optional<std::vector<Out>> encode_in_pieces(size_t n, Encode&& encode) {
  const size_t pieces = (n + kPreEncodeGrain - 1) / kPreEncodeGrain;
  std::vector<Out> encoded(pieces);
  std::atomic<bool> failed = false;
  par::for_each_index(0, pieces, [&](size_t p) {
    const size_t begin = p * kPreEncodeGrain;
    const size_t end = std::min(n, begin + kPreEncodeGrain);
    if (!failed.load(std::memory_order_relaxed) && !encode(begin, end, encoded[p])) {
      failed.store(true, std::memory_order_relaxed);
    }
  });
  if (failed.load()) return std::nullopt;
  return encoded;
}

}  // namespace velstrand
