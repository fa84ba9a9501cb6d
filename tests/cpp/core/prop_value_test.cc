#include "core/prop_value.h"

#include <gtest/gtest.h>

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
