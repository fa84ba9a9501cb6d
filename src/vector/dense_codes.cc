// Layout of the codes: points sit at scan positions, position p in slot
// p % 32 of block p / 32. Components are taken in groups of eight (the
// last group padded with zero query levels); a block holds, per group, 128
// bytes: four per slot, byte j of slot s (at 4 s + j) carrying component
// 8 g + j in its low four bits and 8 g + 4 + j in its high four. So one
// 32-byte load is one group of eight points, and multiplying the low and
// high halves of its bytes by the group's query levels (repeated for each
// of the eight) and adding neighbouring products leaves each point's sum
// in its own 32-bit lane: no sums across lanes.
//
// A code u stands for the odd level 2u - 15; a vector is step * levels
// plus a residual, the query step_q * integer levels plus a rest. The code
// sum sum_j qlevel_j * (2 u_j - 15) is an exact integer; everything the
// two roundings leave out is bounded by Cauchy-Schwarz from the norms
// kept beside the codes.
//
// A scan takes each block in two steps: the block's least threshold as a
// code sum (from the extremes of its points' bound quantities, each
// divided by the point's step, so one integer compare per point), then
// the full per-point bound for the points that pass it.
#include "vector/dense_codes.h"

#include "util/cpu_pool.h"
#include "vector/dense_code_balls.h"
#include "vector/dense_distance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VS_DENSE_CODES_AVX2 1
#endif
#ifdef __SSE2__
#include <emmintrin.h>
#endif
// Vector values cross only always-inlined helpers (lanes_of says why), so
// the note that their ABI depends on the instruction set never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velstrand {
namespace {

constexpr double kUnit = 0x1p-24;  // unit roundoff of f32
// Magnitudes within which vectors and queries are bounded from codes.
constexpr double kLargest = 0x1p50;
constexpr double kSmallest = 0x1p-40;
// Absolute room for products that fall below the normal f32 range.
constexpr double kTiny = 1e-30;
constexpr size_t kBlock = DenseCodes::kBlock;
constexpr size_t kGroup = 8;                       // components per group
constexpr size_t kSlotBytes = 4;                   // code bytes per point and group
constexpr size_t kGroupBytes = kBlock * kSlotBytes;
constexpr size_t kQueryGroupBytes = 32;            // one group's levels, repeated eight times
// Code sums stay within i32 (at most 15 * 127 per component) up to here.
constexpr size_t kMaxDim = size_t{1} << 20;

// Where component `j` of a point sits within its 4 bytes per group (the
// bytes of one slot of a block, its groups side by side), and whether in
// the high four bits.
struct Place {
  size_t offset;
  bool high;
};
Place place_of(size_t j) { return {j / kGroup * kSlotBytes + j % 4, j % kGroup >= 4}; }

using BlockSums = void (*)(const uint8_t* block, size_t groups, const int8_t* low, const int8_t* high,
                           int32_t* out);

void block_sums_plain(const uint8_t* block, size_t groups, const int8_t* low, const int8_t* high,
                      int32_t* out) {
  for (size_t s = 0; s < kBlock; ++s) {
    int32_t sum = 0;
    for (size_t g = 0; g < groups; ++g) {
      const uint8_t* c = block + g * kGroupBytes + s * kSlotBytes;
      const int8_t* l = low + g * kQueryGroupBytes;
      const int8_t* h = high + g * kQueryGroupBytes;
      for (size_t j = 0; j < kSlotBytes; ++j) sum += int32_t{l[j]} * (c[j] & 15) + int32_t{h[j]} * (c[j] >> 4);
    }
    out[s] = sum;
  }
}

#ifdef VS_DENSE_CODES_AVX2
#define VS_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

VS_AVX2_INLINE __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// The products of one group of eight points, neighbours added: 16-bit
// lanes of at most 2 * 2 * 15 * 127 = 7620 in magnitude.
VS_AVX2_INLINE __m256i group_pairs(const uint8_t* c, __m256i ql, __m256i qh) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i b = load32(c);
  const __m256i lo = _mm256_and_si256(b, mask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(b, 4), mask);
  return _mm256_add_epi16(_mm256_maddubs_epi16(lo, ql), _mm256_maddubs_epi16(hi, qh));
}

// Four groups' pairs fit a 16-bit lane (4 * 7620 < 32767) before they are
// widened into the 32-bit sums.
constexpr size_t kWiden = 4;

__attribute__((target("avx2"))) void block_sums_avx2(const uint8_t* block, size_t groups, const int8_t* low,
                                                     const int8_t* high, int32_t* out) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  for (size_t g0 = 0; g0 < groups; g0 += kWiden) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    const size_t g1 = std::min(groups, g0 + kWiden);
    for (size_t g = g0; g < g1; ++g) {
      const __m256i ql = load32(low + g * kQueryGroupBytes), qh = load32(high + g * kQueryGroupBytes);
      const uint8_t* c = block + g * kGroupBytes;
      a0 = _mm256_add_epi16(a0, group_pairs(c, ql, qh));
      a1 = _mm256_add_epi16(a1, group_pairs(c + 32, ql, qh));
      a2 = _mm256_add_epi16(a2, group_pairs(c + 64, ql, qh));
      a3 = _mm256_add_epi16(a3, group_pairs(c + 96, ql, qh));
    }
    s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(a0, ones));
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(a1, ones));
    s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(a2, ones));
    s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(a3, ones));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), s0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), s1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), s2);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24), s3);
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

BlockSums block_sums() {
#ifdef VS_DENSE_CODES_AVX2
  if (avx2_available()) return block_sums_avx2;
#endif
  return block_sums_plain;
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

// The code (0 .. 15) of finite `x` at half-step 1 / inv, for inv >= 0 with
// |x| inv at most 22: the level 2u - 15 nearest to x * inv (halves up).
inline int code_of(float x, double inv) {
  // min and max rather than clamp: no branches.
  return static_cast<int>(std::min(std::max((double(x) * inv + 15.0) * 0.5, 0.0), 15.0) + 0.5);
}

// The residuals' sums of squares of `v` at four half-steps (inverses
// `inv`) in one pass: per step the same arithmetic, in the same order, as
// code_of and encode.
void residuals_sq(std::span<const float> v, const float* steps, const double* inv, double* err) {
#ifdef __SSE2__
  const __m128d i01 = _mm_setr_pd(inv[0], inv[1]), i23 = _mm_setr_pd(inv[2], inv[3]);
  const __m128d s01 = _mm_setr_pd(steps[0], steps[1]), s23 = _mm_setr_pd(steps[2], steps[3]);
  const __m128d fifteen = _mm_set1_pd(15.0), half = _mm_set1_pd(0.5), zero = _mm_setzero_pd();
  const __m128i m15 = _mm_set1_epi32(15);
  __m128d e01 = zero, e23 = zero;
  for (float f : v) {
    const __m128d x = _mm_set1_pd(double(f));
    auto sq = [&](__m128d inv2, __m128d step2) {
      __m128d y = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(x, inv2), fifteen), half);
      y = _mm_min_pd(_mm_max_pd(y, zero), fifteen);
      const __m128i u = _mm_cvttpd_epi32(_mm_add_pd(y, half));
      const __m128d level = _mm_cvtepi32_pd(_mm_sub_epi32(_mm_add_epi32(u, u), m15));
      const __m128d e = _mm_sub_pd(x, _mm_mul_pd(step2, level));
      return _mm_mul_pd(e, e);
    };
    e01 = _mm_add_pd(e01, sq(i01, s01));
    e23 = _mm_add_pd(e23, sq(i23, s23));
  }
  _mm_storeu_pd(err, e01);
  _mm_storeu_pd(err + 2, e23);
#else
  for (size_t f = 0; f < 4; ++f) err[f] = 0;
  for (float x : v) {
    for (size_t f = 0; f < 4; ++f) {
      const double e = double(x) - double(steps[f]) * double(2 * code_of(x, inv[f]) - 15);
      err[f] += e * e;
    }
  }
#endif
}

// Writes the codes of `v` at half-step `step` (0 for a zero vector) into
// `slots` (zeroed, 4 bytes per group); returns the sum of the squared
// levels.
double encode(std::span<const float> v, float step, uint8_t* slots) {
  const double inv = step == 0.0f ? 0.0 : 1.0 / double(step);
  int64_t lsq = 0;
  for (size_t j = 0; j < v.size(); ++j) {
    const int u = code_of(v[j], inv);
    const int64_t level = 2 * u - 15;
    const Place pl = place_of(j);
    slots[pl.offset] |= static_cast<uint8_t>(pl.high ? u << 4 : u);
    lsq += level * level;
  }
  return double(lsq);
}

// The step of one vector and what it leaves out; no codes (NaN step) for a
// vector that cannot be bounded.
}  // namespace

struct dense_codes_detail::PointStep {
  float step = std::numeric_limits<float>::quiet_NaN();
  float residual = 0.0f;
  float level_norm = 0.0f;
  float norm = 0.0f;
};

namespace {

using dense_codes_detail::PointStep;

PointStep choose_step(std::span<const float> v, size_t dim) {
  PointStep r;
  if (v.size() != dim) return r;
  double peak = 0, sq = 0;
  bool finite = true;
  for (float x : v) {
    finite = finite && std::isfinite(x);
    peak = std::max(peak, std::fabs(double(x)));
    sq += double(x) * double(x);
  }
  // Outside these magnitudes the score's own f32 sums may overflow or
  // underflow; such vectors are always scored from their stored form.
  if (!finite || peak > kLargest || (sq != 0 && std::sqrt(sq) < kSmallest)) return r;
  // Levels up to 15 steps cover the peak; a somewhat finer step that
  // clips the few largest components often leaves less out.
  float best_step = 0.0f;
  double best_err = peak == 0 ? 0.0 : HUGE_VAL;
  if (peak != 0) {
    constexpr double kFactors[] = {1.0, 0.9, 0.8, 0.7};
    float steps[4];
    double inv[4], err[4];
    for (size_t f = 0; f < 4; ++f) {
      steps[f] = static_cast<float>(peak / 15.0 * kFactors[f]);
      inv[f] = steps[f] > 0.0f ? 1.0 / double(steps[f]) : 0.0;
    }
    residuals_sq(v, steps, inv, err);
    for (size_t f = 0; f < 4; ++f) {
      if (steps[f] > 0.0f && err[f] < best_err) best_err = err[f], best_step = steps[f];
    }
    if (best_err == HUGE_VAL) return r;
  }
  // The double sums are off by far less than these margins.
  r.step = best_step;
  r.residual = round_up(std::sqrt(best_err) * (1 + 1e-9) + 1e-300);
  r.norm = round_up(std::sqrt(sq) * (1 + 1e-9));
  return r;
}

constexpr double kNormLow = 1.0 - 0x1p-22;  // |v| >= norm * kNormLow

float round_down(double x) {
  const float f = static_cast<float>(x);
  return double(f) <= x ? f : std::nextafter(f, -HUGE_VALF);
}

// The step and codes (into `slots`, zeroed) of `v` - `centre`, both
// finite, and what they leave out, taken from the real difference: the
// residual is at least |v - c - step * levels|, the level norm at least
// |step * levels|, and `norm` at most |v - c|^2 + 2 c . (step * levels).
// The double sums are off by far less than their margins.
PointStep centred_step(std::span<const float> v, const float* centre, size_t dim, uint8_t* slots) {
  std::vector<float> d(dim);
  for (size_t j = 0; j < dim; ++j) d[j] = v[j] - centre[j];
  PointStep s = choose_step(d, dim);
  if (!std::isfinite(s.step)) return PointStep{};
  encode(d, s.step, slots);
  const double inv = s.step == 0.0f ? 0.0 : 1.0 / double(s.step);
  double e2 = 0, d2 = 0, cl = 0, sl2 = 0, v2 = 0, c2 = 0;
  for (size_t j = 0; j < dim; ++j) {
    const double sl = double(s.step) * double(2 * code_of(d[j], inv) - 15);
    const double dj = double(v[j]) - double(centre[j]);
    e2 += (dj - sl) * (dj - sl);
    d2 += dj * dj;
    cl += double(centre[j]) * sl;
    sl2 += sl * sl;
    v2 += double(v[j]) * double(v[j]);
    c2 += double(centre[j]) * double(centre[j]);
  }
  const double level_norm = std::sqrt(sl2);
  s.residual = round_up(std::sqrt(e2) * (1 + 1e-9) + 1e-15 * (std::sqrt(v2) + std::sqrt(c2) + level_norm) + 1e-300);
  s.level_norm = round_up(level_norm * (1 + 1e-9));
  s.norm = round_down(d2 + 2 * cl - 1e-9 * (d2 + 2 * std::sqrt(c2) * level_norm) - kTiny);
  if (!std::isfinite(s.norm)) return PointStep{};
  return s;
}

// The terms of a block's bounds, over its points (nlo = norm * kNormLow,
// nhi = norm).
enum BlockTerm : size_t {
  kInvStepMin,  // 1 / step
  kInvStepMax,
  kNormSqMin,  // nlo^2 / step
  kNormSqMax,  // nhi^2 / step
  kNormMin,    // nlo / step
  kNormMax,    // nhi / step
  kResidualMax,   // residual / step
  kLevelNormMax,  // level_norm / step
};
constexpr bool is_minimum(size_t k) { return k == kInvStepMin || k == kNormSqMin || k == kNormMin; }

// The order of scan positions: by the quantity each metric's bound divides
// by the step, points without codes or with a zero step last.
double order_key(DenseMetric metric, const PointStep& p) {
  if (!(p.step > 0.0f)) return HUGE_VAL;
  const double s = p.step, n = double(p.norm) * kNormLow;
  switch (metric) {
    case DenseMetric::Euclidean: return n * n / s;
    case DenseMetric::Cosine: return n / s;
    case DenseMetric::DotProduct: return 1.0 / s;
  }
  return HUGE_VAL;
}

// Scan order: points with codes before the others; among them by
// spatial group, so that a block holds nearby points, then by the bound's
// quantity.
struct ScanOrder {
  bool uncoded;
  uint32_t group;
  double key;
  uint32_t point;
  auto operator<=>(const ScanOrder&) const = default;
};

// Each point's step and codes (`slot_bytes` a point, in point order) and
// its place in the scan order.
struct CodedPoints {
  std::vector<PointStep> chosen;
  std::vector<uint8_t> codes;
  std::vector<ScanOrder> order;
};

// Vectors are coded in parallel pieces; each writes only its own slots.
// Isolated: the caller may hold a once-guard that an unrelated task taken
// up while waiting here would wait for too.
CodedPoints code_points(std::span<const std::span<const float>> vectors, size_t dim, DenseMetric metric,
                        size_t slot_bytes) {
  constexpr size_t kPiece = 4096;
  const size_t n = vectors.size();
  CodedPoints p;
  p.chosen.resize(n);
  p.order.resize(n);
  p.codes.assign(n * slot_bytes, 0);
  const std::vector<uint32_t> groups = dense_code_balls::spatial_groups(vectors, dim);
  shared_cpu_pool().execute([&] {
    par::isolate([&] {
      par::for_each_index(0, (n + kPiece - 1) / kPiece, [&](size_t piece) {
        for (size_t i = piece * kPiece; i < std::min(n, (piece + 1) * kPiece); ++i) {
          p.chosen[i] = choose_step(vectors[i], dim);
          // Coded here, while the vector is in cache; the blocks take the
          // slots in scan order afterwards.
          if (std::isfinite(p.chosen[i].step)) {
            const double lsq = encode(vectors[i], p.chosen[i].step, p.codes.data() + i * slot_bytes);
            p.chosen[i].level_norm = round_up(double(p.chosen[i].step) * std::sqrt(lsq) * (1 + 1e-9));
          }
          const double key = order_key(metric, p.chosen[i]);
          p.order[i] = {key == HUGE_VAL, groups[i], key, static_cast<uint32_t>(i)};
        }
      });
    });
  });
  return p;
}

// The points in scan order; without `by_group` the spatial groups no
// longer count.
std::vector<uint32_t> scan_points(std::vector<ScanOrder>& order, bool by_group) {
  if (!by_group) {
    for (ScanOrder& o : order) o.group = 0;
  }
  par::sort(order.begin(), order.end());
  std::vector<uint32_t> points(order.size());
  for (size_t p = 0; p < order.size(); ++p) points[p] = order[p].point;
  return points;
}

dense_codes_detail::Quad empty_quad() {
  dense_codes_detail::Quad empty{};
  std::fill(std::begin(empty.steps), std::end(empty.steps), std::nanf(""));
  return empty;
}

}  // namespace

namespace dense_codes_detail {
bool vector_kernel_available() { return avx2_available(); }
void block_sums_portable(const uint8_t* block, size_t groups, const int8_t* low, const int8_t* high,
                         int32_t* out) {
  block_sums_plain(block, groups, low, high, out);
}
void block_sums_vector(const uint8_t* block, size_t groups, const int8_t* low, const int8_t* high,
                       int32_t* out) {
#ifdef VS_DENSE_CODES_AVX2
  block_sums_avx2(block, groups, low, high, out);
#else
  block_sums_plain(block, groups, low, high, out);
#endif
}
}  // namespace dense_codes_detail

DenseCodes DenseCodes::build(std::span<const std::span<const float>> vectors, size_t dim, DenseMetric metric) {
  DenseCodes c;
  const size_t n = vectors.size();
  // Scan positions are 32-bit.
  if (n > std::numeric_limits<uint32_t>::max()) return c;
  c.dim_ = dim;
  c.gamma_ = gamma_of(dim);
  c.size_ = n;
  c.quads_.assign((n + 3) / 4, empty_quad());
  c.point_at_.resize(n);
  c.position_of_.resize(n);
  for (size_t i = 0; i < n; ++i) c.point_at_[i] = c.position_of_[i] = static_cast<uint32_t>(i);
  const size_t blocks = (n + kBlock - 1) / kBlock;
  c.blocks_.assign(blocks, BlockBounds{});
  if (dim > kMaxDim) return c;
  c.groups_ = (dim + kGroup - 1) / kGroup;
  c.codes_.assign(blocks * c.groups_ * kGroupBytes, 0);
  CodedPoints coded = code_points(vectors, dim, metric, c.groups_ * kSlotBytes);
  const bool balls = n >= dense_code_balls::kMinPoints;
  c.lay_out(scan_points(coded.order, balls), vectors, coded.codes, coded.chosen, balls);
  // Where the balls would skip little, the points go back to the order of
  // the codes' own bounds alone, which rule out more points a block.
  if (balls && !dense_code_balls::balls_pay(vectors, c.point_at_, c.ball_centres_, c.ball_radius_, dim, metric)) {
    c.clear_codes();
    c.lay_out(scan_points(coded.order, false), vectors, coded.codes, coded.chosen, false);
  } else if (balls && metric == DenseMetric::Euclidean) {
    c.centre_codes(vectors);
  }
  return c;
}

void DenseCodes::clear_codes() {
  quads_.assign(quads_.size(), empty_quad());
  std::fill(codes_.begin(), codes_.end(), uint8_t{0});
  ball_centres_ = {};
  ball_radius_ = {};
  runs_ = {};
}

void DenseCodes::centre_codes(std::span<const std::span<const float>> vectors) {
  const size_t slot_bytes = groups_ * kSlotBytes;
  std::vector<PointStep> chosen(size_);
  std::vector<uint8_t> point_codes(size_ * slot_bytes, 0);
  auto each_block = [&](auto&& fn) {
    shared_cpu_pool().execute([&] { par::isolate([&] { par::for_each_index(0, blocks_.size(), fn); }); });
  };
  each_block([&](size_t b) {
    const float* centre = ball_centres_.data() + b * dim_;
    if (!std::isfinite(ball_radius_[b]) || !std::all_of(centre, centre + dim_, [](float x) { return std::isfinite(x); })) {
      return;  // its points keep no codes
    }
    for (size_t p = b * kBlock; p < std::min(size_, (b + 1) * kBlock); ++p) {
      const uint32_t i = point_at_[p];
      // A point the plain codes could not bound gets none here either.
      if (!std::isfinite(quads_[p / 4].steps[p % 4])) continue;
      chosen[i] = centred_step(vectors[i], centre, dim_, point_codes.data() + size_t{i} * slot_bytes);
    }
  });
  centred_ = true;
  quads_.assign(quads_.size(), empty_quad());
  std::fill(codes_.begin(), codes_.end(), uint8_t{0});
  each_block([&](size_t b) { encode_block(b, point_codes, chosen); });
}

void DenseCodes::lay_out(std::span<const uint32_t> scan, std::span<const std::span<const float>> vectors,
                         std::span<const uint8_t> point_codes, std::span<const PointStep> chosen, bool balls) {
  const size_t n = scan.size();
  const size_t blocks = blocks_.size();
  if (balls) {
    ball_centres_.assign(blocks * dim_, 0.0f);
    ball_radius_.assign(blocks, 0.0);
  }
  for (size_t p = 0; p < n; ++p) {
    point_at_[p] = scan[p];
    position_of_[scan[p]] = static_cast<uint32_t>(p);
  }
  shared_cpu_pool().execute([&] {
    par::isolate([&] {
      par::for_each_index(0, blocks, [&](size_t b) {
        encode_block(b, point_codes, chosen);
        if (balls) {
          const size_t first = b * kBlock;
          const std::span<const uint32_t> members(point_at_.data() + first, std::min(n, first + kBlock) - first);
          ball_radius_[b] = dense_code_balls::block_ball(vectors, members, dim_, ball_centres_.data() + b * dim_);
        }
      });
    });
  });
  if (balls) build_span_balls();
}

void DenseCodes::build_span_balls() {
  const size_t blocks = blocks_.size();
  runs_.first = dense_code_balls::span_starts(ball_centres_, ball_radius_, dim_);
  const size_t spans = runs_.first.size() - 1;
  runs_.of.assign(blocks, 0);
  runs_.centres.assign(spans * dim_, 0.0f);
  runs_.radius.assign(spans, 0.0);
  for (size_t r = 0; r < spans; ++r) {
    const size_t first = runs_.first[r], count = runs_.first[r + 1] - first;
    std::fill(runs_.of.begin() + first, runs_.of.begin() + first + count, static_cast<uint32_t>(r));
    runs_.radius[r] = dense_code_balls::enclosing_ball(ball_centres_, ball_radius_, first, count, dim_,
                                                       runs_.centres.data() + r * dim_);
  }
}

void DenseCodes::encode_block(size_t b, std::span<const uint8_t> point_codes, std::span<const PointStep> chosen) {
  uint8_t* block = codes_.data() + b * groups_ * kGroupBytes;
  BlockBounds bb{};
  bb.usable = true;
  for (size_t k = 0; k < dense_codes_detail::kBlockTerms; ++k) bb.terms[k] = is_minimum(k) ? HUGE_VAL : 0.0;
  auto low = [&](size_t k, double x) { bb.terms[k] = std::min(bb.terms[k], x); };
  auto high = [&](size_t k, double x) { bb.terms[k] = std::max(bb.terms[k], x); };
  for (size_t p = b * kBlock; p < std::min(size_, (b + 1) * kBlock); ++p) {
    const uint32_t i = point_at_[p];
    const PointStep& ps = chosen[i];
    if (!std::isfinite(ps.step)) {
      bb.usable = false;
      continue;
    }
    const uint8_t* slots = point_codes.data() + size_t{i} * groups_ * kSlotBytes;
    for (size_t g = 0; g < groups_; ++g) {
      std::memcpy(block + g * kGroupBytes + p % kBlock * kSlotBytes, slots + g * kSlotBytes, kSlotBytes);
    }
    Quad& quad = quads_[p / 4];
    quad.steps[p % 4] = ps.step;
    quad.residuals[p % 4] = ps.residual;
    quad.level_norms[p % 4] = ps.level_norm;
    quad.norms[p % 4] = ps.norm;
    if (!(ps.step > 0.0f)) {
      bb.usable = false;
      continue;
    }
    const double inv = 1.0 / double(ps.step);
    low(kInvStepMin, inv);
    high(kInvStepMax, inv);
    if (centred_) {
      // The norm slot holds the centred base (centred_step).
      low(kNormSqMin, double(ps.norm) * inv);
      high(kNormSqMax, std::fabs(double(ps.norm)) * inv);
    } else {
      const double nlo = double(ps.norm) * kNormLow, nhi = ps.norm;
      low(kNormSqMin, nlo * nlo * inv);
      high(kNormSqMax, nhi * nhi * inv);
      low(kNormMin, nlo * inv);
      high(kNormMax, nhi * inv);
    }
    high(kResidualMax, double(quad.residuals[p % 4]) * inv);
    high(kLevelNormMax, double(quad.level_norms[p % 4]) * inv);
  }
  blocks_[b] = bb;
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
  r.values.assign(q.begin(), q.end());
  const size_t groups = (q.size() + kGroup - 1) / kGroup;
  r.low.assign(groups * kQueryGroupBytes, 0);
  r.high.assign(groups * kQueryGroupBytes, 0);
  r.step = peak / 127.0;
  double rest = 0;
  for (size_t j = 0; j < q.size(); ++j) {
    const double level = std::clamp(std::nearbyint(double(q[j]) / r.step), -127.0, 127.0);
    const size_t o = j % kGroup;
    std::vector<int8_t>& row = o < 4 ? r.low : r.high;
    for (size_t lane = 0; lane < kQueryGroupBytes / kSlotBytes; ++lane) {
      row[j / kGroup * kQueryGroupBytes + lane * kSlotBytes + o % 4] = static_cast<int8_t>(level);
    }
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

}  // namespace

struct dense_codes_detail::ScanShared {
  double step, norm, norm_sq, rest, level_sum, g, t;
  // A block's least threshold, as a code sum, is
  // (sum_k floor_coef[k] terms[k] - 1e-8 sum_k floor_scale[k] terms[k])
  //   * half_inv_step + 7.5 level_sum, less a margin.
  double floor_coef[dense_codes_detail::kBlockTerms];
  double floor_scale[dense_codes_detail::kBlockTerms];
  double half_inv_step;
};

namespace {

using Shared = dense_codes_detail::ScanShared;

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
  const v4d nlo = nhi * kNormLow;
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

// The coefficients of a block's least threshold as a code sum: every
// point of a block whose code sum is at most the threshold is certainly
// below t. Each point's bound (keep4, in real arithmetic) rules it out
// when step * qstep * L < X, L = 2 sum - 15 level_sum, with X linear in
// the point's quantities; over a block, X / step is at least the same
// expression in their extremes (a minimum where the coefficient is
// positive, a maximum where it is negative). A wide margin keeps the
// threshold below what any point's own bound would say, so that the
// block step never rules out a point the per-point bound keeps.
template <DenseMetric M>
void set_floor_terms(Shared& c) {
  double* x = c.floor_coef;
  double* m = c.floor_scale;
  std::fill(x, x + dense_codes_detail::kBlockTerms, 0.0);
  std::fill(m, m + dense_codes_detail::kBlockTerms, 0.0);
  const double qn = c.norm * (1 + 1e-9), rest = c.rest * (1 + 1e-9);
  // Common to every metric: the residuals, the query's rest, the absolute
  // room for tiny products.
  x[kResidualMax] = -qn;
  x[kLevelNormMax] = -rest;
  x[kInvStepMax] = -kTiny;
  m[kResidualMax] = qn;
  m[kNormMax] = qn;
  m[kLevelNormMax] = rest;
  m[kInvStepMax] = c.norm_sq + std::fabs(c.t);
  m[kNormSqMax] = 1;
  auto per_step = [&](double coef) { x[coef >= 0 ? kInvStepMin : kInvStepMax] += coef; };
  if constexpr (M == DenseMetric::DotProduct) {
    per_step(c.t);
    x[kNormMax] -= c.g * c.norm;
  } else if constexpr (M == DenseMetric::Euclidean) {
    const double r = std::max(0.0, -c.t / (1.0 - 2.0 * c.g - 4.0 * kUnit));
    per_step((c.norm_sq - r) / 2);
    x[kNormSqMin] += 0.5;
    m[kInvStepMax] += r;
  } else {
    const double tau = c.t - (8.0 * c.g + 16.0 * kUnit + 1e-14);
    x[tau >= 0 ? kNormMin : kNormMax] += tau * c.norm;
  }
  c.half_inv_step = 0.5 / c.step;
}

constexpr int32_t kNoFloor = std::numeric_limits<int32_t>::min();  // below every code sum

// The code sum at or below which a point is ruled out when step * qstep * L
// below x * step rules it out (x less a margin of 1e-8 m).
int32_t floor_of(const Shared& c, double x, double m) {
  constexpr int32_t kNone = kNoFloor;
  double sum_floor = (x - 1e-8 * m) * c.half_inv_step + 7.5 * c.level_sum;
  sum_floor -= 1e-9 * std::fabs(sum_floor) + 1;
  if (!(sum_floor > double(kNone))) return kNone;  // also NaN
  if (sum_floor >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::ceil(sum_floor)) - 1;
}

int32_t block_floor(const Shared& c, const dense_codes_detail::BlockBounds& bb) {
  if (!bb.usable) return kNoFloor;
  double x = 0, m = 0;
  for (size_t k = 0; k < dense_codes_detail::kBlockTerms; ++k) {
    x += c.floor_coef[k] * bb.terms[k];
    m += c.floor_scale[k] * bb.terms[k];
  }
  return floor_of(c, x, m);
}

// What a query's bounds on centred codes need of one block: its distance
// to the block's centre, |q - c|^2 at least q2, |q - c| at most reach.
struct CentreTerms {
  double q2, reach;
};

// From the vectorised f32 distance where it is finite: that sum lies
// within 4 g of the real one (as the balls take it, dense_code_balls.cc).
CentreTerms centre_terms(const float* q, const float* centre, size_t dim, double g) {
  const double f = dense_fast_l2sq(q, centre, dim);
  if (std::isfinite(f)) {
    return {std::max(0.0, f * (1 - 4 * g) - kTiny), std::sqrt(f * (1 + 4 * g) + kTiny) * (1 + 1e-9)};
  }
  double a[4] = {0, 0, 0, 0};
  size_t j = 0;
  for (; j + 4 <= dim; j += 4) {
    for (size_t l = 0; l < 4; ++l) {
      const double d = double(q[j + l]) - double(centre[j + l]);
      a[l] += d * d;
    }
  }
  for (; j < dim; ++j) a[0] += (double(q[j]) - double(centre[j])) * (double(q[j]) - double(centre[j]));
  const double d2 = (a[0] + a[1]) + (a[2] + a[3]);
  return {d2 * (1 - 1e-9), std::sqrt(d2 * (1 + 1e-9)) * (1 + 1e-9) + 1e-300};
}

// Whether every point within `radius` of a centre at least sqrt(ct.q2)
// from the query scores below the threshold (the f32 score of a real
// squared distance x is at most -(1 - 2g - 4u) x).
bool centred_ball_below(const Shared& c, const CentreTerms& ct, double radius) {
  if (!std::isfinite(radius)) return false;
  const double reach = std::sqrt(ct.q2) * (1 - 1e-9) - radius;
  return reach > 0.0 && -(reach * reach) * (1.0 - 2.0 * c.g - 4.0 * kUnit) < c.t;
}

// The Euclidean bound of four points coded relative to their block's
// centre c, d = v - c = step * levels + e: |q - v|^2 = |q - c|^2 + |d|^2
// - 2 (q - c).d, and (q - c).d = q.(step levels) - c.(step levels)
// + (q - c).e, so with P the code sum's part of q.(step levels) and the
// query's rest within rest |step levels| of the rest, |q - v|^2 is at
// least |q - c|^2 + base - 2 P - 2 (|q - c| |e| + rest |step levels|),
// base = |d|^2 + 2 c.(step levels) as centred_step keeps it.
[[gnu::always_inline]] inline v4l keep4_centred(const Shared& c, const CentreTerms& ct, const float* steps,
                                                const float* residuals, const float* level_norms,
                                                const float* bases, v4i sums) {
  const v4d levels = 2.0 * __builtin_convertvector(sums, v4d) - 15.0 * c.level_sum;  // exact
  const v4d p = load4(steps) * c.step * levels;
  const v4d w = (ct.reach * load4(residuals) + c.rest * load4(level_norms)) * (1 + 1e-9) + 1e-12 * abs4(p);
  const v4d base = load4(bases);
  const v4d real_lo =
      ct.q2 + base - 2.0 * (p + w) - 1e-14 * (ct.q2 + abs4(base) + 2.0 * abs4(p) + 2.0 * w) - kTiny;
  return ~((real_lo > 0) & (-real_lo * (1.0 - 2.0 * c.g - 4.0 * kUnit) < c.t));
}

// keep4_centred's bound as a block's least threshold: with r the least
// |q - v|^2 that lies below t, a point is ruled out when step qstep L is
// below ((|q - c|^2 - r) + base) / 2 - |q - c| |e| - rest |step levels|.
int32_t centred_block_floor(const Shared& c, const dense_codes_detail::BlockBounds& bb, const CentreTerms& ct) {
  if (!bb.usable) return kNoFloor;
  const double* t = bb.terms;
  const double r = std::max(0.0, -c.t / (1.0 - 2.0 * c.g - 4.0 * kUnit));
  const double per_step = (ct.q2 - r) / 2;
  const double reach = ct.reach * (1 + 1e-9), rest = c.rest * (1 + 1e-9);
  const double x = per_step * t[per_step >= 0 ? kInvStepMin : kInvStepMax] + 0.5 * t[kNormSqMin] -
                   reach * t[kResidualMax] - rest * t[kLevelNormMax] - kTiny * t[kInvStepMax];
  const double m = (ct.q2 + r + kTiny) * t[kInvStepMax] + t[kNormSqMax] + reach * t[kResidualMax] +
                   rest * t[kLevelNormMax];
  return floor_of(c, x, m);
}

// Bits of the first `n` of 32 sums above `floor`.
uint32_t open_mask_plain(const int32_t* sums, size_t n, int32_t floor) {
  uint32_t m = 0;
  for (size_t s = 0; s < n; ++s) m |= uint32_t(sums[s] > floor) << s;
  return m;
}

#ifdef VS_DENSE_CODES_AVX2
__attribute__((target("avx2"))) uint32_t open_mask_avx2(const int32_t* sums, size_t n, int32_t floor) {
  const __m256i f = _mm256_set1_epi32(floor);
  uint32_t m = 0;
  for (size_t v = 0; v < kBlock / 8; ++v) {
    const __m256i gt = _mm256_cmpgt_epi32(load32(sums + 8 * v), f);
    m |= uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(gt))) << (8 * v);
  }
  return n >= kBlock ? m : m & ((uint32_t{1} << n) - 1);
}
#endif

uint32_t open_mask(const int32_t* sums, size_t n, int32_t floor) {
#ifdef VS_DENSE_CODES_AVX2
  if (avx2_available()) return open_mask_avx2(sums, n, floor);
#endif
  return open_mask_plain(sums, n, floor);
}

// Bit l set where lane l of `keep` is. Inlined, as every helper that takes
// or returns a vector value must be: out of line (as at -O1), a caller
// built for AVX2 passes a 32-byte vector in a register, and a helper built
// for the baseline reads it from the stack, where nothing was written.
[[gnu::always_inline]] inline uint32_t lanes_of(v4l keep) {
  return uint32_t(keep[0] != 0) | uint32_t(keep[1] != 0) << 1 | uint32_t(keep[2] != 0) << 2 |
         uint32_t(keep[3] != 0) << 3;
}

// The per-point bound for the four points of `quad`: bit l set when
// point l may reach t.
template <DenseMetric M>
uint32_t keep_quad_plain(const Shared& c, const dense_codes_detail::Quad& quad, const int32_t* sums) {
  v4i s;
  std::memcpy(&s, sums, sizeof s);
  return lanes_of(keep4<M>(c, quad.steps, quad.residuals, quad.level_norms, quad.norms, s));
}

#ifdef VS_DENSE_CODES_AVX2
// The same bound with four-wide doubles. Its roundings may differ from
// the plain form's where a compiler fuses a multiply and an add (with FMA
// enabled), which the margins cover: each is many times the few double
// roundings of its terms, and a fused operation rounds once where two
// roundings were allowed for.
template <DenseMetric M>
__attribute__((target("avx2"))) uint32_t keep_quad_avx2(const Shared& c, const dense_codes_detail::Quad& quad,
                                                        const int32_t* sums) {
  v4i s;
  std::memcpy(&s, sums, sizeof s);
  return lanes_of(keep4<M>(c, quad.steps, quad.residuals, quad.level_norms, quad.norms, s));
}
#endif

uint32_t keep_centred_plain(const Shared& c, const CentreTerms& ct, const dense_codes_detail::Quad& quad,
                            const int32_t* sums) {
  v4i s;
  std::memcpy(&s, sums, sizeof s);
  return lanes_of(keep4_centred(c, ct, quad.steps, quad.residuals, quad.level_norms, quad.norms, s));
}

#ifdef VS_DENSE_CODES_AVX2
__attribute__((target("avx2"))) uint32_t keep_centred_avx2(const Shared& c, const CentreTerms& ct,
                                                           const dense_codes_detail::Quad& quad,
                                                           const int32_t* sums) {
  v4i s;
  std::memcpy(&s, sums, sizeof s);
  return lanes_of(keep4_centred(c, ct, quad.steps, quad.residuals, quad.level_norms, quad.norms, s));
}
#endif

// Bit l set when position l of `quad` may reach the threshold.
uint32_t keep_centred(const Shared& c, const CentreTerms& ct, const dense_codes_detail::Quad& quad,
                      const int32_t* sums) {
#ifdef VS_DENSE_CODES_AVX2
  if (avx2_available()) return keep_centred_avx2(c, ct, quad, sums);
#endif
  return keep_centred_plain(c, ct, quad, sums);
}

}  // namespace

template <DenseMetric M>
uint32_t DenseCodes::keep_quad(const Shared& c, size_t first, const int32_t* sums) const {
#ifdef VS_DENSE_CODES_AVX2
  if (avx2_available()) return keep_quad_avx2<M>(c, quads_[first / 4], sums);
#endif
  return keep_quad_plain<M>(c, quads_[first / 4], sums);
}

template <DenseMetric M>
void DenseCodes::scan_block(size_t b, size_t end, const Shared& c, const Query& q, const int32_t* given,
                            std::vector<uint32_t>& out) const {
  alignas(32) int32_t own[kBlock];
  const size_t first = b * kBlock;
  const size_t n = std::min(end, first + kBlock) - first;
  const int32_t* sums = given;
  if (sums == nullptr) {
    block_sums()(codes_.data() + b * groups_ * kGroupBytes, groups_, q.low.data(), q.high.data(), own);
    sums = own;
  }
  uint32_t open = open_mask(sums, n, block_floor(c, blocks_[b]));
  while (open != 0) {
    const size_t quad = size_t(__builtin_ctz(open)) / 4 * 4;
    const uint32_t keep = keep_quad<M>(c, first + quad, sums + quad) & (open >> quad) & 15;
    for (size_t l = 0; l < 4; ++l) {
      if (keep & (1u << l)) out.push_back(point_at_[first + quad + l]);
    }
    open &= ~(uint32_t{15} << quad);
  }
}

void DenseCodes::scan_centred_block(size_t b, size_t end, const Shared& c, const Query& q, const int32_t* given,
                                    std::vector<uint32_t>& out) const {
  alignas(32) int32_t own[kBlock];
  const size_t first = b * kBlock;
  const size_t n = std::min(end, first + kBlock) - first;
  const CentreTerms ct = centre_terms(q.values.data(), ball_centres_.data() + b * dim_, dim_, gamma_);
  // The block's ball, from the same distance.
  if (centred_ball_below(c, ct, ball_radius_[b])) return;
  const int32_t* sums = given;
  if (sums == nullptr) {
    block_sums()(codes_.data() + b * groups_ * kGroupBytes, groups_, q.low.data(), q.high.data(), own);
    sums = own;
  }
  uint32_t open = open_mask(sums, n, centred_block_floor(c, blocks_[b], ct));
  while (open != 0) {
    const size_t quad = size_t(__builtin_ctz(open)) / 4 * 4;
    const uint32_t keep = keep_centred(c, ct, quads_[(first + quad) / 4], sums + quad) & (open >> quad) & 15;
    for (size_t l = 0; l < 4; ++l) {
      if (keep & (1u << l)) out.push_back(point_at_[first + quad + l]);
    }
    open &= ~(uint32_t{15} << quad);
  }
}

void DenseCodes::nearest_estimates(const Query& q, size_t want, std::vector<Estimate>& out) const {
  if (!centred_ || runs_.radius.empty() || !q.usable || q.values.size() != dim_ || dim_ > kMaxDim) return;
  size_t nearest = runs_.radius.size();
  float nearest_d2 = HUGE_VALF;
  for (size_t r = 0; r < runs_.radius.size(); ++r) {
    if (!std::isfinite(runs_.radius[r])) continue;
    const float d2 = dense_fast_l2sq(q.values.data(), runs_.centres.data() + r * dim_, dim_);
    if (d2 < nearest_d2) nearest_d2 = d2, nearest = r;
  }
  if (nearest == runs_.radius.size()) return;
  std::vector<Estimate> found;
  alignas(32) int32_t sums[kBlock];
  for (size_t b = runs_.first[nearest]; b < runs_.first[nearest + 1]; ++b) {
    block_sums()(codes_.data() + b * groups_ * kGroupBytes, groups_, q.low.data(), q.high.data(), sums);
    const CentreTerms ct = centre_terms(q.values.data(), ball_centres_.data() + b * dim_, dim_, gamma_);
    for (size_t p = b * kBlock; p < std::min(size_, (b + 1) * kBlock); ++p) {
      const dense_codes_detail::Quad& quad = quads_[p / 4];
      if (!(quad.steps[p % 4] >= 0.0f)) continue;
      const double levels = 2.0 * double(sums[p % kBlock]) - 15.0 * double(q.level_sum);
      const double d2 = ct.q2 + double(quad.norms[p % 4]) - 2.0 * double(quad.steps[p % 4]) * q.step * levels;
      found.push_back({point_at_[p], static_cast<float>(-d2)});
    }
  }
  const size_t n = std::min(want, found.size());
  std::partial_sort(found.begin(), found.begin() + n, found.end(),
                    [](const Estimate& a, const Estimate& b) { return a.score > b.score; });
  out.insert(out.end(), found.begin(), found.begin() + n);
}

DenseCodes::Shared DenseCodes::shared_of(const Query& q, float t) const {
  return Shared{q.step, q.norm, q.norm * q.norm, q.rest, double(q.level_sum), gamma_, double(t)};
}

bool DenseCodes::may_exceed(size_t i, DenseMetric metric, const Query& q, float t) const {
  if (!usable_for(q, t) || i >= size()) return true;
  const size_t p = position_of_[i];
  alignas(32) int32_t sums[kBlock];
  block_sums_plain(codes_.data() + p / kBlock * groups_ * kGroupBytes, groups_, q.low.data(), q.high.data(),
                   sums);
  const size_t first = p / 4 * 4;
  const int32_t* quad_sums = sums + first % kBlock;
  const Shared c = shared_of(q, t);
  uint32_t keep = 0;
  if (centred_) {
    if (metric != DenseMetric::Euclidean || q.values.size() != dim_) return true;
    const CentreTerms ct = centre_terms(q.values.data(), ball_centres_.data() + p / kBlock * dim_, dim_, gamma_);
    return (keep_centred(c, ct, quads_[first / 4], quad_sums) >> (p % 4)) & 1;
  }
  switch (metric) {
    case DenseMetric::DotProduct: keep = keep_quad<DenseMetric::DotProduct>(c, first, quad_sums); break;
    case DenseMetric::Euclidean: keep = keep_quad<DenseMetric::Euclidean>(c, first, quad_sums); break;
    case DenseMetric::Cosine: keep = keep_quad<DenseMetric::Cosine>(c, first, quad_sums); break;
  }
  return (keep >> (p % 4)) & 1;
}

void DenseCodes::code_sums(size_t begin, size_t end, const Query& q, int32_t* out) const {
  end = std::min(end, size());
  if (!q.usable || q.dim != dim_ || dim_ > kMaxDim) return;
  for (size_t b = begin / kBlock; b * kBlock < end; ++b) {
    block_sums()(codes_.data() + b * groups_ * kGroupBytes, groups_, q.low.data(), q.high.data(),
                 out + (b * kBlock - begin));
  }
}

void DenseCodes::may_exceed(size_t begin, size_t end, DenseMetric metric, const Query& q, float t,
                            std::vector<uint32_t>& out, const int32_t* sums) const {
  end = std::min(end, size());
  // Centred codes bound Euclidean scores only.
  if (!usable_for(q, t) || (centred_ && (metric != DenseMetric::Euclidean || q.values.size() != dim_))) {
    for (size_t p = begin; p < end; ++p) out.push_back(point_at_[p]);
    return;
  }
  auto scan = [&]<DenseMetric M>() {
    Shared c = shared_of(q, t);
    set_floor_terms<M>(c);
    const bool balls = has_balls() && M != DenseMetric::Cosine && q.values.size() == dim_;
    for (size_t b = begin / kBlock; b * kBlock < end; ++b) {
      const size_t span = balls ? runs_.of[b] : 0;
      if (balls && (runs_.first[span] == b || b == begin / kBlock) &&
          dense_code_balls::ball_below(M, q.values, q.norm, runs_.centres.data() + span * dim_,
                                       runs_.radius[span], t)) {
        b = runs_.first[span + 1] - 1;
        continue;
      }
      if (balls && !centred_ &&
          dense_code_balls::ball_below(M, q.values, q.norm, ball_centres_.data() + b * dim_, ball_radius_[b], t)) {
        continue;
      }
      const int32_t* block_sums = sums == nullptr ? nullptr : sums + (b * kBlock - begin);
      if (centred_) {
        scan_centred_block(b, end, c, q, block_sums, out);
      } else {
        scan_block<M>(b, end, c, q, block_sums, out);
      }
    }
  };
  switch (metric) {
    case DenseMetric::DotProduct: return scan.template operator()<DenseMetric::DotProduct>();
    case DenseMetric::Euclidean: return scan.template operator()<DenseMetric::Euclidean>();
    case DenseMetric::Cosine: return scan.template operator()<DenseMetric::Cosine>();
  }
}

}  // namespace velstrand
