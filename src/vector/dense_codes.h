// A compact copy of one segment's dense vectors for exact scans: each
// vector as four bits per component (an odd level from -15 to 15 times the
// vector's own half-step) with bounds on what the codes leave out, so that
// a scan against a threshold rules out most vectors from an eighth of
// their bytes and reads the stored vector only where the bounds cannot
// decide. The query is rounded to eight-bit integers for the scan, with
// the rounding's size bounded too, so that the code sums are exact integer
// sums: the same on every CPU, whichever kernel ran them.
//
// The codes are kept in blocks of 32 points, interleaved so that one pass
// sums a whole block. Points are placed in an order of their own (by the
// quantity that dominates the bound of the metric the codes are built
// for), so that the points of a block have similar bounds: a block's
// least threshold over its points, one integer per block and query, rules
// out most points from their code sums alone, and only the others have
// their own bounds read. Built once per segment reader, on the first scan
// that wants it; it never changes a result, only how many stored vectors
// are read.
//
// Where the blocks have balls and the codes are laid out for Euclidean
// scores, each point is coded relative to its block's ball centre: the
// codes then leave out only what lies within the block's radius, and the
// bound's error term is the query's distance to the centre times that,
// not the query's norm times a share of the whole vector.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/records.h"

namespace velstrand {

namespace dense_codes_detail {
struct ScanShared;  // what the bounds of one query and threshold share
struct PointStep;   // one vector's step and what it leaves out

// What a block's least threshold is taken from: over its points, the
// extremes of the per-point quantities each bound divides by the step
// (indexes in dense_codes.cc). Not usable when some point of the block has
// no codes or a zero step.
inline constexpr size_t kBlockTerms = 8;
struct BlockBounds {
  double terms[kBlockTerms];
  bool usable;
};
// The per-point bound quantities of four scan positions, one cache line.
struct alignas(64) Quad {
  float steps[4];        // half the distance between levels; NaN: no codes
  float residuals[4];    // at least |v - step * levels|
  float level_norms[4];  // at least |step * levels|
  float norms[4];        // at least |v|; |v| >= norm (1 - 2^-22)
};
}  // namespace dense_codes_detail

class DenseCodes {
 public:
  // Codes of `vectors` (each `dim` components, in point order), laid out
  // for scans under `metric` (scans under another metric stay correct,
  // only slower). A vector with a non-finite component or one too large
  // or too small to bound gets no codes: it is never ruled out.
  static DenseCodes build(std::span<const std::span<const float>> vectors, size_t dim, DenseMetric metric);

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
    // The integer levels in the byte order of the codes: per group of
    // eight components, `low` pairs with the low four bits of the group's
    // four code bytes and `high` with the high four, repeated for the
    // eight points one vector register holds.
    std::vector<int8_t> low, high;
    // The query itself, for the blocks' balls (dense_code_balls.h).
    std::vector<float> values;
  };
  static Query query(std::span<const float> q);

  // False only when the index-order score of point `i` under `metric`
  // (for Cosine also its threshold form (c - 1) + 1) is certainly below
  // `t`, a finite score. This is the per-point bound alone.
  bool may_exceed(size_t i, DenseMetric metric, const Query& q, float t) const;
  // Appends the points at scan positions [begin, end) (a permutation of
  // all points: positions 0 .. size() - 1 hold every point once) that may
  // reach `t`: those for which the single form says yes, less the blocks
  // whose balls (has_balls) lie wholly below `t`. `begin`
  // must be a multiple of kBlock. `sums`, when given, holds what
  // code_sums() wrote for the same range and query: the scan then reads
  // no codes.
  void may_exceed(size_t begin, size_t end, DenseMetric metric, const Query& q, float t,
                  std::vector<uint32_t>& out, const int32_t* sums = nullptr) const;

  // The code sums of positions [begin, end) against `q`, which need no
  // threshold, so that they can be taken while the threshold is still
  // being found. `begin` must be a multiple of kBlock; `out` needs room
  // for end - begin rounded up to kBlock. Writes nothing when the scan
  // would not use codes for `q` (it then keeps every point).
  void code_sums(size_t begin, size_t end, const Query& q, int32_t* out) const;

  static constexpr size_t kBlock = 32;

  // A point and the codes' estimate of its Euclidean score (minus the
  // squared distance), for choosing points worth scoring first.
  struct Estimate {
    uint32_t point;
    float score;
  };
  // Appends up to `want` points with the best estimates among the blocks
  // of the run whose ball centre lies nearest `q`: points likely to be
  // near it, whose exact scores give a first threshold. Appends nothing
  // unless the codes are centred (estimates are then within a block's
  // radius of the truth).
  void nearest_estimates(const Query& q, size_t want, std::vector<Estimate>& out) const;

  // Whether the blocks have balls (dense_code_balls.h): a scan against a
  // threshold then skips most blocks without summing their codes, and is
  // best left until the threshold is known.
  bool has_balls() const { return !ball_radius_.empty(); }

 private:
  using BlockBounds = dense_codes_detail::BlockBounds;
  using Quad = dense_codes_detail::Quad;
  using Shared = dense_codes_detail::ScanShared;
  using PointStep = dense_codes_detail::PointStep;

  bool usable_for(const Query& q, float t) const;
  Shared shared_of(const Query& q, float t) const;
  // Codes, per-point bounds and block bounds of block `b`, from each
  // point's codes (`point_codes`, 4 bytes per group, in point order) and
  // step.
  void encode_block(size_t b, std::span<const uint8_t> point_codes, std::span<const PointStep> chosen);
  // Places the points at scan positions in the order `scan` gives and codes
  // every block, with the blocks' and spans' balls when `balls`; without
  // them the codes start again from empty.
  void lay_out(std::span<const uint32_t> scan, std::span<const std::span<const float>> vectors,
               std::span<const uint8_t> point_codes, std::span<const PointStep> chosen, bool balls);
  void clear_codes();
  void build_span_balls();
  // Codes every point again relative to its block's ball centre (blocks
  // with balls, Euclidean layouts).
  void centre_codes(std::span<const std::span<const float>> vectors);
  // The per-point bound of the four positions from `first`: bit l set
  // when position first + l may reach the threshold.
  template <DenseMetric M>
  uint32_t keep_quad(const Shared& c, size_t first, const int32_t* sums) const;
  // Appends the points of block `b` (positions below `end`) that may reach
  // the threshold.
  template <DenseMetric M>
  // `sums`, when not null, are the block's code sums.
  void scan_block(size_t b, size_t end, const Shared& c, const Query& q, const int32_t* sums,
                  std::vector<uint32_t>& out) const;
  // The same for codes relative to the block's centre (Euclidean only).
  void scan_centred_block(size_t b, size_t end, const Shared& c, const Query& q, const int32_t* sums,
                          std::vector<uint32_t>& out) const;

  size_t dim_ = 0;
  size_t groups_ = 0;  // groups of eight components
  double gamma_ = 0;   // error factor of an f32 sum of dim_ terms
  std::vector<uint8_t> codes_;  // groups_ * 128 bytes per block
  std::vector<BlockBounds> blocks_;
  std::vector<Quad> quads_;            // per four scan positions
  std::vector<uint32_t> point_at_;     // scan position -> point
  std::vector<uint32_t> position_of_;  // point -> scan position
  // Per block: its ball's centre (dim_ components) and radius; empty
  // without balls.
  std::vector<float> ball_centres_;
  std::vector<double> ball_radius_;
  // Per run of neighbouring blocks (dense_code_balls::span_starts): a ball
  // holding their balls, so that a scan passes a run far from the query
  // after one distance.
  struct Runs {
    std::vector<uint32_t> first;  // each run's first block, then the block count
    std::vector<uint32_t> of;     // per block, its run
    std::vector<float> centres;   // dim_ components a run
    std::vector<double> radius;
  } runs_;
  size_t size_ = 0;
  // Codes relative to the blocks' ball centres; each quad's `norms` then
  // holds at most |v - c|^2 + 2 c . (step * levels), and only Euclidean
  // scans use the codes.
  bool centred_ = false;
};

// The two kernels behind the code sums, for tests: the 32 sums of one
// block, sum over components of level * code, where group g's 128 bytes
// hold four bytes per point (point p at 4 p) and byte j of a point pairs
// its low four bits with low[32 g + j] and its high four with
// high[32 g + j]; low and high repeat their first four bytes of each
// group eight times. The vector one may be called only when
// vector_kernel_available().
namespace dense_codes_detail {
bool vector_kernel_available();
void block_sums_portable(const uint8_t* block, size_t groups, const int8_t* low, const int8_t* high,
                         int32_t* out);
void block_sums_vector(const uint8_t* block, size_t groups, const int8_t* low, const int8_t* high,
                       int32_t* out);
}  // namespace dense_codes_detail

}  // namespace velstrand
