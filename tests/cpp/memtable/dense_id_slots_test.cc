#include "memtable/dense_id_slots.h"

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace velstrand {
namespace {

using Slots = DenseIdSlots<uint64_t, std::string, false>;

// Hundreds of blocks span many of the chunks they are carved from; strings
// too long for their inline buffer show a block destroyed twice or not at
// all (under the sanitizers) and a slot moved or lost.
Slots filled(uint64_t first, uint64_t count) {
  Slots s;
  for (uint64_t id = first; id < first + count; ++id) {
    auto [slot, inserted] = s.try_emplace(id);
    EXPECT_TRUE(inserted);
    *slot = std::string(40, 'a' + id % 26) + std::to_string(id);
  }
  return s;
}

void expect_all(const Slots& s, uint64_t first, uint64_t count) {
  ASSERT_EQ(s.size(), count);
  for (uint64_t id = first; id < first + count; id += 997) {
    const std::string* slot = s.find(id);
    ASSERT_NE(slot, nullptr) << id;
    EXPECT_EQ(*slot, std::string(40, 'a' + id % 26) + std::to_string(id));
  }
  EXPECT_EQ(s.find(first + count), nullptr);
  uint64_t next = first;
  s.for_each([&](uint64_t id, const std::string&) { EXPECT_EQ(id, next++); });
  EXPECT_EQ(next, first + count);
}

TEST(DenseIdSlots, ManyBlocksSurviveCopiesMovesAndReassignment) {
  constexpr uint64_t kCount = 200'000;  // several hundred blocks
  Slots a = filled(1000, kCount);
  expect_all(a, 1000, kCount);
  EXPECT_FALSE(a.try_emplace(5000).second);

  Slots copy(a);
  expect_all(copy, 1000, kCount);
  Slots moved(std::move(a));
  expect_all(moved, 1000, kCount);

  // Assigned over a filled table: the old blocks go, the new ones stay.
  Slots target = filled(7, 50'000);
  target = std::move(moved);
  expect_all(target, 1000, kCount);
  target = copy;
  expect_all(target, 1000, kCount);
  // A later table of the same shape takes the freed chunks back.
  { Slots gone = filled(1, kCount); }
  Slots again = filled(1, kCount);
  expect_all(again, 1, kCount);
}

}  // namespace
}  // namespace velstrand
