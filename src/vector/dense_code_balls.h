// Balls around the blocks of a segment's dense codes, so that an exact scan
// rules out a whole block of 32 points from one distance to its centre.
//
// The points are grouped by where they lie (two levels of k-centres on
// hashed samples: deterministic, a few passes over the vectors), and the
// codes place each group's points side by side, so that a block holds
// nearby points. A block's ball is the centroid of its vectors and a
// radius at least the largest distance from it; by the triangle
// inequality no point of the block scores above what the nearest point of
// the ball would, and a block whose ball lies wholly below the threshold
// is skipped. The bounds allow for the f32 roundings of the scores, so a
// skipped block never held a point that could rank before the threshold.
// Cosine scans use no balls.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/records.h"

namespace velstrand::dense_code_balls {

// Segments with fewer points keep the codes' own order and no balls.
inline constexpr size_t kMinPoints = 4096;

// A group number for each of `vectors` (each `dim` components); points of
// one group lie near one another. Vectors with non-finite components go to
// the first group. Runs on the shared CPU pool.
std::vector<uint32_t> spatial_groups(std::span<const std::span<const float>> vectors, size_t dim);

// The ball of the vectors `members` (indexes into `vectors`): `centre`
// gets `dim` components; the radius is returned, or +inf when some member
// is not finite (the ball then rules out nothing).
double block_ball(std::span<const std::span<const float>> vectors, std::span<const uint32_t> members,
                  size_t dim, float* centre);

// A ball holding the balls [first, first + count) of `centres` (`dim`
// components each) and `radius`: `centre` gets their mean, and the radius
// returned reaches past every member ball (+inf when one is unbounded).
double enclosing_ball(std::span<const float> centres, std::span<const double> radius, size_t first,
                      size_t count, size_t dim, float* centre);

// Where the runs of neighbouring blocks begin, for balls around the
// blocks' balls (`centres`, `dim` components each, and `radius`, per block
// in scan order): each run's first block, then the block count. A run
// grows while the ball holding its blocks' balls stays near the size of a
// typical block's, so that a run holds one cluster of points rather than
// the ends of two, and a scan passes a cluster far from the query after
// one distance.
std::vector<uint32_t> span_starts(std::span<const float> centres, std::span<const double> radius, size_t dim);

// Whether balls of `radius` (per block of `block` scan positions, centres
// `centres`, `dim` components each, over the vectors in scan order
// `point_at`) skip a good share of the blocks for queries like the data's
// own points
// under `metric`: tried with a few of the points as queries, each against
// its tenth best score among a sample of the points (a threshold no
// tighter than a search's). Where they would not, a scan is better off
// without them.
bool balls_pay(std::span<const std::span<const float>> vectors, std::span<const uint32_t> point_at,
               std::span<const float> centres, std::span<const double> radius, size_t dim, DenseMetric metric);

// True only when every vector within `radius` of `centre` scores, as
// dense_score computes it under `metric`, below `t` against `q` (`q_norm`
// its norm in double).
bool ball_below(DenseMetric metric, std::span<const float> q, double q_norm, const float* centre,
                double radius, float t);

}  // namespace velstrand::dense_code_balls
