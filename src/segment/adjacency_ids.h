// The ids of an adjacency posting without its weight: the edge, the
// neighbour and the validity interval, for searches that count hops. Same
// bytes as segment_adjacency.h describes; a posting decoded here agrees
// field for field with decode_adjacency_posting (weight aside), and a
// damaged or truncated one is reported the same way.
//
// Varints of up to eight bytes are read with one eight-byte load, their
// end found from the continuation bits and their 7-bit groups packed by
// three mask-and-shift steps; longer ones fall back to the byte loop.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "segment/segment_adjacency.h"

namespace velstrand {

struct AdjacencyLink {
  EdgeId edge_id = 0;
  NodeId neighbour = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
};

// The same with every read bounds-checked (postings near the payload's end
// and damaged ones).
Result<std::pair<AdjacencyLink, uint64_t>> decode_adjacency_link_checked(PayloadBytes postings,
                                                                         uint64_t position,
                                                                         EdgeId previous_edge);

namespace detail {
inline uint64_t load_u64_le(const uint8_t* q) {
  uint64_t w;
  std::memcpy(&w, q, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// An unsigned LEB128 from `q`, which has ten readable bytes; false for one
// longer than ten bytes (the rule of read_varint_u64).
inline bool varint_word(const uint8_t*& q, uint64_t& value) {
  const uint64_t w = load_u64_le(q);
  if ((w & 0x80) == 0) {
    value = w & 0x7f;
    ++q;
    return true;
  }
  const uint64_t stops = ~w & 0x8080808080808080ULL;
  if (stops == 0) return varint_in_bounds(q, value);
  const unsigned bits = static_cast<unsigned>(__builtin_ctzll(stops)) + 1;  // 8 x length
  uint64_t x = w & (~uint64_t{0} >> (64 - bits)) & 0x7f7f7f7f7f7f7f7fULL;
  x = (x & 0x007f007f007f007fULL) | ((x & 0x7f007f007f007f00ULL) >> 1);
  x = (x & 0x00003fff00003fffULL) | ((x & 0x3fff00003fff0000ULL) >> 2);
  x = (x & 0x000000000fffffffULL) | ((x & 0x0fffffff00000000ULL) >> 4);
  value = x;
  q += bits / 8;
  return true;
}
}  // namespace detail

// The posting at `position` after `previous_edge`, weight skipped; returns
// it and the next position.
[[gnu::always_inline]] inline Result<std::pair<AdjacencyLink, uint64_t>> decode_adjacency_link(
    PayloadBytes p, uint64_t at, EdgeId previous) {
  // Four varints of at most ten bytes and the four weight bytes; the
  // eight-byte load of the last varint stays inside them.
  constexpr uint64_t kLongestPosting = 44;
  if (at < p.size() && p.size() - at >= kLongestPosting) [[likely]] {
    const uint8_t* q = p.data() + at;
    uint64_t delta = 0, neighbour = 0, from = 0, code = 0;
    AdjacencyLink out;
    if (detail::varint_word(q, delta) && !__builtin_add_overflow(previous, delta, &out.edge_id) &&
        detail::varint_word(q, neighbour) && (q += 4, detail::varint_word(q, from)) &&
        detail::varint_word(q, code)) [[likely]] {
      out.neighbour = neighbour;
      out.valid_from = static_cast<int64_t>(from);
      out.valid_to = valid_to_from_code(code);
      return std::pair{out, at + static_cast<uint64_t>(q - (p.data() + at))};
    }
  }
  return decode_adjacency_link_checked(p, at, previous);
}

}  // namespace velstrand
