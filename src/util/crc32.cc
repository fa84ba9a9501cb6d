// crc32_ieee: the reflected CRC-32 of zlib's crc32 (polynomial 0xEDB88320,
// register inverted before and after), computed without zlib.
//
// Spans of at least 64 bytes are folded 16 bytes at a time with carry-less
// multiplication (four lanes of 128 bits while 64 bytes remain, then one),
// reduced to 64 and then 32 bits and finished by a Barrett reduction; the
// tail that is not a multiple of 16 bytes, and every shorter span, go
// through eight tables, eight bytes per step. The folding path is taken only
// when the processor reports PCLMULQDQ and SSE4.1, checked once.
//
// The fold constants are powers of x modulo the polynomial, bit-reflected:
// x^(4*128+32) and x^(4*128-32) for the four-lane fold, x^(128+32) and
// x^(128-32) for the one-lane fold, x^64 for the 64-to-32 step, and the
// polynomial with its Barrett quotient floor(x^64 / P).
#include <array>
#include <cstring>

#include "util/hash.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace velstrand {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_tables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr CrcTables kTables = make_tables();

// `c` is the running register, not inverted.
uint32_t crc_tables(uint32_t c, const uint8_t* p, size_t n) {
  while (n >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    lo ^= c;
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return c;
}

#if defined(__x86_64__)

constexpr size_t kFoldMinBytes = 64;

bool cpu_has_clmul() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  return (c & bit_PCLMUL) != 0 && (c & bit_SSE4_1) != 0;
}

const bool kHasClmul = cpu_has_clmul();

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// `n` is a multiple of 16 and at least 64; `c` is the running register.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc_fold(uint32_t c, const uint8_t* p, size_t n) {
  auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  n -= 64;

  const __m128i k4lane = _mm_set_epi64x(0x00000001c6e41596LL, 0x0000000154442bd4LL);
  while (n >= 64) {
    x1 = fold(x1, k4lane, load(p));
    x2 = fold(x2, k4lane, load(p + 16));
    x3 = fold(x3, k4lane, load(p + 32));
    x4 = fold(x4, k4lane, load(p + 48));
    p += 64;
    n -= 64;
  }

  const __m128i k1lane = _mm_set_epi64x(0x00000000ccaa009eLL, 0x00000001751997d0LL);
  x1 = fold(x1, k1lane, x2);
  x1 = fold(x1, k1lane, x3);
  x1 = fold(x1, k1lane, x4);
  while (n >= 16) {
    x1 = fold(x1, k1lane, load(p));
    p += 16;
    n -= 16;
  }

  // 128 to 64 bits (appending the 32 zero bits of the CRC's definition),
  // then 64 to 32.
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(k1lane, x1, 0x01), _mm_srli_si128(x1, 8));
  const __m128i k64 = _mm_set_epi64x(0, 0x0000000163cd6124LL);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k64, 0x00),
                     _mm_srli_si128(x1, 4));

  // Barrett reduction: low quadword the polynomial, high its quotient.
  const __m128i barrett = _mm_set_epi64x(0x00000001f7011641LL, 0x00000001db710641LL);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), barrett, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

#endif

}  // namespace

uint32_t crc32_ieee(std::span<const uint8_t> bytes, uint32_t crc) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uint32_t c = ~crc;
#if defined(__x86_64__)
  if (kHasClmul && n >= kFoldMinBytes) {
    const size_t folded = n & ~size_t{15};
    c = crc_fold(c, p, folded);
    p += folded;
    n -= folded;
  }
#endif
  return ~crc_tables(c, p, n);
}

}  // namespace velstrand
