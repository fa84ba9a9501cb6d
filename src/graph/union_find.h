// A union-find over dense positions 0..n-1 that many threads may unite in
// at once. A root is always linked under the smaller of the two roots, so
// every set's root is its smallest position: with positions assigned in
// ascending node id order, the root names the component by its smallest
// node id. find halves the path it walks. Parents only ever move to
// smaller positions, which makes the compare-and-swap loops terminate.
#pragma once

#include <atomic>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace velstrand::graph {

class ConcurrentUnionFind {
 public:
  explicit ConcurrentUnionFind(size_t n) : parent_(n) {
    std::iota(parent_.begin(), parent_.end(), uint32_t{0});
  }

  uint32_t find(uint32_t x) {
    while (true) {
      const uint32_t p = load(x);
      if (p == x) return x;
      const uint32_t gp = load(p);
      if (gp != p) {
        uint32_t expected = p;
        std::atomic_ref<uint32_t>(parent_[x]).compare_exchange_weak(expected, gp, std::memory_order_relaxed);
      }
      x = gp;
    }
  }

  void unite(uint32_t a, uint32_t b) {
    while (true) {
      a = find(a);
      b = find(b);
      if (a == b) return;
      if (a < b) std::swap(a, b);
      uint32_t expected = a;
      if (std::atomic_ref<uint32_t>(parent_[a]).compare_exchange_strong(expected, b,
                                                                       std::memory_order_acq_rel)) {
        return;
      }
    }
  }

 private:
  uint32_t load(uint32_t x) {
    return std::atomic_ref<uint32_t>(parent_[x]).load(std::memory_order_relaxed);
  }

  std::vector<uint32_t> parent_;
};

}  // namespace velstrand::graph
