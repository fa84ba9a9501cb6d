/*
 * Compares crc32_ieee with zlib's crc32 over constant, random and long inputs, and pins a few
 * fixed answers that need no reference. The random test takes every choice after the seed from one
 * generator, so the seed traced on a failure repeats the whole run.
 */
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "util/hash.h"

namespace velstrand {
namespace crc32_test {

// The length is narrowed to zlib's uInt, which the inputs here fit easily, the longest being 1
// MiB.
uint32_t zlib_crc(std::span<const uint8_t> bytes, uint32_t crc = 0) {
  return static_cast<uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

TEST(Crc32, KnownValues) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32_ieee({reinterpret_cast<const uint8_t*>(check.data()), check.size()}),
            0xCBF43926u);
  EXPECT_EQ(crc32_ieee({}), 0u);
  // With no bytes to add, the starting value comes back unchanged. zlib answers a null buffer with
  // 0 whatever the start, so zlib_crc is no reference for this case.
  EXPECT_EQ(crc32_ieee({}, 0xDEADBEEFu), 0xDEADBEEFu);
  const std::vector<uint8_t> zeros(4096, 0), ones(4096, 0xFF);
  EXPECT_EQ(crc32_ieee(zeros), zlib_crc(zeros));
  EXPECT_EQ(crc32_ieee(ones), zlib_crc(ones));
}

// Every length from 0 to 4096 at a random misalignment, from a random
// starting value, whole and split in two at a random point.
TEST(Crc32, MatchesZlibOnRandomBuffers) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // The 16 spare bytes leave room for the offset: at worst 15 + 4096 = 4111 of 4112 bytes.
  std::vector<uint8_t> buf(4096 + 16);
  for (uint8_t& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t len = 0; len <= 4096; ++len) {
    const size_t offset = rng() % 16;
    const std::span<const uint8_t> s(buf.data() + offset, len);
    const uint32_t start = rng();
    ASSERT_EQ(crc32_ieee(s), zlib_crc(s)) << "length " << len << " offset " << offset;
    ASSERT_EQ(crc32_ieee(s, start), zlib_crc(s, start)) << "length " << len;
    // The cut runs from 0 to len inclusive, so either part may be empty.
    const size_t cut = len == 0 ? 0 : rng() % (len + 1);
    ASSERT_EQ(crc32_ieee(s.subspan(cut), crc32_ieee(s.first(cut), start)), zlib_crc(s, start))
        << "length " << len << " cut " << cut;
  }
}

TEST(Crc32, LongSpan) {
  std::mt19937 rng(12345);
  std::vector<uint8_t> buf(1 << 20);
  for (uint8_t& b : buf) b = static_cast<uint8_t>(rng());
  EXPECT_EQ(crc32_ieee(buf), zlib_crc(buf));
}

}  // namespace crc32_test
}  // namespace velstrand
