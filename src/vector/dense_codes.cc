#include "vector/dense_codes.h"

#include <cmath>
#include <cstring>

#include <immintrin.h>


namespace velstrand {
namespace {

constexpr double kUnit = 0x1p-24;  // unit roundoff of f32
// Magnitudes within which vectors and queries are bounded from codes.
constexpr double kLargest = 0x1p50;
constexpr double kSmallest = 0x1p-40;
// Absolute room for products that fall below the normal f32 range.
constexpr double kTiny = 1e-30;

// Sum of q_j * codes_j in f32: eight lanes where the CPU has AVX2,
// index order otherwise.
__attribute__((target("avx2"))) float code_dot_avx2(const float* q, const int8_t* c, size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    const __m256 c0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    const __m256 c1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(bytes, 8)));
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_loadu_ps(q + i), c0));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(_mm256_loadu_ps(q + i + 8), c1));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(acc0, acc1));
  float s = 0.0f;
  for (float x : lanes) s += x;
  for (; i < n; ++i) s += q[i] * float(c[i]);
  return s;
}

float code_dot_plain(const float* q, const int8_t* c, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += q[i] * float(c[i]);
  return s;
}

float code_dot(const float* q, const int8_t* c, size_t n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? code_dot_avx2(q, c, n) : code_dot_plain(q, c, n);
}

float round_up(double x) {
  const float f = static_cast<float>(x);
  return double(f) >= x ? f : std::nextafter(f, HUGE_VALF);
}
float round_down(double x) {
  const float f = static_cast<float>(x);
  return double(f) <= x ? f : std::nextafter(f, -HUGE_VALF);
}

// gamma(n) = n u / (1 - n u) for an f32 sum of n terms, with room for the
// few roundings around it.
double gamma_of(size_t n) {
  const double nu = double(n + 4) * kUnit;
  return nu / (1.0 - nu);
}

}  // namespace

DenseCodes DenseCodes::build(std::span<const std::span<const float>> vectors, size_t dim) {
  DenseCodes c;
  c.dim_ = dim;
  c.gamma_ = gamma_of(dim);
  const size_t n = vectors.size();
  c.codes_.assign(n * dim, 0);
  c.bounds_.assign(n, Bounds{std::nanf(""), 0, 0, 0});
  for (size_t i = 0; i < n; ++i) {
    const std::span<const float> v = vectors[i];
    if (v.size() != dim) continue;
    double peak = 0, sq = 0;
    bool finite = true;
    for (float x : v) {
      finite = finite && std::isfinite(x);
      peak = std::max(peak, std::fabs(double(x)));
      sq += double(x) * double(x);
    }
    // Outside these magnitudes the score's own f32 sums may overflow or
    // underflow; such vectors are always scored from their stored form.
    if (!finite || peak > kLargest || (sq != 0 && std::sqrt(sq) < kSmallest)) continue;
    const float scale = peak == 0 ? 1.0f : static_cast<float>(peak / 127.0);
    int8_t* out = c.codes_.data() + i * dim;
    double err = 0;
    for (size_t j = 0; j < dim; ++j) {
      const double code = std::clamp(std::nearbyint(double(v[j]) / double(scale)), -127.0, 127.0);
      out[j] = static_cast<int8_t>(code);
      const double e = double(v[j]) - double(scale) * code;
      err += e * e;
    }
    // The double sums are off by far less than these margins.
    c.bounds_[i] = {scale, round_up(std::sqrt(err) * (1 + 1e-9) + 1e-300), round_up(std::sqrt(sq) * (1 + 1e-9)),
                    round_down(std::sqrt(sq) * (1 - 1e-9))};
  }
  return c;
}

DenseCodes::Query DenseCodes::query(std::span<const float> q) {
  double sq = 0;
  for (float x : q) sq += double(x) * double(x);
  return {q, std::sqrt(sq)};
}

bool DenseCodes::usable_for(const Query& q, float t) const {
  return q.q.size() == dim_ && std::isfinite(t) && q.norm >= kSmallest && q.norm <= kLargest;
}

template <typename Dot>
bool DenseCodes::exceeds(size_t i, DenseMetric metric, const Query& q, float t, Dot&& dot) const {
  const Bounds& b = bounds_[i];
  const double scale = b.scale;
  if (std::isnan(scale)) return true;
  const size_t n = dim_;
  const float d = dot(q.q.data(), codes_.data() + i * n, n);
  if (!std::isfinite(d)) return true;
  const double g = gamma_;
  const double nhi = b.norm_hi, nlo = b.norm_lo, r = b.residual;
  // The real q.v lies within w of a: the codes' part is summed in f32
  // (off by at most g |q| |codes| scale, and |codes| scale <= |v| + r), the
  // left-out part is at most |q| r by Cauchy-Schwarz.
  const double a = scale * double(d);
  const double w = (q.norm * r + 2.0 * g * q.norm * (nhi + r)) * (1 + 1e-9);
  switch (metric) {
    case DenseMetric::DotProduct: {
      // The index-order f32 sum lies within g |q| |v| of the real dot.
      const double hi = a + w + g * q.norm * nhi + kTiny;
      return hi >= double(t);
    }
    case DenseMetric::Euclidean: {
      // |q - v|^2 = |q|^2 + |v|^2 - 2 q.v; the f32 sum of the rounded
      // differences' squares is at least (1 - 2g - 4u) times the real one.
      // The double sum itself is off by a few 1e-16 of its terms.
      const double terms = q.norm * q.norm + nhi * nhi + 2.0 * std::fabs(a + w);
      const double real_lo = q.norm * q.norm + nlo * nlo - 2.0 * (a + w) - 1e-14 * terms - kTiny;
      if (real_lo <= 0) return true;
      const double hi = -real_lo * (1.0 - 2.0 * g - 4.0 * kUnit);
      return hi >= double(t);
    }
    case DenseMetric::Cosine: break;
  }
  if (!(nlo > 0)) return true;
  const double top = a + w;
  const double real_hi = top >= 0 ? top / (q.norm * nlo) : top / (q.norm * nhi);
  // The f32 cosine and its threshold form lie within a few g of the real
  // value (|cos| <= 1).
  const double hi = real_hi + 8.0 * g + 16.0 * kUnit + 1e-14;
  return hi >= double(t);
}

bool DenseCodes::may_exceed(size_t i, DenseMetric metric, const Query& q, float t) const {
  if (!usable_for(q, t)) return true;
  return exceeds(i, metric, q, t, code_dot);
}

void DenseCodes::may_exceed(size_t begin, size_t end, DenseMetric metric, const Query& q, float t,
                            std::vector<uint32_t>& out) const {
  end = std::min(end, size());
  if (!usable_for(q, t)) {
    for (size_t i = begin; i < end; ++i) out.push_back(static_cast<uint32_t>(i));
    return;
  }
  auto run = [&](auto dot) {
    for (size_t i = begin; i < end; ++i) {
      if (exceeds(i, metric, q, t, dot)) out.push_back(static_cast<uint32_t>(i));
    }
  };
  if (__builtin_cpu_supports("avx2")) {
    run([](const float* a, const int8_t* b, size_t n) { return code_dot_avx2(a, b, n); });
  } else {
    run([](const float* a, const int8_t* b, size_t n) { return code_dot_plain(a, b, n); });
  }
}

}  // namespace velstrand
