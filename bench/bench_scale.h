// Sizes the benchmarks read from the environment, and the one cheap
// pseudo-random sequence they draw node ids from.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace velstrand {

// The value of the environment variable `name` as a number, or `fallback`
// when it is not set.
inline uint64_t bench_scale(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

// xorshift64: the same sequence on every run.
class XorShift64 {
 public:
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

}  // namespace velstrand
