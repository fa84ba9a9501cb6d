// A compact copy of one segment's dense vectors for exact scans: each
// vector as four bits per component (an odd level from -15 to 15 times the
// vector's own half-step) with bounds on what the codes leave out, so that
// a scan against a threshold rules out most vectors from an eighth of
// their bytes and reads the stored vector only where the bounds cannot
// decide. The query is rounded to eight-bit integers for the scan, with
// the rounding's size bounded too, so that the code sums are exact integer
// sums: the same on every CPU, whichever kernel ran them. Built once per
// segment reader, on the first scan that wants it; it never changes a
// result, only how many stored vectors are read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/records.h"

namespace velstrand {

class DenseCodes {
 public:
  // Codes of `vectors` (each `dim` components, in point order). A vector
  // with a non-finite component or one too large or too small to bound
  // gets no codes: may_exceed() always says yes for it.
  static DenseCodes build(std::span<const std::span<const float>> vectors, size_t dim);

  size_t size() const { return size_; }
  size_t dim() const { return dim_; }

  // A query, rounded for the scan, with the values every bound needs.
  struct Query {
    size_t dim = 0;
    double norm = 0;     // |q|, sqrt of the sum of squares in double
    double step = 0;     // q is step * levels + a rest
    double rest = 0;     // at least the norm of that rest
    int64_t level_sum = 0;
    bool usable = false;
    // The integer levels in the byte order of the codes: `low` pairs with
    // the low four bits of each code byte, `high` with the high four.
    std::vector<int8_t> low, high;
  };
  static Query query(std::span<const float> q);

  // False only when the index-order score of point `i` under `metric`
  // (for Cosine also its threshold form (c - 1) + 1) is certainly below
  // `t`, a finite score.
  bool may_exceed(size_t i, DenseMetric metric, const Query& q, float t) const;
  // The same for points [begin, end): appends those that may reach `t`.
  void may_exceed(size_t begin, size_t end, DenseMetric metric, const Query& q, float t,
                  std::vector<uint32_t>& out) const;

 private:
  // Codes and bounds of point `i` (left without codes when it cannot be
  // bounded).
  void encode_point(size_t i, std::span<const float> v);
  bool usable_for(const Query& q, float t) const;
  // Appends the points of [begin, end) that may reach `t`; end - begin is
  // at most kBlock.
  void scan_block(size_t begin, size_t end, DenseMetric metric, const Query& q, float t,
                  std::vector<uint32_t>& out) const;

  static constexpr size_t kBlock = 64;
  static constexpr size_t kPad = 4;

  size_t dim_ = 0;
  size_t stride_ = 0;  // code bytes per point
  double gamma_ = 0;   // error factor of an f32 sum of dim_ terms
  std::vector<uint8_t> codes_;  // stride_ per point
  // Per point, with kPad more at the end so that bounds are taken four
  // points at a time anywhere:
  std::vector<float> steps_;        // half the distance between levels; NaN: no codes
  std::vector<float> residuals_;    // at least |v - step * levels|
  std::vector<float> level_norms_;  // at least |step * levels|
  std::vector<float> norms_;        // at least |v|; |v| >= norm (1 - 2^-22)
  size_t size_ = 0;
};

// The two kernels behind the code sums, for tests: sums of
// low[i] * (codes[i] & 15) + high[i] * (codes[i] >> 4) over `stride` bytes
// (a multiple of 32) for `count` points `stride` bytes apart. The vector
// one may be called only when vector_kernel_available().
namespace dense_codes_detail {
bool vector_kernel_available();
void code_sums_portable(const uint8_t* codes, size_t stride, size_t count, const int8_t* low,
                        const int8_t* high, int32_t* out);
void code_sums_vector(const uint8_t* codes, size_t stride, size_t count, const int8_t* low,
                      const int8_t* high, int32_t* out);
}  // namespace dense_codes_detail

}  // namespace velstrand
