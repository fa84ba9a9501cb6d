// The shared shape of encoding a large write batch in the caller's thread:
// pieces of the inputs encoded side by side on the worker pool, each into
// its own output, joined by the caller afterwards.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/parallel.h"

namespace velstrand {

// The buffers of the batches a caller encodes itself, kept by its thread
// from one batch to the next, so that a batch of a size seen before
// allocates and faults in almost nothing: the inputs, the joined batch and
// its pieces.
template <typename Input, typename Encoded>
struct BatchBuffers {
  std::vector<Input> inputs;
  Encoded encoded;
  std::vector<Encoded> pieces;
};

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

// Joins pieces encoded side by side into `out`, piece after piece: the byte
// buffers `buffers` and the entries, each entry's offsets moved by
// `shift(entry, p, bases)`, where bases[b][p] is where piece p's bytes of
// buffers[b] start in `out`. `prepare(p, piece)` runs for the pieces in
// order before the copies, for what must be joined in order. The pieces are
// left empty with their capacity, for the next batch to reuse; every byte
// and entry of `out` below its new sizes is written by the copies, so
// buffers kept from an earlier batch keep what they hold until then. The
// copies run on the worker pool once the bytes reach `parallel_bytes`, and
// on the calling thread below.
template <typename Out, size_t N, typename Prepare, typename Shift>
void join_pieces(std::span<Out> pieces, Out& out,
                 const std::array<std::vector<uint8_t> Out::*, N>& buffers, Prepare&& prepare,
                 Shift&& shift, size_t parallel_bytes = 0) {
  auto clear_keeping_capacity = [&](Out& piece) {
    for (std::vector<uint8_t> Out::*buffer : buffers) (piece.*buffer).clear();
    piece.entries.clear();
  };
  if (pieces.size() == 1) {
    std::swap(out, pieces[0]);
    clear_keeping_capacity(pieces[0]);
    return;
  }
  const size_t n = pieces.size();
  std::array<std::vector<size_t>, N> bases;
  for (std::vector<size_t>& base : bases) base.assign(n + 1, 0);
  std::vector<size_t> entry_base(n + 1, 0);
  for (size_t p = 0; p < n; ++p) {
    Out& piece = pieces[p];
    for (size_t b = 0; b < N; ++b) bases[b][p + 1] = bases[b][p] + (piece.*buffers[b]).size();
    entry_base[p + 1] = entry_base[p] + piece.entries.size();
    prepare(p, piece);
  }
  for (size_t b = 0; b < N; ++b) (out.*buffers[b]).resize(bases[b][n]);
  out.entries.resize(entry_base[n]);
  auto copy_piece = [&](size_t p) {
    Out& piece = pieces[p];
    for (size_t b = 0; b < N; ++b) {
      std::ranges::copy(piece.*buffers[b],
                        (out.*buffers[b]).begin() + static_cast<ptrdiff_t>(bases[b][p]));
    }
    auto* to = out.entries.data() + entry_base[p];
    for (auto e : piece.entries) {
      shift(e, p, bases);
      *to++ = e;
    }
    clear_keeping_capacity(piece);
  };
  size_t bytes = 0;
  for (size_t b = 0; b < N; ++b) bytes += bases[b][n];
  if (bytes < parallel_bytes) {
    for (size_t p = 0; p < n; ++p) copy_piece(p);
    return;
  }
  // The caller waits for the copies: foreground work.
  par::foreground([&] { par::for_each_index(0, n, copy_piece); });
}

}  // namespace velstrand
