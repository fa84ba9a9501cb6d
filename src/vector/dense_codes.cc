// Layout of the codes: components are taken in chunks of 64 (the last one
// padded with zero query levels), each chunk 32 bytes. Byte b of a chunk
// (b < 16) holds component b in its low four bits and component 16 + b in
// its high four; byte 16 + b holds components 32 + b and 48 + b. So one
// 32-byte load, split into its low and high halves of each byte, pairs
// with two 32-byte rows of query levels in the same order.
//
// A code u stands for the odd level 2u - 15; a vector is step * levels
// plus a residual, the query step_q * integer levels plus a rest. The code
// sum sum_j qlevel_j * (2 u_j - 15) is an exact integer; everything the
// two roundings leave out is bounded by Cauchy-Schwarz from the norms
// kept beside the codes.
#include "vector/dense_codes.h"

#include "util/cpu_pool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VS_DENSE_CODES_AVX2 1
#endif
// Vector values cross only always-inlined helpers.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velstrand {
namespace {

constexpr double kUnit = 0x1p-24;  // unit roundoff of f32
// Magnitudes within which vectors and queries are bounded from codes.
constexpr double kLargest = 0x1p50;
constexpr double kSmallest = 0x1p-40;
// Absolute room for products that fall below the normal f32 range.
constexpr double kTiny = 1e-30;
constexpr size_t kChunk = 64;  // components per 32 code bytes
// Code sums stay within i32 (at most 15 * 127 per component) up to here.
constexpr size_t kMaxDim = size_t{1} << 20;

// The byte of a chunk that holds component `o` (0..63) and whether it
// sits in the high four bits.
struct Place {
  size_t byte;
  bool high;
};
Place place_of(size_t j) {
  const size_t o = j % kChunk;
  const size_t within = o % 32;
  return {j / kChunk * 32 + (o / 32) * 16 + within % 16, within >= 16};
}

// Sums of low[i] * (codes[i] & 15) + high[i] * (codes[i] >> 4) over
// `stride` bytes, for `count` points `stride` bytes apart.
using NibbleDots = void (*)(const uint8_t* codes, size_t stride, size_t count, const int8_t* low,
                            const int8_t* high, int32_t* out);

void nibble_dots_plain(const uint8_t* codes, size_t stride, size_t count, const int8_t* low,
                       const int8_t* high, int32_t* out) {
  for (size_t p = 0; p < count; ++p) {
    const uint8_t* c = codes + p * stride;
    int32_t s = 0;
    for (size_t i = 0; i < stride; ++i) s += int32_t{low[i]} * (c[i] & 15) + int32_t{high[i]} * (c[i] >> 4);
    out[p] = s;
  }
}

#ifdef VS_DENSE_CODES_AVX2
#define VS_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

VS_AVX2_INLINE __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

VS_AVX2_INLINE int32_t lane_sum(__m256i acc) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return _mm_cvtsi128_si32(x);
}

// Each 16-bit lane of maddubs adds two products of at most 15 * 127, and
// two such lanes are added before widening: at most 7620, no saturation.
VS_AVX2_INLINE __m256i chunk_sum(const uint8_t* c, __m256i ql, __m256i qh) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i b = load32(c);
  const __m256i lo = _mm256_and_si256(b, mask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(b, 4), mask);
  const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(lo, ql), _mm256_maddubs_epi16(hi, qh));
  return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
}

__attribute__((target("avx2"))) void nibble_dots_avx2(const uint8_t* codes, size_t stride, size_t count,
                                                      const int8_t* low, const int8_t* high, int32_t* out) {
  if (stride == 64) {  // 65 to 128 components: the query stays in registers
    const __m256i l0 = load32(low), l1 = load32(low + 32), h0 = load32(high), h1 = load32(high + 32);
    for (size_t p = 0; p < count; ++p) {
      const uint8_t* c = codes + p * stride;
      out[p] = lane_sum(_mm256_add_epi32(chunk_sum(c, l0, h0), chunk_sum(c + 32, l1, h1)));
    }
    return;
  }
  for (size_t p = 0; p < count; ++p) {
    const uint8_t* c = codes + p * stride;
    __m256i acc = _mm256_setzero_si256();
    for (size_t i = 0; i < stride; i += 32) {
      acc = _mm256_add_epi32(acc, chunk_sum(c + i, load32(low + i), load32(high + i)));
    }
    out[p] = lane_sum(acc);
  }
}
#endif

bool avx2_available() {
#ifdef VS_DENSE_CODES_AVX2
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

NibbleDots nibble_dots() {
#ifdef VS_DENSE_CODES_AVX2
  if (avx2_available()) return nibble_dots_avx2;
#endif
  return nibble_dots_plain;
}

float round_up(double x) {
  const float f = static_cast<float>(x);
  return double(f) >= x ? f : std::nextafter(f, HUGE_VALF);
}

// gamma(n) = n u / (1 - n u) for an f32 sum of n terms, with room for the
// few roundings around it.
double gamma_of(size_t n) {
  const double nu = double(n + 4) * kUnit;
  return nu / (1.0 - nu);
}

// The code (0 .. 15) of `x` at half-step 1 / inv, for inv > 0: the level
// 2u - 15 nearest to x * inv.
inline int code_of(float x, double inv) {
  return static_cast<int>(std::clamp(std::nearbyint((double(x) * inv + 15.0) * 0.5), 0.0, 15.0));
}

// The residual's sum of squares of `v` at half-step `step`.
double residual_sq(std::span<const float> v, float step) {
  const double inv = 1.0 / double(step);
  double err = 0;
  for (float x : v) {
    const double e = double(x) - double(step) * double(2 * code_of(x, inv) - 15);
    err += e * e;
  }
  return err;
}

// Writes the codes of `v` at half-step `step` (0 for a zero vector) into
// `out` (zeroed); returns the sum of the squared levels.
double encode(std::span<const float> v, float step, uint8_t* out) {
  const double inv = step == 0.0f ? 0.0 : 1.0 / double(step);
  int64_t lsq = 0;
  for (size_t j = 0; j < v.size(); ++j) {
    const int u = code_of(v[j], inv);
    const int64_t level = 2 * u - 15;
    const Place pl = place_of(j);
    out[pl.byte] |= static_cast<uint8_t>(pl.high ? u << 4 : u);
    lsq += level * level;
  }
  return double(lsq);
}

}  // namespace

namespace dense_codes_detail {
bool vector_kernel_available() { return avx2_available(); }
void code_sums_portable(const uint8_t* codes, size_t stride, size_t count, const int8_t* low,
                        const int8_t* high, int32_t* out) {
  nibble_dots_plain(codes, stride, count, low, high, out);
}
void code_sums_vector(const uint8_t* codes, size_t stride, size_t count, const int8_t* low,
                      const int8_t* high, int32_t* out) {
#ifdef VS_DENSE_CODES_AVX2
  nibble_dots_avx2(codes, stride, count, low, high, out);
#else
  nibble_dots_plain(codes, stride, count, low, high, out);
#endif
}
}  // namespace dense_codes_detail

DenseCodes DenseCodes::build(std::span<const std::span<const float>> vectors, size_t dim) {
  DenseCodes c;
  c.dim_ = dim;
  c.gamma_ = gamma_of(dim);
  const size_t n = vectors.size();
  c.size_ = n;
  c.steps_.assign(n + kPad, std::nanf(""));
  c.residuals_.assign(n + kPad, 0.0f);
  c.level_norms_.assign(n + kPad, 0.0f);
  c.norms_.assign(n + kPad, 0.0f);
  if (dim > kMaxDim) return c;
  c.stride_ = (dim + kChunk - 1) / kChunk * 32;
  c.codes_.assign(n * c.stride_, 0);
  // Vectors are coded in parallel pieces; each writes only its own slots.
  // Isolated: the caller may hold a once-guard that an unrelated task
  // taken up while waiting here would wait for too.
  constexpr size_t kPiece = 4096;
  shared_cpu_pool().execute([&] {
    par::isolate([&] {
      par::for_each_index(0, (n + kPiece - 1) / kPiece, [&](size_t piece) {
        for (size_t i = piece * kPiece; i < std::min(n, (piece + 1) * kPiece); ++i) {
          c.encode_point(i, vectors[i]);
        }
      });
    });
  });
  return c;
}

void DenseCodes::encode_point(size_t i, std::span<const float> v) {
  if (v.size() != dim_) return;
  double peak = 0, sq = 0;
  bool finite = true;
  for (float x : v) {
    finite = finite && std::isfinite(x);
    peak = std::max(peak, std::fabs(double(x)));
    sq += double(x) * double(x);
  }
  // Outside these magnitudes the score's own f32 sums may overflow or
  // underflow; such vectors are always scored from their stored form.
  if (!finite || peak > kLargest || (sq != 0 && std::sqrt(sq) < kSmallest)) return;
  // Levels up to 15 steps cover the peak; a somewhat finer step that
  // clips the few largest components often leaves less out.
  float best_step = 0.0f;
  double best_err = peak == 0 ? 0.0 : HUGE_VAL;
  if (peak != 0) {
    for (double f : {1.0, 0.9, 0.8, 0.7}) {
      const float step = static_cast<float>(peak / 15.0 * f);
      if (!(step > 0.0f)) continue;
      const double err = residual_sq(v, step);
      if (err < best_err) best_err = err, best_step = step;
    }
    if (best_err == HUGE_VAL) return;
  }
  const double best_lsq = encode(v, best_step, codes_.data() + i * stride_);
  // The double sums are off by far less than these margins.
  steps_[i] = best_step;
  residuals_[i] = round_up(std::sqrt(best_err) * (1 + 1e-9) + 1e-300);
  level_norms_[i] = round_up(double(best_step) * std::sqrt(best_lsq) * (1 + 1e-9));
  norms_[i] = round_up(std::sqrt(sq) * (1 + 1e-9));
}

DenseCodes::Query DenseCodes::query(std::span<const float> q) {
  Query r;
  r.dim = q.size();
  double sq = 0, peak = 0;
  bool finite = true;
  for (float x : q) {
    finite = finite && std::isfinite(x);
    sq += double(x) * double(x);
    peak = std::max(peak, std::fabs(double(x)));
  }
  r.norm = std::sqrt(sq);
  if (!finite || peak == 0) return r;
  const size_t stride = (q.size() + kChunk - 1) / kChunk * 32;
  r.low.assign(stride, 0);
  r.high.assign(stride, 0);
  r.step = peak / 127.0;
  double rest = 0;
  for (size_t j = 0; j < q.size(); ++j) {
    const double level = std::clamp(std::nearbyint(double(q[j]) / r.step), -127.0, 127.0);
    const Place pl = place_of(j);
    (pl.high ? r.high : r.low)[pl.byte] = static_cast<int8_t>(level);
    r.level_sum += int64_t(level);
    const double e = double(q[j]) - r.step * level;
    rest += e * e;
  }
  // Each rest component is off by a few double roundings of `peak`.
  r.rest = std::sqrt(rest) * (1 + 1e-9) + 1e-13 * peak * std::sqrt(double(q.size()) + 1);
  r.usable = true;
  return r;
}

bool DenseCodes::usable_for(const Query& q, float t) const {
  return q.usable && q.dim == dim_ && dim_ <= kMaxDim && std::isfinite(t) && q.norm >= kSmallest &&
         q.norm <= kLargest;
}

namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef int64_t v4l __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v4d load4(const float* p) {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, v4d);
}
[[gnu::always_inline]] inline v4d abs4(v4d x) { return x < 0 ? -x : x; }

// What the bounds of one query and threshold share.
struct Shared {
  double step, norm, norm_sq, rest, level_sum, g, t;
};

// Lanes (all bits set) of four points that may reach `t`, whose exact code
// sums are `sums`. The real q.v lies within w of a: the vector's residual
// is at most |q| r away, the query's rest at most rest * |step * levels|.
// A NaN anywhere keeps the point.
template <DenseMetric M>
[[gnu::always_inline]] inline v4l keep4(const Shared& c, const float* steps, const float* residuals,
                                        const float* level_norms, const float* norms, v4i sums) {
  const v4d levels = 2.0 * __builtin_convertvector(sums, v4d) - 15.0 * c.level_sum;  // exact
  const v4d a = load4(steps) * c.step * levels;
  const v4d w = (c.norm * load4(residuals) + c.rest * load4(level_norms)) * (1 + 1e-9) + 1e-12 * abs4(a);
  const v4d nhi = load4(norms);
  const v4d nlo = nhi * (1.0 - 0x1p-22);
  if constexpr (M == DenseMetric::DotProduct) {
    // The index-order f32 sum lies within g |q| |v| of the real dot.
    const v4d hi = a + w + c.g * c.norm * nhi + kTiny;
    return ~(hi < c.t);
  } else if constexpr (M == DenseMetric::Euclidean) {
    // |q - v|^2 = |q|^2 + |v|^2 - 2 q.v; the f32 sum of the rounded
    // differences' squares is at least (1 - 2g - 4u) times the real one.
    // The double sum itself is off by a few 1e-16 of its terms.
    const v4d top = a + w;
    const v4d terms = c.norm_sq + nhi * nhi + 2.0 * abs4(top);
    const v4d real_lo = c.norm_sq + nlo * nlo - 2.0 * top - 1e-14 * terms - kTiny;
    return ~((real_lo > 0) & (-real_lo * (1.0 - 2.0 * c.g - 4.0 * kUnit) < c.t));
  } else {
    const v4d top = a + w;
    const v4d real_hi = top >= 0 ? top / (c.norm * nlo) : top / (c.norm * nhi);
    // The f32 cosine and its threshold form lie within a few g of the real
    // value (|cos| <= 1).
    const v4d hi = real_hi + (8.0 * c.g + 16.0 * kUnit + 1e-14);
    return ~((nlo > 0) & (hi < c.t));
  }
}

// Appends i + begin for every kept point i < n; `sums` has room for
// n rounded up to four.
template <DenseMetric M>
[[gnu::always_inline]] inline void keep_block(const Shared& c, const float* steps, const float* residuals,
                                              const float* level_norms, const float* norms,
                                              const int32_t* sums, size_t begin, size_t n,
                                              std::vector<uint32_t>& out) {
  for (size_t i = 0; i < n; i += 4) {
    v4i s;
    std::memcpy(&s, sums + i, sizeof s);
    const v4l keep = keep4<M>(c, steps + i, residuals + i, level_norms + i, norms + i, s);
    if ((keep[0] | keep[1] | keep[2] | keep[3]) == 0) continue;
    for (size_t l = 0; l < 4 && i + l < n; ++l) {
      if (keep[l] != 0) out.push_back(static_cast<uint32_t>(begin + i + l));
    }
  }
}

template <DenseMetric M>
void keep_block_plain(const Shared& c, const float* steps, const float* residuals, const float* level_norms,
                      const float* norms, const int32_t* sums, size_t begin, size_t n,
                      std::vector<uint32_t>& out) {
  keep_block<M>(c, steps, residuals, level_norms, norms, sums, begin, n, out);
}

#ifdef VS_DENSE_CODES_AVX2
template <DenseMetric M>
__attribute__((target("avx2"))) void keep_block_avx2(const Shared& c, const float* steps,
                                                     const float* residuals, const float* level_norms,
                                                     const float* norms, const int32_t* sums, size_t begin,
                                                     size_t n, std::vector<uint32_t>& out) {
  keep_block<M>(c, steps, residuals, level_norms, norms, sums, begin, n, out);
}
#endif

template <DenseMetric M>
void keep_points(const Shared& c, const float* steps, const float* residuals, const float* level_norms,
                 const float* norms, const int32_t* sums, size_t begin, size_t n,
                 std::vector<uint32_t>& out) {
#ifdef VS_DENSE_CODES_AVX2
  if (avx2_available()) {
    return keep_block_avx2<M>(c, steps, residuals, level_norms, norms, sums, begin, n, out);
  }
#endif
  keep_block_plain<M>(c, steps, residuals, level_norms, norms, sums, begin, n, out);
}

}  // namespace

void DenseCodes::scan_block(size_t begin, size_t end, DenseMetric metric, const Query& q, float t,
                            std::vector<uint32_t>& out) const {
  int32_t sums[kBlock + kPad] = {};
  const size_t n = end - begin;
  nibble_dots()(codes_.data() + begin * stride_, stride_, n, q.low.data(), q.high.data(), sums);
  const Shared c{q.step, q.norm, q.norm * q.norm, q.rest, double(q.level_sum), gamma_, double(t)};
  const float *steps = steps_.data() + begin, *residuals = residuals_.data() + begin;
  const float *level_norms = level_norms_.data() + begin, *norms = norms_.data() + begin;
  auto keep = [&]<DenseMetric M>() {
    keep_points<M>(c, steps, residuals, level_norms, norms, sums, begin, n, out);
  };
  switch (metric) {
    case DenseMetric::DotProduct: return keep.template operator()<DenseMetric::DotProduct>();
    case DenseMetric::Euclidean: return keep.template operator()<DenseMetric::Euclidean>();
    case DenseMetric::Cosine: return keep.template operator()<DenseMetric::Cosine>();
  }
}

bool DenseCodes::may_exceed(size_t i, DenseMetric metric, const Query& q, float t) const {
  if (!usable_for(q, t) || i >= size()) return true;
  std::vector<uint32_t> out;
  scan_block(i, i + 1, metric, q, t, out);
  return !out.empty();
}

void DenseCodes::may_exceed(size_t begin, size_t end, DenseMetric metric, const Query& q, float t,
                            std::vector<uint32_t>& out) const {
  end = std::min(end, size());
  if (!usable_for(q, t)) {
    for (size_t i = begin; i < end; ++i) out.push_back(static_cast<uint32_t>(i));
    return;
  }
  for (size_t b = begin; b < end; b += kBlock) scan_block(b, std::min(end, b + kBlock), metric, q, t, out);
}

}  // namespace velstrand
