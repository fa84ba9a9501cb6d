/*
 * Checks compare_bytes and BytesLess against a plain loop that serves as the reference order, on
 * every pair of a fixed key list; seeded random pairs then check compare_bytes again.
 */
#include "util/byte_order.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace velstrand {
namespace byte_order_test {

using Bytes = std::vector<uint8_t>;

// The order of sorted keys, byte by byte: unsigned bytes first, then a
// proper prefix first.
std::strong_ordering byte_by_byte(const Bytes& a, const Bytes& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Unsigned elements put 0x7f before 0x80; as signed chars 0x80 would be negative and come
    // first.
    if (a[i] != b[i]) return a[i] <=> b[i];
  }
  // Reached when the shared length is equal: {0xff} sorts before {0xff, 0x00}, and equal sizes
  // mean equal keys.
  return a.size() <=> b.size();
}

TEST(ByteOrder, UnsignedBytesThenLength) {
  const std::vector<Bytes> keys = {{},           {0x00},       {0x00, 0x00}, {0x01},       {0x7f},
                                   {0x80},       {0xff},       {0xff, 0x00}, {0x01, 0xff}, {0x01, 0x00, 0x00},
                                   {0x80, 0x7f}, {0x7f, 0x80}, {0xff, 0xff}};
  for (const Bytes& a : keys) {
    for (const Bytes& b : keys) {
      EXPECT_EQ(compare_bytes(a, b), byte_by_byte(a, b))
          << ::testing::PrintToString(a) << " " << ::testing::PrintToString(b);
      EXPECT_EQ(BytesLess{}(a, b), byte_by_byte(a, b) < 0);
    }
  }
  std::mt19937_64 rng(11);
  for (int round = 0; round < 2000; ++round) {
    Bytes a(rng() % 6), b(rng() % 6);
    // Frequent 0xff bytes make ties and high values common in keys of 0 to 5 bytes.
    for (uint8_t& x : a) x = static_cast<uint8_t>(rng() % 3 == 0 ? 0xff : rng());
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng() % 3 == 0 ? 0xff : rng());
    // Often a prefix of the other.
    if (rng() % 2 && !a.empty()) b.assign(a.begin(), a.begin() + static_cast<long>(rng() % a.size()));
    ASSERT_EQ(compare_bytes(a, b), byte_by_byte(a, b));
  }
}

}  // namespace byte_order_test
}  // namespace velstrand
