// The ids of an adjacency posting without its weight: the edge, the
// neighbour and the validity interval, for searches that count hops. Same
// bytes as segment_adjacency.h describes; a posting decoded here agrees
// field for field with decode_adjacency_posting (weight aside), and a
// damaged or truncated one is reported the same way.
//
// Edge id deltas and neighbours (mostly short) are read byte by byte up to
// three bytes; other varints of up to eight bytes with one eight-byte load,
// their end found from the continuation bits and their 7-bit groups packed
// by three mask-and-shift steps; longer ones by the byte loop.
#pragma once

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include "core/records.h"
#include "util/bytes.h"
#include "segment/read/segment_adjacency.h"

namespace velstrand {

struct AdjacencyLink {
  EdgeId edge_id = 0;
  NodeId neighbour = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
};

// One epoch, held for testing stored validity intervals against it:
// valid_from <= epoch is asked of a stored valid_from of up to eight bytes
// without packing its 7-bit groups. Spreading the groups of two numbers
// below 2^56 one per byte keeps their order, so the stored bytes (their
// continuation bits cleared) compare with the epoch spread the same way.
class AdjacencyEpoch {
 public:
  explicit AdjacencyEpoch(int64_t epoch) : epoch_(epoch), before_open_end_(epoch < kValidToOpenEnded) {
    if (epoch < 0) return;  // no stored form shorter than ten bytes is negative: `below_` stays 0
    if (static_cast<uint64_t>(epoch) >> 56 != 0) {
      below_ = uint64_t{1} << 63;  // later than any valid_from of eight bytes or fewer
      return;
    }
    uint64_t spread = 0;
    for (unsigned g = 0; g < 8; ++g) spread |= ((static_cast<uint64_t>(epoch) >> (7 * g)) & 0x7f) << (8 * g);
    below_ = spread + 1;  // spread <= 0x7f7f...7f
  }
  int64_t epoch() const { return epoch_; }
  // `stored`: the bytes of a valid_from of at most eight bytes, continuation
  // bits and the bytes after it cleared.
  bool starts_by(uint64_t stored) const { return stored < below_; }
  // Whether an open-ended interval has not ended by the epoch.
  bool before_open_end() const { return before_open_end_; }

 private:
  int64_t epoch_;
  bool before_open_end_;
  uint64_t below_ = 0;  // stored forms below it start by the epoch
};

// The same with every read bounds-checked (postings near the payload's end
// and damaged ones).
Result<std::pair<AdjacencyLink, uint64_t>> decode_adjacency_link_checked(PayloadBytes postings,
                                                                         uint64_t position,
                                                                         EdgeId previous_edge);

// The rows of an adjacency index (segment_adjacency.h) with their bounds
// checked once: rows the payload holds whole are read in place, the others
// through read_adjacency_index_row, which reports them the usual way.
class AdjacencyIndexRows {
 public:
  explicit AdjacencyIndexRows(PayloadBytes index)
      : index_(index),
        count_(leading_count(index)),
        whole_(index.size() < 8 ? 0 : std::min<uint64_t>(count_, (index.size() - 8) / kRowBytes)) {}

  uint64_t count() const { return count_; }

  Result<AdjacencyIndexRow> row(uint64_t t) const {
    if (t >= whole_) [[unlikely]] return read_adjacency_index_row(index_, t);
    const uint8_t* q = index_.data() + 8 + kRowBytes * t;
    return AdjacencyIndexRow{get_le<uint64_t>(q), get_le<uint32_t>(q + 8), get_le<uint64_t>(q + 12),
                             get_le<uint32_t>(q + 20)};
  }

  // The first row from `t` on whose node is not below `node`, or count().
  Result<uint64_t> first_at_least(uint64_t t, NodeId node) const {
    for (; t < whole_; ++t) {
      if (node_at(t) >= node) return t;
    }
    for (; t < count_; ++t) {
      if (VS_TRY(read_adjacency_index_row(index_, t)).node >= node) return t;
    }
    return t;
  }

 private:
  static constexpr uint64_t kRowBytes = 24;
  NodeId node_at(uint64_t t) const { return get_le<uint64_t>(index_.data() + 8 + kRowBytes * t); }

  PayloadBytes index_;
  uint64_t count_;
  uint64_t whole_;  // rows the payload holds whole
};

// The most bytes one posting takes: four ten-byte varints and the weight.
inline constexpr uint64_t kLongestAdjacencyPosting = 44;

namespace detail {

// An unsigned LEB128 from `q`, which has ten readable bytes; false for one
// longer than ten bytes (the rule of read_varint_u64).
inline bool varint_word(const uint8_t*& q, uint64_t& value) {
  const uint64_t w = get_le<uint64_t>(q);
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

// A varint of up to three bytes (edge id deltas and neighbour ids, mostly)
// read byte by byte, longer ones as varint_word reads them.
[[gnu::always_inline]] inline bool varint_short(const uint8_t*& q, uint64_t& value) {
  const uint64_t b0 = q[0];
  if (b0 < 0x80) {
    value = b0;
    q += 1;
    return true;
  }
  const uint64_t b1 = q[1];
  if (b1 < 0x80) {
    value = (b0 & 0x7f) | b1 << 7;
    q += 2;
    return true;
  }
  const uint64_t b2 = q[2];
  if (b2 < 0x80) {
    value = (b0 & 0x7f) | (b1 & 0x7f) << 7 | b2 << 14;
    q += 3;
    return true;
  }
  return varint_word(q, value);
}

// The posting at `q` after `previous`, when kLongestAdjacencyPosting bytes
// can be read from `q`: false when it is damaged.
[[gnu::always_inline]] inline bool decode_link_in_bounds(const uint8_t*& q, EdgeId previous, AdjacencyLink& out) {
  uint64_t delta = 0, neighbour = 0, from = 0, code = 0;
  if (!varint_short(q, delta) || __builtin_add_overflow(previous, delta, &out.edge_id)) return false;
  if (!varint_short(q, neighbour)) return false;
  q += 4;  // the weight
  if (!varint_word(q, from) || !varint_word(q, code)) return false;
  out.neighbour = neighbour;
  out.valid_from = static_cast<int64_t>(from);
  out.valid_to = valid_to_from_code(code);
  return true;
}

// decode_link_in_bounds for a walk that keeps only the postings valid at
// `at`: sets `valid` and leaves the link's interval unset.
[[gnu::always_inline]] inline bool decode_valid_link_in_bounds(const uint8_t*& q, EdgeId previous,
                                                               const AdjacencyEpoch& at, AdjacencyLink& out,
                                                               bool& valid) {
  uint64_t delta = 0, neighbour = 0;
  if (!varint_short(q, delta) || __builtin_add_overflow(previous, delta, &out.edge_id)) return false;
  if (!varint_short(q, neighbour)) return false;
  out.neighbour = neighbour;
  q += 4;  // the weight
  const uint64_t w = get_le<uint64_t>(q);
  const uint64_t stops = ~w & 0x8080808080808080ULL;
  if (stops != 0) {
    const unsigned bits = static_cast<unsigned>(__builtin_ctzll(stops)) + 1;  // 8 x length
    valid = at.starts_by(w & (~uint64_t{0} >> (64 - bits)) & 0x7f7f7f7f7f7f7f7fULL);
    q += bits / 8;
  } else {
    uint64_t from = 0;
    if (!varint_in_bounds(q, from)) return false;
    valid = static_cast<int64_t>(from) <= at.epoch();
  }
  if (*q == 0) {  // open-ended
    ++q;
    valid = valid && at.before_open_end();
    return true;
  }
  uint64_t code = 0;
  if (!varint_word(q, code)) return false;
  valid = valid && at.epoch() < valid_to_from_code(code);
  return true;
}
}  // namespace detail

// The posting at `position` after `previous_edge`, weight skipped; returns
// it and the next position.
[[gnu::always_inline]] inline Result<std::pair<AdjacencyLink, uint64_t>> decode_adjacency_link(
    PayloadBytes p, uint64_t at, EdgeId previous) {
  if (at < p.size() && p.size() - at >= kLongestAdjacencyPosting) [[likely]] {
    const uint8_t* q = p.data() + at;
    AdjacencyLink out;
    if (detail::decode_link_in_bounds(q, previous, out)) [[likely]] {
      return std::pair{out, at + static_cast<uint64_t>(q - (p.data() + at))};
    }
  }
  return decode_adjacency_link_checked(p, at, previous);
}

// Calls `visit(link)` for the `count` postings of one index row from
// `offset`, in order, until it returns true; the result says whether it
// did. The first damaged posting ends the walk with its error.
template <typename Visit>
[[gnu::always_inline]] inline Result<bool> for_each_adjacency_link(PayloadBytes p, uint64_t offset, uint64_t count,
                                                                   Visit&& visit) {
  const uint8_t* const base = p.data();
  // Postings starting before `fast_end` are read without further checks.
  const uint64_t fast_end = p.size() >= kLongestAdjacencyPosting ? p.size() - kLongestAdjacencyPosting + 1 : 0;
  uint64_t at = offset;
  EdgeId previous = 0;
  for (uint64_t k = 0; k < count; ++k) {
    AdjacencyLink link;
    const uint8_t* q = base + at;
    if (at < fast_end && detail::decode_link_in_bounds(q, previous, link)) [[likely]] {
      at = static_cast<uint64_t>(q - base);
    } else {
      std::tie(link, at) = VS_TRY(decode_adjacency_link_checked(p, at, previous));
    }
    previous = link.edge_id;
    if (visit(link)) return true;
  }
  return false;
}

// for_each_adjacency_link for the postings valid at `at` only: `visit`
// gets their edge and neighbour (the link's interval is not set).
template <typename Visit>
[[gnu::always_inline]] inline Result<bool> for_each_valid_adjacency_link(PayloadBytes p, uint64_t offset,
                                                                         uint64_t count, const AdjacencyEpoch& epoch,
                                                                         Visit&& visit) {
  // A copy the visitor's stores cannot alias, so it stays in registers.
  const AdjacencyEpoch at = epoch;
  const uint8_t* const base = p.data();
  const uint64_t fast_end = p.size() >= kLongestAdjacencyPosting ? p.size() - kLongestAdjacencyPosting + 1 : 0;
  uint64_t position = offset;
  EdgeId previous = 0;
  for (uint64_t k = 0; k < count; ++k) {
    AdjacencyLink link;
    bool valid = false;
    const uint8_t* q = base + position;
    if (position < fast_end && detail::decode_valid_link_in_bounds(q, previous, at, link, valid)) [[likely]] {
      position = static_cast<uint64_t>(q - base);
    } else {
      std::tie(link, position) = VS_TRY(decode_adjacency_link_checked(p, position, previous));
      valid = link.valid_from <= at.epoch() && at.epoch() < link.valid_to;
    }
    previous = link.edge_id;
    if (valid && visit(link)) return true;
  }
  return false;
}

}  // namespace velstrand
