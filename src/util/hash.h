// Checksums and digests used across file formats: CRC-32 (IEEE), SHA-256 and
// FNV-1a (64- and 128-bit state).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace velstrand {

// CRC-32 with the IEEE polynomial (zlib's), continuing from `crc` (0 to start).
uint32_t crc32_ieee(std::span<const uint8_t> bytes, uint32_t crc = 0);

using Sha256Digest = std::array<uint8_t, 32>;

// Incremental SHA-256. Not thread-safe; one hasher per computation.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view text) {
    update({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
  // Ends the computation; the hasher must not be used afterwards.
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest sha256(std::span<const uint8_t> bytes);

// The top `bits` bits (1 to 63) of the id times the golden-ratio constant:
// neighbouring ids land in different buckets of 2^bits, evenly.
constexpr size_t spread_bucket(uint64_t id, unsigned bits) {
  return static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

inline constexpr uint64_t kFnv64Offset = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnv64Prime = 0x100000001b3ULL;

constexpr uint64_t fnv1a64(std::span<const uint8_t> bytes, uint64_t state = kFnv64Offset) {
  for (uint8_t b : bytes) {
    state ^= b;
    state *= kFnv64Prime;
  }
  return state;
}

inline uint64_t fnv1a64(std::string_view text, uint64_t state = kFnv64Offset) {
  return fnv1a64({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, state);
}

// FNV-1a with 128-bit state (offset 0x6c62272e07bb014262b821756295c58d,
// prime 2^88 + 0x13b).
inline constexpr unsigned __int128 kFnv128Offset =
    (static_cast<unsigned __int128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
inline constexpr unsigned __int128 kFnv128Prime =
    (static_cast<unsigned __int128>(0x0000000001000000ULL) << 64) | 0x000000000000013bULL;

constexpr unsigned __int128 fnv1a128(std::span<const uint8_t> bytes,
                                     unsigned __int128 state = kFnv128Offset) {
  for (uint8_t b : bytes) {
    state ^= b;
    state *= kFnv128Prime;
  }
  return state;
}

}  // namespace velstrand
