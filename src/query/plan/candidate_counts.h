// The rules over candidate counts the node and the edge planner share: the
// count of an intersection and of a union of inputs, and, when they weigh
// a streamed root (inputs pulled in id order and intersected) against the
// eager plan, which further input is worth pulling beside the smallest one
// and whether the inputs taken pay for their probes. The planners differ
// in what they offer as inputs and in when a single input stands alone;
// these rules see only counts, so one copy serves both plan node types.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "util/saturating.h"

namespace velstrand::query {

// a * b, or the largest value when the product does not fit.
inline unsigned __int128 saturating_mul_128(unsigned __int128 a, unsigned __int128 b) {
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  if (a == 0 || b == 0) return 0;
  return a > max / b ? max : a * b;
}

// Whether an input expected to yield `e` candidates is worth pulling beside
// inputs whose smallest known count is `smallest` (none known: any input
// is). An input of unknown size is only when the smallest is beyond `cap`.
// Without a label driver an input up to four times the smallest is; beside
// a label driver of `driver` candidates only one smaller than it whose
// seeks save more than they cost: e D <= 4 m (D - e), in exact arithmetic.
inline bool worth_streaming(std::optional<uint64_t> e, std::optional<uint64_t> smallest,
                            std::optional<uint64_t> driver, uint64_t cap) {
  if (!smallest) return true;
  const uint64_t m = *smallest;
  if (!e) return m > cap;
  if (!driver) return *e <= saturating_mul(4, m);
  const uint64_t d = *driver;
  if (d <= *e) return false;
  const unsigned __int128 lhs = static_cast<unsigned __int128>(*e) * d;
  const unsigned __int128 rhs = saturating_mul_128(static_cast<unsigned __int128>(m) * 4, d - *e);
  return lhs <= rhs;
}

// The smallest known count of `nodes` (`count(node)` gives each one's).
template <typename Node, typename Count>
std::optional<uint64_t> smallest_count(const std::vector<Node>& nodes, const Count& count) {
  std::optional<uint64_t> out;
  for (const Node& n : nodes) {
    std::optional<uint64_t> c = count(n);
    if (c && (!out || *c < *out)) out = c;
  }
  return out;
}

// The sum of the counts of `nodes` (saturating); none when one is unknown.
template <typename Node, typename Count>
std::optional<uint64_t> summed_count(const std::vector<Node>& nodes, const Count& count) {
  uint64_t sum = 0;
  for (const Node& n : nodes) {
    std::optional<uint64_t> c = count(n);
    if (!c) return std::nullopt;
    sum = saturating_add(sum, *c);
  }
  return sum;
}

// Whether every one of `nodes` has a known count of at most `cap`.
template <typename Node, typename Count>
bool all_counts_within(const std::vector<Node>& nodes, uint64_t cap, const Count& count) {
  for (const Node& n : nodes) {
    std::optional<uint64_t> c = count(n);
    if (!c || *c > cap) return false;
  }
  return true;
}

// Whether the streamed inputs pay: their probes (`probes(node)` each, the
// sum saturating) stay within `probe_cap`, and the smallest of them is no
// larger than the `universe` of candidates it would save reading.
template <typename Node, typename Count, typename Probes>
bool streamed_inputs_pay(const std::vector<Node>& inputs, std::optional<uint64_t> universe, uint64_t probe_cap,
                         const Count& count, const Probes& probes) {
  uint64_t total = 0;
  for (const Node& n : inputs) total = saturating_add(total, probes(n));
  if (total > probe_cap) return false;
  const std::optional<uint64_t> smallest = smallest_count(inputs, count);
  return !(universe && smallest && *universe < *smallest);
}

}  // namespace velstrand::query
