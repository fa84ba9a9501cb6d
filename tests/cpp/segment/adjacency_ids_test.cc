/*
 * Builds adjacency postings byte by byte and checks that decode_adjacency_link and
 * decode_adjacency_posting_checked agree on them. posting() joins fields that are already encoded,
 * expect_agrees() runs both decoders over the result, and the tests feed it boundary values,
 * malformed fields and random values. The full decode serves as the reference, so no expected
 * value is written down here.
 */
#include "segment/adjacency_ids.h"

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace velstrand {
namespace adjacency_ids_test {

using Bytes = std::vector<uint8_t>;

Bytes varint(uint64_t v) {
  uint8_t buf[10];
  return Bytes(buf, buf + put_varint(buf, v));
}

// Takes the varint fields already encoded, so a test can pass overlong or zero-padded forms as
// they stand. The weight is fixed at 1.0f, little-endian 00 00 80 3f.
Bytes posting(const Bytes& delta, const Bytes& neighbour, const Bytes& from, const Bytes& code) {
  Bytes b = delta;
  b.insert(b.end(), neighbour.begin(), neighbour.end());
  for (uint8_t w : {0x00, 0x00, 0x80, 0x3f}) b.push_back(w);
  b.insert(b.end(), from.begin(), from.end());
  b.insert(b.end(), code.begin(), code.end());
  return b;
}

// The ids-only decode gives what the full checked decode gives, with and
// without room for its word-wide reads, and fails with the same text.
void expect_agrees(const Bytes& bytes, EdgeId previous) {
  // The added zeros also supply bytes that a cut posting lacks, so a case may fail bare and decode
  // when padded. That is why only agreement is asserted, never failure.
  for (size_t padding : {size_t{0}, size_t{64}}) {
    Bytes payload = bytes;
    payload.resize(payload.size() + padding, 0);
    auto link = decode_adjacency_link(payload, 0, previous);
    auto full = decode_adjacency_posting_checked(payload, 0, previous);
    ASSERT_EQ(link.has_value(), full.has_value()) << padding;
    if (!link) {
      EXPECT_EQ(link.error().message(), full.error().message());
      continue;
    }
    EXPECT_EQ(link->second, full->second);
    const AdjacencyLink& a = link->first;
    const AdjacencyPosting& b = full->first;
    EXPECT_EQ(std::tie(a.edge_id, a.neighbour, a.valid_from, a.valid_to),
              std::tie(b.edge_id, b.neighbour, b.valid_from, b.valid_to))
        << padding;
  }
}

TEST(AdjacencyLinks, EveryVarintLengthAgreesWithTheFullDecode) {
  std::vector<uint64_t> values = {0, 1, UINT64_MAX, uint64_t{1} << 63};
  for (unsigned k = 1; k <= 9; ++k) {
    // For k = 1 these are 127 and 128, for k = 9 they are 2^63 - 1 and 2^63.
    values.push_back((uint64_t{1} << (7 * k)) - 1);  // longest value of k bytes
    values.push_back(uint64_t{1} << (7 * k));        // shortest of k + 1 bytes
  }
  for (uint64_t v : values) {
    SCOPED_TRACE(v);
    // A previous id of 0 leaves room for a delta of UINT64_MAX without overflowing the edge id.
    expect_agrees(posting(varint(v), varint(v), varint(v), varint(v)), 0);
    expect_agrees(posting({0x01}, {0x02}, varint(v), {0x00}), 7);
  }
}

TEST(AdjacencyLinks, UnusualAndDamagedPostings) {
  const Bytes too_long = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  const Bytes nine_zero = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};  // 0 in nine bytes
  const Bytes eight_zero = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  const Bytes tenth_high = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};  // bits past 64 dropped
  const std::tuple<Bytes, EdgeId> cases[] = {
      {posting(eight_zero, nine_zero, eight_zero, nine_zero), 3},
      {posting({0x01}, tenth_high, {0x05}, {0x00}), 0},
      {posting({0x01}, {0x02}, {0x03}, too_long), 0},
      {posting(too_long, {0x02}, {0x03}, {0x00}), 0},
      {posting({0x02}, {0x02}, {0x03}, {0x00}), UINT64_MAX - 1},  // edge id overflows
      {Bytes{0x01, 0x02, 0x00}, 0},                              // cut inside the weight
      {Bytes{0x81}, 0},                                           // cut inside a varint
  };
  for (const auto& [bytes, previous] : cases) expect_agrees(bytes, previous);
}

TEST(AdjacencyLinks, RandomPostingsAgree) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The random shift spreads the values over short and long varints; unshifted 64-bit draws
    // would nearly all take nine or ten bytes.
    auto any = [&] { return rng() >> (rng() % 64); };
    expect_agrees(posting(varint(any()), varint(any()), varint(any()), varint(any())), 0);
  }
}

}  // namespace adjacency_ids_test
}  // namespace velstrand
