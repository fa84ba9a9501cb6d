/*
 * Checks the layout of a stored degree sidecar and looks up the counters of a node directly in its
 * bytes. Validation yields the entry and block counts, from which the handle computes every
 * offset, so a handle's shape must come from its own payload. A lookup searches the block rows
 * first, then probes near a predicted position, and ends with a binary search over what is left.
 */
#include "segment/degree_delta_read.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "segment/segment_layout.h"

namespace velstrand {

// Checks the shape alone: the trailing checksum counts towards the length but is not recomputed
// here. Later reads do no bounds checks and rely on the exact length match.
Result<DegreeSidecarShape> validate_degree_sidecar(PayloadBytes p) {
  const uint64_t len = p.size();
  // The smallest payload is the 32-byte header plus a 4-byte checksum, with no entries. This check
  // comes first so that the fixed-offset reads below stay inside the payload.
  if (len < 36) {
    return Err(segment_corrupt(fmt::format("degree sidecar length {} is smaller than header", len)));
  }
  if (std::memcmp(p.data(), kDegreeDeltaMagic.data(), kDegreeDeltaMagic.size()) != 0) {
    return Err(segment_corrupt("degree sidecar magic mismatch"));
  }
  const uint32_t version = detail::load_le<uint32_t>(p.data() + 8);
  if (version != kDegreeDeltaVersion) return Err(segment_corrupt(fmt::format("unsupported degree sidecar version {}", version)));
  const uint32_t block = detail::load_le<uint32_t>(p.data() + 12);
  if (block != kDegreeDeltaBlockSize) {
    return Err(segment_corrupt(fmt::format("unsupported degree sidecar block size {}", block)));
  }
  DegreeSidecarShape s{detail::load_le<uint64_t>(p.data() + 16), detail::load_le<uint64_t>(p.data() + 24)};
  // Quotient plus remainder test, instead of adding the block size first as the encoder does,
  // because a count read from the file could make that sum wrap.
  const uint64_t want_blocks = s.entries / kDegreeDeltaBlockSize + (s.entries % kDegreeDeltaBlockSize != 0);
  if (s.blocks != want_blocks) {
    return Err(segment_corrupt(fmt::format("degree sidecar block count {} does not match entry count {}",
                                           s.blocks, s.entries)));
  }
  // An entry takes 64 bytes, or 2^6, so 2^58 entries would reach 2^64. Below the limit the product
  // fits, and only the sums need overflow checks.
  if (s.entries >= (uint64_t{1} << 58)) return Err(segment_corrupt("degree sidecar entries length overflow"));
  // blocks <= 2^50 here, so 16 * blocks fits.
  uint64_t expected = 0;
  if (__builtin_add_overflow(kDegreeDeltaHeaderLen + kDegreeDeltaBlockRowLen * s.blocks,
                             kDegreeDeltaEntryLen * s.entries, &expected) ||
      __builtin_add_overflow(expected, kDegreeDeltaChecksumLen, &expected)) {
    return Err(segment_corrupt("degree sidecar length overflow"));
  }
  if (len != expected) {
    return Err(segment_corrupt(
        fmt::format("degree sidecar length {} does not match expected {}", len, expected)));
  }
  return s;
}

// The index must be below shape.entries. Entries start after the header and all block rows, and
// the id sits at offset 0 with the counters behind it.
std::pair<NodeId, DegreeDeltaCounters> DegreeSidecarHandle::entry(uint64_t i) const {
  const uint8_t* e = payload.bytes().data() + kDegreeDeltaHeaderLen +
                     kDegreeDeltaBlockRowLen * shape.blocks + kDegreeDeltaEntryLen * i;
  auto i64 = [&](size_t at) { return detail::load_le<int64_t>(e + at); };
  auto f64 = [&](size_t at) { return std::bit_cast<double>(detail::load_le<uint64_t>(e + at)); };
  return {detail::load_le<uint64_t>(e),
          DegreeDeltaCounters{i64(8), i64(16), f64(24), f64(32), i64(40), f64(48), i64(56)}};
}

NodeId DegreeSidecarHandle::node_at(uint64_t i) const {
  return detail::load_le<uint64_t>(payload.bytes().data() + kDegreeDeltaHeaderLen +
                                   kDegreeDeltaBlockRowLen * shape.blocks + kDegreeDeltaEntryLen * i);
}

std::optional<DegreeDeltaCounters> DegreeSidecarHandle::find(NodeId node) const {
  const uint8_t* index = payload.bytes().data() + kDegreeDeltaHeaderLen;
  auto block_first = [&](uint64_t b) { return detail::load_le<uint64_t>(index + kDegreeDeltaBlockRowLen * b); };
  // Last block whose first node id is <= node.
  uint64_t lo = 0, hi = shape.blocks;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    // Moves past blocks that start at or before the node, so lo ends as the number of such blocks.
    if (block_first(mid) <= node) lo = mid + 1; else hi = mid;
  }
  // Either there are no blocks or the node comes before the first stored id.
  if (lo == 0) return std::nullopt;
  const uint64_t block = lo - 1;
  uint64_t first = block * kDegreeDeltaBlockSize;
  // The last block may be short, so its end is capped by the entry count.
  uint64_t last = std::min(first + kDegreeDeltaBlockSize, shape.entries);
  // Node ids are counters and usually dense within a block: start from the
  // position their spread predicts, which is most often the entry itself,
  // so a lookup reads one or two entries instead of a binary search's eight.
  if (block + 1 < shape.blocks && last - first > 1) {
    // The search above left this block's first id at or below the node and the next one's above
    // it, so span is never zero. The last block has no next id and skips the prediction. For 256
    // entries, first id 1000 and next block at 1512, node 1100 is guessed at 100 * 256 / 512 = 50.
    // The product is taken in 128 bits because ids may be large.
    const uint64_t lo_id = block_first(block);
    const uint64_t span = block_first(block + 1) - lo_id;
    const uint64_t guess =
        first + static_cast<uint64_t>((static_cast<unsigned __int128>(node - lo_id) * (last - first)) / span);
    uint64_t at = std::min(guess, last - 1);
    // Walks at most four entries towards the node. Each miss also shrinks the range from first to
    // last, so the binary search below resumes with what the probes ruled out. A break means the
    // range is empty and the node is absent.
    for (int step = 0; step < 4; ++step) {
      const NodeId id = node_at(at);
      if (id == node) return entry(at).second;
      if (id < node) {
        first = at + 1;
        if (at + 1 >= last) break;
        ++at;
      } else {
        last = at;
        if (at == first) break;
        --at;
      }
    }
  }
  // Also the full search for the last block, where no guess was made.
  while (first < last) {
    const uint64_t mid = first + (last - first) / 2;
    const NodeId id = node_at(mid);
    if (id < node) first = mid + 1;
    else if (id > node) last = mid;
    else return entry(mid).second;
  }
  return std::nullopt;
}

}  // namespace velstrand
