// The hash tables the engine uses stay sound where an allocation fails as
// they grow or as they make a value: the failed insert changes nothing, and
// the table can still be read, written and destroyed.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include "absl/container/flat_hash_map.h"

namespace velstrand {
namespace hash_table_out_of_memory_test {

// Allocations fail while `failing` is set.
struct Budget {
  bool failing = false;
};

template <typename T>
struct FailingAllocator {
  using value_type = T;
  Budget* budget;
  explicit FailingAllocator(Budget* b) : budget(b) {}
  template <typename U>
  FailingAllocator(const FailingAllocator<U>& o) : budget(o.budget) {}
  T* allocate(size_t n) {
    if (budget->failing) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <typename U>
  bool operator==(const FailingAllocator<U>& o) const { return budget == o.budget; }
};

using Map = absl::flat_hash_map<int, std::string, absl::Hash<int>, std::equal_to<int>,
                                FailingAllocator<std::pair<const int, std::string>>>;

// A value long enough to be allocated, so that making it can fail too.
std::string long_value(int i) { return std::string(40, 'a' + i % 26); }

TEST(HashTableOutOfMemory, AFailedGrowthLeavesTheTableAsItWas) {
  for (int filled : {0, 1, 7, 14, 100}) {
    SCOPED_TRACE(filled);
    Budget budget;
    Map map{0, absl::Hash<int>(), std::equal_to<int>(), FailingAllocator<std::pair<const int, std::string>>(&budget)};
    for (int i = 0; i < filled; ++i) map.emplace(i, long_value(i));
    budget.failing = true;
    // Insert until one needs the table to grow (or, for a full one, at once).
    bool failed = false;
    for (int i = filled; i < filled + 200 && !failed; ++i) {
      try {
        map.try_emplace(i, 3, 'x');  // a short value: only the growth allocates
      } catch (const std::bad_alloc&) {
        failed = true;
        EXPECT_FALSE(map.contains(i));
      }
    }
    ASSERT_TRUE(failed);
    budget.failing = false;
    for (int i = 0; i < filled; ++i) ASSERT_EQ(map.at(i), long_value(i));
    map.emplace(-1, long_value(1));
    EXPECT_TRUE(map.contains(-1));
  }
}

TEST(HashTableOutOfMemory, AValueThatCannotBeMadeGivesItsSlotBack) {
  Budget budget;
  Map map{0, absl::Hash<int>(), std::equal_to<int>(), FailingAllocator<std::pair<const int, std::string>>(&budget)};
  map.reserve(64);
  for (int i = 0; i < 10; ++i) map.emplace(i, long_value(i));
  const std::string failing_value = long_value(99);
  // The value's own allocation comes from std::string, not the table: make
  // it fail by constructing a string that throws.
  struct Throws {
    operator std::string() const { throw std::bad_alloc(); }
  };
  for (int i = 10; i < 20; ++i) {
    EXPECT_THROW(map.try_emplace(i, Throws{}), std::bad_alloc);
    EXPECT_THROW(map.emplace(i, Throws{}), std::bad_alloc);
    EXPECT_THROW(map.lazy_emplace(i, [&](const Map::constructor& ctor) { ctor(i, Throws{}); }), std::bad_alloc);
    EXPECT_FALSE(map.contains(i));
  }
  EXPECT_EQ(map.size(), 10u);
  for (int i = 10; i < 40; ++i) map.emplace(i, long_value(i));
  EXPECT_EQ(map.size(), 40u);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(map.at(i), long_value(i));
}

}  // namespace hash_table_out_of_memory_test
}  // namespace velstrand
