// A compact copy of one segment's dense vectors for exact scans: each
// vector as one byte per component (a signed code times the vector's own
// scale) with bounds on what the codes leave out, so that a scan against a
// threshold rules out most vectors from a quarter of their bytes and reads
// the stored vector only where the bounds cannot decide. Built once per
// segment reader, on the first scan that wants it; it never changes a
// result, only how many stored vectors are read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/records.h"

namespace velstrand {

class DenseCodes {
 public:
  // Codes of `vectors` (each `dim` components, in point order). A vector
  // with a non-finite component or one too large to bound gets no codes:
  // may_exceed() always says yes for it.
  static DenseCodes build(std::span<const std::span<const float>> vectors, size_t dim);

  size_t size() const { return bounds_.size(); }
  size_t dim() const { return dim_; }

  // A query, with the values every bound needs.
  struct Query {
    std::span<const float> q;
    double norm = 0;  // sqrt of the sum of squares, in double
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
  struct Bounds {
    float scale;     // NaN: no codes
    float residual;  // at least |v - scale * codes|
    float norm_hi;   // at least |v|
    float norm_lo;   // at most |v|
  };
  bool usable_for(const Query& q, float t) const;
  template <typename Dot>
  bool exceeds(size_t i, DenseMetric metric, const Query& q, float t, Dot&& dot) const;

  size_t dim_ = 0;
  double gamma_ = 0;  // error factor of an f32 sum of dim_ terms
  std::vector<int8_t> codes_;  // dim_ per point
  std::vector<Bounds> bounds_;
};

}  // namespace velstrand
