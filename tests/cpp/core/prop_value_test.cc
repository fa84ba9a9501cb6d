#include "core/prop_value.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/failing_new.h"
#include "testing/small_stack_child.h"

namespace velstrand {
namespace prop_value_test {

// Deeper than a recursive destructor could go on an 8 MiB stack.
constexpr int kDepth = 200'000;

PropValue nested_arrays(int depth) {
  PropValue value = PropValue::int64(7);
  for (int i = 0; i < depth; ++i) {
    PropArray items;
    items.push_back(PropValue::string("sibling"));
    items.push_back(std::move(value));
    value = PropValue::array(std::move(items));
  }
  return value;
}

PropValue nested_maps(int depth) {
  PropValue value = PropValue::boolean(true);
  for (int i = 0; i < depth; ++i) {
    PropMap items;
    items.emplace("a", PropValue::uint64(1));
    items.emplace("z", std::move(value));
    value = PropValue::map(std::move(items));
  }
  return value;
}

TEST(PropValueTeardown, DeepArraysAndMapsAreFreedWithoutRecursion) {
  { PropValue arrays = nested_arrays(kDepth); }
  { PropValue maps = nested_maps(kDepth); }
  // Assignment over a deep value and destruction of a container of them.
  PropValue target = nested_arrays(kDepth);
  target = PropValue::int64(1);
  EXPECT_EQ(target.as_int(), 1);
  PropArray many;
  many.push_back(nested_maps(kDepth));
  many.push_back(nested_arrays(kDepth));
  many.clear();
}

// Nesting at the first place rather than the last, a map of arrays (the
// walk turns from one kind to the other), and wide levels whose every
// member has children of its own: every shape the walk back up meets.
PropValue nested_first(int depth) {
  PropValue value = PropValue::string("leaf");
  for (int i = 0; i < depth; ++i) {
    PropArray items;
    items.push_back(std::move(value));
    items.push_back(PropValue::array({}));
    value = PropValue::array(std::move(items));
  }
  return value;
}

// GCC 12 reads the map's new node and the moved values here as out of
// bounds (a false -Warray-bounds at -O2 and -O3, file by file).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
[[gnu::noinline]] void add_member(PropMap& map, int i, PropValue child) {
  PropArray pair;
  pair.reserve(2);
  pair.emplace_back(std::move(child));
  pair.emplace_back(PropValue::string(std::string(40, 'w')));
  map.emplace(fmt::format("k{}", i), PropValue::array(std::move(pair)));
}
#pragma GCC diagnostic pop

PropValue full_tree(int depth, int width) {
  if (depth == 0) return PropValue::float64(0.5);
  PropMap children;
  for (int i = 0; i < width; ++i) add_member(children, i, full_tree(depth - 1, width));
  return PropValue::map(std::move(children));
}

std::vector<PropValue> teardown_shapes(int depth) {
  std::vector<PropValue> shapes;
  shapes.push_back(nested_arrays(depth));
  shapes.push_back(nested_maps(depth));
  shapes.push_back(nested_first(depth));
  shapes.push_back(full_tree(6, 6));
  PropArray wide;
  for (int i = 0; i < 1000; ++i) wide.push_back(nested_maps(20));
  shapes.push_back(PropValue::array(std::move(wide)));
  return shapes;
}

TEST(PropValueTeardown, FreeingAllocatesNothingAndKeepsToASmallStack) {
  // Destructors are noexcept: an allocation that failed in one would end
  // the process, so the teardown runs with every allocation failing, in a
  // child on a small stack. The shapes are freed here as well, so that a
  // leak check sees the same walk.
  const int code = testing::run_in_small_stack_child([] {
    std::vector<PropValue> shapes = teardown_shapes(100'000);
    testing::FailAllocations fail(1, testing::FailAllocations::kForever);
    for (PropValue& shape : shapes) shape = PropValue::null();
    return fail.counted() == 0 ? 0 : 3;
  });
  EXPECT_EQ(code, 0) << "-1: ended by a signal (std::terminate or the stack); 3: allocated";
  std::vector<PropValue> shapes = teardown_shapes(kDepth);
  shapes.clear();
}

TEST(PropValueTeardown, CopiesAndMovesKeepTheWholeValue) {
  const PropValue original = nested_arrays(50);
  PropValue copy = original;
  EXPECT_TRUE(prop_values_identical(copy, original));
  PropValue moved = std::move(copy);
  EXPECT_TRUE(prop_values_identical(moved, original));
  PropValue assigned;
  assigned = moved;
  EXPECT_TRUE(prop_values_identical(assigned, original));
  assigned = std::move(moved);
  EXPECT_TRUE(prop_values_identical(assigned, original));

  int depth = 0;
  const PropValue* at = &assigned;
  while (at->tag() == PropTag::Array) {
    ASSERT_EQ(at->as_array().size(), 2u);
    EXPECT_EQ(at->as_array()[0].as_string(), "sibling");
    at = &at->as_array()[1];
    ++depth;
  }
  EXPECT_EQ(depth, 50);
  EXPECT_EQ(at->as_int(), 7);
}

}  // namespace prop_value_test
}  // namespace velstrand
