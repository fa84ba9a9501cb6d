// The shared shape of encoding a large write batch in the caller's thread:
// pieces of the inputs encoded side by side on the worker pool, each into
// its own output, joined by the caller afterwards.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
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

// A batch of `n` inputs encoded by `encode(begin, end, out)`: at once below
// kPreEncodeParallelInputs inputs, otherwise in pieces on the worker pool
// (the caller waits: foreground work) joined by `join(pieces, out)`. Once
// the batch is encoded, `give_up(i)` drops from input i what the batch now
// holds for it. Empty, with every input kept, when one cannot be encoded.
template <typename Out, typename Encode, typename Join, typename GiveUp>
Out pre_encode_batch(size_t n, Encode&& encode, Join&& join, GiveUp&& give_up) {
  Out out;
  if (n == 0) return out;
  if (n < kPreEncodeParallelInputs) {
    if (!encode(size_t{0}, n, out)) return {};
    for (size_t i = 0; i < n; ++i) give_up(i);
    return out;
  }
  bool encoded = false;
  par::foreground([&] {
    std::optional<std::vector<Out>> pieces = encode_in_pieces<Out>(n, encode);
    if (!pieces) return;
    join(std::span<Out>(*pieces), out);
    par::for_each_range(0, n, kPreEncodeGrain, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) give_up(i);
    });
    encoded = true;
  });
  if (!encoded) return {};
  return out;
}

}  // namespace velstrand
